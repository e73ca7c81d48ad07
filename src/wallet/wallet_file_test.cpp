/*
 * Tests the wallet file layer directly: the exact text of the envelope writer, what the envelope
 * reader accepts member by member, the file reader's size and file-type limits, and the payload's
 * byte layout, round trip and corruption checks. Envelope cases start from validObject, a plain
 * nlohmann dump with unescaped solidus, and apply one edit each. Payload cases start from a
 * one-key payload and change or cut its bytes at offsets taken from the 48-byte header and the
 * 103-byte record.
 */
#include "wallet/wallet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/ecdsa.h"
#include "platform/base64.h"
#include "platform/json_writer.h"
#include "testkit.h"

namespace {

// A fresh random P-256 key with the given role and index. EXPECT_TRUE only records a failure, so a
// null key can still be returned and fail later.
TNWalletKeyRef makeKey(bool change, uint32_t index) {
  TNWalletKeyRef key = TNWalletKey::keyWithSecKey(TNECKey::generate(), change, index);
  EXPECT_TRUE(key);
  return key;
}

// Constant-filled bytes; only the length matters to most checks.
TNBytes filled(size_t length, uint8_t value) { return TNBytes(length, value); }

// A valid envelope object as another writer might produce it (plain solidus, any member order).
nlohmann::json validObject() {
  // The 151-byte ciphertext has the size of a one-key payload (48 + 103), since GCM ciphertext is
  // as long as its plaintext.
  return {
      {"version", 1},
      {"rounds", 600000},
      {"kdf", "pbkdf2-hmac-sha256"},
      {"salt", TNBase64Encode(filled(16, 0xFF))},
      {"iv", TNBase64Encode(filled(12, 0x01))},
      {"tag", TNBase64Encode(filled(16, 0x02))},
      {"ciphertext", TNBase64Encode(filled(151, 0x03))},
  };
}

// The temporary stream is flushed and closed at the end of the statement; write errors are not
// checked.
void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Fixes the writer's output character for character, then reads it back to confirm the reader
// accepts the escaped solidus.
TEST(WalletEnvelope, WritesCompactSortedTextWithEscapedSolidus) {
  // Aggregate order is salt, rounds, iv, tag, ciphertext.
  TNWalletEnvelope envelope{filled(16, 0xFF), 600000, filled(12, 0xFB), filled(16, 0x00),
                            filled(3, 0xFF)};
  std::optional<std::string> text = TNWalletEnvelopeText(envelope);
  ASSERT_TRUE(text.has_value());
  // 0xFF bytes are "/" in Base64, so every value but the tag shows the escaped solidus.
  EXPECT_EQ(*text,
            R"({"ciphertext":"\/\/\/\/","iv":"+\/v7+\/v7+\/v7+\/v7","kdf":"pbkdf2-hmac-sha256",)"
            R"("rounds":600000,"salt":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/w==",)"
            R"("tag":"AAAAAAAAAAAAAAAAAAAAAA==","version":1})");

  // Reading the exact written text back must give every member unchanged.
  std::optional<TNWalletEnvelope> read = TNWalletEnvelopeFromText(*text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->salt, envelope.salt);
  EXPECT_EQ(read->rounds, 600000u);
  EXPECT_EQ(read->iv, envelope.iv);
  EXPECT_EQ(read->tag, envelope.tag);
  EXPECT_EQ(read->ciphertext, envelope.ciphertext);
}

// The ciphertext is written outside the JSON writer; the text must still be what the writer makes
// of the whole object, whatever the ciphertext's length and whichever Base64 characters it holds.
TEST(WalletEnvelope, TextIsTheJSONWritersForEveryCiphertext) {
  // A varied byte pattern, so the ciphertexts cover many Base64 characters and not only one
  // repeated character.
  TNBytes mixed;
  // Each value is truncated to a byte; for example, i = 10 gives 970 + 1 = 971, and 971 mod 256 =
  // 203.
  for (int i = 0; i < 3000; i++) mixed.push_back(static_cast<uint8_t>(i * 97 + i / 7));
  // 0 to 4 cover the empty string and each Base64 padding case (length mod 3 is 0, 1 or 2), and
  // 2999 covers a long value. The writer takes length 0 even though the reader refuses an empty
  // ciphertext.
  for (size_t length : {0, 1, 2, 3, 4, 151, 2999}) {
    SCOPED_TRACE("length " + std::to_string(length));
    TNBytes ciphertext(mixed.begin(), mixed.begin() + static_cast<std::ptrdiff_t>(length));
    TNWalletEnvelope envelope{filled(16, 0x3F), 600000, filled(12, 0xFB), filled(16, 0x07),
                              ciphertext};
    // The reference object goes through the general JSON writer in one piece, so any difference in
    // how the ciphertext is spliced in shows up here.
    nlohmann::json whole = {
        {"ciphertext", TNBase64Encode(ciphertext)}, {"iv", TNBase64Encode(envelope.iv)},
        {"kdf", "pbkdf2-hmac-sha256"},              {"rounds", 600000},
        {"salt", TNBase64Encode(envelope.salt)},    {"tag", TNBase64Encode(envelope.tag)},
        {"version", 1},
    };
    EXPECT_EQ(TNWalletEnvelopeText(envelope), TNJSONWrite(whole));
  }
}

// Each case starts from a valid object, applies one edit and checks only whether the reader
// accepts it.
TEST(WalletEnvelope, ReadingChecks) {
  using Edit = std::function<void(nlohmann::json&)>;
  // Captures key and value by copy, so each Edit can outlive the call that built it.
  auto set = [](const char* key, nlohmann::json value) -> Edit {
    return [=](nlohmann::json& object) { object[key] = value; };
  };
  // Replaces a Base64 member with bytes of the given length. Only the length is under test here,
  // not the content.
  auto bytes = [](const char* key, size_t length) -> Edit {
    return [=](nlohmann::json& object) { object[key] = TNBase64Encode(filled(length, 0x2F)); };
  };
  auto erase = [](const char* key) -> Edit {
    return [=](nlohmann::json& object) { object.erase(key); };
  };
  const struct {
    std::string name;
    Edit edit;
    bool accepted;
  } kCases[] = {
      {"Valid", [](nlohmann::json&) {}, true},
      {"ExtraMembers", set("comment", "made elsewhere"), true},
      {"OtherKDFText", set("kdf", "scrypt"), true},
      {"NoKDF", erase("kdf"), true},
      {"VersionAsFloat", set("version", 1.0), true},
      {"Version2", set("version", 2), false},
      {"Version0", set("version", 0), false},
      {"VersionAsText", set("version", "1"), false},
      {"VersionAsBoolean", set("version", true), false},
      {"NoVersion", erase("version"), false},
      {"Rounds10000", set("rounds", 10000), true},
      {"Rounds10000000", set("rounds", 10000000), true},
      {"Rounds9999", set("rounds", 9999), false},
      {"Rounds10000001", set("rounds", 10000001), false},
      {"RoundsNegative", set("rounds", -600000), false},
      {"RoundsHuge", set("rounds", 18446744073709551615ull), false},
      {"RoundsAsText", set("rounds", "600000"), false},
      {"NoRounds", erase("rounds"), false},
      {"Salt15", bytes("salt", 15), false},
      {"Salt17", bytes("salt", 17), false},
      {"SaltNotAString", set("salt", 16), false},
      {"NoSalt", erase("salt"), false},
      {"IV11", bytes("iv", 11), false},
      {"IV13", bytes("iv", 13), false},
      {"Tag15", bytes("tag", 15), false},
      {"Tag17", bytes("tag", 17), false},
      {"NoTag", erase("tag"), false},
      {"CiphertextEmpty", set("ciphertext", ""), false},
      {"CiphertextOneByte", bytes("ciphertext", 1), true},
      {"Ciphertext4MiB", bytes("ciphertext", 4194304), true},
      {"Ciphertext4MiBPlusOne", bytes("ciphertext", 4194305), false},
      {"NoCiphertext", erase("ciphertext"), false},
      {"LineBreakInCiphertext",
       [](nlohmann::json& object) {
         // Inserts a line feed after 76 characters, as wrapped Base64 would have it. The
         // 204-character ciphertext is otherwise intact, so only the strictness of the Base64
         // check can refuse it.
         std::string text = object["ciphertext"];
         object["ciphertext"] = text.substr(0, 76) + "\n" + text.substr(76);
       },
       false},
      {"TrailingLineBreakInSalt",
       [](nlohmann::json& object) { object["salt"] = object["salt"].get<std::string>() + "\n"; },
       false},
      {"BlankInIV",
       [](nlohmann::json& object) { object["iv"] = " " + object["iv"].get<std::string>(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so the edits never add up.
    nlohmann::json object = validObject();
    c.edit(object);
    // dump() leaves each solidus unescaped, so every accepted case also shows that the reader
    // takes text from other writers.
    EXPECT_EQ(TNWalletEnvelopeFromText(object.dump()).has_value(), c.accepted);
  }
}

TEST(WalletEnvelope, RejectsTextThatIsNoEnvelopeObject) {
  // The valid text used as the base for the malformed variants.
  const std::string valid = validObject().dump();
  const struct {
    std::string name;
    std::string text;
  } kCases[] = {
      {"Empty", ""},
      {"Garbage", "this is not a wallet"},
      {"Array", "[" + valid + "]"},
      {"Number", "1"},
      {"TrailingGarbage", valid + "x"},
      {"Truncated", valid.substr(0, valid.size() - 1)},
      {"InvalidUTF8", R"({"kdf":"\xff",)" + valid.substr(1)},
  };
  // None of these texts may yield an envelope, whether the JSON fails to parse or is not an
  // object.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TNWalletEnvelopeFromText(c.text).has_value());
  }
  // A trailing line feed is white space after the object, which JSON allows.
  EXPECT_TRUE(TNWalletEnvelopeFromText(valid + "\n").has_value());
}

// Checks the size bound at its edge and that no non-regular path is read.
TEST(WalletEnvelope, FileReadingLimits) {
  TNTempDir dir;
  std::string text = validObject().dump();
  // Trailing blanks keep the JSON valid, so only the size decides.
  writeFile(dir.file("limit"), text + std::string(TNWalletMaxFileSize - text.size(), ' '));
  // One byte over the limit, which must be refused.
  writeFile(dir.file("over"), text + std::string(TNWalletMaxFileSize - text.size() + 1, ' '));
  auto limit = TNReadWalletFileBytes(dir.file("limit"));
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->size(), TNWalletMaxFileSize);
  EXPECT_FALSE(TNReadWalletFileBytes(dir.file("over")).has_value());
  EXPECT_FALSE(TNReadWalletFileBytes(dir.file("missing")).has_value());
  // A directory is refused rather than read.
  EXPECT_FALSE(TNReadWalletFileBytes(dir.path()).has_value());
  // Neither blocks: a FIFO without a writer and an endless device.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(TNReadWalletFileBytes(dir.file("fifo")).has_value());
  EXPECT_FALSE(TNReadWalletFileBytes("/dev/zero").has_value());
}

// Pins every header byte and the first record's fixed fields for one change key with index 7.
TEST(WalletPayload, OneKeyIsExactly151BytesInRecordOrder) {
  TNBytes seed(32);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i);
  TNWalletKeyRef key = makeKey(true, 7);
  // Counter values with distinct bytes, so the expected bytes below show their little-endian
  // order.
  auto payload = TNBuildWalletPayload(seed, 0x01020304, 0x0A0B0C0D, {key});
  ASSERT_TRUE(payload.has_value());
  const TNBytes& bytes = payload->bytes();
  ASSERT_EQ(bytes.size(), 151u);

  TNBytes expected = TNBytesFromString("TNW1");
  expected.insert(expected.end(), seed.begin(), seed.end());
  // nextReceive 0x01020304 is stored as 04 03 02 01 and nextChange as 0D 0C 0B 0A, followed by the
  // count 1 as 01 00 00 00.
  for (uint8_t b : {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x00}) {
    expected.push_back(b);
  }
  // isChange 1, index 7 as 07 00 00 00, then the one-byte varint 0x61 = 97 for the key length.
  for (uint8_t b : {0x01, 0x07, 0x00, 0x00, 0x00, 0x61}) expected.push_back(b);
  // The stored private key is the public key followed by the 32-byte scalar.
  EXPECT_EQ(TNBytes(bytes.begin(), bytes.begin() + 54), expected);
  // Bytes 54 to 118 are the 65-byte public half of the stored key.
  EXPECT_EQ(TNBytes(bytes.begin() + 54, bytes.begin() + 119), key->publicKey());
}

TEST(WalletPayload, ReadsBackKeysCountersAndSeed) {
  TNBytes seed(32, 0x77);
  std::vector<TNWalletKeyRef> keys = {makeKey(false, 0), makeKey(false, 1), makeKey(true, 0)};
  auto payload = TNBuildWalletPayload(seed, 2, 1, keys);
  ASSERT_TRUE(payload.has_value());
  // 48 + 3 × 103 = 357 bytes.
  EXPECT_EQ(payload->bytes().size(), 48u + 3 * 103);

  // The payload is moved in, as the reader requires, and the keys are rebuilt from their stored
  // private keys.
  auto contents = TNReadWalletPayload(std::move(*payload));
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->seed.bytes(), seed);
  EXPECT_EQ(contents->nextReceive, 2u);
  EXPECT_EQ(contents->nextChange, 1u);
  ASSERT_EQ(contents->keys.size(), 3u);
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(i);
    // Matching addresses show that each public key survived, since the address is derived from the
    // public key.
    EXPECT_EQ(contents->keys[i]->address(), keys[i]->address());
    EXPECT_EQ(contents->keys[i]->path(), keys[i]->path());
    EXPECT_EQ(contents->keys[i]->isChange(), keys[i]->isChange());
    EXPECT_EQ(contents->keys[i]->index(), keys[i]->index());
  }
}

TEST(WalletPayload, CorruptPayloadsAreRefused) {
  TNWalletKeyRef key = makeKey(false, 0);
  auto built = TNBuildWalletPayload(TNBytes(32, 0x11), 1, 0, {key});
  ASSERT_TRUE(built.has_value());
  // A plain copy of the valid bytes that every case edits from.
  const TNBytes good = built->bytes();
  // The only record starts right after the 48-byte header.
  const size_t record = TNWalletPayloadHeaderLength;
  // The 97 key bytes start after isChange (1), index (4) and the one-byte length (1), at offset
  // 54.
  const size_t keyBytes = record + 6;

  using Edit = std::function<void(TNBytes&)>;
  const struct {
    std::string name;
    Edit edit;
  } kCases[] = {
      {"TrailingByte", [](TNBytes& p) { p.push_back(0); }},
      {"WrongMagic", [](TNBytes& p) { p[3] = '2'; }},
      {"IsChange2", [&](TNBytes& p) { p[record] = 2; }},
      {"Key96Bytes",
       [&](TNBytes& p) {
         // The length byte claims 96 and one byte is dropped, so the total length still matches
         // and only the length rule can refuse it.
         p[record + 5] = 96;
         p.pop_back();
       }},
      {"Key98Bytes",
       [&](TNBytes& p) {
         // Claims 98 and adds one byte, again keeping the total length consistent.
         p[record + 5] = 98;
         p.push_back(0);
       }},
      {"LengthPrefixOver256",
       [&](TNBytes& p) {
         // FD 01 01 = 257, refused by the bound before any key bytes are read.
         p[record + 5] = 0xFD;
         // Inserts the two extra varint bytes right after the prefix byte.
         p.insert(p.begin() + record + 6, {0x01, 0x01});
       }},
      {"CountOneMoreThanRecords", [](TNBytes& p) { p[44] = 2; }},
      {"CountZeroWithARecord", [](TNBytes& p) { p[44] = 0; }},
      {"Count100001",
       [](TNBytes& p) {
         // A bare header whose count field claims 100,001 keys, written little-endian into bytes
         // 44 to 46.
         p.resize(TNWalletPayloadHeaderLength);
         p[44] = 0xA1, p[45] = 0x86, p[46] = 0x01;
       }},
      {"PublicHalfDisagreesWithScalar", [&](TNBytes& p) { p[keyBytes + 64] ^= 1; }},
      {"ScalarZero",
       [&](TNBytes& p) { std::fill(p.begin() + keyBytes + 65, p.begin() + keyBytes + 97, 0); }},
      {"NotUncompressedPoint", [&](TNBytes& p) { p[keyBytes] = 0x02; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TNBytes payload = good;
    c.edit(payload);
    EXPECT_FALSE(TNReadWalletPayload(TNSecretBytes(std::move(payload))).has_value());
  }
  // Every truncation is refused too.
  for (size_t length = 0; length < good.size(); length++) {
    SCOPED_TRACE(length);
    TNBytes payload(good.begin(), good.begin() + length);
    EXPECT_FALSE(TNReadWalletPayload(TNSecretBytes(std::move(payload))).has_value());
  }
  // The unedited bytes still pass, so each refusal above comes from its edit alone.
  EXPECT_TRUE(TNReadWalletPayload(TNSecretBytes(TNBytes(good))).has_value());
}

TEST(WalletPayload, EmptyKeyListAndKeyCountLimit) {
  // With no keys the payload is just the 48-byte header.
  auto empty = TNBuildWalletPayload(TNBytes(32, 0), 0, 0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->bytes().size(), 48u);
  EXPECT_TRUE(TNReadWalletPayload(std::move(*empty)).has_value());

  // More keys than any reader takes are refused before a single key is exported.
  std::vector<TNWalletKeyRef> tooMany(TNWalletMaxKeyCount + 1, makeKey(false, 0));
  EXPECT_FALSE(TNBuildWalletPayload(TNBytes(32, 0), 0, 0, tooMany).has_value());
  // A 31-byte seed is refused even with no keys.
  EXPECT_FALSE(TNBuildWalletPayload(TNBytes(31, 0), 0, 0, {}).has_value());
}

}  // namespace
