/*
 * Implements the parts of the byte codec that branch: writing the varint and the bounded reads.
 * Every read passes through ensure, which compares the request with the bytes left before touching
 * memory, so a failed read never moves the offset.
 */
#include "core/codec.h"

#include <cstring>

#include "core/secret.h"

void TNByteWriter::appendVarInt(uint64_t value) {
  if (value < 0xFD) {
    appendU8(static_cast<uint8_t>(value));
  } else if (value <= 0xFFFF) {
    appendU8(0xFD);
    appendU16(static_cast<uint16_t>(value));
  } else if (value <= 0xFFFFFFFF) {
    appendU8(0xFE);
    appendU32(static_cast<uint32_t>(value));
  } else {
    appendU8(0xFF);
    appendU64(value);
  }
}

bool TNByteReader::ensure(uint64_t n) {
  // Subtracting instead of adding keeps a huge n (such as UINT64_MAX) from wrapping round; _offset
  // never exceeds the size, so the difference cannot underflow.
  if (_failed || n > _data.size() - _offset) {
    _failed = true;
    return false;
  }
  return true;
}

uint64_t TNByteReader::readLittleEndian(int width) {
  if (!ensure(width)) return 0;
  uint64_t value = 0;
  for (int i = 0; i < width; i++) value |= uint64_t{_data[_offset + i]} << (8 * i);
  _offset += width;
  return value;
}

std::optional<TNBytes> TNByteReader::readBytes(uint64_t n) {
  if (!ensure(n)) return std::nullopt;
  TNBytes bytes(_data.begin() + _offset, _data.begin() + _offset + n);
  _offset += n;
  return bytes;
}

bool TNByteReader::readInto(std::span<uint8_t> out) {
  if (!ensure(out.size())) return false;
  if (!out.empty()) std::memcpy(out.data(), _data.data() + _offset, out.size());
  _offset += out.size();
  return true;
}

uint64_t TNByteReader::readVarIntMax(uint64_t max) {
  uint8_t first = readU8();
  if (_failed) return 0;
  uint64_t value = first;
  if (first == 0xFD) {
    value = readU16();
  } else if (first == 0xFE) {
    value = readU32();
  } else if (first == 0xFF) {
    value = readU64();
  }
  if (_failed) return 0;
  // The bound is checked only once the whole prefix is read, so a refused length consumes its
  // prefix but none of its payload.
  if (value > max) {
    _failed = true;
    return 0;
  }
  return value;
}

std::optional<TNBytes> TNByteReader::readVarDataMax(uint64_t max) {
  uint64_t length = readVarIntMax(max);
  if (_failed) return std::nullopt;
  return readBytes(length);
}

void TNByteReader::wipe() {
  TNSecureZeroData(_data);
  _failed = true;
}
