#include "rpc/dispatcher.h"

#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace {

using nlohmann::json;

// Wipes the strings of a parsed request, or of its params, when it goes, whichever way the request
// ends: the params of walletcreate and walletunlock hold the passphrase.
class WipedOnExit {
 public:
  explicit WipedOnExit(json& value) : _value(value) {}
  ~WipedOnExit() { TNJSONWipeStrings(_value); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  json& _value;
};

std::string errorResponse(const json& id, int64_t code, const std::string& message) {
  json object = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  // Only a message with no JSON text could fail here, and messages are ours; keep a reply anyway.
  return TNJSONWrite(object).value_or(
      R"({"error":{"code":-32603,"message":"internal error"},"id":null,"jsonrpc":"2.0"})");
}

// The response to a handler's outcome: its result, or code -32000 with its error's message.
std::string responseFor(const json& id, std::optional<json> result, const TNError& error) {
  if (!result) {
    bool hasError = !error.domain.empty() || !error.message.empty();
    return errorResponse(id, -32000, hasError ? error.message : "internal error");
  }
  std::optional<std::string> text =
      TNJSONWrite(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}});
  if (!text) return errorResponse(id, -32603, "internal error: unserializable result");
  return *text;
}

// The one answer of a deferred request, shared by every copy of its reply: the first call wins,
// and when the last copy goes unanswered the request still gets "internal error".
class DeferredAnswer {
 public:
  DeferredAnswer(json id, TNRPCRespond respond)
      : _id(std::move(id)), _respond(std::move(respond)) {}
  ~DeferredAnswer() { answer(std::nullopt, TNError{}); }
  DeferredAnswer(const DeferredAnswer&) = delete;
  DeferredAnswer& operator=(const DeferredAnswer&) = delete;

  void answer(std::optional<json> result, const TNError& error) {
    if (_answered.exchange(true)) return;
    _respond(responseFor(_id, std::move(result), error));
  }

 private:
  const json _id;
  const TNRPCRespond _respond;
  std::atomic<bool> _answered{false};
};

}  // namespace

TNRPCDispatcher::TNRPCDispatcher(std::shared_ptr<TNSerialQueue> stateQueue)
    : _stateQueue(std::move(stateQueue)) {}

void TNRPCDispatcher::storeMethod(const std::string& name,
                                  const std::vector<std::string>& allowedKeys, TNRPCHandler handler,
                                  bool offQueue, TNRPCDeferredHandler deferred) {
  auto method = std::make_shared<TNRPCMethod>();
  method->setAllowedKeys(std::set<std::string>(allowedKeys.begin(), allowedKeys.end()));
  method->setHandler(std::move(handler));
  method->setDeferredHandler(std::move(deferred));
  method->setOffQueue(offQueue);
  std::lock_guard lock(_methodsMutex);
  _methods[name] = std::move(method);
}

void TNRPCDispatcher::registerMethod(const std::string& name,
                                     const std::vector<std::string>& allowedKeys,
                                     TNRPCHandler handler) {
  storeMethod(name, allowedKeys, std::move(handler), false);
}

void TNRPCDispatcher::registerOffQueueMethod(const std::string& name,
                                             const std::vector<std::string>& allowedKeys,
                                             TNRPCHandler handler) {
  storeMethod(name, allowedKeys, std::move(handler), true);
}

void TNRPCDispatcher::registerDeferredMethod(const std::string& name,
                                             const std::vector<std::string>& allowedKeys,
                                             TNRPCDeferredHandler handler) {
  storeMethod(name, allowedKeys, nullptr, true, std::move(handler));
}

std::shared_ptr<const TNRPCMethod> TNRPCDispatcher::methodNamed(const std::string& name) {
  std::lock_guard lock(_methodsMutex);
  auto found = _methods.find(name);
  return found == _methods.end() ? nullptr : found->second;
}

std::string TNRPCDispatcher::processRequestBody(std::string_view body) {
  struct Waiting {
    TNSemaphore answered{0};
    std::string response;
  };
  auto waiting = std::make_shared<Waiting>();
  processRequest(body, [waiting](std::string response) {
    waiting->response = std::move(response);
    waiting->answered.signal();
  });
  waiting->answered.wait();
  return std::move(waiting->response);
}

TNRPCPreparedCall::~TNRPCPreparedCall() { TNJSONWipeStrings(params); }

void TNRPCDispatcher::processRequest(std::string_view body, TNRPCRespond respond) {
  runCall(prepareCall(body), std::move(respond));
}

TNRPCPreparedCall TNRPCDispatcher::prepareCall(std::string_view body) {
  _served.fetch_add(1);
  TNRPCPreparedCall call;
  call.id = nullptr;
  call.response = admit(body, &call.id, &call.params, &call.method);
  return call;
}

void TNRPCDispatcher::runCall(TNRPCPreparedCall call, TNRPCRespond respond) {
  if (call.response) return respond(std::move(*call.response));
  const json& id = call.id;
  const json& params = call.params;
  const std::shared_ptr<const TNRPCMethod>& method = call.method;

  if (method->deferredHandler()) {
    auto answer = std::make_shared<DeferredAnswer>(id, std::move(respond));
    TNRPCReply reply = [answer](std::optional<json> result, const TNError& error) {
      answer->answer(std::move(result), error);
    };
    try {
      method->deferredHandler()(params, std::move(reply));
    } catch (...) {
      answer->answer(std::nullopt, TNError{});
    }
    TNJSONWipeStrings(call.params);  // the handler has copied what it keeps
    return;
  }

  // A handler that throws (a slip such as reading a member with the wrong type) must cost only its
  // own request, not the connection thread or the state queue.
  std::optional<json> result;
  TNError error;
  auto run = [&] {
    try {
      result = method->handler()(params, &error);
    } catch (...) {
      result.reset();
      error = TNError{};
    }
  };
  if (method->offQueue()) {
    run();
  } else {
    _stateQueue->sync(run);
  }
  // Wiped before the client hears back, not when the call goes a moment later: a client that goes
  // on at once (walletlock after walletunlock) must find no passphrase left.
  TNJSONWipeStrings(call.params);
  respond(responseFor(id, std::move(result), error));
}

std::optional<std::string> TNRPCDispatcher::admit(std::string_view body, json* outID,
                                                  json* outParams,
                                                  std::shared_ptr<const TNRPCMethod>* outMethod) {
  // Anything but an object is refused before a value is built, and nesting and the number of
  // values are capped, so a body costs at most a small multiple of its size.
  std::optional<json> parsed = TNJSONParseObjectWithin(body);
  if (!parsed) return errorResponse(nullptr, -32700, "parse error: body must be a JSON object");
  WipedOnExit wiped(*parsed);
  const json& request = *parsed;

  // A boolean id counts as a number and is echoed unchanged.
  json id = nullptr;
  if (auto found = request.find("id"); found != request.end()) {
    if (!found->is_number() && !found->is_string() && !found->is_null() && !found->is_boolean()) {
      return errorResponse(nullptr, -32600, "invalid request: id must be a number or string");
    }
    id = *found;
  }
  if (auto found = request.find("jsonrpc"); found != request.end() && *found != "2.0") {
    return errorResponse(id, -32600, "invalid request: jsonrpc must be \"2.0\"");
  }
  auto methodMember = request.find("method");
  if (methodMember == request.end() || !methodMember->is_string()) {
    return errorResponse(id, -32600, "invalid request: method must be a string");
  }
  // The params are used where they were parsed: a copy would be one more passphrase to wipe.
  static const json kNoParams = json::object();
  const json* paramsValue = &kNoParams;
  if (auto found = request.find("params"); found != request.end()) {
    if (!found->is_object()) return errorResponse(id, -32602, "invalid params: must be an object");
    paramsValue = &*found;
  }
  const json& params = *paramsValue;
  for (const auto& [key, value] : request.items()) {
    if (key != "jsonrpc" && key != "id" && key != "method" && key != "params") {
      return errorResponse(id, -32600, "invalid request: unexpected field '" + key + "'");
    }
  }

  const std::string& name = methodMember->get_ref<const std::string&>();
  std::shared_ptr<const TNRPCMethod> method = methodNamed(name);
  if (!method) {
    return errorResponse(id, -32601,
                         "method '" + name + "' not found \u2014 try 'help' via tarnel-cli help");
  }
  for (const auto& [key, value] : params.items()) {
    if (!method->allowedKeys().count(key)) {
      return errorResponse(id, -32602, "invalid params: unexpected parameter '" + key + "'");
    }
  }
  *outID = std::move(id);
  // Moved out of the parsed request, not copied: the strings change owner, not place.
  *outParams = paramsValue == &kNoParams ? json::object() : std::move((*parsed)["params"]);
  *outMethod = std::move(method);
  return std::nullopt;
}
