#include "cli/call.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "cli/options.h"
#include "cli/peer_owner.h"
#include "cli/term.h"
#include "core/secret.h"
#include "platform/file_io.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/work_queue.h"

std::string TNCLIDataDir;
uint16_t TNCLIPort = TNCLIDefaultPort;

namespace {

// Seven days: in effect no limit, since mining thousands of blocks may legitimately take hours.
constexpr long kRequestTimeoutSeconds = 604'800;
constexpr size_t kTokenLength = 64;
// The token file is 65 bytes; anything far larger is not one and is not read whole.
constexpr size_t kTokenFileReadLimit = 1 << 20;
// The largest answers (a full block, a long address list) are a few MiB; a listener that sends
// more is not the daemon, and must not make the client hold whatever it sends.
constexpr size_t kMaxReplyBytes = 16 << 20;
#ifdef __linux__
// Where the kernel's socket tables exist, no token or passphrase leaves without the check below.
constexpr bool kPeerCheckRequired = true;
#else
constexpr bool kPeerCheckRequired = false;
#endif

bool fail(TNError* error, const char* domain, int64_t code, std::string message) {
  return TNFail(error, domain, std::move(message), code);
}

std::string tokenPath() { return TNCLIDataDir + "/token"; }

// The refusal for a data directory, token or tarnel.conf that another user could have written
// (choosing the token, or the port the token is sent to) or can read; nothing when all are the
// user's alone or absent (an absent token is reported by readToken).
std::optional<std::string> privacyProblem() {
  if (auto problem = TNPrivacyProblem(TNCLIDataDir, TNPrivateKind::dataDirectory)) return problem;
  if (auto problem = TNPrivacyProblem(tokenPath(), TNPrivateKind::file)) return problem;
  return TNPrivacyProblem(TNCLIDataDir + "/tarnel.conf", TNPrivateKind::file);
}

// The bearer token of <TNCLIDataDir>/token, trimmed; nothing when unreadable or malformed.
std::optional<std::string> readToken() {
  TNFileRead<std::string> read =
      TNReadRegularFile(tokenPath(), kTokenFileReadLimit, TNFileOwnership::userOnly);
  if (!read.ok() || !TNIsValidUTF8(read.contents)) return std::nullopt;
  std::string_view token = TNTrimWhitespace(read.contents);
  if (TNUTF16Length(token) != kTokenLength) return std::nullopt;
  // A line break or other control character would end the Authorization header early and let
  // the file's content write its own header lines into the request.
  for (char c : token) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(token);
}

// Failures that mean "nobody answered": refused, and connections dropped before a whole reply.
bool isUnreachable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

struct Reply {
  std::string body;
  bool tooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* destination) {
  Reply* reply = static_cast<Reply*>(destination);
  if (size * count > kMaxReplyBytes - reply->body.size()) {
    reply->tooLarge = true;
    return 0;  // curl ends the transfer
  }
  reply->body.append(data, size * count);
  return size * count;
}

// What the check of the listener found, for the message after curl gives up.
struct PeerCheck {
  uint16_t port = 0;
  std::optional<std::string> refusal;
};

// Runs once the connection stands and before a byte of the request is sent: the other end must
// be a socket of this user, as the daemon's is. Any other local user can bind the port while the
// daemon is down, and would otherwise be handed the token (lasting control of the wallet) and any
// passphrase.
int checkPeer(void* data, char* serverAddress, char* clientAddress, int serverPort,
              int clientPort) {
  PeerCheck* check = static_cast<PeerCheck*>(data);
  const std::string where = "127.0.0.1:" + std::to_string(check->port);
  const std::string cannotTell =
      "cannot tell which user holds " + where + " \u2014 nothing was sent";
  if (std::string_view(serverAddress) != "127.0.0.1" ||
      std::string_view(clientAddress) != "127.0.0.1" || serverPort != check->port ||
      clientPort <= 0 || clientPort > 65535) {
    check->refusal = cannotTell;
    return CURL_PREREQFUNC_ABORT;
  }
  TNPeerOwner owner = TNFindLoopbackServerOwner(check->port, static_cast<uint16_t>(clientPort));
  if (owner.status == TNPeerOwnerStatus::found && owner.uid == ::geteuid()) {
    return CURL_PREREQFUNC_OK;
  }
  if (owner.status == TNPeerOwnerStatus::unavailable && !kPeerCheckRequired) {
    return CURL_PREREQFUNC_OK;
  }
  if (owner.status == TNPeerOwnerStatus::found) {
    check->refusal = where + " is held by uid " + std::to_string(owner.uid) +
                     ", not by your tarneld \u2014 nothing was sent; stop that program, or move "
                     "Tarnel to a free port (rpcport= in tarnel.conf)";
  } else {
    check->refusal = cannotTell + " (the kernel's socket table does not show the connection)";
  }
  return CURL_PREREQFUNC_ABORT;
}

// Replaces the control characters of every string and key in the value (TNPrintableText). Walks
// with its own stack: a reply nested a million levels deep must not exhaust the thread's.
void makePrintable(nlohmann::json& root) {
  std::vector<nlohmann::json*> pending = {&root};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      std::string& text = value->get_ref<std::string&>();
      std::string printable = TNPrintableText(text);
      if (printable != text) text = std::move(printable);
    } else if (value->is_array()) {
      for (nlohmann::json& element : *value) pending.push_back(&element);
    } else if (value->is_object()) {
      std::vector<std::string> renamed;
      for (const auto& [key, member] : value->items()) {
        if (TNPrintableText(key) != key) renamed.push_back(key);
      }
      for (const std::string& key : renamed) {
        nlohmann::json member = std::move((*value)[key]);
        value->erase(key);
        (*value)[TNPrintableText(key)] = std::move(member);
      }
      for (auto& [key, member] : value->items()) pending.push_back(&member);
    }
  }
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// POSTs the body and collects the reply; nothing with *error set on a transport failure.
std::optional<std::string> post(const std::string& token, const std::string& body, TNError* error) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] {
    // Every command waits for this: curl would have OpenSSL read openssl.cnf, load every error
    // string and clean up at exit, a sixth of the client's start-up, none of it used by plain HTTP
    // on loopback. Settling those choices first turns curl's own initialisation into no-ops.
    OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
        nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });

  CurlHandle handle;
  if (!handle.curl) {
    fail(error, TNCLIErrorDomain, 2, "request failed");
    return std::nullopt;
  }
  CURL* curl = handle.curl;
  const std::string url = "http://127.0.0.1:" + std::to_string(TNCLIPort) + "/";
  std::string authorization = "Authorization: Bearer " + token;
  handle.headers = curl_slist_append(handle.headers, "Content-Type: application/json");
  handle.headers = curl_slist_append(handle.headers, authorization.c_str());
  // Without this curl would wait for a "100 Continue" before sending larger bodies.
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  TNSecureZero(authorization.data(), authorization.size());

  Reply reply;
  PeerCheck peerCheck{TNCLIPort, std::nullopt};
  char transportMessage[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // The daemon is on loopback; a proxy from the environment must never see the token.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // calls also run on the spinner's worker
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transportMessage);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, checkPeer);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &peerCheck);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) return std::move(reply.body);
  if (peerCheck.refusal) {
    fail(error, TNCLIErrorDomain, 2, *peerCheck.refusal);
    return std::nullopt;
  }
  if (reply.tooLarge) {
    fail(error, TNCLIErrorDomain, 3,
         "daemon returned an unreadable response (larger than " +
             std::to_string(kMaxReplyBytes >> 20) + " MiB)");
    return std::nullopt;
  }
  if (isUnreachable(code)) {
    fail(error, TNCLIErrorDomain, 2,
         "cannot reach tarneld on 127.0.0.1:" + std::to_string(TNCLIPort) +
             " — start it with:  tarneld");
    return std::nullopt;
  }
  std::string description = transportMessage;
  if (description.empty()) description = curl_easy_strerror(code);
  if (description.empty()) description = "request failed";
  // curl quotes what the other end sent in some of its messages.
  fail(error, TNCLIErrorDomain, 2, TNPrintableText(description));
  return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> TNCLICall(std::string_view method,
                                        const std::optional<nlohmann::json>& params,
                                        TNError* error) {
  if (std::optional<std::string> problem = privacyProblem()) {
    fail(error, TNCLIErrorDomain, 1, *problem);
    return std::nullopt;
  }
  std::optional<std::string> token = readToken();
  if (!token) {
    fail(error, TNCLIErrorDomain, 1,
         "no auth token at " + tokenPath() + " — is tarneld running? Start it with:  tarneld");
    return std::nullopt;
  }

  nlohmann::json request = {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", std::string(method)},
                            {"params", params.value_or(nlohmann::json::object())}};
  std::optional<std::string> body = TNJSONWrite(request);
  if (!body) {
    fail(error, TNCLIErrorDomain, 2, "request failed");
    return std::nullopt;
  }
  std::optional<std::string> reply = post(*token, *body, error);
  // The body may carry a passphrase.
  TNSecureZero(body->data(), body->size());
  TNSecureZero(token->data(), token->size());
  if (!reply) return std::nullopt;

  std::optional<nlohmann::json> answer = TNJSONParse(*reply);
  if (!answer || !answer->is_object()) {
    fail(error, TNCLIErrorDomain, 3, "daemon returned an unreadable response");
    return std::nullopt;
  }
  // Every text of the answer is printed by some command: none may carry terminal controls.
  makePrintable(*answer);
  auto rpcError = answer->find("error");
  if (rpcError != answer->end() && rpcError->is_object()) {
    auto message = rpcError->find("message");
    fail(error, TNCLIRPCErrorDomain, 4,
         message != rpcError->end() && message->is_string() ? message->get<std::string>()
                                                            : "RPC error");
    return std::nullopt;
  }
  auto result = answer->find("result");
  if (result == answer->end()) return nlohmann::json::object();
  return std::move(*result);
}

std::optional<nlohmann::json> TNCLICallWithSpinner(std::string_view method,
                                                   const std::optional<nlohmann::json>& params,
                                                   std::string_view label, TNError* error) {
  static const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  struct Outcome {
    std::optional<nlohmann::json> result;
    TNError error;
    TNSemaphore done;
  };
  auto outcome = std::make_shared<Outcome>();
  TNGlobalQueue().async([outcome, method = std::string(method), params] {
    outcome->result = TNCLICall(method, params, &outcome->error);
    outcome->done.signal();
  });

  const bool terminal = isatty(STDOUT_FILENO) != 0;
  size_t frame = 0;
  while (!outcome->done.waitFor(std::chrono::milliseconds(120))) {
    if (!terminal) continue;
    std::string line = "\r" + TNAccent(kFrames[frame % 10]) + " " + std::string(label) + " ";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    frame++;
  }
  if (terminal) {
    std::fputs("\r\x1b[K", stdout);
    std::fflush(stdout);
  }
  if (!outcome->result && error) *error = outcome->error;
  return std::move(outcome->result);
}

void TNCLIPrintSuccess(std::string_view text) {
  std::string line = TNGood("✔") + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void TNCLIPrintFailure(std::string_view text) {
  std::string line = TNBad("✖") + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void TNCLIPrintError(const TNError& error) {
  TNCLIPrintFailure(error.message.empty() ? "unknown error" : error.message);
}
