/*
 * Formats what tarnel-cli prints: colour sequences gated by one file-level flag, coin amounts,
 * ages, and measures of UTF-8 text. The text functions share one decoder: utf8SequenceLength
 * accepts only well-formed sequences, and characters cuts text with it, making any rejected byte a
 * piece of its own, so visible width, shortened hashes, printable text and UTF-16 length agree on
 * where characters begin. Every styling function reads the flag when called, so strings built
 * before and after a change of the flag differ.
 */
#include "cli/term.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// TNTermSetColorEnabled and TNTermAutoDetect are its only writers; every styling function reads it
// on each call.
bool colorEnabled = false;

constexpr char kEscape = '\x1b';

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // The bound is checked first, so a sequence cut short by the end of the text yields 0 instead of
  // reading past it.
  auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 fall through to 0: they could only spell code points below 0x80 in two
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The text cut into characters (code points); a stray byte of malformed text stands for itself.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t length = utf8SequenceLength(text);
    // A rejected byte becomes a piece of its own: "\xE2\x80" at the end of text gives two one-byte
    // pieces.
    if (length == 0) length = 1;
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return pieces;
}

std::string groupThousands(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes before each digit whose count of remaining digits is a multiple of three: in
    // "1234" only before "2", giving "1,234".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

}  // namespace

void TNTermSetColorEnabled(bool enabled) { colorEnabled = enabled; }

bool TNTermColorEnabled() { return colorEnabled; }

bool TNTermAutoDetect() {
  bool terminal = isatty(STDOUT_FILENO) != 0;
  const char* noColor = std::getenv("NO_COLOR");
  // Any value of NO_COLOR, even "0" or a blank, turns colour off; only unset or empty leaves it
  // on. Colour is decided on every call, so a later call can turn it back off.
  colorEnabled = terminal && (noColor == nullptr || noColor[0] == '\0');
  return terminal;
}

std::string TNFg(int red, int green, int blue) {
  if (!colorEnabled) return "";
  // Room for the seven-byte prefix, three ints of up to eleven characters each, two semicolons,
  // "m" and the terminator.
  char sequence[48];
  std::snprintf(sequence, sizeof sequence, "\x1b[38;2;%d;%d;%dm", red, green, blue);
  return sequence;
}

std::string TNBold() { return colorEnabled ? "\x1b[1m" : ""; }
std::string TNDim() { return colorEnabled ? "\x1b[2m" : ""; }
std::string TNReset() { return colorEnabled ? "\x1b[0m" : ""; }

std::string TNPaint(std::string_view text, int red, int green, int blue) {
  if (!colorEnabled) return std::string(text);
  return TNFg(red, green, blue) + std::string(text) + "\x1b[0m";
}

std::string TNPaintBold(std::string_view text, int red, int green, int blue) {
  if (!colorEnabled) return std::string(text);
  return "\x1b[1m" + TNFg(red, green, blue) + std::string(text) + "\x1b[0m";
}

std::string TNGood(std::string_view text) { return TNPaint(text, 80, 220, 120); }
std::string TNBad(std::string_view text) { return TNPaint(text, 240, 90, 90); }
std::string TNWarnText(std::string_view text) { return TNPaint(text, 235, 180, 60); }
std::string TNAccent(std::string_view text) { return TNPaint(text, 247, 147, 26); }
std::string TNMuted(std::string_view text) { return TNPaint(text, 140, 140, 150); }

std::string TNFormatAmount(uint64_t bits) {
  constexpr uint64_t kBitsPerCoin = 100'000'000;
  char fraction[16];
  // The remainder is below 100,000,000, so padding to eight gives exactly eight digits, split into
  // two groups of four: 123,456,789,012 bits gives whole part 1,234 and fraction "56789012",
  // printed "1,234.5678 9012 TNL".
  std::snprintf(fraction, sizeof fraction, "%08llu",
                static_cast<unsigned long long>(bits % kBitsPerCoin));
  return groupThousands(bits / kBitsPerCoin) + "." + std::string(fraction, 4) + " " +
         std::string(fraction + 4, 4) + " TNL";
}

std::string TNFormatSignedAmount(int64_t bits) {
  // Negating in unsigned arithmetic keeps INT64_MIN exact, where -bits would overflow.
  uint64_t magnitude = bits < 0 ? 0 - static_cast<uint64_t>(bits) : static_cast<uint64_t>(bits);
  return (bits < 0 ? "-" : "+") + TNFormatAmount(magnitude);
}

std::string TNRelativeTime(int64_t time) {
  return TNRelativeTimeAt(time, static_cast<int64_t>(std::time(nullptr)));
}

std::string TNRelativeTimeAt(int64_t time, int64_t now) {
  // Times come from the daemon's JSON; the difference and the rounding are taken in 128 bits so
  // that an absurd timestamp gives an absurd age instead of an overflow.
  __int128 d = static_cast<__int128>(now) - time;
  char text[64];
  auto write = [&](__int128 value, const char* unit) {
    std::snprintf(text, sizeof text, "%lld%s ago", static_cast<long long>(value), unit);
    return std::string(text);
  };
  // A negative difference, a time in the future, lands here too.
  if (d < 2) return "just now";
  if (d < 90) return write(d, "s");
  // Adding half a unit before dividing rounds halves up: 149 s gives 179/60 = 2 m, 150 s gives
  // 180/60 = 3 m. The branches top out at 89 s, 90 m (5,399 s) and 36 h (129,599 s).
  if (d < 5'400) return write((d + 30) / 60, "m");
  if (d < 129'600) return write((d + 1'800) / 3'600, "h");
  return write((d + 43'200) / 86'400, "d");
}

size_t TNVisibleWidth(std::string_view text) {
  size_t width = 0;
  bool insideEscape = false;
  for (std::string_view character : characters(text)) {
    if (insideEscape) {
      // Everything from the escape byte up to and including the next "m" is skipped; with no "m"
      // the rest of the text counts zero.
      if (character == "m") insideEscape = false;
    } else if (character[0] == kEscape) {
      insideEscape = true;
    } else {
      // A character beyond the Basic Multilingual Plane is two UTF-16 code units, two cells.
      width += character.size() == 4 ? 2 : 1;
    }
  }
  return width;
}

std::string TNShortHash(std::string_view text) {
  std::vector<std::string_view> pieces = characters(text);
  // Only texts of at least 17 characters are cut, so the first eight and last eight never overlap.
  if (pieces.size() <= 16) return std::string(text);
  std::string result;
  for (size_t i = 0; i < 8; i++) result += pieces[i];
  result += "…";
  for (size_t i = pieces.size() - 8; i < pieces.size(); i++) result += pieces[i];
  return result;
}

std::string TNPrintableText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\uFFFD";
  std::string printable;
  printable.reserve(text.size());
  for (std::string_view character : characters(text)) {
    const uint8_t lead = static_cast<uint8_t>(character[0]);
    const bool control = lead < 0x20 || lead == 0x7F;
    // A one-byte piece with a high lead is a byte utf8SequenceLength rejected, since every
    // well-formed character with a lead at or above 0x80 is longer.
    const bool malformed = lead >= 0x80 && character.size() == 1;
    // C1 controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; 0xC2 0xA0 and
    // above are printable and kept.
    const bool c1 =
        lead == 0xC2 && character.size() == 2 && static_cast<uint8_t>(character[1]) < 0xA0;
    if (control || malformed || c1) {
      printable += kReplacement;
    } else {
      printable += character;
    }
  }
  return printable;
}

size_t TNUTF16Length(std::string_view text) {
  size_t units = 0;
  // Four-byte sequences are exactly the code points above U+FFFF, each a surrogate pair in UTF-16.
  for (std::string_view character : characters(text)) units += character.size() == 4 ? 2 : 1;
  return units;
}
