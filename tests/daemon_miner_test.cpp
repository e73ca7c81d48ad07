// End to end through the real daemon: the continuous miner (start, refusal of generate, hash
// rate, stop) while the shortest unlock the daemon allows runs out, then Ctrl-C.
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
  daemon->result("walletcreate", {{"passphrase", "miner"}});

  // A timeout of 1 s is raised to the 10 s minimum; this unlock supersedes the 300 s one that
  // creating the wallet scheduled.
  EXPECT_EQ(daemon->result("walletunlock", {{"passphrase", "miner"}, {"timeout", 1}}),
            json({{"unlocked", true}, {"timeout", 10}}));
  auto unlockedAt = std::chrono::steady_clock::now();

  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  EXPECT_EQ(daemon->errorMessage("generate"),
            "continuous miner is running \u2014 stop it first (tarnel-cli mine stop)");

  // The rate is published once a search has run for half a second on one template, which takes
  // a few seconds of quickly found blocks at the easiest difficulty.
  double hashrate = 0;
  json status;
  while (std::chrono::steady_clock::now() < unlockedAt + 30s) {
    status = daemon->result("getstatus");
    hashrate = status["miner"]["hashrate"].get<double>();
    EXPECT_EQ(status["miner"]["running"], true);
    if (hashrate > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(hashrate, 0) << status.dump();
  EXPECT_GT(status["height"].get<int>(), 0);
  RecordProperty("hashrate", std::to_string(static_cast<int64_t>(hashrate)));
  std::printf("continuous miner: %.0f hashes/s at height %d\n", hashrate,
              status["height"].get<int>());

  if (std::chrono::steady_clock::now() < unlockedAt + 9s) {
    EXPECT_EQ(daemon->result("getstatus")["wallet"]["unlocked"], true);
  }
  while (std::chrono::steady_clock::now() < unlockedAt + 15s &&
         daemon->result("getstatus")["wallet"]["unlocked"] == true) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - unlockedAt, 10s);
  std::vector<json> autoLocked = daemon->logEvents("wallet auto-locked");
  ASSERT_EQ(autoLocked.size(), 1u);
  EXPECT_EQ(autoLocked[0]["after_seconds"], 10);

  // Stopping is immediate for the flag; generate is allowed again at once and, with the wallet
  // locked now, pays the remembered mining address.
  EXPECT_EQ(daemon->result("minerstop"), json({{"mining", false}}));
  EXPECT_EQ(daemon->result("getstatus")["miner"]["running"], false);
  json mined = daemon->result("generate");
  EXPECT_EQ(mined["blocks"].size(), 1u);

  // Ctrl-C while the miner runs: a clean stop all the same.
  EXPECT_EQ(daemon->result("minerstart"), json({{"mining", true}}));
  daemon->signal(SIGINT);
  TNDaemonExit exit = daemon->waitForExit();
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(daemon->logEvents("tarneld stopped cleanly").size(), 1u);
}
