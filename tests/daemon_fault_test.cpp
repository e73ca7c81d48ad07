// The real daemon on a disk that says no: the fault library (tests/faultinject) preloaded into
// tarneld makes a chosen file call fail with a chosen error. A block that cannot be stored is
// answered as an error naming the cause and what to do, leaves the chain where blocks.dat is, stops
// the continuous miner, and the next start finds every block the daemon had reported and nothing it
// had refused; read errors on the wallet and tarnel.conf are reported as such, not as damage.
// scripts/faulttest runs the same library over every file call of a whole session.
#include <gtest/gtest.h>

#include <thread>

#include "daemon_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kLibrary = TARNEL_BIN_DIR "/../lib/libtarnel_faultinject.so";
constexpr char kPassphrase[] = "fault test passphrase";

struct Fault {
  std::string file;  // the only file whose calls count
  std::string call;
  int nth;
  std::string error;
  std::string times = "1";
  std::string also = "";
  bool partial = false;
};

TNTestDaemon::Launch faultyLaunch(const std::filesystem::path& dataDir, const Fault& fault) {
  TNTestDaemon::Launch launch{.dataDir = dataDir};
  launch.environment = {{"LD_PRELOAD", kLibrary},
                        {"TARNEL_FAULT_ROOT", dataDir.string()},
                        {"TARNEL_FAULT_ONLY", fault.file},
                        {"TARNEL_FAULT_CALL", fault.call},
                        {"TARNEL_FAULT_NTH", std::to_string(fault.nth)},
                        {"TARNEL_FAULT_ERRNO", fault.error},
                        {"TARNEL_FAULT_TIMES", fault.times},
                        {"TARNEL_FAULT_ALSO", fault.also},
                        {"TARNEL_FAULT_PARTIAL", fault.partial ? "1" : "0"},
                        // Blocks are read back from the log as well; only appends are counted.
                        {"TARNEL_FAULT_OPEN_FOR_WRITING", "1"}};
  return launch;
}

// The blocks of the active chain from height 1 up, as hashes.
std::vector<std::string> activeChain(const TNTestDaemon& daemon) {
  std::vector<std::string> hashes;
  int height = daemon.result("getstatus")["height"].get<int>();
  for (int h = 1; h <= height; h++) {
    hashes.push_back(daemon.result("getblock", {{"height", h}})["hash"]);
  }
  return hashes;
}

}  // namespace

// generate meets a block log that refuses its third block in several ways. The answer names the
// reason and the remedy; the two blocks stored before stay, nothing of the third is anywhere; once
// the disk takes blocks again mining goes on; and the next start has exactly the blocks reported.
TEST(DaemonFaults, ABlockThatCannotBeStoredIsAnErrorAndLeavesNoTrace) {
  struct Case {
    std::string name;
    Fault fault;
    std::string want;      // the answer of generate; <log> and <dir> stand for the paths
    std::string thenWant;  // the answer of the next generate ("" when it stores its block)
  } cases[] = {
      {"full disk at the write",
       {"blocks.dat", "write", 3, "ENOSPC"},
       "cannot store block: write failed: No space left on device \u2014 free disk space; the "
       "block was not added",
       ""},
      {"half a record, then a full disk",
       {"blocks.dat", "write", 3, "EDQUOT", "2", "", true},
       "cannot store block: write failed: Disk quota exceeded \u2014 free disk space; the block "
       "was not added",
       ""},
      {"fsync fails",
       {"blocks.dat", "fsync", 3, "EIO"},
       "cannot store block: fsync failed: Input/output error \u2014 check the disk; the block was "
       "not added",
       ""},
      {"the log cannot be opened",
       {"blocks.dat", "open", 3, "EACCES"},
       "cannot store block: cannot open <log>: Permission denied \u2014 make <dir> writable; the "
       "block was not added",
       ""},
      {"fsync fails and so does every cut-back",
       {"blocks.dat", "fsync", 3, "EIO", "1", "ftruncate"},
       "cannot store block: fsync failed: Input/output error \u2014 check the disk; the block was "
       "not added",
       "cannot store block: cannot remove a failed record from <log>: Input/output error \u2014 "
       "check the disk; the block was not added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTempDir dir;
    const std::filesystem::path data = dir.path() / "data";
    auto paths = [&](std::string text) {
      for (auto [mark, path] : {std::pair{"<log>", (data / "blocks.dat").string()},
                                std::pair{"<dir>", data.string()}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 5, path);
      }
      return text;
    };
    std::string failure;
    std::unique_ptr<TNTestDaemon> daemon =
        TNTestDaemon::start(faultyLaunch(data, c.fault), &failure);
    ASSERT_TRUE(daemon) << failure;
    daemon->result("walletcreate", {{"passphrase", kPassphrase}});
    std::vector<std::string> stored = daemon->result("generate", {{"blocks", 2}})["blocks"];
    json before = daemon->result("getstatus");

    EXPECT_EQ(daemon->errorMessage("generate", {{"blocks", 3}}), paths(c.want));
    json after = daemon->result("getstatus");
    EXPECT_EQ(after["height"], 2);
    EXPECT_EQ(after["besthash"], stored.back());
    EXPECT_EQ(after["wallet"], before["wallet"]) << "the wallet counts coins of a lost block";
    EXPECT_EQ(activeChain(*daemon), stored);
    std::vector<json> failed = daemon->logEvents("failed to persist block", 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(daemon->logEvents("new tip").size(), 2u);

    if (c.thenWant.empty()) {
      json next = daemon->result("generate", {{"blocks", 1}});
      stored.push_back(next["blocks"][0]);
    } else {
      EXPECT_EQ(daemon->errorMessage("generate", {{"blocks", 1}}), paths(c.thenWant));
    }
    EXPECT_EQ(activeChain(*daemon), stored);
    EXPECT_EQ(daemon->stop().status, 0);

    // Without the faults: every reported block, in order, none refused on the way.
    std::unique_ptr<TNTestDaemon> again = TNTestDaemon::start({.dataDir = data}, &failure);
    ASSERT_TRUE(again) << failure;
    std::vector<std::string> chain = activeChain(*again);
    ASSERT_GE(chain.size(), stored.size());
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + stored.size()), stored);
    EXPECT_TRUE(again->logEvents("stored block rejected on reload").empty());
    EXPECT_TRUE(again->logEvents("blocks.dat had a corrupt tail \u2014 truncated").empty());
    EXPECT_EQ(again->result("generate", {{"blocks", 1}})["blocks"].size(), 1u);
    EXPECT_EQ(again->stop().status, 0);
  }
}

// The continuous miner stops at a block that cannot be stored, with the same reason.
TEST(DaemonFaults, TheMinerStopsAtABlockThatCannotBeStored) {
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start(faultyLaunch(data, {"blocks.dat", "write", 4, "ENOSPC"}), &failure);
  ASSERT_TRUE(daemon) << failure;
  daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  std::vector<json> stopped = daemon->logEvents("miner stopped", 1);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"],
            "cannot store block: write failed: No space left on device \u2014 free disk space; the "
            "block was not added");
  json status = daemon->result("getstatus");
  EXPECT_EQ(status["miner"]["running"], false);
  EXPECT_EQ(status["height"], 3);
  EXPECT_EQ(daemon->logEvents("new tip").size(), 3u);
  EXPECT_EQ(daemon->stop().status, 0);
}

// Files the system cannot read are reported with its reason, not as damaged files: a user told
// "corrupt — restore from an export" might overwrite a sound wallet. A write whose directory cannot
// be flushed is not reported as done.
TEST(DaemonFaults, FileErrorsNameTheirCause) {
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::string failure;
  // Every read of wallet.dat fails; creating it only writes.
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start(faultyLaunch(data, {"wallet.dat", "read", 1, "EIO", "0"}), &failure);
  ASSERT_TRUE(daemon) << failure;
  daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  daemon->result("walletlock");
  const std::string unreadable =
      "cannot read wallet file " + (data / "wallet.dat").string() + ": Input/output error";
  EXPECT_EQ(daemon->errorMessage("walletunlock", {{"passphrase", kPassphrase}}), unreadable);
  EXPECT_EQ(daemon->errorMessage("walletexport", {{"path", (dir.path() / "backup.dat").string()}}),
            unreadable);
  EXPECT_EQ(daemon->stop().status, 0);

  // Every flush of the data directory fails: a new key is in wallet.dat, but its name there could
  // still be lost to a power loss, so it is not handed out.
  daemon = TNTestDaemon::start(faultyLaunch(data, {"data", "fsync", 1, "EIO", "0"}), &failure);
  ASSERT_TRUE(daemon) << failure;
  daemon->result("walletunlock", {{"passphrase", kPassphrase}});
  EXPECT_EQ(daemon->errorMessage("getnewaddress"),
            "cannot flush directory " + data.string() + ": Input/output error");
  EXPECT_EQ(daemon->stop().status, 0);

  // A tarnel.conf that cannot be read stops the start: the defaults would drop its settings.
  TNDaemonExit exit =
      TNTestDaemon::runToExit(faultyLaunch(data, {"tarnel.conf", "read", 1, "EACCES"}));
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err,
            "tarneld: cannot read " + (data / "tarnel.conf").string() + ": Permission denied\n");
}

// The wallet's coins are found by reading the chain's blocks back from blocks.dat: when the disk
// will not give them, a payment and the balance say so instead of "insufficient funds" and 0.
TEST(DaemonFaults, CoinsThatCannotBeReadBackAreNotMissingFunds) {
  TNTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  std::string failure;
  // Every read of blocks.dat fails; a new log is only ever appended to.
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start(faultyLaunch(data, {"blocks.dat", "read", 1, "EIO", "0"}), &failure);
  ASSERT_TRUE(daemon) << failure;
  json created = daemon->result("walletcreate", {{"passphrase", kPassphrase}});
  // More blocks than the few last used that stay in memory.
  daemon->result("generate", {{"blocks", 30}});
  const std::string unreadable = "cannot read the wallet's coins: cannot read " +
                                 (data / "blocks.dat").string() + ": Input/output error";
  EXPECT_EQ(daemon->errorMessage("sendtoaddress",
                                 {{"address", created["address"]}, {"amount", 100000000}}),
            unreadable);
  EXPECT_EQ(daemon->errorMessage("getbalance"), unreadable);
  EXPECT_EQ(daemon->stop().status, 0);
}
