#include "node/hash_rate_meter.h"

void TNHashRateMeter::record(double seconds, uint64_t attempts) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Sample& last = _samples.back();
  Sample now{last.seconds + (seconds > 0 ? seconds : 0), last.attempts + attempts};
  _samples.push_back(now);
  // Keep one sample at or before the window's start as the base of the measurement.
  while (_samples.size() >= 2 && _samples[1].seconds <= now.seconds - TNHashRateWindowSeconds) {
    _samples.pop_front();
  }
}

std::optional<double> TNHashRateMeter::rate() const {
  std::lock_guard<std::mutex> lock(_mutex);
  const Sample& newest = _samples.back();
  if (newest.seconds <= TNMinHashRateSeconds) return std::nullopt;
  const Sample& base = _samples.front();
  // newest.seconds - base.seconds is at least the smaller of the window and all searching so far,
  // both above TNMinHashRateSeconds.
  return static_cast<double>(newest.attempts - base.attempts) / (newest.seconds - base.seconds);
}

void TNHashRateMeter::reset() {
  std::lock_guard<std::mutex> lock(_mutex);
  _samples.assign(1, Sample{0, 0});
}
