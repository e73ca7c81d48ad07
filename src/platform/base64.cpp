#include "platform/base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; i++) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = makeDecodeTable();

// The two characters of every 12-bit value: one look-up per half of a three-byte group.
constexpr std::array<char, 2 * 4096> makePairTable() {
  std::array<char, 2 * 4096> table{};
  for (size_t value = 0; value < 4096; value++) {
    table[2 * value] = kAlphabet[value >> 6];
    table[2 * value + 1] = kAlphabet[value & 63];
  }
  return table;
}

constexpr std::array<char, 2 * 4096> kPairTable = makePairTable();

}  // namespace

std::string TNBase64Encode(TNByteView data) {
  // Written by index into a string of the final size: wallet files run to megabytes.
  std::string text((data.size() + 2) / 3 * 4, '=');
  char* out = text.data();
  size_t i = 0;
  const uint8_t* in = data.data();
  for (; i + 3 <= data.size(); i += 3, out += 4) {
    uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    // Through a local word: stores through char* could alias the input, forcing reloads.
    char four[4] = {kPairTable[2 * (group >> 12)], kPairTable[2 * (group >> 12) + 1],
                    kPairTable[2 * (group & 4095)], kPairTable[2 * (group & 4095) + 1]};
    std::memcpy(out, four, 4);
  }
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t group = uint32_t{data[i]} << 16 | (left == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 63];
    if (left == 2) *out = kAlphabet[(group >> 6) & 63];  // else the '=' already there
  }
  return text;
}

std::optional<TNBytes> TNBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  TNBytes data;
  data.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t digits = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; j++) {
      uint8_t value = 0;
      if (j < digits) {
        // "=" maps to kInvalid, so padding anywhere but the tail of the last group fails here.
        value = kDecodeTable[static_cast<uint8_t>(text[i + j])];
        if (value == kInvalid) return std::nullopt;
      }
      group = group << 6 | value;
    }
    data.push_back(static_cast<uint8_t>(group >> 16));
    if (digits > 2) data.push_back(static_cast<uint8_t>(group >> 8));
    if (digits > 3) data.push_back(static_cast<uint8_t>(group));
  }
  return data;
}
