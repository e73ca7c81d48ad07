// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from values the code itself
// makes, so the seeds follow the formats when they change. Run: build-fuzz/fuzz/fuzz_seeds
// fuzz/corpus
#include <filesystem>
#include <fstream>
#include <iostream>

#include "consensus/genesis.h"
#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/secret.h"
#include "core/signed_message.h"
#include "node/config.h"
#include "storage/block_log.h"
#include "storage/utxo_snapshot.h"
#include "wallet/wallet_file.h"
#include "wallet/wallet_key.h"

namespace {

// Set once by main before any seed is written; every seed path lives under it.
std::filesystem::path root;

// Creates the target directory on every call and truncates an existing file, so running the tool
// again replaces the old seeds.
void write(const std::string& target, const std::string& name, TNByteView bytes) {
  std::filesystem::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& target, const std::string& name, const std::string& text) {
  write(target, name, TNBytesFromString(text));
}

// A payment spending the genesis output, signed by a fresh key (not valid on chain; well formed).
TNTransaction signedPayment(const TNECKey& key) {
  TNBlockRef genesis = TNCreateGenesisBlock();
  TNTransaction tx;
  tx.inputs().push_back(TNTxInput::inputWithOutpoint(
      TNOutPoint::outPointWithTxid(genesis->transactions()[0]->txid(), 0)));
  TNBytes publicKey = *key.publicKeyData();
  // The two outputs add up to 4,999,990,000, which is 10,000 less than the 5,000,000,000 that the
  // sighash below is computed for.
  tx.outputs().push_back(TNTxOutput::outputWithAmount(4000000000, TNHash160(publicKey)));
  tx.outputs().push_back(TNTxOutput::outputWithAmount(999990000, TNBytes(20, 0x42)));
  // The sighash is computed before the public key and signature are placed in the input, and the
  // key then signs that digest.
  TNHash256 sighash = *tx.sighashForInput(0, 5000000000, TNBytes(20, 0x01));
  tx.inputs()[0].publicKey = publicKey;
  tx.inputs()[0].signature = *key.signDigest(sighash);
  tx.invalidateCache();
  return tx;
}

}  // namespace

int main(int argc, char** argv) {
  // With a wrong argument count the tool prints its usage and exits with status 2 without writing
  // anything.
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds <corpus directory>\n";
    return 2;
  }
  root = argv[1];
  TNBlockRef genesis = TNCreateGenesisBlock();
  std::shared_ptr<TNECKey> key = TNECKey::generate();
  TNTransaction payment = signedPayment(*key);

  write("transaction", "genesis_coinbase", genesis->transactions()[0]->serialize());
  write("transaction", "signed_payment", payment.serialize());

  // This is the genesis header with the payment added as a second transaction; the merkle root is
  // recomputed so the header matches both transactions.
  TNBlock block(genesis->header());
  block.transactions() = genesis->transactions();
  block.transactions().push_back(std::make_shared<TNTransaction>(payment));
  block.mutableHeader().merkleRoot = block.computeMerkleRoot();
  write("block", "genesis", genesis->serialize());
  write("block", "two_transactions", block.serialize());

  TNBytes log = TNBlockLogRecord(genesis->serialize());
  TNBytes second = TNBlockLogRecord(block.serialize());
  write("block_log", "one_record", log);
  // two_records is the one_record file with the second record appended, so the log scanner can get
  // past a first record it accepts.
  log.insert(log.end(), second.begin(), second.end());
  write("block_log", "two_records", log);

  TNUTXOView utxo;
  utxo[TNOutPoint::outPointWithTxid(genesis->transactions()[0]->txid(), 0)] =
      TNUTXOEntry::entryWithAmount(5000000000, genesis->transactions()[0]->outputs()[0].pubKeyHash,
                                   0, true);
  // This entry is output 1 of the payment, with the same amount and hash that signedPayment gave
  // it.
  utxo[TNOutPoint::outPointWithTxid(payment.txid(), 1)] =
      TNUTXOEntry::entryWithAmount(999990000, TNBytes(20, 0x42), 1, false);
  TNHash256 tip = genesis->blockHash();
  TNBytes image = *TNEncodeUTXOSnapshot(utxo, tip, 7);
  // The target appends the checksum itself.
  image.resize(image.size() - TNUTXOSnapshotChecksumSize);
  write("utxo_snapshot", "two_coins", image);

  // Every byte field is random, so this seed exercises the envelope's text format rather than a
  // decryption.
  TNWalletEnvelope envelope{*TNRandomBytes(16), 600000, *TNRandomBytes(12), *TNRandomBytes(16),
                            *TNRandomBytes(151)};
  writeText("wallet_envelope", "one_key", *TNWalletEnvelopeText(envelope));

  // The first key is the one that also signs the payment and the message seed.
  std::vector<TNWalletKeyRef> keys = {TNWalletKey::keyWithSecKey(key, false, 0),
                                      TNWalletKey::keyWithSecKey(TNECKey::generate(), true, 0)};
  std::optional<TNSecretBytes> payload = TNBuildWalletPayload(*TNRandomBytes(32), 1, 1, keys);
  write("wallet_payload", "two_keys", payload->bytes());

  writeText("json_rpc", "echo",
            R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"value":[1,2]}})");
  // A JSON array body rather than an object, naming the method that always fails.
  writeText("json_rpc", "batch_like", R"([{"jsonrpc":"2.0","id":"a","method":"fail"}])");
  writeText("json_rpc", "offqueue",
            R"({"jsonrpc":"2.0","id":null,"method":"offqueue","params":{"n":1.5}})");
  writeText("json_rpc", "deferred",
            R"({"jsonrpc":"2.0","id":3,"method":"later","params":{"n":2}})");
  // The parameter name x is not one of those registered for echo.
  writeText("json_rpc", "unknown_key",
            R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"x":true}})");

  writeText("config", "default", TNDefaultConfigText);
  // Covers a CRLF line ending, leading spaces, spaces around the equals sign, a repeated rpcbind
  // and a comment line.
  writeText("config", "crlf_and_bind",
            "rpcport=9000\r\nrpcbind=localhost\n  loglevel=debug\nrpcbind = 0.0.0.0\n#x=y\n");
  const std::string echo = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"value":2}})";
  // A selector byte leads each input: with its low bit set the target adds the right token after
  // the request line; the request follows.
  const std::string withToken(1, '\x01'), withoutToken(1, '\x00');
  // The Content-Length is taken from the body's own size, so the header always matches it.
  writeText("http_head", "echo_with_token",
            withToken + "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(echo.size()) +
                "\r\n\r\n" + echo);
  // A mixed-case header name with two spaces, a declared length of 9 for a 2-byte body, and a
  // wrong token with the selector bit clear.
  writeText(
      "http_head", "short_body_without_token",
      withoutToken + "POST / HTTP/1.1\r\ncontent-LENGTH:  9\r\nAuthorization: Bearer x\r\n\r\n{}");
  writeText("http_head", "get", withToken + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

  // These seeds sit at the parser's edges: the largest whole amount, the smallest unit, a bare
  // trailing point and the largest fraction over the whole-coin limit.
  writeText("cli_amount", "whole", "21000000");
  writeText("cli_amount", "eight_decimals", "0.00000001");
  writeText("cli_amount", "trailing_point", "1.");
  writeText("cli_amount", "largest_fraction", "21000000.99999999");
  TNHash256 messageDigest = TNSignedMessageDigest("I own this address");
  write("message_signature", "signed",
        TNEncodeMessageSignature({*key->publicKeyData(), *key->signDigest(messageDigest)}));
  writeText("json_reader", "unlock",
            R"({"jsonrpc":"2.0","id":1,"method":"walletunlock","params":{"passphrase":"correct )"
            R"(horse \u00e9\ud83d\ude00","timeout":60}})");
  // The numbers go beyond the 64-bit signed and unsigned ranges and beyond the range of a double,
  // and the key dup appears twice.
  writeText("json_reader", "numbers",
            R"({"n":[0,-0,1.5e3,-9223372036854775809,18446744073709551616,1e309],"dup":1,)"
            R"("dup":[true,false,null]})");
  // Traced with the reader fuzzer's measure, the outer object is level 1, the 18 arrays are levels
  // 2 to 19 and the inner object is level 20, which is deeper than its tight limit of 16.
  writeText("json_reader", "nested",
            "{\"x\":" + std::string(18, '[') + "{}" + std::string(18, ']') + "}");
  // A top-level array, which the object reader must refuse.
  writeText("json_reader", "not_an_object", R"([{"a":1}])");

  // Socket tables as the kernel prints them: the daemon's listener and both ends of a connection
  // (and a TIME_WAIT line), then a dual-stack listener's connection in tcp6.
  auto socketLine = [](const std::string& local, const std::string& remote, const char* state,
                       unsigned uid) {
    // Builds one table row from the local address, the remote address, the state and the owner's
    // uid, with the remaining columns fixed.
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
  };
  const std::string mapped = "0000000000000000FFFF00000100007F";
  const std::string any6(32, '0');
  // A header line and then four rows; the last row is owned by uid 0 and the others by uid 1000.
  writeText("socket_table", "tcp",
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
            "timeout inode\n" +
                socketLine("0100007F:2111", "00000000:0000", "0A", 1000) +
                socketLine("0100007F:9C40", "0100007F:2111", "01", 1000) +
                socketLine("0100007F:2111", "0100007F:9C40", "01", 1000) +
                socketLine("0100007F:2111", "0100007F:9C41", "06", 0));
  writeText("socket_table", "tcp6_mapped",
            "  sl  local_address                         remote_address                        st "
            "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
                socketLine(any6 + ":2111", any6 + ":0000", "0A", 1001) +
                socketLine(mapped + ":2111", mapped + ":9C40", "03", 1001));
  // The output names the root only once, since every seed lives under it.
  std::cout << "seeds written to " << root << "\n";
  return 0;
}
