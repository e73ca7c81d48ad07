#include "storage/utxo_snapshot.h"

#include <algorithm>

#include "core/codec.h"
#include "core/hash.h"
#include "core/secret.h"

std::optional<TNBytes> TNEncodeUTXOSnapshot(const TNUTXOView& utxo, TNByteView tipHash,
                                            uint32_t height) {
  if (tipHash.size() != 32 || utxo.size() > UINT32_MAX) return std::nullopt;
  TNByteWriter writer;
  writer.reserve(TNUTXOSnapshotMinSize + TNUTXOSnapshotRecordSize * utxo.size());
  writer.appendData(TNUTXOSnapshotMagic);
  writer.appendData(tipHash);
  writer.appendU32(height);
  writer.appendU32(static_cast<uint32_t>(utxo.size()));
  for (const auto& [outpoint, entry] : utxo) {
    if (entry.pubKeyHash.size() != 20) return std::nullopt;
    writer.appendData(outpoint.txid);
    writer.appendU32(outpoint.index);
    writer.appendU64(entry.amount);
    writer.appendData(entry.pubKeyHash);
    writer.appendU32(entry.height);
    writer.appendU8(entry.isCoinbase ? 1 : 0);
  }
  TNHash256 checksum = TNSHA256(writer.data());
  writer.appendData(checksum);
  return std::move(writer).data();
}

std::optional<TNUTXOView> TNDecodeUTXOSnapshot(TNByteView image, TNByteView tipHash,
                                               uint32_t height) {
  if (image.size() < TNUTXOSnapshotMinSize) return std::nullopt;
  TNByteView body = image.first(image.size() - TNUTXOSnapshotChecksumSize);
  TNByteView checksum = image.last(TNUTXOSnapshotChecksumSize);
  if (!TNConstantTimeEqual(TNByteView(TNSHA256(body)), checksum)) return std::nullopt;

  TNByteReader reader(body);
  TNBytes magic(sizeof TNUTXOSnapshotMagic);
  TNBytes tip(32);
  reader.readInto(magic);
  reader.readInto(tip);
  uint32_t storedHeight = reader.readU32();
  uint32_t count = reader.readU32();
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
    utxo.insert_or_assign(outpoint,
                          TNUTXOEntry{amount, std::move(pkh), entryHeight, coinbase == 1});
  }
  if (!reader.atEnd()) return std::nullopt;
  return utxo;
}
