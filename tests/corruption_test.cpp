// Damaged data files against the real tarneld: bits flipped in and bytes cut off blocks.dat,
// utxo.dat, wallet.dat, token and tarnel.conf, each checked for its outcome (a warning and a
// start that goes on, a refused unlock, or a refused start with its message and exit status 1).
// One healthy data directory is made once; every case works on its own copy.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "core/hash.h"
#include "daemon_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kPassphrase = "corruption test passphrase";
constexpr int kBlocks = 20;  // past 16, so the daemon has written utxo.dat before its stop too
const std::string kTornTail = "blocks.dat had a corrupt tail \u2014 truncated";
const std::string kRejected = "stored block rejected on reload";
const std::string kDisagrees =
    "utxo.dat disagrees with rebuilt state \u2014 using rebuilt (blocks are authoritative)";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t readLE32(const std::string& bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
         uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// Where each record of a block log starts (40-byte header: magic, length, checksum).
std::vector<size_t> recordOffsets(const std::string& log) {
  std::vector<size_t> offsets;
  for (size_t at = 0; at + 40 <= log.size(); at += 40 + readLE32(log, at + 4)) {
    offsets.push_back(at);
  }
  return offsets;
}

std::vector<fs::path> droppedFiles(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path().filename().string().starts_with("blocks.dat.dropped-")) {
      found.push_back(item.path());
    }
  }
  return found;
}

// The last line of a failed start's standard error: the one-line report after the echoed log.
std::string lastLine(const std::string& text) {
  size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
  return end == std::string::npos ? text : text.substr(end + 1);
}

class Corruption : public ::testing::Test {
 protected:
  // One healthy data directory for every case: a wallet, kBlocks mined blocks, a clean stop.
  static void SetUpTestSuite() {
    _healthy = new TNTempDir();
    TNTestDaemon::Launch launch{.dataDir = _healthy->path() / "data"};
    std::string failure;
    std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start(launch, &failure);
    ASSERT_TRUE(daemon) << failure;
    daemon->result("walletcreate", {{"passphrase", kPassphrase}});
    daemon->result("generate", {{"blocks", kBlocks}});
    _tipHash = new std::string(daemon->result("getstatus")["besthash"].get<std::string>());
    ASSERT_EQ(daemon->stop().status, 0);
  }
  static void TearDownTestSuite() {
    delete _healthy;
    delete _tipHash;
  }

  void SetUp() override {
    ASSERT_TRUE(_healthy && fs::exists(_healthy->path() / "data" / "blocks.dat"));
    fs::copy(_healthy->path() / "data", data(), fs::copy_options::recursive);
    // The copy's log is new: the lines of the healthy run do not count.
    fs::remove(data() / "tarneld.log");
  }
  fs::path data() const { return _dir.path() / "data"; }
  TNTestDaemon::Launch launch() const { return {.dataDir = data()}; }

  std::unique_ptr<TNTestDaemon> startDamaged() {
    std::string failure;
    std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start(launch(), &failure);
    EXPECT_TRUE(daemon) << failure;
    return daemon;
  }

  static TNTempDir* _healthy;
  static std::string* _tipHash;
  TNTempDir _dir;
};

TNTempDir* Corruption::_healthy = nullptr;
std::string* Corruption::_tipHash = nullptr;

// A damaged block log loses exactly the bytes from its first bad record on; they are kept in a
// side file, the earlier blocks all load again, none is rejected, and the node mines on.
TEST_F(Corruption, BlockLogKeepsItsSoundPrefixAndSavesTheDroppedTail) {
  const std::string healthy = readAll(_healthy->path() / "data" / "blocks.dat");
  const std::vector<size_t> records = recordOffsets(healthy);
  ASSERT_EQ(records.size(), size_t(kBlocks));
  ASSERT_EQ(records.back() + 40 + readLE32(healthy, records.back() + 4), healthy.size());

  struct Case {
    std::string name;
    std::function<std::string(std::string)> damage;
    size_t soundLength;  // where the file must be cut
    int height;          // the chain height after the reload
  };
  const size_t last = records.back();
  const size_t seventh = records[6];
  const std::vector<Case> cases = {
      {"torn last record", [&](std::string b) { return b.substr(0, b.size() - 7); }, last,
       kBlocks - 1},
      {"only the last header left", [&](std::string b) { return b.substr(0, last + 40); }, last,
       kBlocks - 1},
      {"39 stray bytes", [](std::string b) { return b + std::string(39, '\x5a'); }, healthy.size(),
       kBlocks},
      {"flipped payload bit in record 7",
       [&](std::string b) {
         b[seventh + 40 + 90] ^= 0x10;
         return b;
       },
       seventh, 6},
      {"flipped checksum bit in record 7",
       [&](std::string b) {
         b[seventh + 8] ^= 0x01;
         return b;
       },
       seventh, 6},
      {"length of record 7 past the end",
       [&](std::string b) {
         b[seventh + 6] ^= 0x40;
         return b;
       },
       seventh, 6},
      {"flipped magic of the first record",
       [](std::string b) {
         b[0] ^= 0x02;
         return b;
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    SetUp();
    const std::string damaged = c.damage(healthy);
    writeAll(data() / "blocks.dat", damaged);

    std::unique_ptr<TNTestDaemon> daemon = startDamaged();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->result("getstatus")["height"], c.height);
    EXPECT_EQ(readAll(data() / "blocks.dat"), damaged.substr(0, c.soundLength));
    std::vector<fs::path> dropped = droppedFiles(data());
    if (c.soundLength == damaged.size()) {
      EXPECT_TRUE(dropped.empty());
      EXPECT_TRUE(daemon->logEvents(kTornTail).empty());
    } else {
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(readAll(dropped[0]), damaged.substr(c.soundLength));
      std::vector<json> warned = daemon->logEvents(kTornTail, 1);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["bytes_dropped"], damaged.size() - c.soundLength);
      EXPECT_EQ(warned[0]["level"], "warn");
    }
    // The node builds on what survived, and the next start finds a clean log.
    daemon->result("generate", {{"blocks", 1}});
    EXPECT_EQ(daemon->stop().status, 0);
    EXPECT_TRUE(daemon->logEvents(kRejected).empty());

    daemon = startDamaged();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->result("getstatus")["height"], c.height + 1);
    EXPECT_EQ(daemon->logEvents(kTornTail).size(), c.soundLength == damaged.size() ? 0u : 1u)
        << "the second start drops nothing";
    EXPECT_EQ(droppedFiles(data()).size(), dropped.size());
    EXPECT_EQ(daemon->stop().status, 0);
  }
}

// A snapshot that cannot be read is ignored quietly; one that reads but holds other coins is
// reported as disagreeing. The chain is rebuilt from the blocks either way.
TEST_F(Corruption, SnapshotDamageNeverStopsTheStart) {
  const std::string healthy = readAll(_healthy->path() / "data" / "utxo.dat");
  ASSERT_GE(healthy.size(), 76u + 69u);
  // Another amount in the first record, under a recomputed checksum: a well-formed snapshot of
  // the right tip that is not the rebuilt set.
  std::string forged = healthy.substr(0, healthy.size() - 32);
  forged[44 + 36] ^= 0x01;
  TNHash256 sum =
      TNSHA256(TNByteView(reinterpret_cast<const uint8_t*>(forged.data()), forged.size()));
  forged.append(reinterpret_cast<const char*>(sum.data()), sum.size());

  struct Case {
    std::string name;
    std::string contents;
    bool disagrees;
  };
  std::string flipped = healthy;
  flipped[healthy.size() / 2] ^= 0x04;
  const std::vector<Case> cases = {
      {"flipped bit", flipped, false},
      {"truncated", healthy.substr(0, healthy.size() - 1), false},
      {"shorter than a header", healthy.substr(0, 75), false},
      {"empty", "", false},
      {"forged amount with a valid checksum", forged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    SetUp();
    writeAll(data() / "utxo.dat", c.contents);
    std::unique_ptr<TNTestDaemon> daemon = startDamaged();
    ASSERT_TRUE(daemon);
    json status = daemon->result("getstatus");
    EXPECT_EQ(status["height"], kBlocks);
    EXPECT_EQ(status["besthash"], *_tipHash);
    EXPECT_EQ(daemon->logEvents(kDisagrees, c.disagrees ? 1 : 0).size(), c.disagrees ? 1u : 0u);
    EXPECT_TRUE(daemon->logEvents(kRejected).empty());
    EXPECT_EQ(daemon->stop().status, 0);
    // The clean stop writes a sound snapshot again.
    EXPECT_EQ(readAll(data() / "utxo.dat"), healthy);
  }
}

// A damaged wallet file is refused at unlock with the message that says what to do, is left as
// it was, and the node keeps serving the chain.
TEST_F(Corruption, WalletDamageIsRefusedAtUnlock) {
  const std::string healthy = readAll(_healthy->path() / "data" / "wallet.dat");
  const std::string corrupt =
      "wallet file is corrupt \u2014 restore from an export (tarnel-cli import <file>)";
  // A letter or digit a little way into the ciphertext's Base64 text. The file is searched for the
  // member name, not for the parsed value: the file writes every solidus escaped, and a digit
  // changed in such an escape would break the JSON instead of the ciphertext.
  size_t inCiphertext = healthy.find("\"ciphertext\":\"") + 14 + 8;
  while (!std::isalnum(static_cast<unsigned char>(healthy[inCiphertext]))) inCiphertext++;
  size_t inVersion = healthy.find("\"version\"") + 2;

  auto flip = [&](size_t at, uint8_t bit) {
    std::string b = healthy;
    b[at] ^= static_cast<char>(bit);
    return b;
  };
  struct Case {
    std::string name;
    std::string contents;
    std::string want;
  };
  // A changed Base64 digit of the ciphertext is still a well-formed envelope: the
  // authentication tag catches it, and it reads as a wrong passphrase.
  const char swapped = healthy[inCiphertext] == 'A' ? 'B' : 'A';
  std::string otherDigit = healthy;
  otherDigit[inCiphertext] = swapped;
  const std::vector<Case> cases = {
      {"ciphertext digit changed", otherDigit, "incorrect passphrase"},
      {"ciphertext bit flipped to a non-Base64 byte", flip(inCiphertext, 0x80), corrupt},
      {"member name damaged", flip(inVersion, 0x20), corrupt},
      {"truncated to half", healthy.substr(0, healthy.size() / 2), corrupt},
      {"truncated to nothing", "", corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    SetUp();
    writeAll(data() / "wallet.dat", c.contents);
    std::unique_ptr<TNTestDaemon> daemon = startDamaged();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->errorMessage("walletunlock", {{"passphrase", kPassphrase}}), c.want);
    EXPECT_EQ(daemon->result("getstatus")["height"], kBlocks);
    EXPECT_EQ(daemon->stop().status, 0);
    EXPECT_EQ(readAll(data() / "wallet.dat"), c.contents) << "a damaged wallet is never rewritten";
  }
}

// A damaged token file or configuration (or one that asks for more than loopback) stops the start
// with its one-line reason and status 1, and the file is left for the user to look at (a corrupt
// token is never replaced); damage that still reads as valid settings starts.
TEST_F(Corruption, TokenAndConfigDamageRefuseTheStart) {
  const fs::path tokenPath = data() / "token";
  const std::string token = readAll(_healthy->path() / "data" / "token");
  const std::string conf = readAll(_healthy->path() / "data" / "tarnel.conf");
  ASSERT_EQ(token.size(), 65u);
  const size_t portDigit = conf.find("rpcport=") + 8;
  const size_t bindValue = conf.find("rpcbind=") + 8;
  ASSERT_NE(conf.find("rpcport=8465"), std::string::npos);

  auto flip = [](std::string b, size_t at, uint8_t bit) {
    b[at] ^= static_cast<char>(bit);
    return b;
  };
  const std::string tokenCorrupt =
      "tarneld: token file " + tokenPath.string() +
      " is corrupt \u2014 delete it and restart to generate a new one\n";
  struct Case {
    std::string name;
    std::string file;
    std::string contents;
    std::string want;  // the report on standard error; empty: the start succeeds
  };
  const std::string rpcbindRefused =
      " refused \u2014 Tarnel is local-only and will only ever bind 127.0.0.1. Remove or fix the "
      "rpcbind line.\n";
  const std::vector<Case> cases = {
      {"token digit made non-hex", "token", flip(token, 10, 0x40), tokenCorrupt},
      {"token's last digit not hex", "token", token.substr(0, 63) + "x\n", tokenCorrupt},
      {"token truncated to 40 digits", "token", token.substr(0, 40), tokenCorrupt},
      {"token one digit short", "token", token.substr(0, 62) + "\n", tokenCorrupt},
      {"token two digits long without a newline", "token", token.substr(0, 64) + "ab",
       tokenCorrupt},
      {"token truncated to nothing", "token", "", tokenCorrupt},
      {"token newline became a digit", "token", token.substr(0, 64) + "7", tokenCorrupt},
      {"rpcport digit 8 flipped to 0", "tarnel.conf", flip(conf, portDigit, 0x08),
       "tarneld: tarnel.conf: rpcport must be 1024\u201365535 (got '0465')\n"},
      {"rpcport digit made a letter", "tarnel.conf", flip(conf, portDigit + 1, 0x40),
       "tarneld: tarnel.conf: rpcport must be 1024\u201365535 (got '8t65')\n"},
      {"rpcbind value damaged", "tarnel.conf", flip(conf, bindValue, 0x02),
       "tarneld: tarnel.conf: rpcbind=327.0.0.1" + rpcbindRefused},
      {"configuration truncated inside rpcbind", "tarnel.conf", conf.substr(0, bindValue + 5),
       "tarneld: tarnel.conf: rpcbind=127.0" + rpcbindRefused},
      {"rpcbind on every interface", "tarnel.conf", "rpcbind=0.0.0.0\n",
       "tarneld: tarnel.conf: rpcbind=0.0.0.0" + rpcbindRefused},
      {"configuration truncated to nothing", "tarnel.conf", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    SetUp();
    writeAll(data() / c.file, c.contents);
    if (c.want.empty()) {
      std::unique_ptr<TNTestDaemon> daemon = startDamaged();
      ASSERT_TRUE(daemon);
      EXPECT_EQ(daemon->result("getstatus")["height"], kBlocks);
      EXPECT_EQ(daemon->stop().status, 0);
    } else {
      TNDaemonExit exit = TNTestDaemon::runToExit(launch());
      EXPECT_EQ(exit.status, 1) << exit.err;
      // The configuration is read before the log starts: its report is all there is.
      EXPECT_EQ(c.file == "tarnel.conf" ? exit.err : lastLine(exit.err), c.want);
      EXPECT_EQ(exit.out, "");
    }
    EXPECT_EQ(readAll(data() / c.file), c.contents) << "the damaged file is left as it was";
  }
}

}  // namespace
