// The nonce search's per-template preparation, the exact target check behind every kernel, and
// the loop that splits a range into kernel calls between stop checks.
#include "core/header_search.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/header_search_lanes.h"

namespace tnsearch {

namespace {

// 88 header bytes with the 8-byte nonce at 80 to 87. The total of 704 bits is what the padding
// encodes.
constexpr size_t kHeaderSize = 88;
constexpr size_t kNonceOffset = 80;

// The reference double SHA-256 on the portable engine. The nonce goes into words 4 and 5 of the
// second block (header bytes 80 to 87), byte-swapped so it sits little-endian. The result is
// compressed from the midstate, then the 32-byte digest is hashed as one padded block from the
// initial state.
void digestWords(const Prepared& p, uint64_t nonce, uint32_t out[8]) {
  uint32_t block[16];
  std::memcpy(block, p.words, sizeof block);
  block[4] = __builtin_bswap32(static_cast<uint32_t>(nonce));
  block[5] = __builtin_bswap32(static_cast<uint32_t>(nonce >> 32));
  std::memcpy(out, p.midstate, 8 * sizeof(uint32_t));
  TNSHA256CompressWords(TNSHA256Engine::Portable, out, block);
  std::memcpy(block, out, 8 * sizeof(uint32_t));
  block[8] = kPadWord8;
  for (int i = 9; i < 15; i++) block[i] = 0;
  block[15] = kPadWord15;
  std::memcpy(out, TNSHA256InitialState, 8 * sizeof(uint32_t));
  TNSHA256CompressWords(TNSHA256Engine::Portable, out, block);
}

void prepare(Prepared& p, TNByteView header, TNByteView target) {
  std::memcpy(p.header, header.data(), kHeaderSize);
  // Zeroing the nonce bytes keeps the fixed words independent of whatever nonce the caller's
  // header held.
  std::memset(p.header + kNonceOffset, 0, kHeaderSize - kNonceOffset);
  std::memcpy(p.target, target.data(), sizeof p.target);
  // Target bytes 28 to 31, the most significant part of the little-endian target.
  p.targetTop = uint32_t{p.target[28]} | uint32_t{p.target[29]} << 8 |
                uint32_t{p.target[30]} << 16 | uint32_t{p.target[31]} << 24;

  std::memcpy(p.midstate, TNSHA256InitialState, sizeof p.midstate);
  // The first 64 bytes hold no nonce, so this midstate serves every nonce of the template.
  TNSHA256CompressBlock(TNSHA256Engine::Portable, p.midstate, p.header);

  // The second block: header bytes 64..87, then 0x80, zeros and the length (704 bits).
  uint8_t block[64] = {};
  std::memcpy(block, p.header + 64, kHeaderSize - 64);
  block[kHeaderSize - 64] = 0x80;
  // 704 is 0x02C0, so byte 62 is 0x02 and byte 63 is 0xC0.
  block[62] = (kHeaderSize * 8) >> 8;
  block[63] = (kHeaderSize * 8) & 0xFF;
  for (int i = 0; i < 16; i++) p.words[i] = TNLoadBigEndian32(block + 4 * i);
  const uint32_t* w = p.words;

  // Rounds 0..3 read only fixed words.
  uint32_t s[8];
  std::memcpy(s, p.midstate, sizeof s);
  // Rounds 0 to 3 read only words 0 to 3 (header bytes 64 to 79), so their state is shared. Round
  // 4 keeps everything but w[4], the nonce's low word.
  for (int t = 0; t < 4; t++) {
    uint32_t t1 = s[7] + bigSigma1(s[4]) + choose(s[4], s[5], s[6]) + K[t] + w[t];
    uint32_t t2 = bigSigma0(s[0]) + majority(s[0], s[1], s[2]);
    // Shifts a..g down into b..h before e and a take the new values.
    std::memmove(s + 1, s, 7 * sizeof(uint32_t));
    s[4] += t1;
    s[0] = t1 + t2;
  }
  std::memcpy(p.round4, s, sizeof s);
  p.round4T1 = s[7] + bigSigma1(s[4]) + choose(s[4], s[5], s[6]) + K[4];
  p.round4T2 = bigSigma0(s[0]) + majority(s[0], s[1], s[2]);

  // The fixed schedule words and fixed parts (words 7..14 are zero, 6 and 15 padding).
  p.w16 = smallSigma1(w[14]) + w[9] + smallSigma0(w[1]) + w[0];
  p.w17 = smallSigma1(w[15]) + w[10] + smallSigma0(w[2]) + w[1];
  p.w18 = smallSigma1(p.w16) + w[11] + smallSigma0(w[3]) + w[2];
  // Each partial sum leaves out the terms that depend on w4, w5 or later words, named in its
  // trailing note.
  p.c19 = smallSigma1(p.w17) + w[12] + w[3];  // + s0(w4)
  p.c20 = smallSigma1(p.w18) + w[13];         // + s0(w5) + w4
  p.c21 = w[14] + smallSigma0(w[6]);          // + s1(w19) + w5
  p.c22 = w[15] + smallSigma0(w[7]) + w[6];   // + s1(w20)
  p.c30 = smallSigma0(w[15]) + w[14];         // + s1(w28) + w23
  p.c31 = smallSigma0(p.w16) + w[15];         // + s1(w29) + w24
  p.c32 = smallSigma0(p.w17) + p.w16;         // + s1(w30) + w25
  p.c33 = smallSigma0(p.w18) + p.w17;         // + s1(w31) + w26
  // Words 6 to 18 never depend on the nonce: w16 to w18 use only w0 to w3 and w9 to w15.
  for (int t = 6; t < 16; t++) p.kw[t] = K[t] + w[t];
  p.kw[16] = K[16] + p.w16;
  p.kw[17] = K[17] + p.w17;
  p.kw[18] = K[18] + p.w18;
}

}  // namespace

bool meetsTarget(const Prepared& p, uint64_t nonce) {
  uint32_t words[8];
  digestWords(p, nonce, words);
  uint8_t digest[32];
  // Stored big-endian to rebuild the SHA-256 digest bytes.
  for (int i = 0; i < 8; i++) TNStoreBigEndian32(digest + 4 * i, words[i]);
  // Both are little-endian numbers: compare from the most significant byte down.
  for (int i = 31; i >= 0; i--) {
    // The first differing byte decides. A digest equal to the target passes.
    if (digest[i] != p.target[i]) return digest[i] < p.target[i];
  }
  return true;
}

}  // namespace tnsearch

bool TNHeaderSearchKernelSupported(TNHeaderSearchKernel kernel) {
  const TNCPUFeatures& cpu = TNDetectedCPUFeatures();
  switch (kernel) {
    case TNHeaderSearchKernel::Portable:
      return true;
    case TNHeaderSearchKernel::SHANI:
      // Both the processor feature and a built kernel are needed.
      return cpu.sha && tnsearch::shaniBuilt();
    case TNHeaderSearchKernel::AVX2:
      return cpu.avx2 && tnsearch::avx2Built();
    case TNHeaderSearchKernel::AVX512:
      return cpu.avx512f && tnsearch::avx512Built();
  }
  return false;
}

TNHeaderSearchKernel TNHeaderSearchBestKernel() {
  // 16 lanes of AVX-512 beat SHA-NI about twice over; SHA-NI beats 8 lanes of AVX2.
  for (TNHeaderSearchKernel kernel :
       {TNHeaderSearchKernel::AVX512, TNHeaderSearchKernel::SHANI, TNHeaderSearchKernel::AVX2}) {
    if (TNHeaderSearchKernelSupported(kernel)) return kernel;
  }
  return TNHeaderSearchKernel::Portable;
}

std::string_view TNHeaderSearchKernelName(TNHeaderSearchKernel kernel) {
  switch (kernel) {
    case TNHeaderSearchKernel::Portable:
      return "portable";
    case TNHeaderSearchKernel::SHANI:
      return "sha-ni";
    case TNHeaderSearchKernel::AVX2:
      return "avx2";
    case TNHeaderSearchKernel::AVX512:
      return "avx512";
  }
  return "unknown";
}

TNHeaderSearch::TNHeaderSearch(TNByteView header, TNByteView target, TNHeaderSearchKernel kernel)
    : _kernel(TNHeaderSearchKernelSupported(kernel) ? kernel : TNHeaderSearchKernel::Portable) {
  // Precondition: an 88-byte header and a 32-byte target.
  assert(header.size() == tnsearch::kHeaderSize && target.size() == 32);
  auto prepared = std::make_unique<tnsearch::Prepared>();
  tnsearch::prepare(*prepared, header, target);
  _prepared = std::move(prepared);
}

TNHeaderSearch::~TNHeaderSearch() = default;

TNHeaderSearchResult TNHeaderSearch::search(uint64_t start, uint64_t count,
                                            const std::function<bool()>& stop) const {
  using Scan = uint32_t (*)(const tnsearch::Prepared&, uint32_t, uint32_t, uint32_t);
  Scan scan = tnsearch::scanPortable;
  switch (_kernel) {
    case TNHeaderSearchKernel::Portable:
      break;
    case TNHeaderSearchKernel::SHANI:
      scan = tnsearch::scanSHANI;
      break;
    case TNHeaderSearchKernel::AVX2:
      scan = tnsearch::scanAVX2;
      break;
    case TNHeaderSearchKernel::AVX512:
      scan = tnsearch::scanAVX512;
      break;
  }
  TNHeaderSearchResult result;
  uint64_t done = 0;
  while (done < count) {
    // One kernel call covers at most the rest of the current stop interval and never carries into
    // the high nonce word: kernels count in the low word only.
    uint64_t nonce = start + done;
    uint32_t lo = static_cast<uint32_t>(nonce), hi = static_cast<uint32_t>(nonce >> 32);
    // Calls stop at multiples of TNHeaderSearchStopInterval counted from start.
    uint64_t untilStop = TNHeaderSearchStopInterval - done % TNHeaderSearchStopInterval;
    // With lo = 0xFFFFFFF0 this is 16; the next call then starts at hi + 1, lo 0.
    uint64_t untilCarry = (uint64_t{1} << 32) - lo;
    uint32_t n = static_cast<uint32_t>(std::min({count - done, untilStop, untilCarry}));
    // Returns the offset of the first hit below n; an offset of n or more means none.
    uint32_t offset = scan(*_prepared, hi, lo, n);
    if (offset < n) {
      result.nonce = nonce + offset;
      // Counts the winning nonce itself: offset 0 after done = 0 gives 1 attempt.
      result.attempts = done + offset + 1;
      return result;
    }
    done += n;
    // done only lands on a multiple at interval ends, so stop runs there and only if given.
    if (done % TNHeaderSearchStopInterval == 0 && stop && stop()) {
      result.attempts = done;
      result.stopped = true;
      return result;
    }
  }
  // No hit in the whole range: stopped stays false and nonce keeps its default.
  result.attempts = count;
  return result;
}
