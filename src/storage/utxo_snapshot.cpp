/*
 * Encodes and decodes the UTXO snapshot image, with all integers least significant byte first. The
 * image holds magic, a 32-byte tip hash, height, entry count, fixed-size entry records and a
 * trailing SHA-256 of everything before it. Encoding writes the body into a buffer sized in
 * advance, and TNSealUTXOSnapshot appends the checksum, so the body can be built and sealed in
 * separate steps. Decoding checks the checksum first, then the magic, the requested tip and
 * height, the count against the bytes present, and every record, and rejects bytes left over after
 * the records.
 */
#include "storage/utxo_snapshot.h"

#include <algorithm>
#include <cstring>

#include "core/codec.h"
#include "core/hash.h"
#include "core/secret.h"

namespace {

// Writes at a raw pointer and returns the advanced pointer so calls chain; the caller sizes the
// buffer beforehand.
uint8_t* put(uint8_t* out, const void* data, size_t length) {
  std::memcpy(out, data, length);
  return out + length;
}

uint8_t* putU32(uint8_t* out, uint32_t value) {
  // 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; i++) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

uint8_t* putU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; i++) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace

std::optional<TNBytes> TNEncodeUTXOSnapshotBody(const TNUTXOView& utxo, TNByteView tipHash,
                                                uint32_t height) {
  // The count is stored in 32 bits, so larger sets cannot be written; the tip must be 32 bytes.
  if (tipHash.size() != 32 || utxo.size() > UINT32_MAX) return std::nullopt;
  // Written in place into a buffer of the final size (with room for the checksum): a long chain's
  // set is tens of megabytes, and the node waits while it is read.
  const size_t size = TNUTXOSnapshotHeaderSize + TNUTXOSnapshotRecordSize * utxo.size();
  TNBytes image;
  // The checksum room is reserved here, so sealing appends without reallocating.
  image.reserve(size + TNUTXOSnapshotChecksumSize);
  image.resize(size);
  uint8_t* out = image.data();
  out = put(out, TNUTXOSnapshotMagic, sizeof TNUTXOSnapshotMagic);
  out = put(out, tipHash.data(), tipHash.size());
  out = putU32(out, height);
  out = putU32(out, static_cast<uint32_t>(utxo.size()));
  for (const auto& [outpoint, entry] : utxo) {
    // A payee hash of any other length abandons the partly written image.
    if (entry.pubKeyHash.size() != 20) return std::nullopt;
    out = put(out, outpoint.txid.data(), outpoint.txid.size());
    out = putU32(out, outpoint.index);
    out = putU64(out, entry.amount);
    out = put(out, entry.pubKeyHash.data(), 20);
    out = putU32(out, entry.height);
    *out++ = entry.isCoinbase ? 1 : 0;
  }
  return image;
}

void TNSealUTXOSnapshot(TNBytes& body) {
  TNHash256 checksum = TNSHA256(body);
  body.insert(body.end(), checksum.begin(), checksum.end());
}

std::optional<TNBytes> TNEncodeUTXOSnapshot(const TNUTXOView& utxo, TNByteView tipHash,
                                            uint32_t height) {
  std::optional<TNBytes> image = TNEncodeUTXOSnapshotBody(utxo, tipHash, height);
  if (image) TNSealUTXOSnapshot(*image);
  return image;
}

std::optional<TNUTXOView> TNDecodeUTXOSnapshot(TNByteView image, TNByteView tipHash,
                                               uint32_t height) {
  if (image.size() < TNUTXOSnapshotMinSize) return std::nullopt;
  TNByteView body = image.first(image.size() - TNUTXOSnapshotChecksumSize);
  TNByteView checksum = image.last(TNUTXOSnapshotChecksumSize);
  // The checksum is compared before any field is parsed.
  if (!TNConstantTimeEqual(TNByteView(TNSHA256(body)), checksum)) return std::nullopt;

  TNByteReader reader(body);
  TNBytes magic(sizeof TNUTXOSnapshotMagic);
  TNBytes tip(32);
  reader.readInto(magic);
  reader.readInto(tip);
  uint32_t storedHeight = reader.readU32();
  uint32_t count = reader.readU32();
  // failed() covers a body too short for the header.
  if (reader.failed() || !std::equal(magic.begin(), magic.end(), TNUTXOSnapshotMagic)) {
    return std::nullopt;
  }
  if (!std::equal(tip.begin(), tip.end(), tipHash.begin(), tipHash.end()) ||
      storedHeight != height) {
    return std::nullopt;
  }
  // The count is only trusted as far as the bytes present can back it.
  if (reader.remaining() / TNUTXOSnapshotRecordSize < count) return std::nullopt;

  TNUTXOView utxo;
  utxo.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    TNOutPoint outpoint;
    TNBytes pkh(20);
    reader.readInto(outpoint.txid);
    outpoint.index = reader.readU32();
    uint64_t amount = reader.readU64();
    reader.readInto(pkh);
    uint32_t entryHeight = reader.readU32();
    uint8_t coinbase = reader.readU8();
    if (reader.failed() || coinbase > 1) return std::nullopt;
    // A repeated outpoint replaces the earlier entry.
    utxo.insert_or_assign(outpoint,
                          TNUTXOEntry{amount, std::move(pkh), entryHeight, coinbase == 1});
  }
  // Bytes left after count records make the image invalid.
  if (!reader.atEnd()) return std::nullopt;
  return utxo;
}
