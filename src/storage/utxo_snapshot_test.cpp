/*
 * Tests the UTXO snapshot codec and TNStorage's save and load of utxo.dat. A three-entry set must
 * round-trip only for the tip hash and height it was saved under, and one record's bytes are
 * pinned field by field in little-endian order. Damaged images must be refused: any single flipped
 * bit, and edits whose checksum has been recomputed so that only the format checks can catch them.
 * Refused saves must leave the earlier file and its contents in place.
 */
#include "storage/utxo_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/codec.h"
#include "core/hash.h"
#include "storage/storage.h"
#include "testkit.h"

namespace {

// The tip every test saves under; loads with a 0x7B hash or a 31-byte hash show that a mismatch is
// refused.
const TNBytes kTip(32, 0x7A);

// Every field is derived from i, so no two entries share a value, and only i == 2 is a coinbase,
// so both flag values get written. For example, i = 3 gives index 3000, amount 370370367 and
// height 21.
TNUTXOView sampleSet() {
  TNUTXOView utxo;
  for (uint8_t i = 1; i <= 3; i++) {
    TNOutPoint outpoint;
    outpoint.txid.fill(i);
    outpoint.index = i * 1000u;
    utxo[outpoint] = TNUTXOEntry::entryWithAmount(i * 123456789ull, TNBytes(20, i), i * 7u, i == 2);
  }
  return utxo;
}

TNBytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file as bytes, so tests can compare raw contents before and after a save; a file
  // that cannot be opened reads as empty.
  return TNBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The image with its checksum made right again after an edit, so only the other checks can refuse
// it.
TNBytes rechecksummed(TNBytes image) {
  // The last 32 bytes are the checksum; the SHA-256 of everything before them is appended in their
  // place.
  image.erase(image.end() - 32, image.end());
  TNHash256 checksum = TNSHA256(image);
  image.insert(image.end(), checksum.begin(), checksum.end());
  return image;
}

}  // namespace

TEST(UTXOSnapshot, RoundTripForItsTipOnly) {
  TNTempDir dir;
  auto storage = TNStorage::createWithDataDir(dir.path());
  TNUTXOView utxo = sampleSet();
  ASSERT_TRUE(storage->saveUTXOSnapshot(utxo, kTip, 7));
  // 44 header bytes plus 32 checksum bytes make 76, and each record adds 69: 76 + 207 = 283.
  EXPECT_EQ(readBytes(storage->utxoPath()).size(), 76u + 69u * 3);
  struct stat info {};
  ASSERT_EQ(::stat(storage->utxoPath().c_str(), &info), 0);
  // The snapshot must be readable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A successful save must leave no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("utxo.dat.tmp")));

  // A load succeeds only for the exact tip hash and height the file was made for; a hash of the
  // wrong length is refused as well.
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 7), utxo);
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 8), std::nullopt);
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(TNBytes(32, 0x7B), 7), std::nullopt);
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(TNBytes(31, 0x7A), 7), std::nullopt);

  // A later save replaces the whole file.
  ASSERT_TRUE(storage->saveUTXOSnapshot({}, kTip, 8));
  // The empty set at height 8 loads as an empty set rather than as nothing, and height 7 no longer
  // matches.
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 8), TNUTXOView{});
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 7), std::nullopt);
}

// The header is magic (4), tip (32), height (4) and count (4). A record is txid (32), index (4),
// amount (8), key hash (20), height (4) and flag (1), which is 69 bytes, every integer
// little-endian.
TEST(UTXOSnapshot, LayoutOfOneRecord) {
  TNOutPoint outpoint;
  outpoint.txid.fill(0xAA);
  outpoint.index = 0x01020304;
  TNUTXOView utxo{{outpoint, TNUTXOEntry::entryWithAmount(0x1122334455667788ull, TNBytes(20, 0xBB),
                                                          0x0A0B0C0D, true)}};
  TNBytes image = *TNEncodeUTXOSnapshot(utxo, kTip, 0x11223344);
  TNByteWriter want;
  want.appendData(TNBytesFromString("TNU1"));
  want.appendData(kTip);
  // Height 0x11223344 is written as 44 33 22 11, and a count of 1 as 01 00 00 00.
  want.appendData(TNTestHex("4433221101000000"));  // height, count
  want.appendData(TNBytes(32, 0xAA));
  want.appendData(
      TNTestHex("04030201"
                "8877665544332211"));  // index, amount
  want.appendData(TNBytes(20, 0xBB));
  want.appendData(
      TNTestHex("0d0c0b0a"
                "01"));  // height, coinbase flag
  // The checksum covers every byte before it, the header included.
  want.appendData(TNSHA256(want.data()));
  EXPECT_EQ(image, want.data());
}

TEST(UTXOSnapshot, EmptySetIs76Bytes) {
  TNBytes image = *TNEncodeUTXOSnapshot({}, kTip, 0);
  // Count 0 with no records leaves only the 44-byte header and the 32-byte checksum.
  EXPECT_EQ(image.size(), 76u);
  EXPECT_EQ(TNDecodeUTXOSnapshot(image, kTip, 0), TNUTXOView{});
}

TEST(UTXOSnapshot, AnyFlippedBitIsRefused) {
  TNBytes image = *TNEncodeUTXOSnapshot(sampleSet(), kTip, 7);
  // For the sample image that is 283 × 8 = 2264 decodes; ASSERT stops at the first accepted image
  // and reports its byte and bit.
  for (size_t i = 0; i < image.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      TNBytes flipped = image;
      flipped[i] ^= static_cast<uint8_t>(1 << bit);
      ASSERT_EQ(TNDecodeUTXOSnapshot(flipped, kTip, 7), std::nullopt) << i << ":" << bit;
    }
  }
}

TEST(UTXOSnapshot, MalformedImagesWithValidChecksumsAreRefused) {
  TNUTXOView one{{TNOutPoint{}, TNUTXOEntry::entryWithAmount(5, TNBytes(20, 1), 3, true)}};
  TNBytes image = *TNEncodeUTXOSnapshot(one, kTip, 7);
  struct Case {
    std::string name;
    TNBytes image;
  } cases[] = {
      {"coinbase byte 2",
       [&] {
         TNBytes edited = image;
         // Offset 44 + 68 is the last byte of the first record, its coinbase flag.
         edited[44 + 68] = 2;
         return rechecksummed(edited);
       }()},
      {"wrong magic",
       [&] {
         TNBytes edited = image;
         // Offset 3 is the fourth byte of the magic.
         edited[3] = '2';
         return rechecksummed(edited);
       }()},
      {"count above the records present",
       [&] {
         TNBytes edited = image;
         // Offset 40 is the low byte of the count, which follows magic (0–3), tip (4–35) and
         // height (36–39).
         edited[40] = 2;
         return rechecksummed(edited);
       }()},
      {"count below the records present",
       [&] {
         TNBytes edited = image;
         edited[40] = 0;
         return rechecksummed(edited);
       }()},
      {"a byte left over",
       [&] {
         TNBytes edited = image;
         edited.insert(edited.end() - 32, 0);
         return rechecksummed(edited);
       }()},
      {"75 bytes", TNBytes(image.begin(), image.begin() + 75)},
      {"empty", TNBytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TNDecodeUTXOSnapshot(c.image, kTip, 7), std::nullopt) << c.name;
  }
  // Every shorter body, each under its own correct checksum.
  for (size_t length = 0; length < image.size() - 32; length++) {
    TNByteWriter cut;
    cut.appendData(TNByteView(image).first(length));
    cut.appendData(TNSHA256(cut.data()));
    ASSERT_EQ(TNDecodeUTXOSnapshot(cut.data(), kTip, 7), std::nullopt) << length;
  }
  // Re-checksumming an untouched image still decodes, so the refusals above come from the edits
  // and not from the helper.
  EXPECT_EQ(TNDecodeUTXOSnapshot(rechecksummed(image), kTip, 7), one);
}

TEST(UTXOSnapshot, SaveRefusalsKeepTheOldFile) {
  TNTempDir dir;
  auto storage = TNStorage::createWithDataDir(dir.path());
  // With no file yet, a load gives nothing.
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 7), std::nullopt);  // missing
  ASSERT_TRUE(storage->saveUTXOSnapshot(sampleSet(), kTip, 7));
  TNBytes before = readBytes(storage->utxoPath());

  // A 31-byte tip and a 19-byte key hash are refused before any file is written.
  EXPECT_FALSE(storage->saveUTXOSnapshot({}, TNBytes(31, 1), 7));
  TNUTXOView odd{{TNOutPoint{}, TNUTXOEntry::entryWithAmount(5, TNBytes(19, 1), 3, false)}};
  EXPECT_FALSE(storage->saveUTXOSnapshot(odd, kTip, 7));
  {
    TNFileSizeLimit full(0);  // the temporary file cannot be written
    EXPECT_FALSE(storage->saveUTXOSnapshot({}, kTip, 8));
  }
  // None of the three refused saves changed a byte of the earlier file.
  EXPECT_EQ(readBytes(storage->utxoPath()), before);
  EXPECT_EQ(storage->loadUTXOSnapshotForTip(kTip, 7), sampleSet());
}
