/*
 * Converts bytes to and from Base58 text by long arithmetic on a least-significant-first digit
 * vector, with each leading zero byte written as one leading '1'. Base58Check appends the first
 * four bytes of the double SHA-256 of version and data, and checks them when decoding. The address
 * functions fix the version to TNAddressVersion and the data to 20 bytes.
 */
#include "core/base58.h"

#include <array>

#include "core/hash.h"
#include "core/secret.h"

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kMaxDecodeLength = 4096;

constexpr std::array<int8_t, 128> makeDigitValues() {
  std::array<int8_t, 128> values{};
  for (auto& v : values) v = -1;
  // Only the 58 alphabet characters get a value; every other ASCII code keeps -1, which decoding
  // refuses.
  for (int i = 0; i < 58; i++) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 128> kDigitValues = makeDigitValues();

TNBytes checksum(TNByteView payload) {
  TNHash256 digest = TNSHA256D(payload);
  return TNBytes(digest.begin(), digest.begin() + 4);
}

}  // namespace

std::string TNBase58Encode(TNByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  // The reserve is only a capacity estimate; the vector grows past it when needed.
  digits.reserve(data.size() * 138 / 100 + 1);
  // Each byte multiplies the number by 256 and adds itself; the largest value, 57*256+255, fits
  // easily in 32 bits. For byte 0x61 (97) the carry pushes 39 and then 1, giving digits [39, 1],
  // which are written in reverse as "2g".
  for (size_t i = zeros; i < data.size(); i++) {
    uint32_t carry = data[i];
    for (auto& digit : digits) {
      uint32_t value = uint32_t{digit} * 256 + carry;
      digit = static_cast<uint8_t>(value % 58);
      carry = value / 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(kAlphabet[*it]);
  return text;
}

std::optional<TNBytes> TNBase58Decode(std::string_view text) {
  // Decoding work grows with the square of the length, so the cap bounds it.
  if (text.size() > kMaxDecodeLength) return std::nullopt;
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  // Bytes of the number, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of 128 and above, such as each byte of a UTF-8 "é", lie outside the table and are
    // refused.
    int value = c < 128 ? kDigitValues[c] : -1;
    if (value < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(value);
    for (auto& byte : bytes) {
      uint32_t v = uint32_t{byte} * 58 + carry;
      byte = static_cast<uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  // Each leading '1' becomes one zero byte; "121" gives 0x00 and then 0x3a, because '2','1' is
  // 1*58+0.
  TNBytes result(ones, 0);
  result.insert(result.end(), bytes.rbegin(), bytes.rend());
  return result;
}

std::string TNBase58CheckEncode(uint8_t version, TNByteView data) {
  TNBytes payload;
  payload.reserve(data.size() + 5);
  payload.push_back(version);
  payload.insert(payload.end(), data.begin(), data.end());
  TNBytes sum = checksum(payload);
  payload.insert(payload.end(), sum.begin(), sum.end());
  return TNBase58Encode(payload);
}

std::optional<TNBytes> TNBase58CheckDecode(std::string_view text, uint8_t* outVersion) {
  std::optional<TNBytes> decoded = TNBase58Decode(text);
  // Five bytes is the least that holds a version byte and a 4-byte checksum; body keeps the
  // version because the checksum covers it.
  if (!decoded || decoded->size() < 5) return std::nullopt;
  TNByteView body(decoded->data(), decoded->size() - 4);
  TNByteView given(decoded->data() + body.size(), 4);
  if (!TNConstantTimeEqual(checksum(body), given)) return std::nullopt;
  if (outVersion) *outVersion = body[0];
  return TNBytes(body.begin() + 1, body.end());
}

std::string TNAddressFromPubKeyHash(TNByteView pubKeyHash) {
  return TNBase58CheckEncode(TNAddressVersion, pubKeyHash);
}

std::optional<TNBytes> TNPubKeyHashFromAddress(std::string_view text) {
  // The character bounds refuse plainly wrong text before any decoding work.
  if (text.size() < 20 || text.size() > 64) return std::nullopt;
  uint8_t version = 0;
  std::optional<TNBytes> data = TNBase58CheckDecode(text, &version);
  if (!data || version != TNAddressVersion || data->size() != TNPubKeyHashLength)
    return std::nullopt;
  return data;
}
