/*
 * Method bodies of TNWallet. To unlock, it reads the envelope file, derives a session key from the
 * passphrase with PBKDF2 over the file's salt and rounds, decrypts with AES-GCM, and loads the
 * seed, counters and keys. Each change to the key book is encrypted again under the kept session
 * key with a fresh IV and written by atomic file replacement. _unlocked gates every method that
 * needs secrets, and lock() clears them. Export copies the file's raw bytes; import installs
 * checked bytes and then locks, so the old wallet's keys in memory cannot be written over the new
 * file.
 */
#include "wallet/wallet.h"

#include <cassert>
#include <cstring>
#include <string>

#include "core/ecdsa.h"
#include "platform/file_io.h"
#include "storage/atomic_file.h"

namespace {

constexpr char kLockedMessage[] = "wallet is locked — run: tarnel-cli unlock";

// The most keys whose payload still fits the ciphertext limit that every reader enforces; a larger
// file would be written fine and then never open again.
constexpr size_t kMaxKeysInFile =
    (TNWalletMaxCiphertextLength - TNWalletPayloadHeaderLength) / TNWalletKeyRecordLength;

// A file the system could not read (an I/O error, no permission) is not a damaged file: the user
// must hear the system's reason, not be told to restore a backup over it.
std::string readFailure(const std::filesystem::path& path, int code) {
  return path.string() + ": " + std::strerror(code);
}

// The envelope of the wallet file at `path`; nothing when it is missing, cannot be read (then
// *outReadError, when given, holds "<path>: <the system's reason>"), or does not parse.
std::optional<TNWalletEnvelope> readEnvelope(const std::filesystem::path& path,
                                             nlohmann::json* outObject = nullptr,
                                             TNBytes* outFileBytes = nullptr,
                                             std::string* outReadError = nullptr) {
  // Reads at most TNWalletMaxFileSize bytes, and only from a regular file.
  TNFileRead<TNBytes> read = TNReadRegularFileBytes(path, TNWalletMaxFileSize);
  if (!read.ok()) {
    // Only a failed read carries a system reason. Any other refused read leaves *outReadError
    // empty, so callers then use exists() to tell a missing file from a bad one.
    if (read.status == TNFileReadStatus::failed && outReadError) {
      *outReadError = readFailure(path, read.savedErrno);
    }
    return std::nullopt;
  }
  const TNBytes& bytes = read.contents;
  // A view into read.contents, not a copy; the contents are moved out only after parsing, so the
  // view stays valid for as long as it is used.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::optional<TNWalletEnvelope> envelope = TNWalletEnvelopeFromText(text, outObject);
  if (envelope && outFileBytes) *outFileBytes = std::move(read.contents);
  return envelope;
}

TNByteView viewOf(std::string_view text) {
  // The view borrows the string's storage, so the string must outlive every use of the view.
  return TNByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

TNWallet::TNWallet(std::filesystem::path filePath, uint32_t newWalletRounds)
    : _filePath(std::move(filePath)), _newWalletRounds(newWalletRounds) {
  // Checked only in builds where assert is enabled.
  assert(newWalletRounds >= TNWalletMinRounds && newWalletRounds <= TNWalletMaxRounds);
}

// Destroying the wallet wipes its secrets through lock().
TNWallet::~TNWallet() { lock(); }

bool TNWallet::exists() const {
  std::error_code ignored;
  // The error code keeps this from throwing; an error such as an unreadable directory counts as no
  // file.
  return std::filesystem::exists(_filePath, ignored);
}

void TNWallet::lock() {
  _seed.wipe();
  _sessionKey.wipe();
  _keys.clear();
  _nextReceive = 0;
  _nextChange = 0;
  _unlocked = false;
}

bool TNWallet::createWithPassphrase(TNByteView passphrase, TNError* error) {
  if (exists()) {
    return fail(error, "a wallet already exists at " + _filePath.string() +
                           " — use unlock, or move the file away first");
  }
  if (passphrase.empty()) return fail(error, "passphrase must not be empty");
  std::optional<TNBytes> salt = TNRandomBytes(TNWalletSaltLength);
  std::optional<TNBytes> seed = TNRandomBytes(TNWalletSeedLength);
  if (!salt || !seed) {
    // The seed is not yet in a TNSecretBytes, so it is zeroed by hand before it is dropped.
    if (seed) TNSecureZeroData(*seed);
    return fail(error, "secure random unavailable");
  }
  // Wrapped before key derivation, so the seed is wiped if derivation fails and this returns
  // early.
  TNSecretBytes seedSecret(std::move(*seed));
  std::optional<TNBytes> derived =
      TNPBKDF2(passphrase, *salt, _newWalletRounds, TNWalletSessionKeyLength);
  if (!derived) return fail(error, "key derivation failed");

  _salt = std::move(*salt);
  _rounds = _newWalletRounds;
  _sessionKey = TNSecretBytes(std::move(*derived));
  _seed = std::move(seedSecret);
  _nextReceive = 0;
  _nextChange = 0;
  _keys.clear();
  _unlocked = true;
  // The first receiving key, index 0, is made and persisted, and that persist is the write that
  // creates the file. If it fails, lock() wipes the state just set, so the wallet is not left
  // unlocked with no file.
  if (!newKeyChange(false, error)) {
    lock();
    return false;
  }
  return true;
}

bool TNWallet::unlockWithPassphrase(TNByteView passphrase, TNError* error) {
  std::string readError;
  std::optional<TNWalletEnvelope> envelope = readEnvelope(_filePath, nullptr, nullptr, &readError);
  if (!envelope) {
    // A system read error is passed on. A file that exists but yields no envelope is reported as
    // corrupt, and no file at all as no wallet.
    if (!readError.empty()) return fail(error, "cannot read wallet file " + readError);
    if (exists()) {
      return fail(error,
                  "wallet file is corrupt — restore from an export (tarnel-cli import <file>)");
    }
    return fail(error, "no wallet found — create one with: tarnel-cli newwallet");
  }
  // Uses the file's own salt and rounds, not _newWalletRounds, so a wallet made with any allowed
  // count opens.
  std::optional<TNBytes> derived =
      TNPBKDF2(passphrase, envelope->salt, envelope->rounds, TNWalletSessionKeyLength);
  if (!derived) return fail(error, "key derivation failed");
  TNSecretBytes sessionKey(std::move(*derived));

  // A wrong passphrase and a tampered ciphertext, IV or tag look the same: the tag does not match.
  std::optional<TNBytes> plaintext = TNAESGCMDecrypt(
      sessionKey.bytes(), envelope->iv, envelope->ciphertext, viewOf(TNWalletAAD), envelope->tag);
  if (!plaintext) return fail(error, "incorrect passphrase");
  std::optional<TNWalletContents> contents =
      TNReadWalletPayload(TNSecretBytes(std::move(*plaintext)));
  if (!contents) return fail(error, "wallet payload is corrupt");

  // Every check above worked on locals, so a failure there leaves the current state alone. Only
  // now is the old state wiped and the new one installed.
  lock();
  _salt = std::move(envelope->salt);
  _rounds = envelope->rounds;
  _sessionKey = std::move(sessionKey);
  _seed = std::move(contents->seed);
  _nextReceive = contents->nextReceive;
  _nextChange = contents->nextChange;
  _keys = std::move(contents->keys);
  _unlocked = true;
  return true;
}

TNWalletKeyRef TNWallet::newKeyChange(bool change, TNError* error) {
  if (!_unlocked) {
    fail(error, kLockedMessage);
    return nullptr;
  }
  std::shared_ptr<const TNECKey> privateKey = TNECKey::generate();
  if (!privateKey) {
    fail(error, "key generation failed");
    return nullptr;
  }
  // The reference picks the counter to use, and its current value becomes the key's index. For
  // example, right after createWithPassphrase _nextReceive is 1, so the next receiving key gets
  // index 1 and the counter becomes 2.
  uint32_t& counter = change ? _nextChange : _nextReceive;
  TNWalletKeyRef key = TNWalletKey::keyWithSecKey(std::move(privateKey), change, counter);
  if (!key) {
    fail(error, "key export failed");
    return nullptr;
  }

  // The key and counter are updated before persisting because the payload is built from _keys and
  // the counters as they stand.
  _keys.push_back(key);
  counter++;
  if (!persistWithError(error)) {
    // The key never reached the file: forget it, so its index is handed out again.
    _keys.pop_back();
    counter--;
    return nullptr;
  }
  return key;
}

TNWalletKeyRef TNWallet::currentReceiveKeyWithError(TNError* error) {
  if (!_unlocked) {
    fail(error, kLockedMessage);
    return nullptr;
  }
  for (auto it = _keys.rbegin(); it != _keys.rend(); ++it) {
    // Scans from the newest key, so the last receiving key is returned even when change keys were
    // made after it.
    if (!(*it)->isChange()) return *it;
  }
  return newKeyChange(false, error);
}

std::set<TNBytes> TNWallet::allPubKeyHashes() const {
  std::set<TNBytes> hashes;
  // The set holds each hash once, in sorted order; while locked _keys is empty, so the set is
  // empty too.
  for (const TNWalletKeyRef& key : _keys) hashes.insert(key->pubKeyHash());
  return hashes;
}

TNWalletKeyRef TNWallet::keyForPubKeyHash(TNByteView pkh) const {
  for (const TNWalletKeyRef& key : _keys) {
    const TNBytes& candidate = key->pubKeyHash();
    // Compares the full lengths as well, so a pkh of a different length never matches.
    if (std::equal(candidate.begin(), candidate.end(), pkh.begin(), pkh.end())) return key;
  }
  return nullptr;
}

bool TNWallet::signTransaction(TNTransaction& transaction,
                               const std::vector<TNUTXOEntry>& spentEntries, TNError* error) {
  if (!_unlocked) return fail(error, kLockedMessage);
  std::vector<TNTxInput>& inputs = transaction.inputs();
  // spentEntries[i] is paired with inputs[i], so the counts must match.
  if (spentEntries.size() != inputs.size()) return fail(error, "internal: entry count mismatch");

  // Public keys change the wire form, so a txid read before this call is stale on every way out,
  // the failing ones included.
  struct InvalidateOnExit {
    TNTransaction& transaction;
    // Runs on every return, success included.
    ~InvalidateOnExit() { transaction.invalidateCache(); }
  } invalidateOnExit{transaction};

  std::vector<TNWalletKeyRef> signers;
  // The first pass keeps each signer so the second pass does not search again.
  signers.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    TNWalletKeyRef key = keyForPubKeyHash(spentEntries[i].pubKeyHash);
    if (!key) return fail(error, "no key for input " + std::to_string(i));
    inputs[i].publicKey = key->publicKey();
    signers.push_back(std::move(key));
  }
  // Digests are taken only once every input has its public key, so each signature covers the final
  // public keys.
  for (size_t i = 0; i < inputs.size(); i++) {
    const TNUTXOEntry& entry = spentEntries[i];
    std::optional<TNHash256> digest =
        transaction.sighashForInput(i, entry.amount, entry.pubKeyHash);
    if (!digest) return fail(error, "internal: sighash failed");
    std::optional<TNBytes> signature = signers[i]->privateKey().signDigest(*digest);
    if (!signature) return fail(error, "signing failed for input " + std::to_string(i));
    inputs[i].signature = std::move(*signature);
  }
  return true;
}

std::optional<TNBytes> TNWallet::signDigest(TNByteView pkh, TNByteView digest,
                                            TNError* error) const {
  if (!_unlocked) {
    fail(error, kLockedMessage);
    return std::nullopt;
  }
  TNWalletKeyRef key = keyForPubKeyHash(pkh);
  if (!key) {
    fail(error, "address is not in this wallet");
    return std::nullopt;
  }
  std::optional<TNBytes> signature = key->privateKey().signDigest(digest);
  if (!signature) fail(error, "signing failed");
  return signature;
}

bool TNWallet::exportToPath(const std::filesystem::path& destination, TNError* error) {
  if (!exists()) return fail(error, "no wallet to export — create one with: tarnel-cli newwallet");
  // Reads the encrypted bytes without parsing them, so an export works while the wallet is locked.
  TNFileRead<TNBytes> read = TNReadRegularFileBytes(_filePath, TNWalletMaxFileSize);
  // A system error gives its reason; any other refused read gives a generic message.
  if (read.status == TNFileReadStatus::failed) {
    return fail(error, "cannot read wallet file " + readFailure(_filePath, read.savedErrno));
  }
  if (!read.ok()) return fail(error, "cannot read wallet file");
  std::optional<TNBytes> bytes = std::move(read.contents);
  // The helper creates the temporary file owner-only, so the backup is never readable by others,
  // not even while it is being written.
  return TNReplaceFileAtomically(destination, *bytes, error);
}

bool TNWallet::importFromPath(const std::filesystem::path& source, bool force, TNError* error) {
  TNBytes bytes;
  std::string readError;
  // The backup is checked before the existing-file test, so a bad backup is reported even without
  // force.
  if (!readEnvelope(source, nullptr, &bytes, &readError)) {
    if (!readError.empty()) return fail(error, "cannot read " + readError);
    return fail(error, source.string() + " is not a valid Tarnel wallet backup");
  }
  if (exists() && !force) {
    return fail(error,
                "a wallet already exists — pass force=true to replace it (the current wallet will "
                "be overwritten!)");
  }
  TNError writeError;
  TNAtomicFileStep failedStep = TNAtomicFileStep::none;
  if (!TNReplaceFileAtomically(_filePath, bytes, &writeError, &failedStep)) {
    // The backup is in place even though its name may not survive a power loss: this wallet's
    // keys must not be written over it.
    if (failedStep == TNAtomicFileStep::sync) lock();
    // A storage error that has a message is passed on as it is; one without a message becomes a
    // wallet error.
    if (writeError.message.empty()) return fail(error, "failed to install wallet file");
    if (error) *error = std::move(writeError);
    return false;
  }
  // Memory still holds the replaced wallet's session key and keys. Locking stops a later persist
  // from encrypting them over the import, so the backup's own passphrase is needed to unlock.
  lock();
  return true;
}

std::optional<TNSecretBytes> TNWallet::buildPayload() const {
  return TNBuildWalletPayload(_seed.bytes(), _nextReceive, _nextChange, _keys);
}

bool TNWallet::persistWithError(TNError* error) {
  // An empty session key is refused too, since there would be nothing to encrypt under.
  if (!_unlocked || _sessionKey.empty()) return fail(error, "wallet is locked");
  // Checked before anything is encrypted, so an oversized wallet is never written.
  if (_keys.size() > kMaxKeysInFile) {
    return fail(error, "wallet is full — a wallet file holds at most " +
                           std::to_string(kMaxKeysInFile) + " keys");
  }
  std::optional<TNSecretBytes> payload = buildPayload();
  if (!payload) return fail(error, "failed to export a private key");
  // A fresh IV for every write, because AES-GCM must not reuse an IV under the same key.
  std::optional<TNBytes> iv = TNRandomBytes(TNGCMIVLength);
  if (!iv) return fail(error, "secure random unavailable");

  TNBytes tag;
  std::optional<TNBytes> ciphertext =
      TNAESGCMEncrypt(_sessionKey.bytes(), *iv, payload->bytes(), viewOf(TNWalletAAD), &tag);
  payload.reset();  // wipes the plaintext whatever the outcome
  if (!ciphertext || tag.size() != TNGCMTagLength) return fail(error, "wallet encryption failed");

  // The envelope keeps the same salt and rounds, so the same passphrase still derives this session
  // key.
  TNWalletEnvelope envelope{_salt, _rounds, std::move(*iv), std::move(tag), std::move(*ciphertext)};
  std::optional<std::string> text = TNWalletEnvelopeText(envelope);
  if (!text) return fail(error, "failed to write wallet file");
  TNError writeError;
  TNAtomicFileStep failedStep = TNAtomicFileStep::none;
  if (!TNReplaceFileAtomically(_filePath, viewOf(*text), &writeError, &failedStep)) {
    // A failed rename is reported with the storage error's code read as an errno value.
    if (failedStep == TNAtomicFileStep::rename) {
      return fail(error, "failed to move wallet file into place: " +
                             std::string(std::strerror(static_cast<int>(writeError.code))));
    }
    if (writeError.message.empty()) return fail(error, "failed to write wallet file");
    if (error) *error = std::move(writeError);
    return false;
  }
  return true;
}

std::optional<nlohmann::json> TNWallet::parseWalletFile(const std::filesystem::path& path,
                                                        TNBytes* outSalt, uint32_t* outRounds,
                                                        TNBytes* outIV, TNBytes* outTag,
                                                        TNBytes* outCT) {
  nlohmann::json object;
  std::optional<TNWalletEnvelope> envelope = readEnvelope(path, &object);
  // The out-parameters are moved from the local envelope, and the parsed object is returned on its
  // own.
  if (!envelope) return std::nullopt;
  if (outSalt) *outSalt = std::move(envelope->salt);
  if (outRounds) *outRounds = envelope->rounds;
  if (outIV) *outIV = std::move(envelope->iv);
  if (outTag) *outTag = std::move(envelope->tag);
  if (outCT) *outCT = std::move(envelope->ciphertext);
  return object;
}
