// TNWallet, the node's one encrypted wallet: locked (only wallet.dat on disk) or unlocked (session
// key, seed and every private key in memory). Create, unlock, lock, the key book, signing, export
// and import. The byte formats live in wallet_file.h; balances, sends and auto-lock timers belong
// to the node's wallet services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "consensus/utxo.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "core/transaction.h"
#include "wallet/wallet_file.h"
#include "wallet/wallet_key.h"

inline constexpr char TNWalletErrorDomain[] = "Tarnel.Wallet";

// No lock of its own: the node uses it only on its serial state queue. Every error is domain
// "Tarnel.Wallet", code 1, unless it says it passes on a storage error.
class TNWallet {
 public:
  // A locked wallet bound to the file at filePath (which need not exist). newWalletRounds is the
  // PBKDF2 count that createWithPassphrase stretches with and records in the file; it is 600000
  // for every wallet the system makes, and only tests pass a smaller one (at least 10,000) for
  // speed.
  explicit TNWallet(std::filesystem::path filePath, uint32_t newWalletRounds = TNWalletNewRounds);
  // Locks first, wiping the secrets.
  ~TNWallet();
  TNWallet(const TNWallet&) = delete;
  TNWallet& operator=(const TNWallet&) = delete;

  const std::filesystem::path& filePath() const { return _filePath; }
  // Whether a file exists at filePath.
  bool exists() const;
  bool unlocked() const { return _unlocked; }
  const TNBytes& salt() const { return _salt; }
  uint32_t rounds() const { return _rounds; }
  uint32_t nextReceive() const { return _nextReceive; }
  uint32_t nextChange() const { return _nextChange; }

  // Wipes the seed and session key, drops every key (releasing the private keys) and zeroes the
  // counters. Salt and rounds stay. Harmless on a locked wallet.
  void lock();

  // Makes a new wallet file with one receiving key (m/0/0) and leaves the wallet unlocked. Refuses
  // when a file exists or the passphrase is empty. The passphrase is the UTF-8 of what the user
  // typed; it is not kept.
  [[nodiscard]] bool createWithPassphrase(TNByteView passphrase, TNError* error = nullptr);
  // Reads and decrypts the file; unlocking an unlocked wallet re-reads it. A failed unlock changes
  // nothing (an unlocked wallet stays unlocked with its state).
  [[nodiscard]] bool unlockWithPassphrase(TNByteView passphrase, TNError* error = nullptr);

  // Key book. While locked every lookup is empty. A new key is written to the file at once; if
  // that write fails the key book is left exactly as before and the write's error is returned.
  [[nodiscard]] TNWalletKeyRef newKeyChange(bool change, TNError* error = nullptr);
  // newKeyChange for a receiving key (m/0/i) and for a change key (m/1/i), named for the reader.
  [[nodiscard]] TNWalletKeyRef newReceiveKey(TNError* error = nullptr) {
    return newKeyChange(false, error);
  }
  [[nodiscard]] TNWalletKeyRef newChangeKey(TNError* error = nullptr) {
    return newKeyChange(true, error);
  }
  // The last receiving key in creation order, making (and persisting) one when there is none.
  [[nodiscard]] TNWalletKeyRef currentReceiveKeyWithError(TNError* error = nullptr);
  std::vector<TNWalletKeyRef> allKeys() const { return _keys; }
  std::set<TNBytes> allPubKeyHashes() const;
  // The first key whose public-key hash equals pkh; null when none does.
  TNWalletKeyRef keyForPubKeyHash(TNByteView pkh) const;

  // Sets every input's public key and signature; spentEntries[i] is the coin input i spends. All
  // public keys are set before any signature; a failure in that first pass sets no signature. The
  // transaction's cached txid is reset whenever an input was touched.
  [[nodiscard]] bool signTransaction(TNTransaction& transaction,
                                     const std::vector<TNUTXOEntry>& spentEntries,
                                     TNError* error = nullptr);

  // A DER signature of a 32-byte digest (signed as it is, never hashed again) with the key whose
  // public-key hash is pkh. Refuses while locked, and with "address is not in this wallet" when no
  // key has that hash. The private key never leaves the wallet; only the signature does.
  [[nodiscard]] std::optional<TNBytes> signDigest(TNByteView pkh, TNByteView digest,
                                                  TNError* error = nullptr) const;
  // Copies the encrypted file byte for byte to destination (owner-only from the first moment,
  // replaced atomically); works while locked. A write failure passes on the storage error.
  [[nodiscard]] bool exportToPath(const std::filesystem::path& destination,
                                  TNError* error = nullptr);
  // Installs a backup that passes the envelope checks as the wallet file (atomically, owner-only)
  // and locks the wallet. The bytes checked are the bytes installed: the source is read once.
  [[nodiscard]] bool importFromPath(const std::filesystem::path& source, bool force,
                                    TNError* error = nullptr);

  // The payload of the current unlocked state (a secret), or nothing if a private key cannot be
  // exported.
  std::optional<TNSecretBytes> buildPayload() const;
  // Encrypts the current state under the session key with a fresh IV and replaces the file
  // atomically (.wallet.dat.tmp.<random>, fsync, 0600, rename, directory fsync). On failure the
  // old file is untouched.
  [[nodiscard]] bool persistWithError(TNError* error = nullptr);

  // The envelope checks of a wallet file (at most 16 MiB). On success returns the parsed object and
  // fills the out-parameters that are given; nothing on any failure, without a reason.
  static std::optional<nlohmann::json> parseWalletFile(const std::filesystem::path& path,
                                                       TNBytes* outSalt, uint32_t* outRounds,
                                                       TNBytes* outIV, TNBytes* outTag,
                                                       TNBytes* outCT);

 private:
  bool fail(TNError* error, std::string message) const {
    return TNFail(error, TNWalletErrorDomain, std::move(message));
  }

  std::vector<TNWalletKeyRef> _keys;
  TNSecretBytes _seed;
  TNSecretBytes _sessionKey;
  TNBytes _salt;
  uint32_t _rounds = 0;
  uint32_t _nextReceive = 0;
  uint32_t _nextChange = 0;
  bool _unlocked = false;
  std::filesystem::path _filePath;
  uint32_t _newWalletRounds;
};
