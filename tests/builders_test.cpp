// End to end through the real daemon, the builders' interface: a payment built and signed outside
// the wallet goes through sendrawtransaction into a block; raw hex round-trips through
// getrawtransaction and decoderawtransaction; listunspent shows any address's coins;
// validateaddress judges addresses; signmessage's signatures verify with OpenSSL alone; blocknotify
// and walletnotify fire once per event. Every refusal is checked to its message.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base58.h"
#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/transaction.h"
#include "daemon_testkit.h"
#include "payment_testkit.h"
#include "socket_testkit.h"
#include "testkit.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kCoin = 100000000;
constexpr uint64_t kSubsidy = 50 * kCoin;
const std::string kPassphrase = "correct horse battery";
const std::string kWalletLocked = "wallet is locked \u2014 run: tarnel-cli unlock";
const std::string kNotATransaction =
    "'hex' is not a transaction \u2014 check that you passed the whole hex string";

std::string invalidAddress(const std::string& address) {
  return "'" + address +
         "' is not a valid Tarnel address (check for typos \u2014 the checksum failed)";
}

std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file's lines once it has at least `count` of them (or after 10 s, whatever it has then).
std::vector<std::string> awaitLines(const std::filesystem::path& path, size_t count) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> lines = fileLines(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    lines = fileLines(path);
  }
  return lines;
}

// A data directory whose tarnel.conf carries `lines` after the defaults.
std::filesystem::path dataDirWithConfig(const TNTempDir& dir, const std::string& lines) {
  std::filesystem::path data = dir.path() / "data";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  std::ofstream(data / "tarnel.conf") << "rpcbind=127.0.0.1\nloglevel=info\n" << lines;
  ::chmod((data / "tarnel.conf").c_str(), 0600);  // the daemon refuses a file others may read
  return data;
}

// A transaction object of gettransaction without the two members decoderawtransaction leaves out.
json withoutChainPosition(json transaction) {
  transaction.erase("height");
  transaction.erase("confirmations");
  return transaction;
}

// --- An independent verifier: OpenSSL's EVP interface over bytes laid out here. ---

TNBytes evpSHA256(const TNBytes& bytes) {
  TNBytes digest(32);
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Base64 of the standard alphabet with padding, decoded by OpenSSL.
std::optional<TNBytes> evpBase64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  TNBytes out(text.size() / 4 * 3);
  int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// True when `signature` (Base64 of public key ‖ DER) signs SHA-256(SHA-256(m')) for the message,
// with m' = "Tarnel Signed Message:\n" ‖ varint(length) ‖ message, and the key hashes to `pkh`.
bool independentlyVerified(const std::string& message, const std::string& signature,
                           const TNBytes& pkh) {
  std::optional<TNBytes> bytes = evpBase64Decode(signature);
  if (!bytes || bytes->size() <= 65) return false;
  TNBytes publicKey(bytes->begin(), bytes->begin() + 65);
  TNBytes der(bytes->begin() + 65, bytes->end());
  TNBytes keyHash = evpSHA256(publicKey);
  keyHash.resize(20);
  if (keyHash != pkh) return false;

  std::string magic = "Tarnel Signed Message:\n";
  TNBytes laidOut(magic.begin(), magic.end());
  EXPECT_LT(message.size(), 253u);  // one-byte length below 253
  laidOut.push_back(static_cast<uint8_t>(message.size()));
  laidOut.insert(laidOut.end(), message.begin(), message.end());
  TNBytes digest = evpSHA256(evpSHA256(laidOut));

  char group[] = "P-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                           publicKey.data(), publicKey.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool built = EVP_PKEY_fromdata_init(fromData) == 1 &&
               EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(fromData);
  if (!built) return false;
  EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(key, nullptr);
  bool valid = EVP_PKEY_verify_init(verify) == 1 &&
               EVP_PKEY_verify(verify, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_free(key);
  return valid;
}

class Builders : public ::testing::Test {
 protected:
  // A daemon whose tarnel.conf carries `configLines`, with a wallet and `blocks` mined to it.
  void startWithWallet(const std::string& configLines = "", int blocks = 0) {
    data = dataDirWithConfig(dir, configLines);
    std::string failure;
    daemon = TNTestDaemon::start({.dataDir = data}, &failure);
    ASSERT_TRUE(daemon) << failure;
    walletAddress = daemon->result("walletcreate", {{"passphrase", kPassphrase}})["address"];
    if (blocks > 0) mine(blocks);
  }
  json mine(int blocks) { return daemon->result("generate", {{"blocks", blocks}})["blocks"]; }
  // The error object of a call that must fail.
  json errorOf(const std::string& method, const json& params) {
    json reply = daemon->call(method, params);
    EXPECT_TRUE(reply.contains("error")) << method << " " << params.dump() << ": " << reply.dump();
    return reply.value("error", json());
  }

  TNTempDir dir;
  std::filesystem::path data;
  std::unique_ptr<TNTestDaemon> daemon;
  std::string walletAddress;
};

}  // namespace

TEST_F(Builders, AnOutsidePaymentIsAcceptedMinedAndRoundTripsAsRawHex) {
  startWithWallet("", 11);  // coinbases of heights 1 and 2 are mature at tip 11
  TNTestOutsideKey outside;
  const TNBytes walletPKH = *TNPubKeyHashFromAddress(walletAddress);

  // The wallet pays the outside key; the payment's first output is its coin.
  json paid =
      daemon->result("sendtoaddress", {{"address", outside.address}, {"amount", 10 * kCoin}});
  mine(1);
  const TNTestCoin coin{paid["txid"], 0, 10 * kCoin};

  json unspent = daemon->result("listunspent", {{"address", outside.address}});
  ASSERT_EQ(unspent.size(), 1u);
  EXPECT_EQ(unspent[0], json({{"txid", coin.txid},
                              {"vout", 0},
                              {"address", outside.address},
                              {"amount", coin.amount},
                              {"height", 12},
                              {"confirmations", 1},
                              {"coinbase", false},
                              {"spendable", true}}));

  // Half back to the wallet, the rest to the outside key again, 1,000 bits of fee.
  TNTransaction payment =
      TNTestBuildPayment(outside, coin, {{walletPKH, 5 * kCoin}, {outside.pkh, 5 * kCoin - 1000}});
  const std::string hex = TNTestTransactionHex(payment);
  json decoded = daemon->result("decoderawtransaction", {{"hex", hex}});
  json sent = daemon->result("sendrawtransaction", {{"hex", hex}});
  EXPECT_EQ(sent,
            json({{"txid", payment.txidHex()}, {"fee", 1000}, {"size", payment.serializedSize()}}));
  // Sent again, or changed after signing: its coin is already spent by the pool.
  TNTransaction tampered = payment;
  tampered.outputs()[1].amount -= 1;
  tampered.invalidateCache();
  const std::string outpoint = coin.txid + ":0";
  EXPECT_EQ(daemon->errorMessage("sendrawtransaction", {{"hex", hex}}),
            "input " + outpoint + " already spent");
  EXPECT_EQ(daemon->errorMessage("sendrawtransaction", {{"hex", TNTestTransactionHex(tampered)}}),
            "input " + outpoint + " already spent");
  std::vector<json> accepted = daemon->logEvents("raw transaction accepted", 1);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["level"], "info");
  EXPECT_EQ(accepted[0]["txid"], payment.txidHex());
  EXPECT_EQ(accepted[0]["fee"], 1000);

  // In the pool: raw hex as sent, the decoded view equals gettransaction's, the coin is taken.
  EXPECT_EQ(daemon->result("getrawtransaction", {{"txid", payment.txidHex()}}),
            json({{"hex", hex}, {"height", -1}, {"confirmations", 0}}));
  EXPECT_EQ(decoded,
            withoutChainPosition(daemon->result("gettransaction", {{"txid", payment.txidHex()}})));
  EXPECT_EQ(decoded["inputs"][0]["pubkey"], TNHexFromData(outside.publicKey));
  unspent = daemon->result("listunspent", {{"address", outside.address}});
  ASSERT_EQ(unspent.size(), 2u);
  EXPECT_EQ(unspent[0]["txid"], coin.txid);
  EXPECT_EQ(unspent[0]["spendable"], false);  // spent by the pooled payment
  EXPECT_EQ(unspent[1], json({{"txid", payment.txidHex()},
                              {"vout", 1},
                              {"address", outside.address},
                              {"amount", 5 * kCoin - 1000},
                              {"height", -1},
                              {"confirmations", 0},
                              {"coinbase", false},
                              {"spendable", true}}));
  EXPECT_EQ(daemon->result("listunspent", {{"address", outside.address}, {"minconf", 1}}).size(),
            1u);

  // Mined: the block carries it, its raw form is unchanged, the old coin is gone.
  json block = mine(1);
  json mined = daemon->result("getblock", {{"hash", block[0]}});
  ASSERT_EQ(mined["tx"].size(), 2u);
  EXPECT_EQ(mined["tx"][1]["txid"], payment.txidHex());
  EXPECT_EQ(daemon->result("getrawtransaction", {{"txid", payment.txidHex()}}),
            json({{"hex", hex}, {"height", 13}, {"confirmations", 1}}));
  unspent = daemon->result("listunspent", {{"address", outside.address}});
  ASSERT_EQ(unspent.size(), 1u);
  EXPECT_EQ(unspent[0]["txid"], payment.txidHex());
  EXPECT_EQ(unspent[0]["confirmations"], 1);

  // A coinbase in raw form decodes, but cannot be sent.
  json coinbaseRaw = daemon->result("getrawtransaction", {{"txid", mined["tx"][0]["txid"]}});
  EXPECT_EQ(coinbaseRaw["height"], 13);
  EXPECT_EQ(daemon->result("decoderawtransaction", {{"hex", coinbaseRaw["hex"]}}),
            withoutChainPosition(mined["tx"][0]));

  // Refusals.
  const std::string unknownTxid(64, 'a');
  struct {
    const char* name;
    std::string method;
    json params;
    std::string want;
  } refusals[] = {
      {"sent again once mined",
       "sendrawtransaction",
       {{"hex", hex}},
       "input " + outpoint + " not found in UTXO set"},
      {"coinbase",
       "sendrawtransaction",
       {{"hex", coinbaseRaw["hex"]}},
       "a coinbase cannot be sent \u2014 it is made by the miner"},
      {"not hex", "sendrawtransaction", {{"hex", "zz"}}, kNotATransaction},
      {"odd length", "decoderawtransaction", {{"hex", hex.substr(1)}}, kNotATransaction},
      {"cut short",
       "decoderawtransaction",
       {{"hex", hex.substr(0, hex.size() - 2)}},
       kNotATransaction},
      {"a byte too many", "sendrawtransaction", {{"hex", hex + "00"}}, kNotATransaction},
      {"empty", "decoderawtransaction", {{"hex", ""}}, kNotATransaction},
      {"hex missing", "sendrawtransaction", json::object(), "parameter 'hex' must be a string"},
      {"hex a number", "decoderawtransaction", {{"hex", 12}}, "parameter 'hex' must be a string"},
      {"unknown txid",
       "getrawtransaction",
       {{"txid", unknownTxid}},
       "transaction not found in the active chain or mempool"},
      {"short txid", "getrawtransaction", {{"txid", "abc"}}, "'txid' must be 64 hex characters"},
      {"txid missing", "getrawtransaction", json::object(), "parameter 'txid' must be a string"},
      {"bad address", "listunspent", {{"address", "Bnope"}}, invalidAddress("Bnope")},
      {"minconf negative",
       "listunspent",
       {{"address", outside.address}, {"minconf", -1}},
       "parameter 'minconf' must be a non-negative integer"},
  };
  for (const auto& r : refusals) {
    json error = errorOf(r.method, r.params);
    EXPECT_EQ(error["code"], -32000) << r.name;
    EXPECT_EQ(error["message"], r.want) << r.name;
  }
  // A signature that no longer covers the outputs, on a coin still unspent.
  TNTestCoin fresh{payment.txidHex(), 1, 5 * kCoin - 1000};
  TNTransaction forged = TNTestBuildPayment(outside, fresh, {{outside.pkh, fresh.amount - 1000}});
  forged.outputs()[0].amount -= 1;
  forged.invalidateCache();
  EXPECT_EQ(daemon->errorMessage("sendrawtransaction", {{"hex", TNTestTransactionHex(forged)}}),
            "input 0: invalid signature");
  for (const char* method : {"getrawtransaction", "decoderawtransaction", "sendrawtransaction",
                             "listunspent", "validateaddress"}) {
    json error = errorOf(method, {{"bogus", 1}});
    EXPECT_EQ(error["code"], -32602) << method;
    EXPECT_EQ(error["message"], "invalid params: unexpected parameter 'bogus'") << method;
  }
}

TEST_F(Builders, WalletCoinsAndAddresses) {
  startWithWallet("", 11);
  TNTestOutsideKey outside;

  // The wallet's coins: eleven coinbases, oldest first; at tip 11 those of heights 1 and 2 are
  // mature (the next block, 12, may spend them).
  json coins = daemon->result("listunspent");
  ASSERT_EQ(coins.size(), 11u);
  for (size_t i = 0; i < coins.size(); i++) {
    EXPECT_EQ(coins[i]["height"], i + 1) << i;
    EXPECT_EQ(coins[i]["confirmations"], 11 - i) << i;
    EXPECT_EQ(coins[i]["coinbase"], true) << i;
    EXPECT_EQ(coins[i]["amount"], kSubsidy) << i;
    EXPECT_EQ(coins[i]["address"], walletAddress) << i;
    EXPECT_EQ(coins[i]["spendable"], i < 2) << i;
  }
  EXPECT_EQ(daemon->result("listunspent", {{"minconf", 10}}).size(), 2u);
  EXPECT_EQ(daemon->result("listunspent", {{"minconf", 12}}).size(), 0u);
  EXPECT_EQ(daemon->result("listunspent", {{"address", outside.address}}), json::array());

  // Another wallet address and the wallet's change.
  json paid = daemon->result("sendtoaddress", {{"address", outside.address}, {"amount", kCoin}});
  coins = daemon->result("listunspent");
  ASSERT_EQ(coins.size(), 12u);
  EXPECT_EQ(coins[0]["spendable"], false);  // the coin the payment spends
  EXPECT_EQ(coins[11]["txid"], paid["txid"]);
  EXPECT_EQ(coins[11]["vout"], 1);  // the change
  EXPECT_EQ(coins[11]["height"], -1);
  EXPECT_NE(coins[11]["address"], walletAddress);

  // validateaddress, unlocked and locked.
  const TNBytes walletPKH = *TNPubKeyHashFromAddress(walletAddress);
  EXPECT_EQ(daemon->result("validateaddress", {{"address", walletAddress}}),
            json({{"valid", true}, {"pkh", TNHexFromData(walletPKH)}, {"mine", true}}));
  EXPECT_EQ(daemon->result("validateaddress", {{"address", outside.address}}),
            json({{"valid", true}, {"pkh", TNHexFromData(outside.pkh)}, {"mine", false}}));
  std::string typo = walletAddress;
  typo[5] = typo[5] == 'x' ? 'y' : 'x';
  for (const std::string& address : {typo, std::string("hello"), std::string("")}) {
    EXPECT_EQ(daemon->result("validateaddress", {{"address", address}}),
              json({{"valid", false}, {"reason", invalidAddress(address)}}));
  }
  EXPECT_EQ(daemon->errorMessage("validateaddress", json::object()),
            "parameter 'address' must be a string");

  daemon->result("walletlock");
  EXPECT_EQ(daemon->result("validateaddress", {{"address", walletAddress}}),
            json({{"valid", true}, {"pkh", TNHexFromData(walletPKH)}, {"mine", nullptr}}));
  EXPECT_EQ(daemon->errorMessage("listunspent", json::object()), kWalletLocked);
  EXPECT_EQ(daemon->errorMessage("listunspent", {{"minconf", 1}}), kWalletLocked);
  // Any address's coins, whatever the wallet's state.
  EXPECT_EQ(daemon->result("listunspent", {{"address", walletAddress}}).size(), 11u);
}

TEST_F(Builders, SignedMessagesVerifyIndependentlyAndTamperingIsCaught) {
  startWithWallet();
  TNTestOutsideKey outside;
  const TNBytes walletPKH = *TNPubKeyHashFromAddress(walletAddress);
  const std::string message = "I, the owner, say: h\u00e9llo \u2014 2026";

  json signedMessage =
      daemon->result("signmessage", {{"address", walletAddress}, {"message", message}});
  const std::string signature = signedMessage["signature"];
  EXPECT_TRUE(independentlyVerified(message, signature, walletPKH));
  EXPECT_FALSE(independentlyVerified(message + " ", signature, walletPKH));
  EXPECT_FALSE(independentlyVerified(message, signature, outside.pkh));

  // Also for a second address of the wallet; each address signs with its own key.
  json second = daemon->result("getnewaddress");
  json signedBySecond =
      daemon->result("signmessage", {{"address", second["address"]}, {"message", message}});
  EXPECT_TRUE(
      independentlyVerified(message, signedBySecond["signature"],
                            *TNPubKeyHashFromAddress(second["address"].get<std::string>())));

  auto verify = [&](const std::string& address, const std::string& text, const std::string& sig) {
    return daemon->result("verifymessage",
                          {{"address", address}, {"message", text}, {"signature", sig}});
  };
  std::string flipped = signature;
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';
  struct {
    const char* name;
    std::string address;
    std::string message;
    std::string signature;
    bool want;
  } cases[] = {
      {"as signed", walletAddress, message, signature, true},
      {"message changed", walletAddress, message + ".", signature, false},
      {"other address", outside.address, message, signature, false},
      {"other key's signature", walletAddress, message, signedBySecond["signature"], false},
      {"signature changed", walletAddress, message, flipped, false},
      {"not Base64", walletAddress, message, "%%%%", false},
      {"Base64 without padding", walletAddress, message,
       signature.substr(0, signature.find('=')) + (signature.ends_with("=") ? "" : "A"), false},
      {"empty", walletAddress, message, "", false},
      {"too short", walletAddress, message, signature.substr(0, 88), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.address, c.message, c.signature), json({{"valid", c.want}})) << c.name;
  }
  // Verification needs no wallet at all.
  daemon->result("walletlock");
  EXPECT_EQ(verify(walletAddress, message, signature), json({{"valid", true}}));

  struct {
    const char* name;
    std::string method;
    json params;
    std::string want;
  } refusals[] = {
      {"locked", "signmessage", {{"address", walletAddress}, {"message", "m"}}, kWalletLocked},
      {"bad address",
       "signmessage",
       {{"address", "B123"}, {"message", "m"}},
       invalidAddress("B123")},
      {"message missing",
       "signmessage",
       {{"address", walletAddress}},
       "parameter 'message' must be a string"},
      {"verify bad address",
       "verifymessage",
       {{"address", "B123"}, {"message", "m"}, {"signature", signature}},
       invalidAddress("B123")},
      {"signature missing",
       "verifymessage",
       {{"address", walletAddress}, {"message", "m"}},
       "parameter 'signature' must be a string"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(daemon->errorMessage(r.method, r.params), r.want) << r.name;
  }
  daemon->result("walletunlock", {{"passphrase", kPassphrase}});
  EXPECT_EQ(daemon->errorMessage("signmessage", {{"address", outside.address}, {"message", "m"}}),
            "address is not in this wallet");
}

TEST_F(Builders, NotificationsFireOncePerEvent) {
  startWithWallet(
      "blocknotify=echo %s >> blocks.txt\n"
      "walletnotify=echo %s >> wallet.txt\n"
      "walletnotify=echo %s >> wallet.txt\n");  // a repeated key: the last line counts
  const std::filesystem::path blocks = data / "blocks.txt";
  const std::filesystem::path wallet = data / "wallet.txt";

  // Every new tip once, in order; every coinbase that pays the wallet once.
  json hashes = mine(11);
  EXPECT_EQ(awaitLines(blocks, 11), hashes.get<std::vector<std::string>>());
  std::vector<std::string> coinbases;
  for (const json& hash : hashes) {
    coinbases.push_back(daemon->result("getblock", {{"hash", hash}})["tx"][0]["txid"]);
  }
  EXPECT_EQ(awaitLines(wallet, 11), coinbases);

  // A payment from the wallet: once as it enters the pool, once at its first confirmation (with
  // the block's coinbase), and not again at the second.
  TNTestOutsideKey outside;
  json paid = daemon->result("sendtoaddress", {{"address", outside.address}, {"amount", kCoin}});
  std::vector<std::string> want = coinbases;
  want.push_back(paid["txid"]);
  EXPECT_EQ(awaitLines(wallet, 12), want);
  json next = mine(1);
  json block = daemon->result("getblock", {{"hash", next[0]}});
  want.push_back(block["tx"][0]["txid"]);
  want.push_back(paid["txid"]);
  EXPECT_EQ(awaitLines(wallet, 14), want);

  // A raw payment between two outside keys touches no wallet coin: nothing. One to the locked
  // wallet: once in the pool and once mined, though the wallet is locked.
  daemon->result("walletlock");
  TNTestOutsideKey other;
  TNTestCoin coin{paid["txid"], 0, kCoin};
  TNTransaction toOther =
      TNTestBuildPayment(outside, coin, {{other.pkh, kCoin / 2}, {outside.pkh, kCoin / 2 - 1000}});
  daemon->result("sendrawtransaction", {{"hex", TNTestTransactionHex(toOther)}});
  TNTestCoin change{toOther.txidHex(), 1, kCoin / 2 - 1000};
  TNTransaction toWallet = TNTestBuildPayment(
      outside, change, {{*TNPubKeyHashFromAddress(walletAddress), kCoin / 2 - 2000}});
  daemon->result("sendrawtransaction", {{"hex", TNTestTransactionHex(toWallet)}});
  want.push_back(toWallet.txidHex());
  EXPECT_EQ(awaitLines(wallet, 15), want);
  json last = mine(1);  // the coinbase pays the mining address: the locked wallet's
  block = daemon->result("getblock", {{"hash", last[0]}});
  ASSERT_EQ(block["tx"].size(), 3u);
  want.push_back(block["tx"][0]["txid"]);
  want.push_back(toWallet.txidHex());
  EXPECT_EQ(awaitLines(wallet, 17), want);

  std::vector<std::string> tips = hashes.get<std::vector<std::string>>();
  tips.push_back(next[0]);
  tips.push_back(last[0]);
  EXPECT_EQ(awaitLines(blocks, 13), tips);
  EXPECT_TRUE(daemon->logEvents("notify command failed").empty());
}

TEST_F(Builders, AFailingNotifyCommandIsLogged) {
  startWithWallet("blocknotify=echo %s > /nonexistent/dir/file\n");
  json hashes = mine(1);
  std::vector<json> failures = daemon->logEvents("notify command failed", 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "warn");
  EXPECT_EQ(failures[0]["command"],
            "echo " + hashes[0].get<std::string>() + " > /nonexistent/dir/file");
  EXPECT_NE(failures[0]["status"], 0);
}

TEST_F(Builders, WaitForNewBlockAnswersWhenTheTipMovesOrTimeIsUp) {
  startWithWallet("", 1);
  json status = daemon->result("getstatus");
  const std::string tip = status["besthash"];

  // Nothing happens: the tip of the moment, timed out, not before its second.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon->result("waitfornewblock", {{"timeout", 1}}),
            json({{"hash", tip}, {"height", 1}, {"timedout", true}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  std::string upper = tip;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(daemon->result("waitfornewblock", {{"timeout", 1}, {"since", upper}})["timedout"],
            true);
  // A `since` that is not the tip: answered at once with the tip.
  EXPECT_EQ(daemon->result("waitfornewblock", {{"since", std::string(64, '0')}}),
            json({{"hash", tip}, {"height", 1}, {"timedout", false}}));

  // A block mined from another connection ends the wait within 100 ms of its answer.
  json waited;
  std::chrono::steady_clock::time_point waitedAt;
  std::thread waiter([&] {
    waited = daemon->result("waitfornewblock", {{"since", tip}, {"timeout", 30}});
    waitedAt = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; `since` covers it if not
  json mined = mine(1);
  auto minedAt = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_EQ(waited, json({{"hash", mined[0]}, {"height", 2}, {"timedout", false}}));
  const auto limit = TNTestThreadSanitizer || TNTestAddressSanitizer ? 1000ms : 100ms;
  EXPECT_LT(waitedAt - minedAt, limit);

  struct {
    const char* name;
    json params;
    std::string want;
  } refusals[] = {
      {"timeout 0", {{"timeout", 0}}, "'timeout' must be 1\u20133600 seconds"},
      {"timeout 3601", {{"timeout", 3601}}, "'timeout' must be 1\u20133600 seconds"},
      {"timeout text", {{"timeout", "5"}}, "parameter 'timeout' must be a number"},
      {"timeout fraction",
       {{"timeout", 1.5}},
       "parameter 'timeout' must be a non-negative integer"},
      {"since short", {{"since", "abc"}}, "'since' must be 64 hex characters"},
      {"since not hex", {{"since", std::string(64, 'z')}}, "'since' must be 64 hex characters"},
      {"since a number", {{"since", 5}}, "parameter 'since' must be a string"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(daemon->errorMessage("waitfornewblock", r.params), r.want) << r.name;
  }
  json error = errorOf("waitfornewblock", {{"blocks", 1}});
  EXPECT_EQ(error["code"], -32602);
}

TEST_F(Builders, TwoHundredWaitersLeaveOtherCallsAsFastAsBefore) {
  constexpr int kWaiters = 200;
  startWithWallet();
  // Milliseconds of `calls` getstatus exchanges, median.
  auto medianStatus = [&](int calls) {
    std::vector<double> took;
    for (int i = 0; i < calls; i++) {
      auto started = std::chrono::steady_clock::now();
      json reply = daemon->call("getstatus");
      took.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
      EXPECT_TRUE(reply.contains("result"));
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  };
  const double before = medianStatus(31);
  const uint64_t servedBefore = daemon->result("getstatus")["requests"];

  std::vector<int> sockets;
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"waitfornewblock","params":{"timeout":120}})";
  for (int i = 0; i < kWaiters; i++) {
    int fd = TNTestConnect(daemon->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TNTestSendAll(fd, TNTestPost(body, daemon->token())));
    sockets.push_back(fd);
    // The daemon's listen backlog is 16: a pause lets it accept before the queue overflows and
    // the system makes the next connection retry a second later.
    std::this_thread::sleep_for(1ms);
  }
  // Every waiter has reached the daemon's JSON-RPC layer (getstatus counts itself too).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  uint64_t polls = 1;
  while (daemon->result("getstatus")["requests"].get<uint64_t>() <
             servedBefore + kWaiters + polls &&
         std::chrono::steady_clock::now() < deadline) {
    polls++;
    std::this_thread::sleep_for(5ms);
  }
  const double during = medianStatus(31);
  const double limit = TNTestThreadSanitizer || TNTestAddressSanitizer ? 10.0 : 1.0;
  EXPECT_LT(during, limit) << "median before the waiters: " << before << " ms";

  json mined = mine(1);
  for (int fd : sockets) {
    TNTestReadResult read = TNTestReadUntilClosed(fd, 10s);
    ::close(fd);
    std::optional<json> reply = json::parse(TNTestParseReply(read.bytes).body, nullptr, false);
    EXPECT_EQ(reply.value_or(json())["result"],
              json({{"hash", mined[0]}, {"height", 1}, {"timedout", false}}));
  }
}
