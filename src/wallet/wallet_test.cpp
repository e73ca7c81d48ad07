/*
 * Exercises TNWallet end to end in a temporary directory: creating, locking and unlocking through
 * the encrypted file, growing the key book, persisting, signing transactions, and exporting and
 * importing backups. Each WalletTest gets its own TNTempDir, and most wallets stretch with the
 * minimum round count to keep unlocking fast. Helpers read raw file bytes and permission modes, so
 * tests can check that a failure leaves both the file and the in-memory key book as they were.
 * writeWalletFile encrypts arbitrary payloads, so the reader can be fed contents the wallet itself
 * never writes.
 */
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/secret.h"
#include "platform/json_writer.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// Wallets of these tests stretch with the smallest round count a file may carry; one test creates
// and unlocks with the real 600,000.
constexpr uint32_t kFastRounds = TNWalletMinRounds;
const TNBytes kPassphrase = TNBytesFromString("correct horse battery staple");

// A missing or unreadable file gives empty bytes rather than an error.
TNBytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return TNBytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path& path) {
  TNBytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// 07777 keeps the permission bits plus setuid, setgid and sticky, so a stray special bit would
// fail the check as well.
mode_t fileMode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Addresses in allKeys order, used to compare key books before and after an operation.
std::vector<std::string> addresses(const TNWallet& wallet) {
  std::vector<std::string> result;
  for (const auto& key : wallet.allKeys()) result.push_back(key->address());
  return result;
}

std::vector<std::string> paths(const TNWallet& wallet) {
  std::vector<std::string> result;
  for (const auto& key : wallet.allKeys()) result.push_back(key->path());
  return result;
}

// Encrypts any payload into a wallet file the way a conforming writer would, so tests can hand the
// wallet contents that it would never write itself.
void writeWalletFile(const fs::path& path, TNByteView passphrase, TNByteView payload) {
  // A fresh random salt and IV for each call; the tag is filled in by the encryption.
  TNBytes salt = *TNRandomBytes(16), iv = *TNRandomBytes(12), tag;
  TNBytes key = *TNPBKDF2(passphrase, salt, kFastRounds, 32);
  // The wallet's own associated-data label, so the tag verifies when the wallet decrypts.
  TNBytes ciphertext = *TNAESGCMEncrypt(key, iv, payload, TNBytesFromString(TNWalletAAD), &tag);
  // Goes through the wallet's own envelope writer, so only the payload differs from a file the
  // wallet would write.
  writeFile(path, *TNWalletEnvelopeText({salt, kFastRounds, iv, tag, ciphertext}));
}

// Wallet-level errors share one domain and code 1 and differ only in their message.
void expectError(const TNError& error, const std::string& message) {
  EXPECT_EQ(error.domain, "Tarnel.Wallet");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.message, message);
}

class WalletTest : public ::testing::Test {
 protected:
  fs::path walletPath() const { return _dir.file("wallet.dat"); }
  // A wallet created with one key, unlocked.
  std::unique_ptr<TNWallet> createdWallet(const fs::path& path) {
    // Constructs the wallet with the fast round count.
    auto wallet = std::make_unique<TNWallet>(path, kFastRounds);
    TNError error;
    // EXPECT rather than ASSERT, so the wallet is returned even when creation fails.
    EXPECT_TRUE(wallet->createWithPassphrase(kPassphrase, &error)) << error.message;
    return wallet;
  }
  std::unique_ptr<TNWallet> createdWallet() { return createdWallet(walletPath()); }

  TNTempDir _dir;
};

TEST_F(WalletTest, CreateWritesAnOwnerOnlyFileWithRealRoundsAndOneReceivingKey) {
  // No round count is given here, so the file must carry the default 600,000.
  TNWallet wallet(walletPath());
  EXPECT_FALSE(wallet.exists());
  EXPECT_FALSE(wallet.unlocked());
  TNError error;
  ASSERT_TRUE(wallet.createWithPassphrase(kPassphrase, &error)) << error.message;

  EXPECT_TRUE(wallet.exists());
  EXPECT_TRUE(wallet.unlocked());
  // Owner read and write only.
  EXPECT_EQ(fileMode(walletPath()), 0600u);
  // The write goes through wallet.dat.tmp, and no temporary file may remain once it succeeds.
  EXPECT_FALSE(fs::exists(_dir.file("wallet.dat.tmp")));
  ASSERT_EQ(wallet.allKeys().size(), 1u);
  auto key = wallet.allKeys()[0];
  EXPECT_EQ(key->path(), "m/0/0");
  EXPECT_FALSE(key->isChange());
  EXPECT_EQ(key->index(), 0u);
  EXPECT_EQ(key->publicKey().size(), 65u);
  EXPECT_EQ(key->pubKeyHash(), TNHash160(key->publicKey()));
  EXPECT_EQ(key->address().size(), 34u);
  EXPECT_EQ(key->address()[0], 'B');
  // The first receiving key used index 0, so the next one is 1.
  EXPECT_EQ(wallet.nextReceive(), 1u);
  EXPECT_EQ(wallet.nextChange(), 0u);

  uint32_t rounds = 0;
  TNBytes salt, ciphertext;
  // The null arguments skip the IV and tag out-values.
  auto object =
      TNWallet::parseWalletFile(walletPath(), &salt, &rounds, nullptr, nullptr, &ciphertext);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(rounds, 600000u);
  EXPECT_EQ((*object)["kdf"], "pbkdf2-hmac-sha256");
  EXPECT_EQ(salt, wallet.salt());
  // One key gives 48 + 103 = 151 bytes.
  EXPECT_EQ(ciphertext.size(), 151u);

  // Back through the real 600,000 rounds: the same key comes out.
  wallet.lock();
  ASSERT_TRUE(wallet.unlockWithPassphrase(kPassphrase, &error)) << error.message;
  ASSERT_EQ(wallet.allKeys().size(), 1u);
  EXPECT_EQ(wallet.allKeys()[0]->address(), key->address());
}

TEST_F(WalletTest, CreateRefusals) {
  auto wallet = createdWallet();
  TNBytes before = readFile(walletPath());
  TNError error;
  // A second create must leave the existing file byte for byte as it was.
  EXPECT_FALSE(wallet->createWithPassphrase(kPassphrase, &error));
  expectError(error, "a wallet already exists at " + walletPath().string() +
                         " — use unlock, or move the file away first");
  EXPECT_EQ(readFile(walletPath()), before);

  TNWallet empty(_dir.file("other.dat"), kFastRounds);
  // An empty passphrase is refused before anything is written.
  EXPECT_FALSE(empty.createWithPassphrase({}, &error));
  expectError(error, "passphrase must not be empty");
  EXPECT_FALSE(empty.exists());
  EXPECT_FALSE(empty.unlocked());
}

TEST_F(WalletTest, CreateThatCannotWriteLeavesTheWalletLocked) {
  writeFile(_dir.file("plain"), "a regular file, not a directory");
  // The parent is a regular file, so the temporary file cannot be created.
  TNWallet wallet(_dir.file("plain") / "wallet.dat", kFastRounds);
  TNError error;
  EXPECT_FALSE(wallet.createWithPassphrase(kPassphrase, &error));
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_NE(error.message.find("wallet.dat.tmp"), std::string::npos) << error.message;
  // A failed write leaves the wallet locked with no keys, not unlocked with keys that exist only
  // in memory.
  EXPECT_FALSE(wallet.unlocked());
  EXPECT_TRUE(wallet.allKeys().empty());
}

TEST_F(WalletTest, UnlockFailuresChangeNothing) {
  auto wallet = createdWallet();
  ASSERT_TRUE(wallet->newKeyChange(true));
  auto before = addresses(*wallet);

  TNError error;
  // A wrong passphrase on an unlocked wallet keeps the keys and counters it already has.
  EXPECT_FALSE(wallet->unlockWithPassphrase(TNBytesFromString("wrong"), &error));
  expectError(error, "incorrect passphrase");
  EXPECT_TRUE(wallet->unlocked());
  EXPECT_EQ(addresses(*wallet), before);
  EXPECT_EQ(wallet->nextChange(), 1u);

  // The empty passphrase is not refused up front; it just fails the tag.
  wallet->lock();
  EXPECT_FALSE(wallet->unlockWithPassphrase({}, &error));
  expectError(error, "incorrect passphrase");
  EXPECT_FALSE(wallet->unlocked());
  EXPECT_TRUE(wallet->allKeys().empty());
}

TEST_F(WalletTest, UnlockMessagesForMissingGarbageTamperedAndCorruptFiles) {
  TNWallet missing(walletPath(), kFastRounds);
  TNError error;
  EXPECT_FALSE(missing.unlockWithPassphrase(kPassphrase, &error));
  expectError(error, "no wallet found — create one with: tarnel-cli newwallet");

  // Text that is no envelope is reported as a corrupt file, not as a wrong passphrase.
  writeFile(walletPath(), "garbage, not a wallet");
  EXPECT_FALSE(missing.unlockWithPassphrase(kPassphrase, &error));
  expectError(error, "wallet file is corrupt — restore from an export (tarnel-cli import <file>)");

  // A good envelope whose ciphertext was changed fails the tag, like a wrong passphrase.
  fs::remove(walletPath());
  auto wallet = createdWallet();
  wallet->lock();
  auto object = *TNJSONParse(readText(walletPath()));
  std::string ciphertext = object["ciphertext"];
  // Swaps the first Base64 character between 'A' and 'B'. The text stays valid Base64, so the
  // envelope still parses and only the tag check fails.
  ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
  object["ciphertext"] = ciphertext;
  // dump() writes plain solidus, which the reader accepts.
  writeFile(walletPath(), object.dump());
  EXPECT_FALSE(wallet->unlockWithPassphrase(kPassphrase, &error));
  expectError(error, "incorrect passphrase");

  // A correctly encrypted payload with one byte too many is corrupt.
  TNWalletKeyRef key = TNWalletKey::keyWithSecKey(TNECKey::generate(), false, 0);
  TNBytes payload = TNBuildWalletPayload(TNBytes(32, 1), 1, 0, {key})->bytes();
  // One byte past the last record. The encryption below is correct, so the tag passes and only the
  // payload reader can refuse.
  payload.push_back(0);
  writeWalletFile(walletPath(), kPassphrase, payload);
  EXPECT_FALSE(wallet->unlockWithPassphrase(kPassphrase, &error));
  expectError(error, "wallet payload is corrupt");
  EXPECT_FALSE(wallet->unlocked());
}

TEST_F(WalletTest, LockEmptiesTheKeyBookAndUnlockRestoresItInOrder) {
  auto wallet = createdWallet();
  ASSERT_TRUE(wallet->newKeyChange(false));
  ASSERT_TRUE(wallet->newKeyChange(true));
  ASSERT_TRUE(wallet->newKeyChange(false));
  auto before = addresses(*wallet);
  // Keys keep the order they were made in, with receiving and change indices counted separately.
  EXPECT_EQ(paths(*wallet), (std::vector<std::string>{"m/0/0", "m/0/1", "m/1/0", "m/0/2"}));
  TNBytes salt = wallet->salt();
  TNBytes somePKH = wallet->allKeys()[1]->pubKeyHash();

  wallet->lock();
  EXPECT_FALSE(wallet->unlocked());
  EXPECT_TRUE(wallet->allKeys().empty());
  EXPECT_TRUE(wallet->allPubKeyHashes().empty());
  EXPECT_FALSE(wallet->keyForPubKeyHash(somePKH));
  // While locked, both counters read 0.
  EXPECT_EQ(wallet->nextReceive(), 0u);
  EXPECT_EQ(wallet->nextChange(), 0u);
  // The salt stays known after locking.
  EXPECT_EQ(wallet->salt(), salt);
  TNError error;
  EXPECT_FALSE(wallet->newKeyChange(false, &error));
  expectError(error, "wallet is locked — run: tarnel-cli unlock");
  EXPECT_FALSE(wallet->currentReceiveKeyWithError(&error));
  expectError(error, "wallet is locked — run: tarnel-cli unlock");
  // Persisting is refused while locked, with a message that has no command hint.
  EXPECT_FALSE(wallet->persistWithError(&error));
  expectError(error, "wallet is locked");

  ASSERT_TRUE(wallet->unlockWithPassphrase(kPassphrase, &error)) << error.message;
  EXPECT_EQ(addresses(*wallet), before);
  // Unlocking restores the counters from the file: three receiving keys and one change key.
  EXPECT_EQ(wallet->nextReceive(), 3u);
  EXPECT_EQ(wallet->nextChange(), 1u);
  EXPECT_EQ(wallet->allPubKeyHashes().size(), 4u);

  // Unlocking an unlocked wallet reads the file again: a second object's new key shows up.
  TNWallet other(walletPath(), kFastRounds);
  ASSERT_TRUE(other.unlockWithPassphrase(kPassphrase, &error)) << error.message;
  ASSERT_TRUE(other.newKeyChange(true));
  // The second unlock rereads the file and finds the key m/1/1 that other wrote.
  ASSERT_TRUE(wallet->unlockWithPassphrase(kPassphrase, &error)) << error.message;
  EXPECT_EQ(paths(*wallet).back(), "m/1/1");
}

TEST_F(WalletTest, KeyBook) {
  auto wallet = createdWallet();
  auto receive1 = wallet->newKeyChange(false);
  auto change0 = wallet->newKeyChange(true);
  ASSERT_TRUE(receive1 && change0);
  EXPECT_EQ(receive1->path(), "m/0/1");
  EXPECT_EQ(change0->path(), "m/1/0");
  EXPECT_TRUE(change0->isChange());
  auto receive0 = wallet->allKeys()[0];
  // Each key is random, so consecutive receiving keys differ.
  EXPECT_NE(receive0->publicKey(), receive1->publicKey());
  EXPECT_NE(receive0->address(), receive1->address());

  // The last receiving key, not the last key.
  TNError error;
  auto current = wallet->currentReceiveKeyWithError(&error);
  ASSERT_TRUE(current) << error.message;
  EXPECT_EQ(current->path(), "m/0/1");
  // An existing receiving key is returned without creating another.
  EXPECT_EQ(wallet->allKeys().size(), 3u);

  EXPECT_EQ(wallet->keyForPubKeyHash(change0->pubKeyHash()), change0);
  EXPECT_FALSE(wallet->keyForPubKeyHash(TNBytes(20, 0xAB)));
  // A hash of the wrong length simply finds nothing.
  EXPECT_FALSE(wallet->keyForPubKeyHash(TNBytes(19, 0)));
  EXPECT_EQ(
      wallet->allPubKeyHashes(),
      (std::set<TNBytes>{receive0->pubKeyHash(), receive1->pubKeyHash(), change0->pubKeyHash()}));
}

TEST_F(WalletTest, CurrentReceiveKeyMakesAndPersistsOneWhenThereIsNone) {
  // A wallet holding only a change key, as another writer might leave it.
  TNWalletKeyRef change = TNWalletKey::keyWithSecKey(TNECKey::generate(), true, 0);
  // The counters say no receiving key was ever made and one change key was.
  writeWalletFile(walletPath(), kPassphrase,
                  TNBuildWalletPayload(TNBytes(32, 9), 0, 1, {change})->bytes());
  TNWallet wallet(walletPath(), kFastRounds);
  TNError error;
  ASSERT_TRUE(wallet.unlockWithPassphrase(kPassphrase, &error)) << error.message;
  // With no receiving key in the book, one is created with index 0.
  auto current = wallet.currentReceiveKeyWithError(&error);
  ASSERT_TRUE(current) << error.message;
  EXPECT_EQ(current->path(), "m/0/0");

  // A separate object reading the file shows that the new key was persisted after the change key.
  TNWallet reread(walletPath(), kFastRounds);
  ASSERT_TRUE(reread.unlockWithPassphrase(kPassphrase, &error)) << error.message;
  EXPECT_EQ(paths(reread), (std::vector<std::string>{"m/1/0", "m/0/0"}));
}

TEST_F(WalletTest, FailedWriteLeavesTheKeyBookAndTheFileUnchanged) {
  auto wallet = createdWallet();
  TNBytes before = readFile(walletPath());
  TNError error;
  {
    // A disk that refuses the bytes (root included): every write of the wallet fails.
    TNFileSizeLimit full(0);
    EXPECT_FALSE(wallet->newKeyChange(false, &error));
    EXPECT_EQ(error.domain, "Tarnel.Storage");
    EXPECT_NE(error.message.find("wallet.dat.tmp"), std::string::npos) << error.message;
    // A failed persist leaves no new key in the book and does not advance either counter.
    EXPECT_EQ(paths(*wallet), std::vector<std::string>{"m/0/0"});
    EXPECT_EQ(wallet->nextReceive(), 1u);
    EXPECT_EQ(wallet->nextChange(), 0u);
    // The write goes to the temporary file first, so the wallet file is untouched.
    EXPECT_EQ(readFile(walletPath()), before);
    EXPECT_FALSE(wallet->newKeyChange(true, &error));
    EXPECT_EQ(wallet->nextChange(), 0u);
  }

  // Once the disk takes bytes again the same index is handed out again.
  auto key = wallet->newKeyChange(false, &error);
  ASSERT_TRUE(key) << error.message;
  EXPECT_EQ(key->path(), "m/0/1");
}

TEST_F(WalletTest, FailedRenameIsReportedAsSuchWithItsCause) {
  auto wallet = createdWallet();
  // A non-empty directory in the wallet file's place cannot be renamed over.
  fs::remove(walletPath());
  // A directory with a child in the file's place makes the final rename fail after the temporary
  // write succeeded.
  fs::create_directories(walletPath() / "occupied");
  TNError error;
  EXPECT_FALSE(wallet->newKeyChange(false, &error));
  // The message carries the system's reason for the failed rename.
  expectError(error, "failed to move wallet file into place: Is a directory");
  // The key book and the counters are unchanged after the failed rename.
  EXPECT_EQ(wallet->allKeys().size(), 1u);
  EXPECT_EQ(wallet->nextReceive(), 1u);
}

TEST_F(WalletTest, EveryWriteHasAFreshIVButKeepsSaltAndRounds) {
  auto wallet = createdWallet();
  std::string first = readText(walletPath());
  // Rewrites the same contents, with one key and unchanged counters.
  ASSERT_TRUE(wallet->persistWithError());
  std::string second = readText(walletPath());

  for (const std::string& text : {first, second}) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Sorted members put "ciphertext" first in the file.
    EXPECT_EQ(text.rfind("{\"ciphertext\":\"", 0), 0u) << text;
    // Every solidus is escaped.
    for (size_t i = text.find('/'); i != std::string::npos; i = text.find('/', i + 1)) {
      EXPECT_EQ(text[i - 1], '\\');
    }
  }
  nlohmann::json a = *TNJSONParse(first);
  nlohmann::json b = *TNJSONParse(second);
  std::vector<std::string> keys;
  // The default nlohmann::json object keeps members sorted when parsing, so this checks the set of
  // member names; the order on disk is checked by the prefix test above.
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext", "iv", "kdf", "rounds", "salt", "tag",
                                            "version"}));
  EXPECT_EQ(a["salt"], b["salt"]);
  EXPECT_EQ(a["rounds"], b["rounds"]);
  EXPECT_EQ(a["rounds"], kFastRounds);
  EXPECT_EQ(a["version"], 1);
  // Each write has a new IV, so the tag and ciphertext change even though the contents, salt and
  // rounds do not.
  EXPECT_NE(a["iv"], b["iv"]);
  EXPECT_NE(a["tag"], b["tag"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
}

// A transaction spending the given coins to one output.
TNTransaction spending(size_t inputs) {
  TNTransaction transaction;
  for (size_t i = 0; i < inputs; i++) {
    TNHash256 txid{};
    txid[0] = static_cast<uint8_t>(i + 1);
    transaction.inputs().push_back(TNTxInput::inputWithOutpoint(TNOutPoint{txid, 0}));
  }
  transaction.outputs().push_back(TNTxOutput::outputWithAmount(5000, TNBytes(20, 0x42)));
  return transaction;
}

TEST_F(WalletTest, SignedInputsVerifyWithTheConsensusVerifier) {
  auto wallet = createdWallet();
  auto second = wallet->newKeyChange(true);
  ASSERT_TRUE(second);
  auto first = wallet->allKeys()[0];
  std::vector<TNUTXOEntry> entries = {
      TNUTXOEntry::entryWithAmount(3000, first->pubKeyHash(), 5, true),
      TNUTXOEntry::entryWithAmount(4000, second->pubKeyHash(), 0, false),
  };
  TNTransaction transaction = spending(2);
  // Read before signing, so a cached txid would show up below.
  TNHash256 unsignedTxid = transaction.txid();

  TNError error;
  // Entries pair with inputs by position; each input gets the public key and a signature for its
  // entry's hash.
  ASSERT_TRUE(wallet->signTransaction(transaction, entries, &error)) << error.message;
  const auto& inputs = transaction.inputs();
  EXPECT_EQ(inputs[0].publicKey, first->publicKey());
  EXPECT_EQ(inputs[1].publicKey, second->publicKey());
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // The sighash covers the entry's amount and public-key hash.
    auto digest = transaction.sighashForInput(i, entries[i].amount, entries[i].pubKeyHash);
    ASSERT_TRUE(digest.has_value());
    EXPECT_TRUE(TNECVerifySignature(inputs[i].publicKey, inputs[i].signature, *digest));
    // The signature commits to the spent amount.
    auto other = transaction.sighashForInput(i, entries[i].amount + 1, entries[i].pubKeyHash);
    EXPECT_FALSE(TNECVerifySignature(inputs[i].publicKey, inputs[i].signature, *other));
  }
  // The txid read before signing is not served from the cache afterwards.
  EXPECT_NE(transaction.txid(), unsignedTxid);
  // The txid is the double SHA-256 of the serialized transaction.
  EXPECT_EQ(transaction.txid(), TNSHA256D(transaction.serialize()));
}

TEST_F(WalletTest, SigningRefusals) {
  auto wallet = createdWallet();
  auto mine = wallet->allKeys()[0];
  auto entry = [](const TNBytes& pkh) { return TNUTXOEntry::entryWithAmount(1000, pkh, 1, false); };

  // The second coin belongs to someone else: nothing is signed at all.
  TNTransaction transaction = spending(2);
  TNHash256 txidBefore = transaction.txid();
  TNError error;
  // The first input's coin is the wallet's own, and the second belongs to an unknown hash.
  EXPECT_FALSE(wallet->signTransaction(
      transaction, {entry(mine->pubKeyHash()), entry(TNBytes(20, 0xEE))}, &error));
  expectError(error, "no key for input 1");
  // Public keys are set input by input until one has no key, but no signature is written unless
  // every input has one.
  EXPECT_TRUE(transaction.inputs()[0].signature.empty());
  EXPECT_TRUE(transaction.inputs()[1].signature.empty());
  EXPECT_TRUE(transaction.inputs()[1].publicKey.empty());
  // The first input's public key is already set, and the cached txid does not hide it.
  EXPECT_EQ(transaction.inputs()[0].publicKey, mine->publicKey());
  EXPECT_NE(transaction.txid(), txidBefore);

  // One entry for two inputs is refused as an internal mismatch.
  EXPECT_FALSE(wallet->signTransaction(transaction, {entry(mine->pubKeyHash())}, &error));
  expectError(error, "internal: entry count mismatch");

  TNTransaction empty = spending(0);
  // No inputs and no entries: nothing to sign, and signing still succeeds.
  EXPECT_TRUE(wallet->signTransaction(empty, {}, &error));

  wallet->lock();
  TNTransaction one = spending(1);
  // Locked signing is refused before any public key is set.
  EXPECT_FALSE(wallet->signTransaction(one, {entry(mine->pubKeyHash())}, &error));
  expectError(error, "wallet is locked — run: tarnel-cli unlock");
  EXPECT_TRUE(one.inputs()[0].publicKey.empty());
}

TEST_F(WalletTest, ExportCopiesTheEncryptedFileEvenWhileLocked) {
  TNWallet none(walletPath(), kFastRounds);
  TNError error;
  // Without a wallet file there is nothing to export.
  EXPECT_FALSE(none.exportToPath(_dir.file("backup.dat"), &error));
  expectError(error, "no wallet to export — create one with: tarnel-cli newwallet");

  auto wallet = createdWallet();
  wallet->lock();
  // A stale, world-readable file at the destination must not widen the backup's mode, and a file
  // under the temporary name an older release used is never written to.
  writeFile(_dir.file("backup.dat"), "old");
  writeFile(_dir.file("backup.dat.tmp"), "stale");
  fs::permissions(_dir.file("backup.dat"), fs::perms(0644));
  fs::permissions(_dir.file("backup.dat.tmp"), fs::perms(0666));
  ASSERT_TRUE(wallet->exportToPath(_dir.file("backup.dat"), &error)) << error.message;
  // The backup is a byte-for-byte copy of the encrypted file.
  EXPECT_EQ(readFile(_dir.file("backup.dat")), readFile(walletPath()));
  // Owner-only, even though a 0644 file already stood at the destination.
  EXPECT_EQ(fileMode(_dir.file("backup.dat")), 0600u);
  EXPECT_EQ(readFile(_dir.file("backup.dat.tmp")), TNBytesFromString("stale"));
  // Exporting never unlocks the wallet.
  EXPECT_FALSE(wallet->unlocked());

  // A destination that cannot be written passes on the system's reason.
  EXPECT_FALSE(wallet->exportToPath(_dir.file("no-such-dir") / "backup.dat", &error));
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_NE(error.message.find("No such file or directory"), std::string::npos) << error.message;

  // A wallet file that cannot be read.
  fs::remove(walletPath());
  // A directory in the wallet file's place cannot be read as the file.
  fs::create_directory(walletPath());
  EXPECT_FALSE(wallet->exportToPath(_dir.file("backup2.dat"), &error));
  expectError(error, "cannot read wallet file");
}

TEST_F(WalletTest, ImportWithoutAndWithForce) {
  // A separate wallet at backup.dat with the same passphrase, used as the backup.
  auto backupWallet = createdWallet(_dir.file("backup.dat"));
  auto backupAddress = backupWallet->allKeys()[0]->address();
  auto wallet = createdWallet();
  auto ownAddress = wallet->allKeys()[0]->address();
  TNBytes ownBytes = readFile(walletPath());

  TNError error;
  // Without force an existing wallet is kept, both its file and its unlocked state.
  EXPECT_FALSE(wallet->importFromPath(_dir.file("backup.dat"), false, &error));
  expectError(error,
              "a wallet already exists — pass force=true to replace it (the current wallet will be "
              "overwritten!)");
  EXPECT_TRUE(wallet->unlocked());
  EXPECT_EQ(readFile(walletPath()), ownBytes);

  // With force the file is replaced by the backup's bytes and the wallet locks with an empty key
  // book.
  ASSERT_TRUE(wallet->importFromPath(_dir.file("backup.dat"), true, &error)) << error.message;
  EXPECT_FALSE(wallet->unlocked());
  EXPECT_TRUE(wallet->allKeys().empty());
  EXPECT_EQ(readFile(walletPath()), readFile(_dir.file("backup.dat")));
  EXPECT_EQ(fileMode(walletPath()), 0600u);
  // The backup was made with the same passphrase, so it opens with it and shows only the backup's
  // key.
  ASSERT_TRUE(wallet->unlockWithPassphrase(kPassphrase, &error)) << error.message;
  EXPECT_EQ(addresses(*wallet), std::vector<std::string>{backupAddress});
  EXPECT_NE(backupAddress, ownAddress);

  // Into a data directory without a wallet no force is needed.
  TNWallet fresh(_dir.file("fresh.dat"), kFastRounds);
  // Without a wallet at the destination the import succeeds without force and leaves the wallet
  // locked.
  ASSERT_TRUE(fresh.importFromPath(_dir.file("backup.dat"), false, &error)) << error.message;
  EXPECT_TRUE(fresh.exists());
  EXPECT_FALSE(fresh.unlocked());
}

TEST_F(WalletTest, ImportRefusesInvalidBackupsAndKeepsStateOnWriteFailure) {
  auto wallet = createdWallet();
  TNBytes ownBytes = readFile(walletPath());
  auto object = *TNJSONParse(std::string(ownBytes.begin(), ownBytes.end()));
  // Version 2 makes the envelope invalid.
  object["version"] = 2;
  writeFile(_dir.file("v2.dat"), object.dump());

  TNError error;
  // A wrong version, a missing file and a directory all get the same message, and each leaves the
  // wallet and its file untouched.
  for (const fs::path& source : {_dir.file("v2.dat"), _dir.file("missing.dat"), _dir.path()}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(wallet->importFromPath(source, true, &error));
    expectError(error, source.string() + " is not a valid Tarnel wallet backup");
    EXPECT_TRUE(wallet->unlocked());
    EXPECT_EQ(readFile(walletPath()), ownBytes);
  }

  // The install itself fails: the wallet keeps its state and the system's reason comes back.
  ASSERT_TRUE(wallet->exportToPath(_dir.file("backup.dat")));
  {
    // Scoped; the error is checked after the limit is lifted.
    TNFileSizeLimit full(0);
    EXPECT_FALSE(wallet->importFromPath(_dir.file("backup.dat"), true, &error));
  }
  EXPECT_EQ(error.domain, "Tarnel.Storage");
  EXPECT_TRUE(wallet->unlocked());
  EXPECT_EQ(wallet->allKeys().size(), 1u);
}

TEST_F(WalletTest, DestroyingAnUnlockedWalletIsSafeAndLeavesTheFile) {
  { auto wallet = createdWallet(); }
  TNWallet wallet(walletPath(), kFastRounds);
  EXPECT_TRUE(wallet.exists());
  TNError error;
  // The file left behind still unlocks with the passphrase.
  EXPECT_TRUE(wallet.unlockWithPassphrase(kPassphrase, &error)) << error.message;
}

}  // namespace
