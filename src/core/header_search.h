// The nonce search over one 88-byte block header: which nonce, counting up from a start, first
// gives a double SHA-256 at or below a target. Used by the miner (node/mining.cpp), one search per
// template shared by its worker threads. Proof-of-work rules (what the target is, whether a block
// meets it) live in consensus/target.h; this only searches.
//
// The first 64 header bytes do not depend on the nonce (bytes 80..87, little-endian), so their
// compression is done once per template; each attempt compresses the second block and the second
// hash. Several nonces run side by side in SIMD lanes (AVX-512: 16, AVX2: 8) or on the SHA-NI
// instructions, picked at run time from what the processor offers, with a portable fallback.
// Every kernel gives the same answers as TNSHA256D over the header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace tnsearch {
struct Prepared;
}

enum class TNHeaderSearchKernel { Portable, SHANI, AVX2, AVX512 };

// Whether this build and this processor can run the kernel (Portable always can).
bool TNHeaderSearchKernelSupported(TNHeaderSearchKernel kernel);
// The fastest supported kernel: AVX512, else SHANI, else AVX2, else Portable.
TNHeaderSearchKernel TNHeaderSearchBestKernel();
// "portable", "sha-ni", "avx2", "avx512": for logs and benchmark labels.
std::string_view TNHeaderSearchKernelName(TNHeaderSearchKernel kernel);

// How often a search asks its stop check: after every this many attempts counted from its start.
constexpr uint64_t TNHeaderSearchStopInterval = 16384;

struct TNHeaderSearchResult {
  // The first nonce in the searched range whose hash meets the target; nothing when none did or
  // the search stopped first.
  std::optional<uint64_t> nonce;
  // The hashes made: up to and including the solution, or up to the stop, or the whole range.
  uint64_t attempts = 0;
  // True when the stop check answered true.
  bool stopped = false;
};

class TNHeaderSearch {
 public:
  // `header` is the 88-byte header encoding (its nonce bytes are ignored); `target` is the 256-bit
  // target as 32 bytes, little-endian (TNUInt256ToHash's form). A hash meets it when, read as a
  // little-endian number, it is at most the target. Asserts both lengths. An unsupported kernel
  // is replaced by Portable.
  TNHeaderSearch(TNByteView header, TNByteView target,
                 TNHeaderSearchKernel kernel = TNHeaderSearchBestKernel());
  ~TNHeaderSearch();
  TNHeaderSearch(const TNHeaderSearch&) = delete;
  TNHeaderSearch& operator=(const TNHeaderSearch&) = delete;

  // Tries the nonces start, start + 1, ... (modulo 2^64) for at most `count` attempts, in that
  // order, and returns at the first that meets the target: the smallest such nonce of the range.
  // After every TNHeaderSearchStopInterval attempts that found nothing, `stop` (when given) is
  // asked, and a true answer ends the search there. Const and without shared mutable state: any
  // number of threads may search one instance at once.
  TNHeaderSearchResult search(uint64_t start, uint64_t count,
                              const std::function<bool()>& stop = {}) const;

  TNHeaderSearchKernel kernel() const { return _kernel; }

 private:
  std::unique_ptr<const tnsearch::Prepared> _prepared;
  TNHeaderSearchKernel _kernel;
};
