// TNWallet::signDigest: the wallet signs a digest with the key of a public-key hash it holds, and
// with nothing else.
#include <gtest/gtest.h>

#include "core/ecdsa.h"
#include "core/hash.h"
#include "testkit.h"
#include "wallet/wallet.h"

// Both a receiving key and a change key must produce signatures that verify under their own public
// keys.
TEST(WalletSignDigest, SignsWithTheKeyOfTheHashAndRefusesOthers) {
  TNTempDir dir;
  TNWallet wallet(dir.file("wallet.dat"), TNWalletMinRounds);
  ASSERT_TRUE(wallet.createWithPassphrase(TNBytesFromString("a passphrase")));
  TNWalletKeyRef first = wallet.currentReceiveKeyWithError();
  TNWalletKeyRef change = wallet.newChangeKey();
  ASSERT_TRUE(first && change);
  const TNHash256 digest = TNSHA256(TNBytesFromString("digest"));

  for (const TNWalletKeyRef& key : {first, change}) {
    std::optional<TNBytes> signature = wallet.signDigest(key->pubKeyHash(), digest);
    ASSERT_TRUE(signature) << key->path();
    EXPECT_TRUE(TNECVerifySignature(key->publicKey(), *signature, digest)) << key->path();
  }

  TNError error;
  // A 20-byte hash that no key in the wallet has.
  EXPECT_FALSE(wallet.signDigest(TNBytes(20, 0x42), digest, &error));
  EXPECT_EQ(error.message, "address is not in this wallet");
  // A key the wallet holds, but a 31-byte digest, which signing refuses.
  EXPECT_FALSE(wallet.signDigest(first->pubKeyHash(), TNBytes(31, 0), &error));
  EXPECT_EQ(error.message, "signing failed");

  // Once the wallet is locked, a held key cannot sign either, and the message names the command
  // that unlocks it.
  wallet.lock();
  EXPECT_FALSE(wallet.signDigest(first->pubKeyHash(), digest, &error));
  EXPECT_EQ(error.message, "wallet is locked \u2014 run: tarnel-cli unlock");
}
