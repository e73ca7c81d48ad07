// TNHashRateMeter: the miner's speed over its last second or so of searching, across templates.
// Early templates on a young chain are solved in milliseconds, so a rate measured per template
// would rarely be published; this one adds up the searching of consecutive templates instead.
// Only search time counts (building and submitting blocks does not). Used by TNMiner (miner.h).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

// Searching time over which the published rate is measured.
constexpr double TNHashRateWindowSeconds = 1.0;
// A rate measured over less searching than this is too noisy to publish.
constexpr double TNMinHashRateSeconds = 0.5;

// Any thread: a mutex guards the totals.
class TNHashRateMeter {
 public:
  TNHashRateMeter() { reset(); }

  // Adds `seconds` of searching during which `attempts` hashes were made.
  void record(double seconds, uint64_t attempts);
  // Hashes per second over the last TNHashRateWindowSeconds of searching (or all of it, when there
  // has been less); nothing until more than TNMinHashRateSeconds have been searched.
  std::optional<double> rate() const;
  // Forgets everything recorded.
  void reset();

 private:
  struct Sample {
    double seconds;     // searching time recorded so far
    uint64_t attempts;  // hashes recorded so far
  };
  mutable std::mutex _mutex;
  // Running totals at each record(), oldest first; the first is at or before the window's start.
  std::deque<Sample> _samples;
};
