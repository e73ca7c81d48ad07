// The fee rate estimatefee suggests for the pool's size: 10 bits/byte while the pool is up to
// 512 KiB, 20 up to 1 MiB (about one block), 80 beyond. Used by the RPC adapter of estimatefee.
#pragma once

#include <cstdint>

constexpr uint64_t TNModerateMempoolBytes = 524288;
constexpr uint64_t TNFullMempoolBytes = 1048576;

constexpr uint64_t TNFeeRateForMempoolBytes(uint64_t bytes) {
  return bytes <= TNModerateMempoolBytes ? 10 : bytes <= TNFullMempoolBytes ? 20 : 80;
}
