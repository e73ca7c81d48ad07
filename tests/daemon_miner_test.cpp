// End to end through the real daemon: the continuous miner (start, refusal of generate, stop)
// while the shortest unlock the daemon allows runs out, then Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "daemon_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DaemonMiner, ContinuousMiningWhileTheShortestUnlockRunsOut) {
  TNTempDir dir;
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon =
      TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
  ASSERT_TRUE(daemon) << failure;
  json created = daemon->result("walletcreate", {{"passphrase", "miner"}});

  // A timeout of 1 s is raised to the 10 s minimum; this unlock supersedes the 300 s one that
  // creating the wallet scheduled. The clock starts before the call, so never after the timer.
  auto unlockedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->result("walletunlock", {{"passphrase", "miner"}, {"timeout", 1}}),
            json({{"unlocked", true}, {"timeout", 10}}));

  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  EXPECT_EQ(daemon->errorMessage("generate"),
            "continuous miner is running \u2014 stop it first (tarnel-cli mine stop)");

  // A short run: long enough for blocks, short enough that the difficulty stays low for the
  // generate below. Templates are solved in milliseconds at the easiest difficulty; the hash rate
  // adds up their searching, so after more than half a second of it the rate is never 0.
  std::this_thread::sleep_for(1500ms);
  json status = daemon->result("getstatus");
  EXPECT_EQ(status["miner"]["running"], true);
  EXPECT_GT(status["miner"]["hashrate"].get<double>(), 0.0);
  EXPECT_GT(status["height"].get<int>(), 0);

  // Stopping is immediate for the flag, and generate is allowed again at once.
  EXPECT_EQ(daemon->result("minerstop"), json({{"mining", false}}));
  EXPECT_EQ(daemon->result("getstatus")["miner"]["running"], false);
  EXPECT_EQ(daemon->result("generate")["blocks"].size(), 1u);

  // The shortest unlock runs out ten seconds after it began, and not before.
  for (;;) {
    status = daemon->result("getstatus");
    auto elapsed = std::chrono::steady_clock::now() - unlockedAt;
    if (status["wallet"]["unlocked"] == false || elapsed > 15s) break;
    if (elapsed < 9s) {
      EXPECT_EQ(status["wallet"]["unlocked"], true);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - unlockedAt, 10s);
  EXPECT_EQ(status["wallet"]["unlocked"], false);
  std::vector<json> autoLocked = daemon->logEvents("wallet auto-locked", 1);
  ASSERT_EQ(autoLocked.size(), 1u);
  EXPECT_EQ(autoLocked[0]["after_seconds"], 10);

  // With the wallet locked, mining pays the remembered address.
  json mined = daemon->result("generate");
  ASSERT_EQ(mined["blocks"].size(), 1u);
  json coinbase = daemon->result("getblock", {{"hash", mined["blocks"][0]}})["tx"][0];
  EXPECT_EQ(coinbase["outputs"][0]["address"], created["address"]);

  // Ctrl-C while the miner runs: a clean stop all the same.
  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  daemon->signal(SIGINT);
  TNDaemonExit exit = daemon->waitForExit();
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(daemon->logEvents("tarneld stopped cleanly").size(), 1u);
}
