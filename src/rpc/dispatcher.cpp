#include "rpc/dispatcher.h"

#include "platform/json_writer.h"

namespace {

using nlohmann::json;

std::string errorResponse(const json& id, int64_t code, const std::string& message) {
  json object = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  // Only a message with no JSON text could fail here, and messages are ours; keep a reply anyway.
  return TNJSONWrite(object).value_or(
      R"({"error":{"code":-32603,"message":"internal error"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace

TNRPCDispatcher::TNRPCDispatcher(std::shared_ptr<TNSerialQueue> stateQueue)
    : _stateQueue(std::move(stateQueue)) {}

void TNRPCDispatcher::storeMethod(const std::string& name,
                                  const std::vector<std::string>& allowedKeys, TNRPCHandler handler,
                                  bool offQueue) {
  auto method = std::make_shared<TNRPCMethod>();
  method->setAllowedKeys(std::set<std::string>(allowedKeys.begin(), allowedKeys.end()));
  method->setHandler(std::move(handler));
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

std::shared_ptr<const TNRPCMethod> TNRPCDispatcher::methodNamed(const std::string& name) {
  std::lock_guard lock(_methodsMutex);
  auto found = _methods.find(name);
  return found == _methods.end() ? nullptr : found->second;
}

std::string TNRPCDispatcher::processRequestBody(std::string_view body) {
  return runCall(prepareCall(body));
}

TNRPCPreparedCall TNRPCDispatcher::prepareCall(std::string_view body) {
  _served.fetch_add(1);
  TNRPCPreparedCall call;
  auto refuse = [&call](const json& id, int64_t code, const std::string& message) {
    call.response = errorResponse(id, code, message);
    return std::move(call);
  };
  std::optional<json> parsed = TNJSONParse(body);
  if (!parsed || !parsed->is_object()) {
    return refuse(nullptr, -32700, "parse error: body must be a JSON object");
  }
  const json& request = *parsed;

  // A boolean id counts as a number and is echoed unchanged.
  json id = nullptr;
  if (auto found = request.find("id"); found != request.end()) {
    if (!found->is_number() && !found->is_string() && !found->is_null() && !found->is_boolean()) {
      return refuse(nullptr, -32600, "invalid request: id must be a number or string");
    }
    id = *found;
  }
  if (auto found = request.find("jsonrpc"); found != request.end() && *found != "2.0") {
    return refuse(id, -32600, "invalid request: jsonrpc must be \"2.0\"");
  }
  auto methodMember = request.find("method");
  if (methodMember == request.end() || !methodMember->is_string()) {
    return refuse(id, -32600, "invalid request: method must be a string");
  }
  json params = json::object();
  if (auto found = request.find("params"); found != request.end()) {
    if (!found->is_object()) return refuse(id, -32602, "invalid params: must be an object");
    params = *found;
  }
  for (const auto& [key, value] : request.items()) {
    if (key != "jsonrpc" && key != "id" && key != "method" && key != "params") {
      return refuse(id, -32600, "invalid request: unexpected field '" + key + "'");
    }
  }

  const std::string& name = methodMember->get_ref<const std::string&>();
  std::shared_ptr<const TNRPCMethod> method = methodNamed(name);
  if (!method) {
    return refuse(id, -32601,
                  "method '" + name + "' not found \u2014 try 'help' via tarnel-cli help");
  }
  for (const auto& [key, value] : params.items()) {
    if (!method->allowedKeys().count(key)) {
      return refuse(id, -32602, "invalid params: unexpected parameter '" + key + "'");
    }
  }
  call.method = std::move(method);
  call.id = std::move(id);
  call.params = std::move(params);
  return call;
}

std::string TNRPCDispatcher::runCall(TNRPCPreparedCall call) {
  if (call.response) return std::move(*call.response);
  const json& id = call.id;
  const std::shared_ptr<const TNRPCMethod>& method = call.method;
  const json& params = call.params;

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

  if (!result) {
    bool hasError = !error.domain.empty() || !error.message.empty();
    return errorResponse(id, -32000, hasError ? error.message : "internal error");
  }
  std::optional<std::string> text =
      TNJSONWrite(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}});
  if (!text) return errorResponse(id, -32603, "internal error: unserializable result");
  return *text;
}
