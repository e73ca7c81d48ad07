// The nonce search written once over a lane type: the same code runs one nonce in a uint32_t
// (portable), 8 in an AVX2 register or 16 in an AVX-512 register, according to the operations
// the including file supplies. Included by header_search_{portable,avx2,avx512}.cpp, each built
// for its instruction set; everything here has internal linkage so that no copy built for a wider
// instruction set can be linked into code meant to run everywhere. Constants that do not depend
// on the nonce are worked out once per template in header_search.cpp.
//
// A lane type L supplies: V; kLanes; set1(uint32_t); add; xor3; ror<n>; shr<n>; ch(e, f, g);
// maj(a, b, c); laneIndex() (0, 1, 2, ...); byteSwap; and atMost(x, y), the mask of the lanes
// where x <= y as unsigned numbers (bit i for lane i).
#pragma once

#include <cstdint>

#include "core/header_search_kernels.h"
#include "core/sha256_compress.h"

namespace tnsearch {
namespace {

// Scalar forms, also used to work out the per-template constants.
constexpr uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }
constexpr uint32_t bigSigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t bigSigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t smallSigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ x >> 3; }
constexpr uint32_t smallSigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ x >> 10; }
constexpr uint32_t choose(uint32_t e, uint32_t f, uint32_t g) { return (e & f) ^ (~e & g); }
constexpr uint32_t majority(uint32_t a, uint32_t b, uint32_t c) {
  return (a & b) ^ (a & c) ^ (b & c);
}

constexpr const uint32_t* K = TNSHA256RoundConstants;
constexpr const uint32_t* IV = TNSHA256InitialState;

// The second hash's message is the first digest followed by the padding of a 32-byte message:
// words 8 and 15 are these, 9..14 zero.
constexpr uint32_t kPadWord8 = 0x80000000;
constexpr uint32_t kPadWord15 = 32 * 8;
// Its round 0 starts from the initial state, so everything but the message word is fixed.
constexpr uint32_t kHash2Round0T1 = IV[7] + bigSigma1(IV[4]) + choose(IV[4], IV[5], IV[6]) + K[0];
constexpr uint32_t kHash2Round0T2 = bigSigma0(IV[0]) + majority(IV[0], IV[1], IV[2]);

template <class L>
struct Lanes {
  using V = typename L::V;

  struct State {
    V a, b, c, d, e, f, g, h;
  };

  [[gnu::always_inline]] static V c(uint32_t x) { return L::set1(x); }
  [[gnu::always_inline]] static V add(V x, V y) { return L::add(x, y); }
  [[gnu::always_inline]] static V add(V x, V y, V z) { return L::add(L::add(x, y), z); }
  [[gnu::always_inline]] static V S0(V x) {
    return L::xor3(L::template ror<2>(x), L::template ror<13>(x), L::template ror<22>(x));
  }
  [[gnu::always_inline]] static V S1(V x) {
    return L::xor3(L::template ror<6>(x), L::template ror<11>(x), L::template ror<25>(x));
  }
  [[gnu::always_inline]] static V s0(V x) {
    return L::xor3(L::template ror<7>(x), L::template ror<18>(x), L::template shr<3>(x));
  }
  [[gnu::always_inline]] static V s1(V x) {
    return L::xor3(L::template ror<17>(x), L::template ror<19>(x), L::template shr<10>(x));
  }
  // A general schedule word from the words 2, 7, 15 and 16 places back.
  [[gnu::always_inline]] static V sched(V w2, V w7, V w15, V w16) {
    return add(add(s1(w2), w7), add(s0(w15), w16));
  }

  // One round; kw is the round constant plus the message word. The variables shift by one place,
  // which after inlining is only a renaming.
  [[gnu::always_inline]] static void round(State& s, V kw) {
    V t1 = add(add(s.h, S1(s.e)), add(L::ch(s.e, s.f, s.g), kw));
    V t2 = add(S0(s.a), L::maj(s.a, s.b, s.c));
    s.h = s.g;
    s.g = s.f;
    s.f = s.e;
    s.e = add(s.d, t1);
    s.d = s.c;
    s.c = s.b;
    s.b = s.a;
    s.a = add(t1, t2);
  }
  [[gnu::always_inline]] static void round(State& s, V w, int t) { round(s, add(w, c(K[t]))); }

  // The first hash's second block, given message words 4 and 5 (the nonce), finished with the
  // midstate added: the first digest as 8 words.
  [[gnu::always_inline]] static State firstHash(const Prepared& p, V w4, V w5) {
    // Round 4: only the message word varies.
    V t1 = add(c(p.round4T1), w4);
    State s{add(t1, c(p.round4T2)),  c(p.round4[0]), c(p.round4[1]), c(p.round4[2]),
            add(c(p.round4[3]), t1), c(p.round4[4]), c(p.round4[5]), c(p.round4[6])};
    round(s, w5, 5);
#pragma GCC unroll 13
    for (int t = 6; t < 19; t++) round(s, c(p.kw[t]));
    // Schedule words 19..33 read fixed words; their fixed parts come precomputed.
    V w19 = add(s0(w4), c(p.c19));
    round(s, w19, 19);
    V w20 = add(s0(w5), w4, c(p.c20));
    round(s, w20, 20);
    V w21 = add(s1(w19), w5, c(p.c21));
    round(s, w21, 21);
    V w22 = add(s1(w20), c(p.c22));
    round(s, w22, 22);
    V w23 = add(s1(w21), c(p.w16));
    round(s, w23, 23);
    V w24 = add(s1(w22), c(p.w17));
    round(s, w24, 24);
    V w25 = add(s1(w23), c(p.w18));
    round(s, w25, 25);
    V w26 = add(s1(w24), w19);
    round(s, w26, 26);
    V w27 = add(s1(w25), w20);
    round(s, w27, 27);
    V w28 = add(s1(w26), w21);
    round(s, w28, 28);
    V w29 = add(s1(w27), w22);
    round(s, w29, 29);
    V w30 = add(s1(w28), w23, c(p.c30));
    round(s, w30, 30);
    V w31 = add(s1(w29), w24, c(p.c31));
    round(s, w31, 31);
    V w32 = add(s1(w30), w25, c(p.c32));
    round(s, w32, 32);
    V w33 = add(s1(w31), w26, c(p.c33));
    round(s, w33, 33);
    V w34 = add(add(s1(w32), w27), add(s0(w19), c(p.w18)));
    round(s, w34, 34);
    V w35 = sched(w33, w28, w20, w19);
    round(s, w35, 35);
    V w36 = sched(w34, w29, w21, w20);
    round(s, w36, 36);
    V w37 = sched(w35, w30, w22, w21);
    round(s, w37, 37);
    V w38 = sched(w36, w31, w23, w22);
    round(s, w38, 38);
    V w39 = sched(w37, w32, w24, w23);
    round(s, w39, 39);
    V w40 = sched(w38, w33, w25, w24);
    round(s, w40, 40);
    V w41 = sched(w39, w34, w26, w25);
    round(s, w41, 41);
    V w42 = sched(w40, w35, w27, w26);
    round(s, w42, 42);
    V w43 = sched(w41, w36, w28, w27);
    round(s, w43, 43);
    V w44 = sched(w42, w37, w29, w28);
    round(s, w44, 44);
    V w45 = sched(w43, w38, w30, w29);
    round(s, w45, 45);
    V w46 = sched(w44, w39, w31, w30);
    round(s, w46, 46);
    V w47 = sched(w45, w40, w32, w31);
    round(s, w47, 47);
    V w48 = sched(w46, w41, w33, w32);
    round(s, w48, 48);
    V w49 = sched(w47, w42, w34, w33);
    round(s, w49, 49);
    V w50 = sched(w48, w43, w35, w34);
    round(s, w50, 50);
    V w51 = sched(w49, w44, w36, w35);
    round(s, w51, 51);
    V w52 = sched(w50, w45, w37, w36);
    round(s, w52, 52);
    V w53 = sched(w51, w46, w38, w37);
    round(s, w53, 53);
    V w54 = sched(w52, w47, w39, w38);
    round(s, w54, 54);
    V w55 = sched(w53, w48, w40, w39);
    round(s, w55, 55);
    V w56 = sched(w54, w49, w41, w40);
    round(s, w56, 56);
    V w57 = sched(w55, w50, w42, w41);
    round(s, w57, 57);
    V w58 = sched(w56, w51, w43, w42);
    round(s, w58, 58);
    V w59 = sched(w57, w52, w44, w43);
    round(s, w59, 59);
    V w60 = sched(w58, w53, w45, w44);
    round(s, w60, 60);
    V w61 = sched(w59, w54, w46, w45);
    round(s, w61, 61);
    V w62 = sched(w60, w55, w47, w46);
    round(s, w62, 62);
    V w63 = sched(w61, w56, w48, w47);
    round(s, w63, 63);
    return State{add(s.a, c(p.midstate[0])), add(s.b, c(p.midstate[1])), add(s.c, c(p.midstate[2])),
                 add(s.d, c(p.midstate[3])), add(s.e, c(p.midstate[4])), add(s.f, c(p.midstate[5])),
                 add(s.g, c(p.midstate[6])), add(s.h, c(p.midstate[7]))};
  }

  // The last word (bytes 28..31, big-endian) of SHA-256 over the 32-byte first digest `m`. That
  // word is the initial h plus the e made in round 60, so rounds 61..63 and the other words are
  // skipped.
  [[gnu::always_inline]] static V secondHashLastWord(const State& m) {
    V w0 = m.a, w1 = m.b, w2 = m.c, w3 = m.d, w4 = m.e, w5 = m.f, w6 = m.g, w7 = m.h;
    V t1 = add(w0, c(kHash2Round0T1));
    State s{add(t1, c(kHash2Round0T2)), c(IV[0]), c(IV[1]), c(IV[2]),
            add(t1, c(IV[3])),          c(IV[4]), c(IV[5]), c(IV[6])};
    round(s, w1, 1);
    round(s, w2, 2);
    round(s, w3, 3);
    round(s, w4, 4);
    round(s, w5, 5);
    round(s, w6, 6);
    round(s, w7, 7);
    round(s, c(K[8] + kPadWord8));
#pragma GCC unroll 6
    for (int t = 9; t < 15; t++) round(s, c(K[t]));
    round(s, c(K[15] + kPadWord15));
    // Words 9..14 are zero and 8 and 15 fixed: their terms fold into constants.
    V w16 = add(s0(w1), w0);
    round(s, w16, 16);
    V w17 = add(s0(w2), w1, c(smallSigma1(kPadWord15)));
    round(s, w17, 17);
    V w18 = add(s1(w16), s0(w3), w2);
    round(s, w18, 18);
    V w19 = add(s1(w17), s0(w4), w3);
    round(s, w19, 19);
    V w20 = add(s1(w18), s0(w5), w4);
    round(s, w20, 20);
    V w21 = add(s1(w19), s0(w6), w5);
    round(s, w21, 21);
    V w22 = add(add(s1(w20), s0(w7)), add(w6, c(kPadWord15)));
    round(s, w22, 22);
    V w23 = add(add(s1(w21), w16), add(w7, c(smallSigma0(kPadWord8))));
    round(s, w23, 23);
    V w24 = add(s1(w22), w17, c(kPadWord8));
    round(s, w24, 24);
    V w25 = add(s1(w23), w18);
    round(s, w25, 25);
    V w26 = add(s1(w24), w19);
    round(s, w26, 26);
    V w27 = add(s1(w25), w20);
    round(s, w27, 27);
    V w28 = add(s1(w26), w21);
    round(s, w28, 28);
    V w29 = add(s1(w27), w22);
    round(s, w29, 29);
    V w30 = add(s1(w28), w23, c(smallSigma0(kPadWord15)));
    round(s, w30, 30);
    V w31 = add(add(s1(w29), w24), add(s0(w16), c(kPadWord15)));
    round(s, w31, 31);
    V w32 = sched(w30, w25, w17, w16);
    round(s, w32, 32);
    V w33 = sched(w31, w26, w18, w17);
    round(s, w33, 33);
    V w34 = sched(w32, w27, w19, w18);
    round(s, w34, 34);
    V w35 = sched(w33, w28, w20, w19);
    round(s, w35, 35);
    V w36 = sched(w34, w29, w21, w20);
    round(s, w36, 36);
    V w37 = sched(w35, w30, w22, w21);
    round(s, w37, 37);
    V w38 = sched(w36, w31, w23, w22);
    round(s, w38, 38);
    V w39 = sched(w37, w32, w24, w23);
    round(s, w39, 39);
    V w40 = sched(w38, w33, w25, w24);
    round(s, w40, 40);
    V w41 = sched(w39, w34, w26, w25);
    round(s, w41, 41);
    V w42 = sched(w40, w35, w27, w26);
    round(s, w42, 42);
    V w43 = sched(w41, w36, w28, w27);
    round(s, w43, 43);
    V w44 = sched(w42, w37, w29, w28);
    round(s, w44, 44);
    V w45 = sched(w43, w38, w30, w29);
    round(s, w45, 45);
    V w46 = sched(w44, w39, w31, w30);
    round(s, w46, 46);
    V w47 = sched(w45, w40, w32, w31);
    round(s, w47, 47);
    V w48 = sched(w46, w41, w33, w32);
    round(s, w48, 48);
    V w49 = sched(w47, w42, w34, w33);
    round(s, w49, 49);
    V w50 = sched(w48, w43, w35, w34);
    round(s, w50, 50);
    V w51 = sched(w49, w44, w36, w35);
    round(s, w51, 51);
    V w52 = sched(w50, w45, w37, w36);
    round(s, w52, 52);
    V w53 = sched(w51, w46, w38, w37);
    round(s, w53, 53);
    V w54 = sched(w52, w47, w39, w38);
    round(s, w54, 54);
    V w55 = sched(w53, w48, w40, w39);
    round(s, w55, 55);
    V w56 = sched(w54, w49, w41, w40);
    round(s, w56, 56);
    V w57 = sched(w55, w50, w42, w41);
    round(s, w57, 57);
    V w58 = sched(w56, w51, w43, w42);
    round(s, w58, 58);
    V w59 = sched(w57, w52, w44, w43);
    round(s, w59, 59);
    V w60 = sched(w58, w53, w45, w44);
    // Round 60's new e is d + T1; with the initial h added it is the last digest word.
    V t1Last = add(add(s.h, S1(s.e)), add(L::ch(s.e, s.f, s.g), add(w60, c(K[60]))));
    return add(s.d, t1Last, c(IV[7]));
  }

  // The kernel: see scanPortable in header_search_kernels.h.
  static uint32_t scan(const Prepared& p, uint32_t hi, uint32_t lo, uint32_t count) {
    const V w5 = L::byteSwap(c(hi));
    const V top = c(p.targetTop);
    for (uint32_t done = 0; done < count; done += L::kLanes) {
      V w4 = L::byteSwap(add(c(lo + done), L::laneIndex()));
      V last = secondHashLastWord(firstHash(p, w4, w5));
      // The hash read little-endian has the last word's bytes reversed as its top 32 bits.
      uint32_t candidates = L::atMost(L::byteSwap(last), top);
      while (candidates != 0) {
        uint32_t lane = static_cast<uint32_t>(__builtin_ctz(candidates));
        candidates &= candidates - 1;
        // Lanes past the end of the range ran on nonces that are not ours; lanes go in order.
        if (done + lane >= count) break;
        uint32_t offset = done + lane;
        if (meetsTarget(p, uint64_t{hi} << 32 | (lo + offset))) return offset;
      }
    }
    return count;
  }
};

}  // namespace
}  // namespace tnsearch
