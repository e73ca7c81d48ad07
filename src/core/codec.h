// The little-endian byte codec every binary format is written and read with: fixed-width integers,
// the variable-length integer (varint) and length-prefixed byte strings. Formats themselves
// (transactions, blocks, block log, snapshot, wallet payload) live with their owners.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

// The bytes appendVarInt writes for `value`.
constexpr uint64_t TNVarIntSize(uint64_t value) {
  return value < 0xFD ? 1 : value <= 0xFFFF ? 3 : value <= 0xFFFFFFFF ? 5 : 9;
}

// Appends to a growing byte string; nothing can fail.
class TNByteWriter {
 public:
  void appendU8(uint8_t value) { _data.push_back(value); }
  void appendU16(uint16_t value) { appendLittleEndian(value, 2); }
  void appendU32(uint32_t value) { appendLittleEndian(value, 4); }
  void appendU64(uint64_t value) { appendLittleEndian(value, 8); }
  // One byte below 0xFD; else 0xFD + 2 bytes, 0xFE + 4 bytes or 0xFF + 8 bytes.
  void appendVarInt(uint64_t value);
  void appendData(TNByteView bytes) { _data.insert(_data.end(), bytes.begin(), bytes.end()); }
  void appendVarData(TNByteView bytes) {
    appendVarInt(bytes.size());
    appendData(bytes);
  }
  void reserve(size_t capacity) { _data.reserve(capacity); }

  const TNBytes& data() const& { return _data; }
  TNBytes data() && { return std::move(_data); }

 private:
  void appendLittleEndian(uint64_t value, int width) {
    for (int i = 0; i < width; i++) _data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  TNBytes _data;
};

// Reads a private copy of its input. The first read that does not fit sets a sticky failure flag;
// every later read then yields 0 or nothing, so a parser checks failed() once after a group of
// reads. It never reads past its input.
class TNByteReader {
 public:
  explicit TNByteReader(TNBytes data) : _data(std::move(data)) {}
  explicit TNByteReader(TNByteView data) : _data(data.begin(), data.end()) {}

  bool failed() const { return _failed; }
  uint64_t offset() const { return _offset; }
  uint64_t remaining() const { return _failed ? 0 : _data.size() - _offset; }
  bool atEnd() const { return !_failed && _offset == _data.size(); }
  // True when n more bytes are available; otherwise marks the reader failed.
  bool ensure(uint64_t n);

  uint8_t readU8() { return static_cast<uint8_t>(readLittleEndian(1)); }
  uint16_t readU16() { return static_cast<uint16_t>(readLittleEndian(2)); }
  uint32_t readU32() { return static_cast<uint32_t>(readLittleEndian(4)); }
  uint64_t readU64() { return readLittleEndian(8); }
  // n bytes (possibly none); nothing on failure.
  std::optional<TNBytes> readBytes(uint64_t n);
  // Copies exactly out.size() bytes; on failure leaves out untouched and returns false.
  bool readInto(std::span<uint8_t> out);
  // A varint no greater than max; non-minimal encodings are accepted. 0 and failed on error.
  uint64_t readVarIntMax(uint64_t max);
  // A varint length no greater than max, then that many bytes; nothing on failure.
  std::optional<TNBytes> readVarDataMax(uint64_t max);
  // Overwrites the reader's copy of its input with zeros and marks the reader failed. For secret
  // inputs (the decrypted wallet payload) whose copy must not outlive the parse.
  void wipe();

 private:
  uint64_t readLittleEndian(int width);
  TNBytes _data;
  uint64_t _offset = 0;
  bool _failed = false;
};
