// A daemon reloading a long chain: its door is open from the start and every method but stop
// says that the chain is loading, with its progress, instead of the client finding no daemon.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "chain_fixture.h"
#include "daemon_testkit.h"
#include "run_program.h"
#include "testkit.h"

namespace {

using nlohmann::json;

constexpr uint32_t kBlocks = 3000;
const std::regex kLoading(
    "tarneld is loading the chain \\((\\d+) of 3000 blocks\\) \u2014 try again in a moment");

// A daemon on a copy of the fixture, returned at its first answer, which comes during the reload.
std::unique_ptr<TNTestDaemon> startOnTheFixture(const TNTempDir& dir, std::string* failure) {
  TNCopyChainFixture(kBlocks, dir.path() / "data");
  TNTestDaemon::Launch launch{.dataDir = dir.path() / "data"};
  launch.waitUntilLoaded = false;
  launch.pollInterval = std::chrono::microseconds(500);
  return TNTestDaemon::start(launch, failure);
}

}  // namespace

TEST(DaemonLoading, ClientsAreToldTheChainIsLoadingUntilItIs) {
  TNTempDir dir;
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = startOnTheFixture(dir, &failure);
  ASSERT_TRUE(daemon) << failure;

  // The first answer comes while 3,000 blocks and 6,000 signatures are being checked again.
  json reply = daemon->call("getstatus");
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32000);
  std::string message = reply["error"]["message"];
  std::smatch numbers;
  ASSERT_TRUE(std::regex_match(message, numbers, kLoading)) << message;
  EXPECT_LE(std::stoul(numbers[1]), kBlocks);

  TNProgramRun status;
  status.arguments = {"--datadir=" + daemon->dataDir().string(),
                      "--port=" + std::to_string(daemon->port()), "--no-color", "status"};
  TNProgramResult client = TNRunProgram(TNTestBinary("tarnel-cli"), status);
  if (client.status != 0) {
    EXPECT_EQ(client.status, 1);
    EXPECT_NE(client.err.find("tarneld is loading the chain ("), std::string::npos) << client.err;
    EXPECT_EQ(client.err.find("cannot reach"), std::string::npos) << client.err;
  }  // else the reload finished first; the daemon's own answer above covers the message

  // Then everything answers as usual, with the whole chain.
  json loaded;
  for (int i = 0; i < 6000 && !loaded.contains("result"); i++) {
    loaded = daemon->call("getstatus");
    if (!loaded.contains("result")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(loaded.contains("result")) << loaded.dump();
  EXPECT_EQ(loaded["result"]["height"], kBlocks);
  std::vector<json> chainLoaded = daemon->logEvents("chain loaded", 1);
  ASSERT_EQ(chainLoaded.size(), 1u);
  EXPECT_EQ(chainLoaded[0]["blocks_rejected"], 0);
  EXPECT_EQ(daemon->stop().status, 0);
}

// stop is answered during the reload, ends it, and the next start loads everything again.
TEST(DaemonLoading, StopDuringTheReloadEndsTheDaemonCleanly) {
  TNTempDir dir;
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = startOnTheFixture(dir, &failure);
  ASSERT_TRUE(daemon) << failure;
  EXPECT_EQ(daemon->result("stop"), json({{"stopping", true}}));
  TNDaemonExit exit = daemon->waitForExit();
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_EQ(daemon->logEvents("tarneld stopped cleanly").size(), 1u);
  EXPECT_TRUE(daemon->logEvents("stored block rejected on reload").empty());

  daemon = TNTestDaemon::start({.dataDir = dir.path() / "data"}, &failure);
  ASSERT_TRUE(daemon) << failure;
  EXPECT_EQ(daemon->result("getstatus")["height"], kBlocks);
  EXPECT_EQ(daemon->stop().status, 0);
}
