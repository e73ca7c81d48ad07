/*
 * Pins the wire layout, the parse limits and the signing form against hand-built bytes, using one
 * sample transaction filled with recognisable byte values. Malformed encodings come from editing
 * that sample's serialization: resizing fields, rewriting a declared length, truncating, appending
 * a byte or adding outputs. Further tests cover the txid cache, coinbase payloads and recognition,
 * and outpoint equality, hashing and display.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "testkit.h"

namespace {

TNBytes bytesOf(uint8_t value, size_t count) { return TNBytes(count, value); }

// One normal input and one output; the fields are chosen so every byte is easy to find.
TNTransaction sampleTransaction(size_t keyLength = 65, size_t signatureLength = 71) {
  TNTransaction tx;
  TNTxInput input =
      TNTxInput::inputWithOutpoint(TNOutPoint::outPointWithTxid(bytesOf(0x11, 32), 3));
  input.publicKey = bytesOf(0x04, keyLength);
  input.signature = bytesOf(0x30, signatureLength);
  tx.inputs().push_back(input);
  tx.outputs().push_back(TNTxOutput::outputWithAmount(5000, bytesOf(0x22, 20)));
  return tx;
}

// The wire form of sampleTransaction with the output's declared hash length replaced.
TNBytes wireWithHashLength(uint8_t declared, size_t actual) {
  TNTransaction tx = sampleTransaction();
  tx.outputs()[0].pubKeyHash = bytesOf(0x22, actual);
  TNBytes wire = tx.serialize();
  // The output's pkh is the last field, so its one-byte length prefix sits just before the final
  // actual bytes.
  wire[wire.size() - actual - 1] = declared;
  return wire;
}

}  // namespace

TEST(Transaction, WireLayout) {
  TNTransaction tx = sampleTransaction();
  TNBytes wire = tx.serialize();
  // The sizes are version 4, input count 1, outpoint 36, key 1+65, signature 1+71, output count 1,
  // amount 8 and hash 1+20, which adds up to 209 bytes.
  EXPECT_EQ(wire.size(), 4u + 1 + (32 + 4 + 1 + 65 + 1 + 71) + 1 + (8 + 1 + 20));
  EXPECT_EQ(tx.serializedSize(), wire.size());
  // The prefix is version 1 as four little-endian bytes, then the one-byte input count.
  EXPECT_EQ(TNHexFromData(TNByteView(wire).first(5)), "0100000001");
  auto parsed = TNTransaction::transactionFromData(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serialize(), wire);
  EXPECT_EQ(parsed->txid(), TNSHA256D(wire));
  EXPECT_EQ(parsed->txidHex(), TNHexFromHashData(TNSHA256D(wire)));
}

TEST(Transaction, ParseLimits) {
  struct Case {
    std::string name;
    TNBytes wire;
    bool parses;
  } cases[] = {
      {"520-byte key", sampleTransaction(520).serialize(), true},
      {"521-byte key", sampleTransaction(521).serialize(), false},
      {"520-byte signature", sampleTransaction(65, 520).serialize(), true},
      {"521-byte signature", sampleTransaction(65, 521).serialize(), false},
      {"19-byte hash", wireWithHashLength(19, 19), false},
      {"declared 21-byte hash", wireWithHashLength(21, 21), false},
      {"zero inputs", TNTestHex("0100000000"), false},
      {"empty", TNBytes{}, false},
  };
  // A declared 21 fails readVarDataMax(20) outright, while a 19-byte hash reads cleanly and then
  // fails the exact-20 check. "0100000000" is version 1 followed by an input count of 0.
  for (const auto& c : cases) {
    EXPECT_EQ(TNTransaction::transactionFromData(c.wire) != nullptr, c.parses) << c.name;
  }
}

TEST(Transaction, ZeroOutputsRefused) {
  TNTransaction tx = sampleTransaction();
  tx.outputs().clear();
  EXPECT_FALSE(TNTransaction::transactionFromData(tx.serialize()));
}

TEST(Transaction, TruncatedAtEveryOffsetIsRefused) {
  TNBytes wire = sampleTransaction().serialize();
  // Every proper prefix, the empty one included, ends some read early.
  for (size_t length = 0; length < wire.size(); length++) {
    TNBytes prefix(wire.begin(), wire.begin() + length);
    EXPECT_FALSE(TNTransaction::transactionFromData(prefix)) << length;
  }
}

TEST(Transaction, TrailingByteAndSizeLimit) {
  TNBytes wire = sampleTransaction().serialize();
  wire.push_back(0);
  EXPECT_FALSE(TNTransaction::transactionFromData(wire));

  // A reader may hold more after the transaction; transactionFromReader stops just after it.
  TNByteReader reader(wire);
  ASSERT_TRUE(TNTransaction::transactionFromReader(reader));
  EXPECT_EQ(reader.remaining(), 1u);

  // Many outputs make a well-formed transaction over 102,400 bytes: refused before parsing.
  TNTransaction big = sampleTransaction();
  // 3,601 outputs of 29 bytes each make 104,429 bytes. The version, the input and the three-byte
  // output count add 182, for 104,611 in all. 3,601 is still under the 4,096 count limit, so only
  // the size check refuses it.
  for (int i = 0; i < 3600; i++) big.outputs().push_back(big.outputs()[0]);
  TNBytes bigWire = big.serialize();
  ASSERT_GT(bigWire.size(), TNMaxTransactionSize);
  EXPECT_FALSE(TNTransaction::transactionFromData(bigWire));
}

TEST(Transaction, SigningFormAndSighash) {
  TNTransaction tx = sampleTransaction();
  tx.inputs().push_back(
      TNTxInput::inputWithOutpoint(TNOutPoint::outPointWithTxid(bytesOf(0x33, 32), 0)));
  TNBytes pkh = bytesOf(0x44, 20);

  // Input 1 signs with amount 7. Input 0 contributes its outpoint and a 0 byte, and neither
  // input's key or signature appears.
  TNBytes form = tx.serializeMode(TNTransaction::signing, 1, 7, pkh);
  TNByteWriter want;
  want.appendU32(1);
  want.appendVarInt(2);
  want.appendData(bytesOf(0x11, 32));
  want.appendU32(3);
  want.appendU8(0);
  want.appendData(bytesOf(0x33, 32));
  want.appendU32(0);
  want.appendU64(7);
  want.appendVarData(pkh);
  want.appendVarInt(1);
  want.appendU64(5000);
  want.appendVarData(bytesOf(0x22, 20));
  EXPECT_EQ(form, want.data());

  auto sighash0 = tx.sighashForInput(0, 7, pkh);
  auto sighash1 = tx.sighashForInput(1, 7, pkh);
  ASSERT_TRUE(sighash0 && sighash1);
  EXPECT_EQ(*sighash1, TNSHA256D(form));
  // The digests differ because each one places the amount and pkh at a different input, even
  // though the values are the same.
  EXPECT_NE(*sighash0, *sighash1);
  EXPECT_NE(*tx.sighashForInput(1, 8, pkh), *sighash1);
  // Signatures and keys are not part of what is signed.
  tx.inputs()[0].signature = bytesOf(0x99, 70);
  EXPECT_EQ(*tx.sighashForInput(1, 7, pkh), *sighash1);

  // Index 2 is past the two inputs; pkhs of 19 and 21 bytes are refused by length alone.
  EXPECT_FALSE(tx.sighashForInput(2, 7, pkh));
  EXPECT_FALSE(tx.sighashForInput(0, 7, bytesOf(0x44, 19)));
  EXPECT_FALSE(tx.sighashForInput(0, 7, bytesOf(0x44, 21)));
}

TEST(Transaction, TxidIsMemoisedUntilInvalidated) {
  TNTransaction tx = sampleTransaction();
  TNHash256 before = tx.txid();
  // The signature is part of the wire form, so the true txid changes, yet the cached value is
  // returned until invalidated.
  tx.inputs()[0].signature = bytesOf(0x31, 72);
  EXPECT_EQ(tx.txid(), before);
  tx.invalidateCache();
  EXPECT_NE(tx.txid(), before);
  EXPECT_EQ(tx.txid(), TNSHA256D(tx.serialize()));
}

TEST(Transaction, Coinbase) {
  TNBytes extra(47, 'x');
  auto coinbase = TNTransaction::coinbaseWithHeight(0, 5000000000, bytesOf(0x55, 20), extra);
  ASSERT_EQ(coinbase->inputs().size(), 1u);
  const TNBytes& payload = coinbase->inputs()[0].publicKey;
  // The payload is 4 height bytes followed by 47 extra bytes; height 0 makes the first four zero.
  EXPECT_EQ(payload.size(), 51u);
  EXPECT_EQ(TNBytes(payload.begin(), payload.begin() + 4), TNBytes(4, 0));
  EXPECT_TRUE(coinbase->inputs()[0].signature.empty());
  EXPECT_TRUE(coinbase->isCoinbase());
  EXPECT_EQ(coinbase->outputs()[0], TNTxOutput::outputWithAmount(5000000000, bytesOf(0x55, 20)));

  auto noExtra = TNTransaction::coinbaseWithHeight(0x01020304, 1, bytesOf(0x55, 20));
  EXPECT_EQ(noExtra->inputs()[0].publicKey, TNTestHex("04030201"));

  // Two inputs, one of them null: not a coinbase. A null txid with another index: not a coinbase.
  coinbase->inputs().push_back(sampleTransaction().inputs()[0]);
  EXPECT_FALSE(coinbase->isCoinbase());
  noExtra->inputs()[0] =
      TNTxInput::inputWithOutpoint(TNOutPoint::outPointWithTxid(TNNullHash(), 0));
  EXPECT_FALSE(noExtra->isCoinbase());
}

TEST(OutPoint, EqualityHashAndDescription) {
  TNBytes txid(32);
  for (int i = 0; i < 32; i++) txid[i] = static_cast<uint8_t>(i);
  TNOutPoint a = TNOutPoint::outPointWithTxid(txid, 0);
  TNOutPoint b = TNOutPoint::outPointWithTxid(txid, 0);
  TNOutPoint c = TNOutPoint::outPointWithTxid(txid, 1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(TNOutPointHash{}(a), TNOutPointHash{}(b));
  EXPECT_EQ(a.description(), TNHexFromHashData(txid) + ":0");
  // The txid bytes are 0 to 31, and the description shows them last byte first, so it starts with
  // 1f 1e.
  EXPECT_EQ(c.description().substr(0, 4), "1f1e");
}
