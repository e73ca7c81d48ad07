/*
 * Checks TNBase64Encode and TNBase64Decode three ways: fixed vectors must encode to their exact
 * text and decode back to the same bytes, malformed texts must decode to nothing, and every length
 * from 0 to 100 bytes must match OpenSSL's EVP_EncodeBlock and round-trip.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

// Raw bytes are held in a std::string so they can be written as literals; name labels a failing
// vector through SCOPED_TRACE.
struct Base64Vector {
  std::string name;
  std::string bytes;
  std::string text;
};

// The test vectors of RFC 4648, section 10, plus a solidus and a plus from the high end of the
// alphabet.
const Base64Vector kVectors[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"FourBytes", "foob", "Zm9vYg=="},
    {"FiveBytes", "fooba", "Zm9vYmE="},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"HighAlphabet", "\xfb\xff\xbf", "+/+/"},
};

TEST(Base64Test, RFC4648Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    TNBytes bytes = TNBytesFromString(v.bytes);
    EXPECT_EQ(TNBase64Encode(bytes), v.text);
    auto decoded = TNBase64Decode(v.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, RejectsAnythingButStrictBase64) {
  const struct {
    std::string name;
    std::string text;
  } kRejected[] = {
      {"LineBreakInside", "Zm9v\nYmFy"},
      {"TrailingLineBreak", "Zm9vYmFy\n"},
      {"CarriageReturnLineFeed", "Zm9v\r\nYmFy"},
      {"Blank", "Zm9v YmFy"},
      {"Tab", "Zm9v\tYmFy"},
      {"MissingPadding", "Zm8"},
      {"MissingBothPads", "Zg"},
      {"TooMuchPadding", "Zg==="},
      {"ThreePads", "Z==="},
      {"OnlyPadding", "===="},
      {"PadInTheMiddle", "Zg==Zm9v"},
      {"PadBeforeDigit", "Zm=v"},
      {"UrlSafeAlphabet", "-_-_"},
      {"NonAscii", "Zm9\xc3\xa9"},
      {"NulByte", std::string("Zm9\0", 4)},
      {"SingleCharacter", "Z"},
  };
  // Each case must fail the whole decode rather than have the bad character skipped: white space,
  // short or excess padding, "=" mid-text, URL-safe digits, non-ASCII and NUL bytes.
  for (const auto& c : kRejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TNBase64Decode(c.text).has_value());
  }
}

// Every length from 0 to 100 bytes round-trips, and our text equals OpenSSL's independent encoder.
TEST(Base64Test, AgreesWithOpenSSLAtEveryLength) {
  TNBytes data;
  for (size_t length = 0; length <= 100; length++) {
    SCOPED_TRACE(length);
    // EVP_EncodeBlock writes four characters per started three-byte group plus a terminating NUL,
    // hence the +1: for length 5, (5 + 2) / 3 * 4 + 1 = 9. Its return value excludes the NUL, so
    // the resize trims it.
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data.data(),
                                  static_cast<int>(data.size()));
    reference.resize(written);
    std::string text = TNBase64Encode(data);
    EXPECT_EQ(text, reference);
    auto decoded = TNBase64Decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, data);
    // Appended after the checks, so pass n covers exactly n bytes; the multiplier makes
    // neighbouring bytes differ, e.g. 11 then 48, wrapping modulo 256 through the cast.
    data.push_back(static_cast<uint8_t>(length * 37 + 11));
  }
}

}  // namespace
