// The JSON-RPC dispatcher over arbitrary request bodies, against a small registry of methods that
// run on a real state queue, off it and deferred: never crash; every answer is one JSON object. No
// listener and no sockets: the bodies go straight to the dispatcher.
#include <memory>

#include "fuzz.h"
#include "platform/json_writer.h"
#include "rpc/dispatcher.h"

namespace {

std::shared_ptr<TNRPCDispatcher> makeDispatcher() {
  auto dispatcher =
      std::make_shared<TNRPCDispatcher>(std::make_shared<TNSerialQueue>("tarnel.state"));
  dispatcher->registerMethod("echo", {"value", "other"},
                             [](const nlohmann::json& params,
                                TNError*) -> std::optional<nlohmann::json> { return params; });
  dispatcher->registerMethod(
      "fail", {}, [](const nlohmann::json&, TNError* error) -> std::optional<nlohmann::json> {
        TNFail(error, "Tarnel.Node", "always fails — by design");
        return std::nullopt;
      });
  dispatcher->registerMethod("nothing", {},
                             [](const nlohmann::json&, TNError*) -> std::optional<nlohmann::json> {
                               return std::nullopt;
                             });
  dispatcher->registerOffQueueMethod(
      "offqueue", {"n"},
      [](const nlohmann::json& params, TNError*) -> std::optional<nlohmann::json> {
        return nlohmann::json{{"size", params.size()}};
      });
  // Deferred answers: one at once, one dropped unanswered (the dispatcher answers for it).
  dispatcher->registerDeferredMethod("later", {"n"},
                                     [](const nlohmann::json& params, TNRPCReply reply) {
                                       reply(nlohmann::json{{"n", params.size()}}, TNError{});
                                     });
  dispatcher->registerDeferredMethod("dropped", {}, [](const nlohmann::json&, TNRPCReply) {});
  return dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<TNRPCDispatcher> dispatcher = makeDispatcher();
  std::string answer = dispatcher->processRequestBody(TNFuzzText(data, size));
  std::optional<nlohmann::json> parsed = TNJSONParse(answer);
  TN_FUZZ_REQUIRE(parsed && parsed->is_object());
  return 0;
}
