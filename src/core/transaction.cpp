/*
 * Encodes, decodes, identifies and signs transactions. serializeMode either delegates to
 * serializeTo for the wire form or writes the signing form, and serializedSize recomputes the wire
 * length without building it. txid hashes the wire form once and caches it until invalidateCache.
 * Parsing goes through transactionFromReader, which transactionFromData wraps with a size limit
 * and a check that nothing follows. coinbaseWithHeight and isCoinbase share the null outpoint from
 * TNNullHash.
 */
#include "core/transaction.h"

#include <cstring>

#include "core/hash.h"

const TNHash256& TNNullHash() {
  // A function-local static gives one instance created on first call, so every caller compares
  // against the same zero bytes.
  static const TNHash256 zeros{};
  return zeros;
}

TNOutPoint TNOutPoint::outPointWithTxid(TNByteView txid, uint32_t index) {
  TNOutPoint outPoint;
  // A txid of any size other than 32 bytes leaves the outpoint's txid as 32 zero bytes.
  if (txid.size() == outPoint.txid.size()) std::memcpy(outPoint.txid.data(), txid.data(), 32);
  outPoint.index = index;
  return outPoint;
}

std::string TNOutPoint::description() const {
  return TNHexFromHashData(txid) + ":" + std::to_string(index);
}

void TNTransaction::serializeTo(TNByteWriter& writer) const {
  writer.appendU32(_version);
  writer.appendVarInt(_inputs.size());
  for (const TNTxInput& input : _inputs) {
    writer.appendData(input.outpoint.txid);
    writer.appendU32(input.outpoint.index);
    writer.appendVarData(input.publicKey);
    writer.appendVarData(input.signature);
  }
  writer.appendVarInt(_outputs.size());
  for (const TNTxOutput& output : _outputs) {
    writer.appendU64(output.amount);
    writer.appendVarData(output.pubKeyHash);
  }
}

TNBytes TNTransaction::serializeMode(SerializeMode mode, uint64_t signingIndex,
                                     uint64_t spentAmount, TNByteView spentPKH) const {
  TNByteWriter writer;
  if (mode == wire) {
    serializeTo(writer);
    return std::move(writer).data();
  }
  // The signing form has the wire form's version, counts, outpoints and outputs, but no input
  // carries its key or signature. The signing input carries the spent amount and pkh instead, and
  // every other input carries a single 0 byte.
  writer.appendU32(_version);
  writer.appendVarInt(_inputs.size());
  for (size_t i = 0; i < _inputs.size(); i++) {
    writer.appendData(_inputs[i].outpoint.txid);
    writer.appendU32(_inputs[i].outpoint.index);
    if (i == signingIndex) {
      writer.appendU64(spentAmount);
      writer.appendVarData(spentPKH);
    } else {
      writer.appendU8(0);
    }
  }
  writer.appendVarInt(_outputs.size());
  for (const TNTxOutput& output : _outputs) {
    writer.appendU64(output.amount);
    writer.appendVarData(output.pubKeyHash);
  }
  return std::move(writer).data();
}

uint64_t TNTransaction::serializedSize() const {
  // This must mirror serializeTo field for field. The tests compare it with serialize().size(),
  // which is 209 for one input with a 65-byte key and a 71-byte signature plus one output.
  uint64_t size = 4 + TNVarIntSize(_inputs.size()) + TNVarIntSize(_outputs.size());
  for (const TNTxInput& input : _inputs) {
    size += 32 + 4 + TNVarIntSize(input.publicKey.size()) + input.publicKey.size() +
            TNVarIntSize(input.signature.size()) + input.signature.size();
  }
  for (const TNTxOutput& output : _outputs) {
    size += 8 + TNVarIntSize(output.pubKeyHash.size()) + output.pubKeyHash.size();
  }
  return size;
}

const TNHash256& TNTransaction::txid() const {
  // The txid is computed from the current fields on the first call only; later edits go unseen
  // until invalidateCache clears it.
  if (!_cachedTxid) _cachedTxid = TNSHA256D(serialize());
  return *_cachedTxid;
}

std::string TNTransaction::txidHex() const { return TNHexFromHashData(txid()); }

std::optional<TNHash256> TNTransaction::sighashForInput(uint64_t index, uint64_t spentAmount,
                                                        TNByteView spentPubKeyHash) const {
  if (index >= _inputs.size()) return std::nullopt;
  // Both bounds are checked here because serializeMode accepts any index and any pkh length.
  if (spentPubKeyHash.size() != 20) return std::nullopt;
  return TNSHA256D(serializeMode(signing, index, spentAmount, spentPubKeyHash));
}

bool TNTransaction::isCoinbase() const {
  return _inputs.size() == 1 && _inputs[0].outpoint.index == TNCoinbaseOutputIndex &&
         _inputs[0].outpoint.txid == TNNullHash();
}

TNTransactionRef TNTransaction::transactionFromReader(TNByteReader& reader) {
  auto tx = std::make_shared<TNTransaction>();
  tx->_version = reader.readU32();
  uint64_t inputCount = reader.readVarIntMax(TNMaxTxInOutCount);
  // A count above TNMaxTxInOutCount fails the reader, and zero inputs are refused here; both
  // happen before resize allocates.
  if (reader.failed() || inputCount == 0) return nullptr;
  tx->_inputs.resize(inputCount);
  for (TNTxInput& input : tx->_inputs) {
    reader.readInto(input.outpoint.txid);
    input.outpoint.index = reader.readU32();
    std::optional<TNBytes> publicKey = reader.readVarDataMax(TNMaxScriptItemLength);
    std::optional<TNBytes> signature = reader.readVarDataMax(TNMaxScriptItemLength);
    // The reader is checked before either optional is dereferenced.
    if (reader.failed()) return nullptr;
    input.publicKey = std::move(*publicKey);
    input.signature = std::move(*signature);
  }
  uint64_t outputCount = reader.readVarIntMax(TNMaxTxInOutCount);
  if (reader.failed() || outputCount == 0) return nullptr;
  tx->_outputs.resize(outputCount);
  for (TNTxOutput& output : tx->_outputs) {
    output.amount = reader.readU64();
    std::optional<TNBytes> pubKeyHash = reader.readVarDataMax(20);
    // readVarDataMax(20) refuses longer hashes and the size test refuses shorter ones, so every
    // parsed pkh is exactly 20 bytes.
    if (reader.failed() || pubKeyHash->size() != 20) return nullptr;
    output.pubKeyHash = std::move(*pubKeyHash);
  }
  return tx;
}

TNTransactionRef TNTransaction::transactionFromData(TNByteView data) {
  // The limit is applied before parsing, so an oversized but well-formed transaction is refused
  // whatever it holds.
  if (data.size() > TNMaxTransactionSize) return nullptr;
  TNByteReader reader(data);
  TNTransactionRef tx = transactionFromReader(reader);
  if (!tx || !reader.atEnd()) return nullptr;
  return tx;
}

TNTransactionRef TNTransaction::coinbaseWithHeight(uint32_t height, uint64_t reward,
                                                   TNByteView pubKeyHash, TNByteView extraData) {
  auto tx = std::make_shared<TNTransaction>();
  TNTxInput input = TNTxInput::inputWithOutpoint(
      TNOutPoint::outPointWithTxid(TNNullHash(), TNCoinbaseOutputIndex));
  TNByteWriter payload;
  payload.appendU32(height);
  // The four height bytes come first, little-endian: height 0x01020304 with no extra data gives 04
  // 03 02 01.
  payload.appendData(extraData);
  input.publicKey = std::move(payload).data();
  tx->_inputs.push_back(std::move(input));
  tx->_outputs.push_back(TNTxOutput::outputWithAmount(reward, pubKeyHash));
  return tx;
}
