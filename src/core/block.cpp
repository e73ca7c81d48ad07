/*
 * Encodes a header as version, previous hash, Merkle root, timestamp, bits and nonce,
 * 4+32+32+8+4+8 = 88 bytes, and hashes that encoding with double SHA-256. A block is that header,
 * a varint transaction count and the transactions. blockFromData reverses this and refuses
 * oversized input, a bad header, zero or too many transactions, a bad transaction, or trailing
 * bytes. TNMerkleRoot reduces txids pairwise to one hash.
 */
#include "core/block.h"

#include <cstring>

#include "core/hash.h"

void TNBlockHeader::serializeTo(TNByteWriter& writer) const {
  writer.appendU32(version);
  writer.appendData(prevHash);
  writer.appendData(merkleRoot);
  writer.appendU64(static_cast<uint64_t>(timestamp));
  writer.appendU32(bits);
  writer.appendU64(nonce);
}

TNBytes TNBlockHeader::serialize() const {
  TNByteWriter writer;
  writer.reserve(TNBlockHeaderSize);
  serializeTo(writer);
  return std::move(writer).data();
}

TNHash256 TNBlockHeader::blockHash() const { return TNSHA256D(serialize()); }

std::optional<TNBlockHeader> TNBlockHeader::headerFromReader(TNByteReader& reader) {
  TNBlockHeader header;
  header.version = reader.readU32();
  reader.readInto(header.prevHash);
  reader.readInto(header.merkleRoot);
  uint64_t timestamp = reader.readU64();
  header.bits = reader.readU32();
  header.nonce = reader.readU64();
  // One failure check after all six reads covers a reader that ran short at any field.
  if (reader.failed()) return std::nullopt;
  // As an unsigned number, a negative timestamp is also past the bound.
  if (timestamp > static_cast<uint64_t>(TNMaxBlockTimestamp)) return std::nullopt;
  header.timestamp = static_cast<int64_t>(timestamp);
  return header;
}

TNBytes TNBlock::serialize() const {
  TNByteWriter writer;
  _header.serializeTo(writer);
  writer.appendVarInt(_transactions.size());
  for (const TNTransactionRef& tx : _transactions) tx->serializeTo(writer);
  return std::move(writer).data();
}

uint64_t TNBlock::serializedSize() const {
  // Must count exactly what serialize writes: the 88 header bytes, the width of the count prefix,
  // and each transaction's size.
  uint64_t size = TNBlockHeaderSize + TNVarIntSize(_transactions.size());
  for (const TNTransactionRef& tx : _transactions) size += tx->serializedSize();
  return size;
}

std::string TNBlock::blockHashHex() const { return TNHexFromHashData(blockHash()); }

TNHash256 TNBlock::computeMerkleRoot() const {
  std::vector<TNHash256> txids;
  txids.reserve(_transactions.size());
  for (const TNTransactionRef& tx : _transactions) txids.push_back(tx->txid());
  return TNMerkleRoot(std::move(txids));
}

TNBlockRef TNBlock::blockFromData(TNByteView data) {
  // The size check comes first, so no parsing work is spent on input over 1,048,576 bytes.
  if (data.size() > TNMaxBlockSize) return nullptr;
  TNByteReader reader(data);
  std::optional<TNBlockHeader> header = TNBlockHeader::headerFromReader(reader);
  if (!header) return nullptr;
  // The count is capped while it is read, so the reserve below asks for at most 65,536 slots.
  uint64_t count = reader.readVarIntMax(TNMaxBlockTransactions);
  if (reader.failed() || count == 0) return nullptr;
  auto block = std::make_shared<TNBlock>(*header);
  block->_transactions.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    TNTransactionRef tx = TNTransaction::transactionFromReader(reader);
    if (!tx) return nullptr;
    block->_transactions.push_back(std::move(tx));
  }
  // Without this check, a count smaller than the real number of transactions would still parse,
  // with the rest of the bytes ignored.
  if (!reader.atEnd()) return nullptr;
  return block;
}

TNHash256 TNMerkleRoot(std::vector<TNHash256> hashes) {
  if (hashes.empty()) return TNHash256{};
  uint8_t pair[64];
  // Each level overwrites the front of the vector: slot next is never past i, and both inputs are
  // copied into pair before the write. For [a, b, c] the first level gives [H(a‖b), H(c‖c)] and
  // the second gives their pair hash.
  while (hashes.size() > 1) {
    size_t next = 0;
    for (size_t i = 0; i < hashes.size(); i += 2) {
      const TNHash256& left = hashes[i];
      const TNHash256& right = i + 1 < hashes.size() ? hashes[i + 1] : hashes[i];
      std::memcpy(pair, left.data(), 32);
      std::memcpy(pair + 32, right.data(), 32);
      hashes[next++] = TNSHA256D(TNByteView(pair, 64));
    }
    hashes.resize(next);
  }
  return hashes[0];
}
