#include "wallet/wallet_file.h"

#include <cmath>
#include <limits>

#include "core/codec.h"
#include "core/ecdsa.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/json_writer.h"

// The payload writer is the one place besides the wallet's signing that touches private keys.
struct TNWalletPayloadAccess {
  static const TNECKey& privateKey(const TNWalletKey& key) { return key.privateKey(); }
};

namespace {

// The integer part of a JSON number, the way the envelope's numbers are judged; nothing for any
// other JSON type or a number outside int64.
std::optional<int64_t> integerValue(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    uint64_t number = value->get<uint64_t>();
    if (number > uint64_t{std::numeric_limits<int64_t>::max()}) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double number = std::trunc(value->get<double>());
    // 2^63 is exact as a double; anything at or past it does not fit.
    if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing, non-string or undecodable member is simply absent.
std::optional<TNBytes> base64Member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return TNBase64Decode(value->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> TNWalletEnvelopeText(const TNWalletEnvelope& envelope) {
  // The ciphertext grows with every key and is most of the file. It sorts first and is plain
  // Base64, so it is written here directly, each solidus escaped as everywhere in our JSON, and
  // only the small members go through the JSON writer (character by character).
  nlohmann::json object = {
      {"iv", TNBase64Encode(envelope.iv)},
      {"kdf", TNWalletKDFName},
      {"rounds", envelope.rounds},
      {"salt", TNBase64Encode(envelope.salt)},
      {"tag", TNBase64Encode(envelope.tag)},
      {"version", TNWalletFileVersion},
  };
  std::optional<std::string> rest = TNJSONWrite(object);
  if (!rest) return std::nullopt;
  const std::string ciphertext = TNBase64Encode(envelope.ciphertext);
  std::string text;
  text.reserve(ciphertext.size() * 9 / 8 + rest->size() + 20);
  text += "{\"ciphertext\":\"";
  size_t from = 0;
  for (size_t solidus; (solidus = ciphertext.find('/', from)) != std::string::npos;
       from = solidus + 1) {
    text.append(ciphertext, from, solidus - from);
    text += "\\/";
  }
  text.append(ciphertext, from);
  text += "\",";
  text.append(*rest, 1);  // after its "{"
  return text;
}

std::optional<TNWalletEnvelope> TNWalletEnvelopeFromText(std::string_view text,
                                                         nlohmann::json* outObject) {
  std::optional<nlohmann::json> object = TNJSONParse(text);
  if (!object || !object->is_object()) return std::nullopt;
  std::optional<int64_t> version = integerValue(member(*object, "version"));
  if (version != TNWalletFileVersion) return std::nullopt;
  std::optional<int64_t> rounds = integerValue(member(*object, "rounds"));
  if (!rounds || *rounds < TNWalletMinRounds || *rounds > TNWalletMaxRounds) return std::nullopt;

  std::optional<TNBytes> salt = base64Member(*object, "salt");
  std::optional<TNBytes> iv = base64Member(*object, "iv");
  std::optional<TNBytes> tag = base64Member(*object, "tag");
  std::optional<TNBytes> ciphertext = base64Member(*object, "ciphertext");
  if (!salt || salt->size() != TNWalletSaltLength) return std::nullopt;
  if (!iv || iv->size() != TNGCMIVLength) return std::nullopt;
  if (!tag || tag->size() != TNGCMTagLength) return std::nullopt;
  if (!ciphertext || ciphertext->empty() || ciphertext->size() > TNWalletMaxCiphertextLength) {
    return std::nullopt;
  }

  TNWalletEnvelope envelope{std::move(*salt), static_cast<uint32_t>(*rounds), std::move(*iv),
                            std::move(*tag), std::move(*ciphertext)};
  if (outObject) *outObject = std::move(*object);
  return envelope;
}

std::optional<TNBytes> TNReadWalletFileBytes(const std::filesystem::path& path, size_t maxSize) {
  // Only regular files: a FIFO or device named as a backup must not block the caller's queue.
  TNFileRead<TNBytes> read = TNReadRegularFileBytes(path, maxSize);
  if (!read.ok()) return std::nullopt;
  return std::move(read.contents);
}

std::optional<TNSecretBytes> TNBuildWalletPayload(TNByteView seed, uint32_t nextReceive,
                                                  uint32_t nextChange,
                                                  const std::vector<TNWalletKeyRef>& keys) {
  if (seed.size() != TNWalletSeedLength || keys.size() > TNWalletMaxKeyCount) return std::nullopt;
  // Reserving the exact size up front means the writer never reallocates, so no unwiped copy of
  // the key bytes is left behind in a freed buffer.
  TNByteWriter writer;
  writer.reserve(TNWalletPayloadHeaderLength + TNWalletKeyRecordLength * keys.size());
  writer.appendData(TNBytesFromString(TNWalletPayloadMagic));
  writer.appendData(seed);
  writer.appendU32(nextReceive);
  writer.appendU32(nextChange);
  writer.appendU32(static_cast<uint32_t>(keys.size()));
  for (const TNWalletKeyRef& key : keys) {
    TNByteView keyData = TNWalletPayloadAccess::privateKey(*key).privateKeyData();
    if (keyData.size() != TNPrivateKeyDataLength) {
      TNSecretBytes partial(std::move(writer).data());  // wiped when it goes out of scope
      return std::nullopt;
    }
    writer.appendU8(key->isChange() ? 1 : 0);
    writer.appendU32(key->index());
    writer.appendVarData(keyData);
  }
  return TNSecretBytes(std::move(writer).data());
}

std::optional<TNWalletContents> TNReadWalletPayload(TNSecretBytes payload) {
  TNByteReader reader(std::move(payload.mutableBytes()));
  // The reader holds the only copy of the plaintext now; wipe it on every way out.
  struct WipeOnExit {
    TNByteReader& reader;
    ~WipeOnExit() { reader.wipe(); }
  } wipeOnExit{reader};

  std::optional<TNBytes> magic = reader.readBytes(TNWalletPayloadMagic.size());
  if (!magic || *magic != TNBytesFromString(TNWalletPayloadMagic)) return std::nullopt;
  TNWalletContents contents;
  std::optional<TNBytes> seed = reader.readBytes(TNWalletSeedLength);
  if (seed) contents.seed = TNSecretBytes(std::move(*seed));
  contents.nextReceive = reader.readU32();
  contents.nextChange = reader.readU32();
  uint32_t count = reader.readU32();
  if (reader.failed() || count > TNWalletMaxKeyCount) return std::nullopt;

  contents.keys.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t isChange = reader.readU8();
    uint32_t index = reader.readU32();
    if (reader.failed() || isChange > 1) return std::nullopt;
    std::optional<TNBytes> read = reader.readVarDataMax(TNWalletMaxKeyDataPrefix);
    if (!read) return std::nullopt;
    TNSecretBytes keyData(std::move(*read));
    if (keyData.bytes().size() != TNPrivateKeyDataLength) return std::nullopt;
    std::shared_ptr<const TNECKey> privateKey = TNECKey::fromPrivateKeyData(keyData.bytes());
    TNWalletKeyRef key = TNWalletKey::keyWithSecKey(std::move(privateKey), isChange == 1, index);
    if (!key) return std::nullopt;
    contents.keys.push_back(std::move(key));
  }
  if (!reader.atEnd()) return std::nullopt;
  return contents;
}
