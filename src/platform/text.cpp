/*
 * Byte-level text helpers that work on string_view without allocating. The UTF-8 checker decodes
 * each multi-byte sequence to its code point, so it can reject overlong, surrogate and
 * out-of-range forms. The decimal reader saturates at the type's limits. The two trims return
 * sub-views of the input, so their results live only as long as the caller's text.
 */
#include "platform/text.h"

#include <limits>

namespace {

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool TNIsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t codePoint;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      codePoint = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      codePoint = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;  // stray continuation byte, overlong two-byte lead, or beyond U+10FFFF
    }
    // i < size here, so the subtraction cannot wrap.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; k++) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (!isContinuation(next)) return false;
      codePoint = codePoint << 6 | (next & 0x3F);
    }
    // For example, E0 80 AF decodes to 0x2F, below 0x800, so it is overlong; ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
      return false;
    }
    // F4 90 80 80 decodes to 0x110000, one past the limit.
    if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return false;
    i += length;
  }
  return true;
}

int64_t TNLenientInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isLeadingSpace(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate toward the sign so that the most negative value is reachable without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    int digit = text[i] - '0';
    if (negative) {
      // Division truncates toward zero: for digit 8 the bound is -922337203685477580, and that
      // value gives -9223372036854775800 - 8 = kMin exactly; for digit 9 the bound is ...579, so
      // ...580 saturates.
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      // With value 922337203685477580, digit 7 meets the bound and gives kMax, while digit 8 gives
      // the bound ...579 and saturates.
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

int32_t TNLenientInt32(std::string_view text) {
  int64_t value = TNLenientInt64(text);
  // Clamps the already saturated 64-bit value, so "99999999999" gives INT32_MAX.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string_view TNTrimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TNTrimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kWhitespace);
  // Empty or all-white-space input gives an empty view that does not point into the text.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kWhitespace);
  // Example: for " a \n b ", first is 1 and last is 5, so substr(1, 5) gives "a \n b".
  return text.substr(first, last - first + 1);
}
