/*
 * Builds sample blocks from a coinbase plus filler payments. Checks the 88-byte header layout and
 * the timestamp bound, block round trips, and refusal of wrong counts, truncated input and input
 * over the size limit. Also checks that serializedSize matches serialize across prefix widths, and
 * Merkle roots of small lists.
 */
#include "core/block.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "testkit.h"

namespace {

TNTransactionRef payment(uint8_t tag) {
  auto tx = std::make_shared<TNTransaction>();
  // The outpoint, key and signature bytes are fixed-size filler; these tests only encode them and
  // never verify a signature.
  TNTxInput input = TNTxInput::inputWithOutpoint(TNOutPoint::outPointWithTxid(TNBytes(32, tag), 0));
  input.publicKey = TNBytes(65, 0x04);
  input.signature = TNBytes(70, 0x30);
  tx->inputs().push_back(input);
  tx->outputs().push_back(TNTxOutput::outputWithAmount(tag, TNBytes(20, tag)));
  return tx;
}

TNBlock sampleBlock(int transactions) {
  TNBlockHeader header;
  header.timestamp = 1767225600;
  header.bits = 0x1f00ffff;
  TNBlock block(header);
  block.transactions().push_back(TNTransaction::coinbaseWithHeight(1, 50, TNBytes(20, 0xCB)));
  for (int i = 1; i < transactions; i++) block.transactions().push_back(payment(i));
  // The root is set after every transaction is added, so the header matches the body.
  block.mutableHeader().merkleRoot = block.computeMerkleRoot();
  return block;
}

TNHash256 pairHash(const TNHash256& a, const TNHash256& b) {
  TNBytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return TNSHA256D(joined);
}

}  // namespace

TEST(BlockHeader, DefaultEncoding) {
  TNBytes encoded = TNBlockHeader{}.serialize();
  // Version 1 as four little-endian bytes, then zeros for every other field up to 88 bytes.
  TNBytes want = TNTestHex("01000000");
  want.resize(88, 0);
  EXPECT_EQ(encoded, want);
}

TEST(BlockHeader, FieldOffsetsAndRoundTrip) {
  TNBlockHeader header;
  header.version = 2;
  header.prevHash.fill(0xAA);
  header.merkleRoot.fill(0xBB);
  header.timestamp = 0x01020304;
  header.bits = 0x1f00ffff;
  header.nonce = 0x0807060504030201;
  TNBytes encoded = header.serialize();
  ASSERT_EQ(encoded.size(), 88u);
  // Offsets follow the field order: prevHash at 4, merkleRoot at 36, timestamp at 68, bits at 76
  // and nonce at 80, each number little-endian.
  EXPECT_EQ(encoded[4], 0xAA);
  EXPECT_EQ(encoded[36], 0xBB);
  EXPECT_EQ(TNHexFromData(TNByteView(encoded).subspan(68, 8)), "0403020100000000");
  EXPECT_EQ(TNHexFromData(TNByteView(encoded).subspan(76, 4)), "ffff001f");
  EXPECT_EQ(TNHexFromData(TNByteView(encoded).subspan(80, 8)), "0102030405060708");
  TNByteReader reader(encoded);
  auto parsed = TNBlockHeader::headerFromReader(reader);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serialize(), encoded);
  EXPECT_EQ(header.blockHash(), TNSHA256D(encoded));
  // blockHash recomputes from the current fields, so a changed nonce gives a different hash.
  header.nonce++;
  EXPECT_NE(header.blockHash(), TNSHA256D(encoded));
}

TEST(BlockHeader, TimestampBound) {
  struct Case {
    int64_t timestamp;
    bool parses;
  } cases[] = {{4102444800, true}, {4102444801, false}, {-1, false}, {0, true}};
  for (const auto& c : cases) {
    TNBlockHeader header;
    header.timestamp = c.timestamp;
    TNByteReader reader(header.serialize());
    EXPECT_EQ(TNBlockHeader::headerFromReader(reader).has_value(), c.parses) << c.timestamp;
  }
}

TEST(Block, RoundTrip) {
  TNBlock block = sampleBlock(3);
  TNBytes encoded = block.serialize();
  auto parsed = TNBlock::blockFromData(encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serialize(), encoded);
  EXPECT_EQ(parsed->blockHash(), block.blockHash());
  EXPECT_EQ(parsed->blockHashHex(), TNHexFromHashData(block.blockHash()));
  EXPECT_EQ(parsed->transactions().size(), 3u);
}

TEST(Block, CountMismatches) {
  TNBytes three = sampleBlock(3).serialize();
  // Byte 88 is the transaction count, one byte wide, directly after the header.
  ASSERT_EQ(three[88], 3);
  TNBytes saysTwo = three;
  saysTwo[88] = 2;  // bytes left over
  EXPECT_FALSE(TNBlock::blockFromData(saysTwo));
  TNBytes one = sampleBlock(1).serialize();
  one[88] = 2;  // reader runs short
  EXPECT_FALSE(TNBlock::blockFromData(one));
  TNBytes none = sampleBlock(1).serialize();
  // Cut down to the header plus the count byte with a count of zero, which is refused even though
  // no bytes are left over.
  none.resize(89);
  none[88] = 0;
  EXPECT_FALSE(TNBlock::blockFromData(none));
}

TEST(Block, TruncatedAtEveryOffsetIsRefused) {
  TNBytes encoded = sampleBlock(2).serialize();
  // Every strict prefix, from empty up to one byte short, must be refused.
  for (size_t length = 0; length < encoded.size(); length++) {
    EXPECT_FALSE(TNBlock::blockFromData(TNByteView(encoded).first(length))) << length;
  }
}

TEST(Block, SizeIsCountedAsWritten) {
  // Lengths and counts on both sides of each length-prefix width.
  const size_t lengths[] = {0, 1, 20, 65, 252, 253, 254, 65535, 65536};
  for (size_t length : lengths) {
    TNBlock block = sampleBlock(2);
    auto odd = std::make_shared<TNTransaction>(*payment(7));
    odd->inputs()[0].publicKey.assign(length, 0x04);
    odd->inputs()[0].signature.assign(length / 2, 0x30);
    odd->outputs()[0].pubKeyHash.assign(length % 300, 0x11);
    // The output and input counts also cross 252, reaching up to 301 outputs and 260 inputs.
    odd->outputs().resize(std::min<size_t>(length, 300) + 1, odd->outputs()[0]);
    odd->inputs().resize(length % 260 + 1, odd->inputs()[0]);
    block.transactions().push_back(odd);
    EXPECT_EQ(odd->serializedSize(), odd->serialize().size()) << length;
    EXPECT_EQ(block.serializedSize(), block.serialize().size()) << length;
  }
  TNBlock many = sampleBlock(1);
  // 253 transactions push the block's own count past a one-byte prefix.
  many.transactions().resize(253, many.transactions()[0]);
  EXPECT_EQ(many.serializedSize(), many.serialize().size());
}

TEST(Block, SizeLimit) {
  // Fill a block with many-output transactions, then close the gap exactly with one last transaction
  // whose output count and signature length are tuned.
  TNBlock block = sampleBlock(1);
  auto bulk = std::make_shared<TNTransaction>(*payment(1));
  bulk->outputs().assign(3000, bulk->outputs()[0]);
  // Stops once two more bulk transactions would no longer fit, so the remaining gap is at most
  // twice a bulk transaction's size.
  while (block.serialize().size() + 2 * bulk->serializedSize() < TNMaxBlockSize) {
    block.transactions().push_back(bulk);
  }
  size_t gap = TNMaxBlockSize - block.serialize().size();
  auto last = std::make_shared<TNTransaction>(*payment(2));
  last->inputs()[0].signature.clear();
  // The output count leaves this transaction short of the gap; the assertion checks that it is
  // short by no more than 252 bytes.
  last->outputs().assign((gap - 300) / 29, last->outputs()[0]);
  size_t shortBy = gap - last->serializedSize();
  ASSERT_LE(shortBy, 252u);  // the signature keeps a one-byte length prefix
  // The empty signature already has a one-byte prefix, and shortBy bytes keep that width, so the
  // transaction grows by exactly shortBy.
  last->inputs()[0].signature.assign(shortBy, 0x30);
  block.transactions().push_back(last);
  TNBytes exact = block.serialize();
  ASSERT_EQ(exact.size(), TNMaxBlockSize);
  EXPECT_TRUE(TNBlock::blockFromData(exact));
  // One byte past the limit is refused.
  exact.push_back(0);
  EXPECT_FALSE(TNBlock::blockFromData(exact));
}

TEST(Merkle, Roots) {
  TNHash256 a, b, c;
  a.fill(0x0A);
  b.fill(0x0B);
  c.fill(0x0C);
  EXPECT_EQ(TNMerkleRoot({}), TNHash256{});
  EXPECT_EQ(TNMerkleRoot({a}), a);
  EXPECT_EQ(TNMerkleRoot({a, b}), pairHash(a, b));
  EXPECT_EQ(TNMerkleRoot({a, b, c}), pairHash(pairHash(a, b), pairHash(c, c)));
  // An odd list and the same list with its last element repeated share a root.
  EXPECT_EQ(TNMerkleRoot({a, b, c}), TNMerkleRoot({a, b, c, c}));
}

TEST(Merkle, OneTransactionRootIsItsTxid) {
  TNBlock block = sampleBlock(1);
  // With a single txid the reduction loop never runs, so the root is that txid itself.
  EXPECT_EQ(block.computeMerkleRoot(), block.transactions()[0]->txid());
}
