// JSON-RPC processing over arbitrary request bodies, against a small registry of methods that run
// on a real state queue and off it: never crash; every answer is one JSON object.
#include <memory>

#include "fuzz.h"
#include "platform/json_writer.h"
#include "rpc/server.h"

namespace {

std::shared_ptr<TNRPCServer> makeServer() {
  auto queue = std::make_shared<TNSerialQueue>("tarnel.state");
  auto server = TNRPCServer::create(0, TNBytes(32, 0x11), queue);
  server->registerMethod("echo", {"value", "other"},
                         [](const nlohmann::json& params,
                            TNError*) -> std::optional<nlohmann::json> { return params; });
  server->registerMethod(
      "fail", {}, [](const nlohmann::json&, TNError* error) -> std::optional<nlohmann::json> {
        TNFail(error, "Tarnel.Node", "always fails — by design");
        return std::nullopt;
      });
  server->registerMethod("nothing", {},
                         [](const nlohmann::json&, TNError*) -> std::optional<nlohmann::json> {
                           return std::nullopt;
                         });
  server->registerOffQueueMethod(
      "offqueue", {"n"},
      [](const nlohmann::json& params, TNError*) -> std::optional<nlohmann::json> {
        return nlohmann::json{{"size", params.size()}};
      });
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<TNRPCServer> server = makeServer();
  std::string answer = server->processRequestBody(TNFuzzText(data, size));
  std::optional<nlohmann::json> parsed = TNJSONParse(answer);
  TN_FUZZ_REQUIRE(parsed && parsed->is_object());
  return 0;
}
