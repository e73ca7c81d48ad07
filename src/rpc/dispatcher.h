// TNRPCDispatcher: the JSON-RPC 2.0 layer of the daemon's door. It holds the method registry and
// turns one request body into one response body: envelope checks, parameter names, running the
// handler on the state queue or the caller's thread, or letting a deferred handler answer later
// from any thread (waitfornewblock). The checks and the run can also be called apart
// (prepareCall, then runCall), so a caller can tell a long own-thread call from a short one before
// giving it a thread. No sockets and no HTTP: the loopback listener that feeds it lives in
// rpc/server.h, and what the methods do lives in node/rpc_methods. Fuzz targets and tests drive it
// with bodies directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/work_queue.h"

// A method handler: receives the params object (never null: {} when absent) and returns the result,
// or nothing with *error filled (nothing without an error is reported as "internal error").
using TNRPCHandler =
    std::function<std::optional<nlohmann::json>(const nlohmann::json& params, TNError* error)>;

// How a deferred handler answers: once, from any thread, with the result or with nothing and the
// error (nothing without an error is reported as "internal error"). Calls after the first are
// ignored; a reply dropped without being called answers "internal error", so no request is ever
// left without a response.
using TNRPCReply = std::function<void(std::optional<nlohmann::json> result, const TNError& error)>;
// A handler that answers later: it runs on the caller's thread, must return at once and hands the
// reply to whatever will call it (a timer, an event). It holds no thread while the answer waits.
using TNRPCDeferredHandler = std::function<void(const nlohmann::json& params, TNRPCReply reply)>;

// One registered method.
class TNRPCMethod {
 public:
  bool offQueue() const { return _offQueue; }
  const std::set<std::string>& allowedKeys() const { return _allowedKeys; }
  const TNRPCHandler& handler() const { return _handler; }
  // Set for a deferred method, whose handler() is then empty.
  const TNRPCDeferredHandler& deferredHandler() const { return _deferredHandler; }
  void setOffQueue(bool offQueue) { _offQueue = offQueue; }
  void setAllowedKeys(std::set<std::string> keys) { _allowedKeys = std::move(keys); }
  void setHandler(TNRPCHandler handler) { _handler = std::move(handler); }
  void setDeferredHandler(TNRPCDeferredHandler handler) { _deferredHandler = std::move(handler); }

 private:
  bool _offQueue = false;  // true: runs on the connection's thread; false: on the state queue
  std::set<std::string> _allowedKeys;
  TNRPCHandler _handler;
  TNRPCDeferredHandler _deferredHandler;
};

// Receives one response body, exactly once.
using TNRPCRespond = std::function<void(std::string response)>;

// A request body after the envelope, method and parameter-name checks: either refused (`response`
// holds the error response) or bound to its method, ready to run. Its params (which may hold a
// passphrase) are wiped by runCall before the response is handed on, and again when it goes.
struct TNRPCPreparedCall {
  std::optional<std::string> response;
  std::shared_ptr<const TNRPCMethod> method;  // null when refused
  nlohmann::json id;
  nlohmann::json params;

  TNRPCPreparedCall() = default;
  ~TNRPCPreparedCall();
  TNRPCPreparedCall(TNRPCPreparedCall&&) = default;
  TNRPCPreparedCall& operator=(TNRPCPreparedCall&&) = default;
  TNRPCPreparedCall(const TNRPCPreparedCall&) = delete;
  TNRPCPreparedCall& operator=(const TNRPCPreparedCall&) = delete;

  // True when its handler runs on the caller's thread and may take minutes (generate); false for
  // a refused body, an on-queue method and a deferred one (whose handler returns at once).
  bool runsLong() const {
    return !response && method && method->offQueue() && !method->deferredHandler();
  }
};

class TNRPCDispatcher {
 public:
  // A dispatcher with no methods whose on-queue handlers run on `stateQueue`.
  explicit TNRPCDispatcher(std::shared_ptr<TNSerialQueue> stateQueue);
  TNRPCDispatcher(const TNRPCDispatcher&) = delete;
  TNRPCDispatcher& operator=(const TNRPCDispatcher&) = delete;

  // Registers (or replaces) a method whose handler runs on the state queue. Any thread, any time.
  void registerMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                      TNRPCHandler handler);
  // The same for a handler that runs on the caller's own thread (a connection task) and must
  // itself enter the state queue for anything that touches node state.
  void registerOffQueueMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                              TNRPCHandler handler);

  // Registers (or replaces) a method whose handler answers later through its reply; it runs on
  // the caller's own thread and must neither block nor enter the state queue synchronously.
  void registerDeferredMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                              TNRPCDeferredHandler handler);

  // One request body in; `respond` receives the response body (always sent with status 200)
  // exactly once: before this returns for every method but a deferred one, whose answer may come
  // later on whichever thread its reply is called. Runs on the calling thread; on-queue handlers
  // are run synchronously on the state queue, so it must not be called from the state queue. Every
  // call counts as one request served. A body that is not one JSON object, or nests deeper or
  // holds more values than TNJSONLimits allows, is refused with -32700 before a tree of it is
  // built; the parsed request's strings (a passphrase among them) are wiped before it is freed,
  // whatever the answer (a deferred handler keeps only what it copies).
  void processRequest(std::string_view body, TNRPCRespond respond);
  // processRequest that waits for the response body and returns it (for a deferred method too).
  std::string processRequestBody(std::string_view body);
  // The first half of processRequest: the checks and the method lookup. Counts as one request
  // served. Any thread.
  TNRPCPreparedCall prepareCall(std::string_view body);
  // The second half: `respond` receives the call's response body exactly once (its refusal when
  // it was refused), as processRequest would give it. Not from the state queue.
  void runCall(TNRPCPreparedCall call, TNRPCRespond respond);

  // Requests that reached JSON-RPC processing (calls of processRequest). Any thread.
  uint64_t requestsServed() const { return _served.load(); }

 private:
  void storeMethod(const std::string& name, const std::vector<std::string>& allowedKeys,
                   TNRPCHandler handler, bool offQueue, TNRPCDeferredHandler deferred = nullptr);
  std::shared_ptr<const TNRPCMethod> methodNamed(const std::string& name);
  // The envelope, method and parameter-name checks: the error response of the first that fails,
  // or nothing with the request's id, params and method filled in.
  std::optional<std::string> admit(std::string_view body, nlohmann::json* outID,
                                   nlohmann::json* outParams,
                                   std::shared_ptr<const TNRPCMethod>* outMethod);

  const std::shared_ptr<TNSerialQueue> _stateQueue;
  std::mutex _methodsMutex;
  std::map<std::string, std::shared_ptr<const TNRPCMethod>> _methods;
  std::atomic<uint64_t> _served{0};
};
