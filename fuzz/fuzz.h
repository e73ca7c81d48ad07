// Shared bits of the libFuzzer targets: every target defines LLVMFuzzerTestOneInput and may use
// these helpers. Targets must never crash, hang or leak on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

inline TNByteView TNFuzzBytes(const uint8_t* data, size_t size) { return TNByteView(data, size); }
inline std::string_view TNFuzzText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Aborts (a finding for the fuzzer) when an invariant of a parser does not hold.
#define TN_FUZZ_REQUIRE(condition)      \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)
