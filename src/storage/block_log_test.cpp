/*
 * Tests the append-only block log through TNStorage and TNBlockLogReader. Records are framed as
 * magic, length, SHA-256 and payload, appended in order with owner-only mode, and loaded back in
 * file order. Damage at any record makes the loader keep only the whole records before it, copy
 * every later byte into a side file beside the log, and cut the log there, unless that copy fails.
 * Helpers build distinct sample blocks, read and write raw file images, and lower the file size
 * limit so writes fail on demand.
 */
#include "storage/block_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/hash.h"
#include "storage/storage.h"
#include "testkit.h"

namespace {

// A small parseable block; proof of work does not matter to the log.
TNBlockRef sampleBlock(uint32_t n) {
  // Each n gives a different timestamp and coinbase payee bytes, so blocks 0, 1 and 2 serialize
  // differently and comparing encodings tells them apart.
  TNBlockHeader header;
  header.timestamp = 1000 + n;
  auto block = std::make_shared<TNBlock>(header);
  block->transactions().push_back(
      TNTransaction::coinbaseWithHeight(n, 50, TNBytes(20, static_cast<uint8_t>(n))));
  // The merkle root is set only after the coinbase is added, so the header matches its
  // transactions.
  block->mutableHeader().merkleRoot = block->computeMerkleRoot();
  return block;
}

TNBytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TNBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path& path, const TNBytes& bytes) {
  // Truncation replaces the whole file, so a test can swap in a damaged image that is shorter or
  // longer than the log.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Only the permission bits are kept, so the file-type bits of st_mode never enter the
  // comparison.
  return info.st_mode & 0777;
}

std::vector<std::filesystem::path> droppedFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    // Side files are matched by their name prefix next to the log, so an empty result shows that
    // the loader made no side file.
    if (item.path().filename().string().starts_with("blocks.dat.dropped-")) {
      found.push_back(item.path());
    }
  }
  return found;
}

std::vector<TNBytes> encodings(const std::vector<TNBlockRef>& blocks) {
  std::vector<TNBytes> result;
  for (const TNBlockRef& block : blocks) result.push_back(block->serialize());
  return result;
}

// Lowers the file size limit for one test; the signal it raises is ignored so writes fail with
// EFBIG instead.
class FileSizeLimit {
 public:
  // The old limit and SIGXFSZ handler are saved first so the destructor can put both back;
  // ignoring the signal makes an oversized write return EFBIG rather than end the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_saved);
    _savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = _saved;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores on scope exit, so tests wrap it in an inner block to limit only the call under test.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_saved);
    ::signal(SIGXFSZ, _savedHandler);
  }

 private:
  rlimit _saved{};
  sighandler_t _savedHandler;
};

// A data directory whose log holds sampleBlock(0..2), with the record boundaries.
struct ThreeRecordLog {
  TNTempDir dir;
  // Declared after dir, and members initialize in declaration order, so the directory exists
  // before storage is made in it.
  std::shared_ptr<TNStorage> storage = TNStorage::createWithDataDir(dir.path());
  std::vector<TNBytes> records;
  TNBytes file;

  ThreeRecordLog() {
    for (uint32_t n = 0; n < 3; n++) {
      EXPECT_TRUE(storage->appendBlock(*sampleBlock(n)));
      // The expected framed bytes of each record are built apart from the log, so record offsets
      // come from these sizes rather than from parsing the file.
      records.push_back(TNBlockLogRecord(sampleBlock(n)->serialize()));
    }
    file = readBytes(storage->blocksPath());
  }
  // Byte offset where the given record starts, summed from the sizes of the records before it:
  // offsetOf(0) is 0, and offsetOf(3) is the length of the whole three-record file.
  size_t offsetOf(size_t record) const {
    size_t offset = 0;
    for (size_t i = 0; i < record; i++) offset += records[i].size();
    return offset;
  }
};

}  // namespace

TEST(BlockLog, MissingLogIsEmptyAndNotCreated) {
  TNTempDir dir;
  auto storage = TNStorage::createWithDataDir(dir.path());
  // Sentinel values that a load of a missing log must overwrite with 0 and nothing.
  uint64_t dropped = 99;
  std::optional<std::filesystem::path> copy = "x";
  EXPECT_TRUE(storage->loadBlocksWithTruncatedBytes(&dropped, &copy).empty());
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(copy, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(storage->blocksPath()));
}

TEST(BlockLog, AppendsRecordsAndLoadsThemInOrder) {
  ThreeRecordLog log;
  TNBytes expected;
  for (const TNBytes& record : log.records)
    expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(log.file, expected);
  // The record layout: magic, little-endian length, SHA-256 of the payload, payload.
  TNBytes payload = sampleBlock(0)->serialize();
  EXPECT_EQ(TNBytes(log.file.begin(), log.file.begin() + 4), TNBytesFromString("TNB1"));
  // Bytes 4 to 7 hold the payload length, assembled here least significant byte first.
  EXPECT_EQ(log.file[4] | log.file[5] << 8 | log.file[6] << 16 | log.file[7] << 24,
            static_cast<int>(payload.size()));
  TNHash256 checksum = TNSHA256(payload);
  // The 32-byte checksum follows the length, at bytes 8 to 39.
  EXPECT_TRUE(std::equal(checksum.begin(), checksum.end(), log.file.begin() + 8));
  EXPECT_EQ(modeOf(log.storage->blocksPath()), 0600u);

  uint64_t dropped = 99;
  std::vector<TNBlockRef> blocks = log.storage->loadBlocksWithTruncatedBytes(&dropped);
  EXPECT_EQ(encodings(blocks), encodings({sampleBlock(0), sampleBlock(1), sampleBlock(2)}));
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(droppedFiles(log.dir.path()).empty());
}

TEST(BlockLog, DamagedTailIsKeptAsideThenCut) {
  struct Case {
    std::string name;
    std::function<TNBytes(const ThreeRecordLog&)> damage;
    // How many leading records must survive; the expected cut point is offsetOf(blocksKept). For
    // the torn last record (file one byte short), 2 records stay and records[2].size() - 1 bytes
    // are dropped.
    size_t blocksKept;
  } cases[] = {
      {"39 stray bytes after the last record",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Only trailing garbage: all three records stay, and the 39 bytes are dropped.
         file.insert(file.end(), 39, 0xEE);
         return file;
       },
       3},
      {"a torn last record",
       [](const ThreeRecordLog& log) { return TNBytes(log.file.begin(), log.file.end() - 1); }, 2},
      {"bad checksum in the middle drops the valid record after it",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Offset 8 is the first checksum byte of record 1, so its frame stays well formed but the
         // digest no longer matches; valid record 2 is dropped with it.
         file[log.offsetOf(1) + 8] ^= 0x01;
         return file;
       },
       1},
      {"bad payload byte in the middle",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Offset 50 lies past the 40-byte frame header (4 magic, 4 length, 32 checksum), inside
         // the payload, so only the checksum can catch this.
         file[log.offsetOf(1) + 50] ^= 0x80;
         return file;
       },
       1},
      {"wrong magic",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Offset 3 is the last of the four magic bytes of record 1.
         file[log.offsetOf(1) + 3] = '2';
         return file;
       },
       1},
      {"length 0",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Zeroes all four length bytes of record 1.
         std::fill(file.begin() + log.offsetOf(1) + 4, file.begin() + log.offsetOf(1) + 8, 0);
         return file;
       },
       1},
      {"length 1,048,577",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Little-endian bytes for the length named in the case.
         uint8_t length[4] = {0x01, 0x00, 0x10, 0x00};
         std::copy(length, length + 4, file.begin() + log.offsetOf(1) + 4);
         // Padding puts that many bytes in the file, so the rejection must come from the length
         // itself and not from a short read.
         file.resize(file.size() + 1048577, 0);  // even with that many bytes present
         return file;
       },
       1},
      {"payload with a trailing byte under a correct checksum",
       [](const ThreeRecordLog& log) {
         // A valid block followed by one extra byte, framed with a correct checksum: the frame
         // checks pass, so the rejection has to come from the payload failing to parse as exactly
         // one block.
         TNBytes payload = sampleBlock(7)->serialize();
         payload.push_back(0);
         // Records 0 and 1 are kept, the bad frame takes record 2's place, and the genuine record
         // 2 follows it, so 2 blocks survive.
         TNBytes file(log.file.begin(), log.file.begin() + log.offsetOf(2));
         TNBytes record = TNBlockLogRecord(payload);
         file.insert(file.end(), record.begin(), record.end());
         file.insert(file.end(), log.records[2].begin(), log.records[2].end());
         return file;
       },
       2},
      {"first record bad",
       [](const ThreeRecordLog& log) {
         TNBytes file = log.file;
         // Breaking the first magic byte leaves nothing sound, so the whole file moves to the side
         // file.
         file[0] = 'X';
         return file;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, so one case's cut or side file never affects another.
    ThreeRecordLog log;
    TNBytes damaged = c.damage(log);
    writeBytes(log.storage->blocksPath(), damaged);
    size_t sound = log.offsetOf(c.blocksKept);

    uint64_t dropped = 0;
    std::optional<std::filesystem::path> copy;
    std::vector<TNBlockRef> blocks = log.storage->loadBlocksWithTruncatedBytes(&dropped, &copy);
    EXPECT_EQ(blocks.size(), c.blocksKept);
    // Dropped bytes run from the first bad record to the end of file, including any valid records
    // after it.
    EXPECT_EQ(dropped, damaged.size() - sound);
    EXPECT_EQ(readBytes(log.storage->blocksPath()),
              TNBytes(damaged.begin(), damaged.begin() + sound));
    // Every dropped byte survives in the side file, next to the log, owner-only.
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->parent_path(), log.dir.path());
    EXPECT_EQ(droppedFiles(log.dir.path()), std::vector<std::filesystem::path>{*copy});
    EXPECT_EQ(readBytes(*copy), TNBytes(damaged.begin() + sound, damaged.end()));
    EXPECT_EQ(modeOf(*copy), 0600u);

    // The cut log now loads whole and takes appends normally.
    ASSERT_TRUE(log.storage->appendBlock(*sampleBlock(9)));
    blocks = log.storage->loadBlocksWithTruncatedBytes(&dropped);
    EXPECT_EQ(blocks.size(), c.blocksKept + 1);
    EXPECT_EQ(dropped, 0u);
  }
}

TEST(BlockLog, ValidRecordsAfterTheDamageCanBeRecoveredFromTheSideFile) {
  ThreeRecordLog log;
  TNBytes damaged = log.file;
  damaged[log.offsetOf(1) + 20] ^= 0x01;  // record 1's checksum
  writeBytes(log.storage->blocksPath(), damaged);
  std::optional<std::filesystem::path> copy;
  (void)log.storage->loadBlocksWithTruncatedBytes(nullptr, &copy);
  ASSERT_TRUE(copy.has_value());
  TNBytes kept = readBytes(*copy);
  // The side file begins with damaged record 1, so skipping that record's length leaves record 2,
  // which scans to sampleBlock(2).
  TNBlockLogScan rest = TNScanBlockLog(TNByteView(kept).subspan(log.records[1].size()));
  EXPECT_EQ(encodings(rest.blocks), encodings({sampleBlock(2)}));
}

TEST(BlockLog, SideFileNeverOverwritesAnEarlierOne) {
  ThreeRecordLog log;
  // Occupy every name the next few seconds could produce.
  const std::string base = log.storage->blocksPath().string() + ".dropped-";
  // Names for the seconds from one before now to five after it are taken, so whatever second the
  // loader stamps, it must fall back to another name.
  int64_t now = std::time(nullptr);
  for (int64_t t = now - 1; t <= now + 5; t++) {
    writeBytes(base + std::to_string(t), TNBytesFromString("earlier"));
  }
  TNBytes damaged = log.file;
  damaged.push_back(0xEE);
  writeBytes(log.storage->blocksPath(), damaged);
  std::optional<std::filesystem::path> copy;
  (void)log.storage->loadBlocksWithTruncatedBytes(nullptr, &copy);
  ASSERT_TRUE(copy.has_value());
  // The side file gets a ".1" suffix rather than reusing a taken name.
  EXPECT_TRUE(copy->string().ends_with(".1")) << *copy;
  EXPECT_EQ(readBytes(*copy), TNBytes{0xEE});
  for (int64_t t = now - 1; t <= now + 5; t++) {
    // Each earlier file still holds its own content.
    EXPECT_EQ(readBytes(base + std::to_string(t)), TNBytesFromString("earlier"));
  }
}

TEST(BlockLog, LogStaysUncutWhenTheDroppedBytesCannotBeKept) {
  ThreeRecordLog log;
  TNBytes damaged = log.file;
  damaged.insert(damaged.end(), 500, 0xEE);
  writeBytes(log.storage->blocksPath(), damaged);
  uint64_t dropped = 0;
  std::optional<std::filesystem::path> copy;
  {
    FileSizeLimit limit(100);  // the side file cannot take 500 bytes
    // The three whole blocks still load although the 500 bytes cannot be copied aside.
    EXPECT_EQ(log.storage->loadBlocksWithTruncatedBytes(&dropped, &copy).size(), 3u);
  }
  // The damaged size is still reported, even though nothing was cut.
  EXPECT_EQ(dropped, 500u);
  EXPECT_EQ(copy, std::nullopt);
  // The log stays byte for byte as it was, damaged tail included.
  EXPECT_EQ(readBytes(log.storage->blocksPath()), damaged);
  EXPECT_TRUE(droppedFiles(log.dir.path()).empty()) << "a partial copy was left behind";
}

TEST(BlockLog, AppendRefusals) {
  TNTempDir dir;
  auto storage = TNStorage::createWithDataDir(dir.path());
  TNError error;

  TNBlockRef huge = sampleBlock(1);
  auto wide = TNTransaction::coinbaseWithHeight(1, 1, TNBytes(20, 1));
  // 10 transactions of 4000 outputs each push the block past TNBlockLogMaxPayload; the ASSERT
  // checks that this still holds.
  wide->outputs().assign(4000, wide->outputs()[0]);
  huge->transactions().assign(10, wide);
  ASSERT_GT(huge->serialize().size(), TNBlockLogMaxPayload);
  EXPECT_FALSE(storage->appendBlock(*huge, &error));
  EXPECT_EQ(error.message, "refusing to store invalid-size block");
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  // The refusal comes before the log file is opened or created.
  EXPECT_FALSE(std::filesystem::exists(storage->blocksPath()));

  // A directory at the log's path makes the open fail with the system's "Is a directory" text.
  std::filesystem::create_directory(storage->blocksPath());
  EXPECT_FALSE(storage->appendBlock(*sampleBlock(1), &error));
  EXPECT_EQ(error.message, "cannot open " + storage->blocksPath().string() + ": Is a directory");
}

TEST(BlockLog, FailedWriteLeavesNoTornRecord) {
  ThreeRecordLog log;
  TNError error;
  {
    // Room for only part of the next record.
    FileSizeLimit limit(log.file.size() + 50);
    // The limit lets the write get partway into the record before failing.
    EXPECT_FALSE(log.storage->appendBlock(*sampleBlock(3), &error));
  }
  EXPECT_EQ(error.message, "write failed: File too large");
  // Any partial bytes of the failed record were removed again.
  EXPECT_EQ(readBytes(log.storage->blocksPath()), log.file);
  // The next append lands right after the last whole record, and nothing is lost at load.
  ASSERT_TRUE(log.storage->appendBlock(*sampleBlock(4)));
  uint64_t dropped = 99;
  EXPECT_EQ(encodings(log.storage->loadBlocksWithTruncatedBytes(&dropped)),
            encodings({sampleBlock(0), sampleBlock(1), sampleBlock(2), sampleBlock(4)}));
  EXPECT_EQ(dropped, 0u);
}

// The reader hands out blocks in runs with the positions their records start at, and each
// position reads back the same block.
TEST(BlockLogReader, RunsOfBlocksWithPositionsThatReadBack) {
  ThreeRecordLog log;
  std::unique_ptr<TNBlockLogReader> reader = log.storage->openBlockLog();
  ASSERT_TRUE(reader);
  // The record count is known before any blocks are read.
  EXPECT_EQ(reader->countRecords(), 3u);
  std::vector<TNStoredBlock> all;
  for (;;) {
    // Each run holds at most 2 blocks; an empty run marks the end, while nothing would mean a read
    // error.
    std::optional<std::vector<TNStoredBlock>> run = reader->nextBlocks(2);
    ASSERT_TRUE(run);
    if (run->empty()) break;
    EXPECT_LE(run->size(), 2u);
    all.insert(all.end(), run->begin(), run->end());
  }
  ASSERT_EQ(all.size(), 3u);
  uint64_t position = 0;
  for (size_t i = 0; i < all.size(); i++) {
    // Each position is the sum of the sizes of earlier records, where that record's magic starts.
    EXPECT_EQ(all[i].position, position);
    EXPECT_EQ(all[i].block->serialize(), sampleBlock(uint32_t(i))->serialize());
    TNBlockRef again = log.storage->blockAtPosition(position);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialize(), all[i].block->serialize());
    position += log.records[i].size();
  }
  // With no damage, the sound length reaches the end of file.
  EXPECT_EQ(reader->soundLength(), reader->fileSize());

  TNError error;
  // Position 1 falls inside record 0's magic, so no well-formed record starts there; position
  // fileSize has no record at all.
  EXPECT_FALSE(log.storage->blockAtPosition(1, &error));
  EXPECT_EQ(error.message, "block log record at 1 is damaged");
  EXPECT_FALSE(log.storage->blockAtPosition(reader->fileSize(), &error));
}

// A log that comes up short of the size it had when opened is a failed read, not an early end:
// the caller learns it, rather than taking the rest of the log for a damaged tail.
TEST(BlockLogReader, AReadThatFailsIsAnErrorNotTheEnd) {
  ThreeRecordLog log;
  std::unique_ptr<TNBlockLogReader> reader = log.storage->openBlockLog();
  ASSERT_TRUE(reader);
  // Shrinks the file after the reader opened it: the first record stays whole, and only 10 bytes
  // of the second remain.
  std::filesystem::resize_file(log.storage->blocksPath(), log.records[0].size() + 10);
  std::optional<std::vector<TNStoredBlock>> first = reader->nextBlocks(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  TNError error;
  // The second record comes up short of the size seen at open, so this is an error, not an empty
  // run.
  EXPECT_FALSE(reader->nextBlocks(1, &error));
  EXPECT_EQ(error.message,
            "cannot read " + log.storage->blocksPath().string() + ": Input/output error");
  EXPECT_EQ(error.domain, "Tarnel.Storage");
}

// A missing log reads as empty; a directory in its place cannot be read at all.
TEST(BlockLogReader, MissingIsEmptyAndADirectoryIsRefused) {
  TNTempDir dir;
  std::unique_ptr<TNBlockLogReader> missing = TNBlockLogReader::open(dir.file("blocks.dat"));
  ASSERT_TRUE(missing);
  // A missing file opens as a reader with zero records and an empty first run.
  EXPECT_EQ(missing->countRecords(), 0u);
  EXPECT_EQ(missing->nextBlocks(10)->size(), 0u);
  std::filesystem::create_directory(dir.file("blocks.dat"));
  TNError error;
  EXPECT_FALSE(TNBlockLogReader::open(dir.file("blocks.dat"), &error));
  EXPECT_EQ(error.message,
            "cannot read " + dir.file("blocks.dat").string() + ": not a regular file");
}
