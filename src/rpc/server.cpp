#include "rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/hash.h"
#include "core/secret.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr int64_t kMaxBodyBytes = 1048576;
// After accept() fails for lack of descriptors, or while every socket under the cap belongs to a
// connection task, the listener rests this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kMaxOpenConnections = 4096;

// The cap on open client sockets: the one asked for, or half the descriptors this process may
// open, leaving the other half to its files and pipes.
size_t openConnectionCap(size_t asked) {
  if (asked > 0) return asked;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxOpenConnections;
  }
  return std::clamp<size_t>(limit.rlim_cur / 2, 1, kMaxOpenConnections);
}

uint64_t monotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool errnoError(TNError* error, const std::string& operation) {
  int code = errno;
  return TNFail(error, TNRPCErrorDomain, operation + ": " + std::strerror(code), code);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Writes everything, retrying interrupted writes; any other failure ends the writing silently.
// MSG_NOSIGNAL: a client that has gone away costs a failed write, never a SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void sendResponse(int fd, int status, const std::string& body) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  sendAll(fd, head + body);
}

// Ends the connection after a response. Unread request bytes would make close() send a reset that
// can destroy the response before the client reads it, so send our FIN first and drain what the
// client has already sent.
void closeAfterResponse(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[kReadChunk];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  TNSecureZero(scratch, sizeof scratch);
  ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header judgement

struct TNRPCServer::HeaderVerdict {
  int status = 0;  // 0: go on and read the body
  std::string message;
  int64_t contentLength = 0;
};

TNRPCServer::HeaderVerdict TNRPCServer::judgeHeaders(std::string_view headerBlock) {
  if (!TNIsValidUTF8(headerBlock)) return {400, "malformed headers"};
  std::vector<std::string_view> lines;
  for (;;) {
    size_t end = headerBlock.find("\r\n");
    lines.push_back(headerBlock.substr(0, end));
    if (end == std::string_view::npos) break;
    headerBlock.remove_prefix(end + 2);
  }

  // The request line: only the method is looked at, but it must have at least three parts.
  std::string_view requestLine = lines[0];
  size_t parts = 1 + std::count(requestLine.begin(), requestLine.end(), ' ');
  if (parts < 3 || requestLine.substr(0, requestLine.find(' ')) != "POST") {
    return {405, "only POST is supported"};
  }

  std::map<std::string, std::string_view> fields;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(lines[i].substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fields[name] = TNTrimBlanks(lines[i].substr(colon + 1));
  }

  int64_t contentLength = TNLenientInt64(fields["content-length"]);
  if (contentLength < 1 || contentLength > kMaxBodyBytes) {
    return {413, "body must be 1 byte \u2013 1 MiB"};
  }

  std::optional<TNBytes> presented;
  std::string_view authorization = fields["authorization"];
  if (authorization.substr(0, 7) == "Bearer ") {
    presented = TNBytesFromString(authorization.substr(7));
  }
  const bool authenticated = TNConstantTimeEqual(presented, std::optional<TNBytes>(_tokenHexData));
  // Requests without the token are counted in a bucket of their own (guessing is throttled all
  // the same), so no process without the token can spend the owner's requests.
  if (!rateLimitAllows(authenticated ? _ownerBucket : _strangerBucket)) {
    return {429, "rate limit exceeded \u2014 slow down"};
  }
  if (!authenticated) {
    return {401,
            "missing or invalid auth token \u2014 pass the contents of <datadir>/token as "
            "'Authorization: Bearer <token>'"};
  }
  return {0, "", contentLength};
}

bool TNRPCServer::rateLimitAllows(RateBucket& bucket) {
  std::lock_guard lock(_rateLock);
  uint64_t now = monotonicNanoseconds();
  double elapsed = static_cast<double>(now - bucket.lastRefillNS) / 1e9;
  bucket.lastRefillNS = now;
  double tokens = std::min(bucket.tokens + elapsed * bucket.refillPerSecond, bucket.burst);
  bool allowed = tokens >= 1.0;
  if (allowed) tokens -= 1.0;
  bucket.tokens = tokens;
  return allowed;
}

// ---------------------------------------------------------------------------------------------
// The listener: accepts connections and reads their requests without blocking, on one thread.

struct TNRPCServer::Listener {
  struct Connection {
    // Wiped whenever it grows or goes: the body may carry a passphrase.
    TNSecretBuffer buffer;
    Clock::time_point acceptedAt;
    Clock::time_point lastByteAt;
    bool inBody = false;
    size_t bodyStart = 0;
    size_t contentLength = 0;
  };

  Listener(std::weak_ptr<TNRPCServer> owner, int listenFD, int wakeRead, int wakeWrite,
           TNRPCServerOptions limits)
      : server(std::move(owner)),
        listenFD(listenFD),
        wakeRead(wakeRead),
        wakeWrite(wakeWrite),
        options(limits),
        connectionCap(openConnectionCap(limits.maxOpenConnections)) {}

  void run();
  // Stops accepting; returns once the listening socket is closed.
  void stopListening();
  // Ends the loop soon, dropping unfinished connections; does not wait.
  void terminate() {
    terminating.store(true);
    std::lock_guard lock(stateMutex);
    wakeLocked();
  }

 private:
  void acceptPending();
  // At the cap: closes, without a response, the connection still being read that has been quiet
  // longest. Nothing when every open socket belongs to a connection task.
  void closeQuietest();
  void readFrom(int fd, Connection& connection);
  // The request on fd is complete or refused: hand it to a connection task.
  void handOver(int fd, int status, std::string message, TNSecretBuffer body);
  void closeListener();
  void dropConnection(int fd);
  // Interrupts poll(). Only while the loop runs: afterwards the pipe's descriptors are closed and
  // their numbers may already belong to another file. Called with stateMutex held.
  void wakeLocked() {
    if (!running) return;
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
  }
  int pollTimeoutMs(Clock::time_point now) const;

  const std::weak_ptr<TNRPCServer> server;
  int listenFD;
  const int wakeRead;
  const int wakeWrite;
  const TNRPCServerOptions options;
  const size_t connectionCap;
  std::unordered_map<int, Connection> connections;
  // Sockets handed to connection tasks and not yet closed by them.
  const std::shared_ptr<std::atomic<size_t>> inTasks = std::make_shared<std::atomic<size_t>>(0);
  Clock::time_point acceptPausedUntil{};

  std::atomic<bool> terminating{false};
  std::mutex stateMutex;
  std::condition_variable listenerClosed;
  bool stopRequested = false;  // under stateMutex
  bool listening = true;       // under stateMutex
  bool running = true;         // under stateMutex; false once the loop has closed everything
};

void TNRPCServer::Listener::run() {
  std::vector<pollfd> fds;
  std::vector<int> order;
  while (!terminating.load()) {
    {
      std::lock_guard lock(stateMutex);
      if (stopRequested && listenFD >= 0) closeListener();
    }
    if (listenFD < 0 && connections.empty()) break;  // stopped, and every request handed over

    Clock::time_point now = Clock::now();
    fds.clear();
    order.clear();
    fds.push_back({wakeRead, POLLIN, 0});
    bool pollListener = listenFD >= 0 && now >= acceptPausedUntil;
    if (pollListener) fds.push_back({listenFD, POLLIN, 0});
    for (const auto& [fd, connection] : connections) {
      fds.push_back({fd, POLLIN, 0});
      order.push_back(fd);
    }
    int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs(now));
    if (ready < 0 && errno != EINTR) break;

    size_t index = 0;
    if (ready > 0 && fds[index].revents) {
      char scratch[64];
      while (::read(wakeRead, scratch, sizeof scratch) > 0) {
      }
    }
    index++;
    if (pollListener) {
      if (ready > 0 && fds[index].revents && !terminating.load()) acceptPending();
      index++;
    }
    for (size_t k = 0; k < order.size(); k++, index++) {
      if (ready <= 0 || fds[index].revents == 0) continue;
      auto found = connections.find(order[k]);
      if (found != connections.end()) readFrom(found->first, found->second);
    }

    // Stalled or too slow: closed without a response.
    now = Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      const Connection& connection = it->second;
      if (now - connection.lastByteAt >= options.ioTimeout ||
          now - connection.acceptedAt >= options.requestDeadline) {
        ::close(it->first);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::lock_guard lock(stateMutex);
  if (listenFD >= 0) closeListener();
  for (const auto& [fd, connection] : connections) ::close(fd);
  connections.clear();
  ::close(wakeRead);
  ::close(wakeWrite);
  running = false;
}

int TNRPCServer::Listener::pollTimeoutMs(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [fd, connection] : connections) {
    next = std::min({next, connection.lastByteAt + options.ioTimeout,
                     connection.acceptedAt + options.requestDeadline});
  }
  if (listenFD >= 0 && acceptPausedUntil > now) next = std::min(next, acceptPausedUntil);
  if (next == Clock::time_point::max()) return -1;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
}

void TNRPCServer::Listener::closeListener() {
  ::close(listenFD);
  listenFD = -1;
  listening = false;
  listenerClosed.notify_all();
}

void TNRPCServer::Listener::stopListening() {
  std::unique_lock lock(stateMutex);
  if (!listening) return;
  stopRequested = true;
  wakeLocked();
  listenerClosed.wait(lock, [&] { return !listening; });
}

void TNRPCServer::Listener::acceptPending() {
  for (;;) {
    if (connections.empty() && inTasks->load() >= connectionCap) {
      acceptPausedUntil = Clock::now() + kAcceptPause;  // the tasks give sockets back soon
      return;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept(listenFD, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        acceptPausedUntil = Clock::now() + kAcceptPause;  // out of descriptors, most likely
      }
      return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      TNLog(TNLogLevelWarn, "rejected non-loopback connection");
      ::close(fd);
      continue;
    }
    if (connections.size() + inTasks->load() >= connectionCap) closeQuietest();
    setTimeouts(fd, options.ioTimeout);
    setNonBlocking(fd, true);
    Clock::time_point now = Clock::now();
    Connection& connection = connections[fd];
    connection.acceptedAt = now;
    connection.lastByteAt = now;
  }
}

void TNRPCServer::Listener::closeQuietest() {
  auto quietest = std::min_element(
      connections.begin(), connections.end(),
      [](const auto& a, const auto& b) { return a.second.lastByteAt < b.second.lastByteAt; });
  if (quietest == connections.end()) return;
  ::close(quietest->first);
  connections.erase(quietest);
}

void TNRPCServer::Listener::dropConnection(int fd) {
  ::close(fd);
  connections.erase(fd);
}

void TNRPCServer::Listener::readFrom(int fd, Connection& connection) {
  char chunk[kReadChunk];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return dropConnection(fd);  // closed by the client, or failed: no response
  connection.lastByteAt = Clock::now();
  TNSecretBuffer& buffer = connection.buffer;
  const size_t received = static_cast<size_t>(n);
  // The chunk on this thread's stack is wiped once its bytes are in the buffer.
  struct ChunkWipe {
    char* bytes;
    size_t size;
    ~ChunkWipe() { TNSecureZero(bytes, size); }
  } chunkWipe{chunk, received};

  if (connection.inBody) {
    // A client that sends more than it announced is misbehaving: no response.
    if (buffer.size() + received > connection.bodyStart + connection.contentLength) {
      return dropConnection(fd);
    }
    buffer.insert(buffer.end(), chunk, chunk + received);
    if (buffer.size() == connection.bodyStart + connection.contentLength) {
      handOver(fd, 0, "", TNSecretBuffer(buffer.begin() + connection.bodyStart, buffer.end()));
    }
    return;
  }

  // Room for the largest header block at once: fewer copies to wipe on the way.
  if (buffer.empty()) buffer.reserve(kMaxHeaderBytes + kReadChunk);
  buffer.insert(buffer.end(), chunk, chunk + received);
  const std::string_view text(buffer.data(), buffer.size());
  // The header block, blank line included, must end within the first 8 KiB.
  size_t end = text.substr(0, kMaxHeaderBytes).find("\r\n\r\n");
  if (end == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) handOver(fd, 431, "headers exceed 8 KiB", {});
    return;
  }
  std::shared_ptr<TNRPCServer> owner = server.lock();
  if (!owner) return dropConnection(fd);
  HeaderVerdict verdict = owner->judgeHeaders(text.substr(0, end));
  owner.reset();
  if (verdict.status != 0) return handOver(fd, verdict.status, verdict.message, {});
  connection.inBody = true;
  connection.bodyStart = end + 4;
  connection.contentLength = static_cast<size_t>(verdict.contentLength);
  // Bytes beyond the announced length that came with the headers are ignored.
  const size_t whole = connection.bodyStart + connection.contentLength;
  if (buffer.size() >= whole) {
    handOver(fd, 0, "",
             TNSecretBuffer(buffer.begin() + connection.bodyStart, buffer.begin() + whole));
    return;
  }
  // The rest of the body arrives into room made once (the request is authenticated by now).
  buffer.reserve(whole);
}

void TNRPCServer::Listener::handOver(int fd, int status, std::string message, TNSecretBuffer body) {
  connections.erase(fd);
  std::shared_ptr<TNRPCServer> owner = server.lock();
  if (!owner) {
    ::close(fd);
    return;
  }
  setNonBlocking(fd, false);  // the connection task writes with the socket's send time-out
  inTasks->fetch_add(1);
  if (status != 0) {
    owner->_connQueue->async([fd, status, message = std::move(message), inTasks = inTasks] {
      refuse(fd, status, message);
      inTasks->fetch_sub(1);
    });
  } else {
    // The socket stays counted until its response is written, which for a long call or a
    // deferred method comes after the task has ended.
    owner->_connQueue->async([owner, fd, body = std::move(body), inTasks = inTasks]() mutable {
      owner->serveRequest(fd, body, [inTasks] { inTasks->fetch_sub(1); });
    });
  }
}

// ---------------------------------------------------------------------------------------------
// The server object

TNRPCServer::TNRPCServer(uint16_t port, const TNBytes& authToken,
                         std::shared_ptr<TNRPCDispatcher> dispatcher, TNRPCServerOptions options)
    : _port(port),
      _tokenHexData(TNBytesFromString(TNHexFromData(authToken))),
      _dispatcher(std::move(dispatcher)),
      _options(options),
      _connQueue(
          std::make_unique<TNConcurrentQueue>("tarnel.rpc.conn", options.maxConnectionThreads)),
      _longQueue(
          std::make_unique<TNConcurrentQueue>("tarnel.rpc.long", options.maxLongCallThreads)),
      _ownerBucket{options.rateBurst, options.rateRefillPerSecond, options.rateBurst,
                   monotonicNanoseconds()},
      _strangerBucket{options.strangerRateBurst, options.strangerRateRefillPerSecond,
                      options.strangerRateBurst, monotonicNanoseconds()},
      _acceptQueue(std::make_unique<TNSerialQueue>("tarnel.rpc.accept")) {}

std::shared_ptr<TNRPCServer> TNRPCServer::create(uint16_t port, const TNBytes& authToken,
                                                 std::shared_ptr<TNRPCDispatcher> dispatcher,
                                                 TNRPCServerOptions options) {
  return std::shared_ptr<TNRPCServer>(
      new TNRPCServer(port, authToken, std::move(dispatcher), options));
}

TNRPCServer::~TNRPCServer() {
  // The listener's thread ends on its own; _acceptQueue (destroyed first) waits for it unless this
  // destructor runs on that very thread.
  if (_listener) _listener->terminate();
}

bool TNRPCServer::startWithError(TNError* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(error, "socket() failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(_port.load());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    bool result = errnoError(error, "cannot bind 127.0.0.1:" + std::to_string(_port.load()) +
                                        " (is another tarneld running?)");
    ::close(fd);
    return result;
  }
  if (::listen(fd, _options.listenBacklog) != 0) {
    bool result = errnoError(error, "listen() failed");
    ::close(fd);
    return result;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    _port.store(ntohs(address.sin_port));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    bool result = errnoError(error, "pipe() failed");
    ::close(fd);
    return result;
  }
  setNonBlocking(fd, true);
  _listener = std::make_shared<Listener>(weak_from_this(), fd, wake[0], wake[1], _options);
  _acceptQueue->async([listener = _listener] { listener->run(); });
  TNLog(TNLogLevelInfo, "rpc listening", {{"bind", "127.0.0.1"}, {"port", _port.load()}});
  return true;
}

void TNRPCServer::stop() {
  if (_listener) _listener->stopListening();
}

void TNRPCServer::serveRequest(int fd, TNSecretBuffer& body, std::function<void()> closed) {
  // Written on the thread that answers: this task for most methods, a thread of the long lane for
  // a long call, and for a deferred one the thread its reply is called on. A deferred answer is a
  // short line into a send buffer the client has never filled, so writing it does not wait for the
  // client to read.
  const std::string_view text(body.data(), body.size());
  TNRPCPreparedCall call = _dispatcher->prepareCall(text);
  // Parsed: the body (a passphrase among its bytes) is not needed again, and is wiped before the
  // answer can reach the client, not when this task's buffer goes some time after.
  TNSecureZero(body.data(), body.size());
  TNRPCRespond respond = [fd, closed = std::move(closed)](std::string response) {
    sendResponse(fd, 200, response);
    closeAfterResponse(fd);
    closed();
  };
  if (!call.runsLong()) return _dispatcher->runCall(std::move(call), std::move(respond));
  // This connection thread goes back to the short methods at once.
  _longQueue->async(
      [owner = shared_from_this(), call = std::make_shared<TNRPCPreparedCall>(std::move(call)),
       respond = std::move(respond)] { owner->_dispatcher->runCall(std::move(*call), respond); });
}

void TNRPCServer::refuse(int fd, int status, const std::string& message) {
  nlohmann::json object = {{"error", {{"code", status}, {"message", message}}}};
  sendResponse(fd, status, TNJSONWrite(object).value_or(""));
  closeAfterResponse(fd);
}
