/*
 * Talks to a server over IPv4 loopback as a raw client would. TNTestConnect opens the socket,
 * TNTestSendAll writes a request built by TNTestPost, TNTestReadUntilClosed collects bytes until
 * the peer closes or a deadline passes, and TNTestParseReply splits them into status, headers and
 * body. TNTestExchange runs that whole path on a fresh connection.
 */
#include "socket_testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

int TNTestConnect(uint16_t port, const char* fromAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding first sets the source address the server sees; the port stays 0, so the kernel picks
  // one.
  if (fromAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddress, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool TNTestSendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would end the test process; a return of 0 also counts as failure.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

TNTestReadResult TNTestReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  TNTestReadResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed each round, so interrupted polls and many small chunks
    // share one deadline; a time-out returns with closed left false.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return result;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      result.bytes.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // recv returned 0 (orderly end) or an error other than EINTR; both count as closed, and reset
    // marks only ECONNRESET.
    result.closed = true;
    result.reset = n < 0 && errno == ECONNRESET;
    return result;
  }
}

std::string TNTestPost(std::string_view body, std::string_view token,
                       std::string_view extraHeaders) {
  std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += extraHeaders;
  request += "\r\n";
  request += body;
  return request;
}

TNTestHTTPReply TNTestParseReply(const std::string& bytes) {
  TNTestHTTPReply reply;
  size_t lineEnd = bytes.find("\r\n");
  size_t headEnd = bytes.find("\r\n\r\n");
  if (lineEnd == std::string::npos || headEnd == std::string::npos) return reply;
  reply.statusLine = bytes.substr(0, lineEnd);
  if (reply.statusLine.rfind("HTTP/1.1 ", 0) != 0) return reply;
  // Offset 9 is just past "HTTP/1.1 ": for "HTTP/1.1 200 OK" atoi reads "200 OK", stops at the
  // space and gives 200.
  reply.status = std::atoi(reply.statusLine.c_str() + 9);
  // With no header lines the blank line starts at the status line's end, so headEnd equals lineEnd
  // and headers is empty.
  reply.headers = bytes.substr(lineEnd + 2, headEnd - lineEnd - 2);
  reply.body = bytes.substr(headEnd + 4);
  return reply;
}

TNTestHTTPReply TNTestExchange(uint16_t port, std::string_view request,
                               std::chrono::milliseconds timeout) {
  int fd = TNTestConnect(port);
  if (fd < 0) return {};
  TNTestSendAll(fd, request);
  TNTestReadResult read = TNTestReadUntilClosed(fd, timeout);
  ::close(fd);
  return TNTestParseReply(read.bytes);
}

size_t TNTestThreadCount() {
  size_t count = 0;
  std::error_code error;
  // Each entry of /proc/self/task is one thread; a read error ends the count early.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    count++;
  }
  return count;
}

bool TNTestRaiseFileLimit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // Only the soft limit moves: soft 1024, hard 4096 and wanted 2000 sets soft to 2000, while
  // wanted 8000 fails here.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
