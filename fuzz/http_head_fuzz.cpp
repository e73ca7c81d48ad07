// The RPC server's per-connection handling over arbitrary request bytes, through a real loopback
// socket: the bytes are sent, the sending side is closed, and whatever comes back must be nothing
// (an incomplete request) or one whole HTTP reply whose Content-Length matches its body. An input
// is one selector byte (low bit: add the right token) followed by the request bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz.h"
#include "rpc/server.h"

namespace {

const char kTokenHex[] = "1111111111111111111111111111111111111111111111111111111111111111";

std::shared_ptr<TNRPCServer> makeServer() {
  TNRPCServerOptions options;
  options.ioTimeout = std::chrono::milliseconds(500);
  options.requestDeadline = std::chrono::milliseconds(1000);
  options.listenBacklog = 256;
  options.rateBurst = 1e15;  // every input reaches the token check, not the bucket
  auto dispatcher = std::make_shared<TNRPCDispatcher>(std::make_shared<TNSerialQueue>("state"));
  dispatcher->registerMethod("echo", {"value"},
                             [](const nlohmann::json& params,
                                TNError*) -> std::optional<nlohmann::json> { return params; });
  auto server = TNRPCServer::create(0, TNBytes(32, 0x11), dispatcher, options);
  if (!server->startWithError()) __builtin_trap();
  return server;
}

std::string exchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer (and close) before it has read everything
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<TNRPCServer> server = makeServer();
  // The first byte only selects: with its low bit set, the right token is added after the request
  // line, so that half the inputs reach the body. It is not part of the request, whose own first
  // byte (the 'P' of every POST) would always choose the same way.
  if (size == 0) return 0;
  bool withToken = data[0] & 1;
  std::string request(TNFuzzText(data + 1, size - 1));
  if (withToken) {
    size_t end = request.find("\r\n");
    if (end != std::string::npos) {
      request.insert(end + 2, std::string("Authorization: Bearer ") + kTokenHex + "\r\n");
    }
  }
  std::string reply = exchange(server->port(), request);
  if (reply.empty()) return 0;
  TN_FUZZ_REQUIRE(reply.starts_with("HTTP/1.1 "));
  size_t headEnd = reply.find("\r\n\r\n");
  TN_FUZZ_REQUIRE(headEnd != std::string::npos);
  size_t length = reply.find("Content-Length: ");
  TN_FUZZ_REQUIRE(length != std::string::npos && length < headEnd);
  TN_FUZZ_REQUIRE(std::stoul(reply.substr(length + 16)) == reply.size() - headEnd - 4);
  return 0;
}
