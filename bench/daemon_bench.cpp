// The daemon and the client as a user meets them: build/bin/tarneld on a fresh temporary data
// directory and a free loopback port, timed in elapsed time because waiting is what these figures
// are about. Each benchmark runs its series once and reports medians (and p99 where it matters) in
// milliseconds as counters: cold start to the first answer, idle resident memory, getstatus over a
// new connection each, sendtoaddress, `tarnel-cli status`, and a restart on 1,100 stored blocks.
// The client side of every exchange is a raw socket, so the figures hold little but the daemon.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chain_builder.h"
#include "daemon_measures.h"
#include "daemon_testkit.h"
#include "run_program.h"
#include "socket_testkit.h"
#include "storage/block_log.h"
#include "storage/storage.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr uint32_t kRestartChainBlocks = 1100;

// Starts the daemon and looks for its first answer every 100 µs, so the start-up is not rounded up
// to the test kit's usual polling step.
std::unique_ptr<TNTestDaemon> startDaemon(const std::filesystem::path& dataDir,
                                          benchmark::State& state) {
  TNTestDaemon::Launch launch;
  launch.dataDir = dataDir;
  launch.pollInterval = std::chrono::microseconds(100);
  std::string failure;
  std::unique_ptr<TNTestDaemon> daemon = TNTestDaemon::start(launch, &failure);
  if (!daemon) state.SkipWithError(failure.c_str());
  return daemon;
}

// A call whose failure ends the benchmark with the daemon's answer.
json mustCall(const TNTestDaemon& daemon, const std::string& method, const json& params,
              benchmark::State& state) {
  json reply = daemon.call(method, params);
  if (!reply.is_object() || !reply.contains("result")) {
    state.SkipWithError((method + " failed: " + reply.dump()).c_str());
    return nullptr;
  }
  return reply["result"];
}

// 1,100 blocks as `tarnel-cli mine` leaves them (a coinbase each), spaced 30 s apart so the
// difficulty stays at the limit, written as blocks.dat with a matching utxo.dat.
void writeRestartChain(const std::filesystem::path& dataDir) {
  TNChainBuilder builder;
  if (!builder.mineBlocks(kRestartChainBlocks)) std::abort();
  auto storage = TNStorage::createWithDataDir(dataDir);
  std::ofstream out(storage->blocksPath(), std::ios::binary);
  const std::vector<TNBlockIndexEntryRef>& active = builder.chain().activeChain();
  for (size_t height = 1; height < active.size(); height++) {
    TNBytes record = TNBlockLogRecord(active[height]->block->serialize());
    out.write(reinterpret_cast<const char*>(record.data()),
              static_cast<std::streamsize>(record.size()));
  }
  out.close();
  const TNBlockIndexEntryRef& tip = builder.chain().tip();
  if (!storage->saveUTXOSnapshot(builder.chain().utxo(), TNBytesFromHash(tip->blockHash),
                                 tip->height)) {
    std::abort();
  }
}

}  // namespace

// First run on an empty data directory (it makes the directory, tarnel.conf and the token) until
// getstatus answers; then, on the same idle daemon, its resident memory and getstatus over a new
// connection each (300 sequential calls).
static void BM_DaemonColdStartAndGetStatus(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> coldStarts;
    for (int run = 0; run < 5; run++) {
      TNTempDir dir;
      Clock::time_point began = Clock::now();
      std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data", state);
      if (!daemon) return;
      coldStarts.push_back(TNMillisecondsSince(began));
      daemon->stop();
    }
    state.counters["cold_start_ms"] = TNMedian(coldStarts);

    TNTempDir dir;
    std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data", state);
    if (!daemon) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["idle_rss_MiB"] = TNResidentMiB(daemon->pid());

    std::string request =
        TNTestPost(R"({"jsonrpc":"2.0","id":1,"method":"getstatus","params":{}})", daemon->token());
    std::vector<double> roundTrips;
    for (int call = 0; call < 300; call++) {
      Clock::time_point began = Clock::now();
      TNTestHTTPReply reply = TNTestExchange(daemon->port(), request);
      roundTrips.push_back(TNMillisecondsSince(began));
      if (reply.status != 200) return state.SkipWithError("getstatus failed");
    }
    state.counters["getstatus_median_ms"] = TNMedian(roundTrips);
    state.counters["getstatus_p99_ms"] = TNPercentile(roundTrips, 99);
    daemon->stop();
  }
}
BENCHMARK(BM_DaemonColdStartAndGetStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

// A wallet with mature coins (40 blocks generated), then 25 payments to its own address, each
// signed, taken into the mempool and answered after the change key is on disk; and the client's
// `status` command run 30 times as a program, start to exit.
static void BM_DaemonSendAndClientStatus(benchmark::State& state) {
  for (auto _ : state) {
    TNTempDir dir;
    std::unique_ptr<TNTestDaemon> daemon = startDaemon(dir.path() / "data", state);
    if (!daemon) return;
    json created = mustCall(*daemon, "walletcreate", {{"passphrase", "bench passphrase"}}, state);
    if (created.is_null() || mustCall(*daemon, "generate", {{"blocks", 40}}, state).is_null()) {
      return;
    }
    std::vector<double> sends;
    for (int payment = 0; payment < 25; payment++) {
      Clock::time_point began = Clock::now();
      json sent = mustCall(*daemon, "sendtoaddress",
                           {{"address", created["address"]}, {"amount", 100000}}, state);
      sends.push_back(TNMillisecondsSince(began));
      if (sent.is_null()) return;
    }
    state.counters["sendtoaddress_median_ms"] = TNMedian(sends);

    TNProgramRun status;
    status.arguments = {"--datadir=" + daemon->dataDir().string(),
                        "--port=" + std::to_string(daemon->port()), "--no-color", "status"};
    std::vector<double> walls;
    for (int run = 0; run < 30; run++) {
      Clock::time_point began = Clock::now();
      TNProgramResult result = TNRunProgram(TNTestBinary("tarnel-cli"), status);
      walls.push_back(TNMillisecondsSince(began));
      if (result.status != 0) return state.SkipWithError(("status failed: " + result.err).c_str());
    }
    state.counters["cli_status_median_ms"] = TNMedian(walls);
    daemon->stop();
  }
}
BENCHMARK(BM_DaemonSendAndClientStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

// A restart on 1,100 stored blocks: every block read, checked and connected again, utxo.dat
// compared with the rebuilt set, then the listener opened; timed to the first answer (median of 5).
static void BM_DaemonRestart1100Blocks(benchmark::State& state) {
  TNTempDir dir;
  std::filesystem::path dataDir = dir.path() / "data";
  writeRestartChain(dataDir);
  // The first start writes tarnel.conf and the token; the timed ones find a known chain.
  std::unique_ptr<TNTestDaemon> first = startDaemon(dataDir, state);
  if (!first) return;
  json status = mustCall(*first, "getstatus", json::object(), state);
  first->stop();
  if (status.is_null() || status["height"] != kRestartChainBlocks) {
    return state.SkipWithError("the stored chain did not load");
  }
  for (auto _ : state) {
    std::vector<double> restarts;
    for (int run = 0; run < 5; run++) {
      Clock::time_point began = Clock::now();
      std::unique_ptr<TNTestDaemon> daemon = startDaemon(dataDir, state);
      if (!daemon) return;
      restarts.push_back(TNMillisecondsSince(began));
      daemon->stop();
    }
    state.counters["restart_median_ms"] = TNMedian(restarts);
    state.counters["blocks"] = kRestartChainBlocks;
  }
}
BENCHMARK(BM_DaemonRestart1100Blocks)->Iterations(1)->Unit(benchmark::kMillisecond);
