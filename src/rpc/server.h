// TNRPCServer: the daemon's only door. A minimal HTTP/1.1 listener on 127.0.0.1 (one POST per
// connection, size limits, a connection cap, a bearer token, and two rate buckets: one for
// requests with the token, one for those without) that hands each accepted request body to a
// TNRPCDispatcher and sends back its answer. Request bytes are held in buffers that are wiped
// when they grow or go, since a body may carry a passphrase. The JSON-RPC layer and the
// method registry live in rpc/dispatcher.h; what the methods do lives in node/rpc_methods.
//
// How connections are served: one thread ("tarnel.rpc.accept") accepts and reads every request with
// non-blocking sockets, so idle or trickling clients hold no worker thread. Each connection must
// deliver its whole request within requestDeadline and may not stall longer than ioTimeout between
// bytes; otherwise it is closed without a response. A connection whose request is complete, or
// refused at the HTTP level, becomes one task on the concurrent queue "tarnel.rpc.conn" (at most
// maxConnectionThreads threads; further tasks wait in order), which has the dispatcher check the
// body, run the method and write the response. A call of a long off-queue method (generate) is
// passed on from there to a lane of its own, "tarnel.rpc.long" (at most maxLongCallThreads
// threads; further calls wait there, holding no thread), so however many long calls run, the
// short methods (getstatus, minerstop, stop) always find a connection thread. A deferred method
// (waitfornewblock) holds only its socket, and its response is written by whichever thread
// answers it.
// Open client sockets are capped below the process's descriptor limit, so a crowd of local clients
// can never starve the block log or the wallet of descriptors: at the cap, the connection that has
// been quiet longest is closed to let a new one in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "platform/work_queue.h"
#include "rpc/dispatcher.h"

inline constexpr char TNRPCErrorDomain[] = "Tarnel.RPC";

// Limits of the listener. The defaults are the daemon's; tests shorten the times.
struct TNRPCServerOptions {
  std::chrono::milliseconds ioTimeout{15000};        // longest stall while reading or writing
  std::chrono::milliseconds requestDeadline{30000};  // to receive the whole request
  size_t maxConnectionThreads = 64;
  // Threads for calls of off-queue methods, which may run for minutes; beyond them such calls
  // wait in order. A nonce search already uses every core, so a few are enough.
  size_t maxLongCallThreads = 16;
  int listenBacklog = 16;  // connections the system holds until they are accepted
  // Client sockets open at once, while their request arrives or is served. 0: half the soft limit
  // of open descriptors when the server starts, at most 4,096.
  size_t maxOpenConnections = 0;
  double rateBurst = 400.0;            // requests with the token that may pass at once
  double rateRefillPerSecond = 200.0;  // and sustained, per second
  // Requests without the right token draw on a bucket of their own, so that they can never use
  // up the owner's.
  double strangerRateBurst = 400.0;
  double strangerRateRefillPerSecond = 200.0;
};

class TNRPCServer : public std::enable_shared_from_this<TNRPCServer> {
 public:
  // A server for 127.0.0.1:port that accepts requests carrying the lowercase hex of `authToken` as
  // bearer token and hands their bodies to `dispatcher` (never null). Port 0 lets the system choose
  // (tests); port() then tells the chosen port once started. Nothing is opened until
  // startWithError.
  static std::shared_ptr<TNRPCServer> create(uint16_t port, const TNBytes& authToken,
                                             std::shared_ptr<TNRPCDispatcher> dispatcher,
                                             TNRPCServerOptions options = {});
  ~TNRPCServer();
  TNRPCServer(const TNRPCServer&) = delete;
  TNRPCServer& operator=(const TNRPCServer&) = delete;

  // Binds 127.0.0.1:port (address reuse, listenBacklog) and starts serving. False with a
  // "Tarnel.RPC" error (code errno) when the socket cannot be made, bound or listened on. Called
  // once.
  [[nodiscard]] bool startWithError(TNError* error = nullptr);
  // Closes the listening socket; when it returns, no new connection is accepted. Requests already
  // accepted are still served. Safe to call when not started, and more than once.
  void stop();

  uint16_t port() const { return _port.load(); }

 private:
  struct Listener;
  struct HeaderVerdict;

  TNRPCServer(uint16_t port, const TNBytes& authToken, std::shared_ptr<TNRPCDispatcher> dispatcher,
              TNRPCServerOptions options);
  // A token bucket: `burst` requests at once, refilled at `refillPerSecond`.
  struct RateBucket {
    double burst;
    double refillPerSecond;
    double tokens;
    uint64_t lastRefillNS;
  };

  // Steps of the HTTP exchange after the header block has arrived: request line, size, token,
  // then the rate of the bucket the token decides.
  HeaderVerdict judgeHeaders(std::string_view headerBlock);
  bool rateLimitAllows(RateBucket& bucket);
  // Connection tasks: answer a complete request, or send an HTTP refusal; both close the socket.
  // `closed` runs once the answer is written and the socket closed, which for a deferred method
  // is after the task has returned.
  // The body is wiped once it is parsed.
  void serveRequest(int fd, TNSecretBuffer& body, std::function<void()> closed);
  static void refuse(int fd, int status, const std::string& message);

  std::atomic<uint16_t> _port;
  const TNBytes _tokenHexData;
  const std::shared_ptr<TNRPCDispatcher> _dispatcher;
  const TNRPCServerOptions _options;
  std::unique_ptr<TNConcurrentQueue> _connQueue;  // "tarnel.rpc.conn"
  std::unique_ptr<TNConcurrentQueue> _longQueue;  // "tarnel.rpc.long", calls of off-queue methods
  std::mutex _rateLock;                           // guards both buckets
  RateBucket _ownerBucket;
  RateBucket _strangerBucket;
  std::shared_ptr<Listener> _listener;  // null until started
  // Declared last so it is destroyed first: its thread must be gone before the rest.
  std::unique_ptr<TNSerialQueue> _acceptQueue;  // "tarnel.rpc.accept"
};
