// Everyday calls on long chains, as a user meets them: build/bin/tarneld on a copy of the
// long-chain fixture (tests/chain_fixture.h: blocks 30 s apart at the limit difficulty, a 20-key
// wallet that receives every coinbase and makes two signed payments per block) at several lengths,
// a new connection per call, medians in milliseconds as counters. Per length: the start to the
// first answer that has the chain, resident memory after the start, getstatus, getrecentblocks
// 10, getbalance, history 10, getnewaddress + sendtoaddress, generate 1, and resident memory after
// those calls; and, on the shortest chain, sendtoaddress beside 2,000 pooled payments and the
// block that mines 1,500 of them. Lengths come from TARNEL_SCALE_BLOCKS (default
// "2000,40000,200000"); a fixture is written once and kept under the build tree.
#include <chrono>
#include <cstdio>
#include <thread>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "daemon_measures.h"
#include "daemon_testkit.h"
#include "payment_testkit.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kCalls = 21;

std::vector<uint32_t> chainLengths() {
  const char* listed = std::getenv("TARNEL_SCALE_BLOCKS");
  std::stringstream text(listed ? listed : "2000,40000,200000");
  std::vector<uint32_t> lengths;
  for (std::string item; std::getline(text, item, ',');) {
    if (!item.empty()) lengths.push_back(static_cast<uint32_t>(std::stoul(item)));
  }
  return lengths;
}

class Runner {
 public:
  Runner(benchmark::State& state, uint32_t blocks) : _state(state) {
    TNCopyChainFixture(blocks, _dir.path() / "data");
    TNTestDaemon::Launch launch{.dataDir = _dir.path() / "data"};
    // Polled at the rate the daemon lets a client keep up (200 calls a second), so a long load
    // does not spend the start-up figure's client into refusals; the figure is then up to 5 ms
    // late. The longest fixture takes longer than tests wait for a start.
    launch.pollInterval = std::chrono::milliseconds(5);
    launch.startTimeout = std::chrono::seconds(600);
    std::string failure;
    Clock::time_point start = Clock::now();
    _daemon = TNTestDaemon::start(launch, &failure);
    if (!_daemon) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.counters["start_s"] = TNMillisecondsSince(start) / 1000;
    state.counters["rss_start_MiB"] = TNResidentMiB(_daemon->pid());
  }
  bool ok() const { return _daemon != nullptr; }
  TNTestDaemon& daemon() { return *_daemon; }

  json must(const std::string& method, const json& params = json::object()) {
    json reply = _daemon->call(method, params);
    if (!reply.is_object() || !reply.contains("result")) {
      const std::string why = method + " failed: " + reply.dump();
      std::fprintf(stderr, "%s\n", why.c_str());
      _state.SkipWithError(why.c_str());
      return nullptr;
    }
    return reply["result"];
  }

  // The daemon lets a client make 200 calls a second once a burst of 400 is spent; a pause
  // after each round keeps long runs under that without counting in any figure.
  static void keepUnderTheRateLimit() { std::this_thread::sleep_for(std::chrono::milliseconds(6)); }

  // Unlocks the fixture's wallet; the payment the pool figures time: 100,000 bits to a new
  // address of the wallet's own.
  std::function<void()> unlockForPayments() {
    must("walletunlock", {{"passphrase", TNChainFixturePassphrase}, {"timeout", 86400}});
    json address = must("getnewaddress");
    return [this, address] {
      must("sendtoaddress", {{"address", address["address"]}, {"amount", 100000}});
    };
  }

  // The median time of `calls` rounds of `round`.
  template <typename Round>
  double medianOf(int calls, Round round) {
    std::vector<double> times;
    for (int i = 0; i < calls; i++) {
      Clock::time_point start = Clock::now();
      round();
      times.push_back(TNMillisecondsSince(start));
      keepUnderTheRateLimit();
    }
    return TNMedian(times);
  }

 private:
  benchmark::State& _state;
  TNTempDir _dir;
  std::unique_ptr<TNTestDaemon> _daemon;
};

void BM_EverydayCallsOnALongChain(benchmark::State& state) {
  const uint32_t blocks = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    Runner run(state, blocks);
    if (!run.ok()) return;
    auto& c = state.counters;
    c["getstatus_ms"] = run.medianOf(kCalls, [&] { run.must("getstatus"); });
    c["recentblocks10_ms"] = run.medianOf(kCalls, [&] {
      run.must("getrecentblocks", {{"count", 10}});
    });
    run.must("walletunlock", {{"passphrase", TNChainFixturePassphrase}, {"timeout", 86400}});
    // The first call after the unlock indexes the wallet's coins and history once.
    Clock::time_point indexing = Clock::now();
    run.must("getbalance");
    c["first_balance_ms"] = TNMillisecondsSince(indexing);
    c["getbalance_ms"] = run.medianOf(kCalls, [&] { run.must("getbalance"); });
    c["history10_ms"] = run.medianOf(kCalls, [&] { run.must("history", {{"limit", 10}}); });
    c["newaddress_send_ms"] = run.medianOf(kCalls, [&] {
      json address = run.must("getnewaddress");
      run.must("sendtoaddress", {{"address", address["address"]}, {"amount", 100000}});
    });
    c["generate1_ms"] = run.medianOf(kCalls, [&] { run.must("generate", {{"blocks", 1}}); });
    // Every 16th block's UTXO snapshot is written in the background, its image held until the
    // file is flushed: let a write the last calls started finish before sampling.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c["rss_after_calls_MiB"] = TNResidentMiB(run.daemon().pid());
    run.daemon().stop();
  }
}

void registerLengths(benchmark::internal::Benchmark* benchmark) {
  for (uint32_t blocks : chainLengths()) benchmark->Arg(blocks);
}

BENCHMARK(BM_EverydayCallsOnALongChain)
    ->Apply(registerLengths)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A pool benchmark on the shortest chain: the wallet unlocked, the payment the figures time and
// its empty-pool figure taken, then `fill` makes the pool and times what it will.
template <typename Fill>
void poolBenchmark(benchmark::State& state, Fill fill) {
  for (auto _ : state) {
    Runner run(state, chainLengths().front());
    if (!run.ok()) return;
    const std::function<void()> send = run.unlockForPayments();
    state.counters["send_empty_pool_ms"] = run.medianOf(kCalls, send);
    fill(run, send, state.counters);
    run.daemon().stop();
  }
}

// A full pool: a payment beside 2,000 pooled ones, and the block that mines them all (its
// signature checks run once, when the block connects).
void BM_FullPool(benchmark::State& state) {
  poolBenchmark(state, [](Runner& run, const std::function<void()>& send,
                          benchmark::UserCounters& c) {
    run.must("generate", {{"blocks", 1}});
    for (int i = 0; i < 2000; i++) {
      send();
      Runner::keepUnderTheRateLimit();
    }
    c["send_2000_pooled_ms"] = run.medianOf(kCalls, send);
    c["getmempool_ms"] = run.medianOf(5, [&] { run.must("getmempool"); });
    Clock::time_point mining = Clock::now();
    json mined = run.must("generate", {{"blocks", 1}});
    c["mine_full_block_ms"] = TNMillisecondsSince(mining);
    json block = run.must("getblock", {{"hash", mined["blocks"][0]}});
    c["mined_txs"] = block["txcount"].get<double>();
    // Every send above made a change key, and every send rewrites the whole wallet: the same
    // wallet with the pool empty again tells the pool's share from the wallet's.
    c["send_empty_pool_same_wallet_ms"] = run.medianOf(kCalls, send);
  });
}
BENCHMARK(BM_FullPool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pool's share alone: a payment beside 2,000 pooled payments of a key outside the wallet
// (sent as raw transactions), against the same wallet with the pool empty. Filling the pool with
// the wallet's own sends would grow the wallet by 2,000 change keys, each rewritten by every
// later send.
void BM_PoolOfOutsidePayments(benchmark::State& state) {
  constexpr int kPooled = 2000;
  constexpr uint64_t kCoinAmount = 200000;
  constexpr uint64_t kPaymentFee = 10000;
  constexpr uint64_t kSplitFee = 2000000;
  poolBenchmark(state, [&](Runner& run, const std::function<void()>& send,
                          benchmark::UserCounters& c) {
    // One wallet payment to the outside key, split into 2,000 coins of its own.
    TNTestOutsideKey outside;
    const uint64_t funding = kPooled * kCoinAmount + kSplitFee;
    json paid = run.must("sendtoaddress", {{"address", outside.address}, {"amount", funding}});
    run.must("generate", {{"blocks", 1}});
    TNTransaction split = TNTestBuildPayment(
        outside, TNTestCoin{paid["txid"], 0, funding},
        std::vector<std::pair<TNBytes, uint64_t>>(kPooled, {outside.pkh, kCoinAmount}));
    run.must("sendrawtransaction", {{"hex", TNTestTransactionHex(split)}});
    run.must("generate", {{"blocks", 1}});
    for (uint32_t i = 0; i < kPooled; i++) {
      TNTransaction payment =
          TNTestBuildPayment(outside, TNTestCoin{split.txidHex(), i, kCoinAmount},
                             {{outside.pkh, kCoinAmount - kPaymentFee}});
      run.must("sendrawtransaction", {{"hex", TNTestTransactionHex(payment)}});
      Runner::keepUnderTheRateLimit();
    }
    c["pooled"] = static_cast<double>(run.must("getmempool").size());
    c["send_2000_outside_pooled_ms"] = run.medianOf(kCalls, send);
  });
}
BENCHMARK(BM_PoolOfOutsidePayments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
