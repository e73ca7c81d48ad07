/*
 * Checks the JSON-RPC dispatcher from its text interface: request bodies go into
 * processRequestBody, or into prepareCall then runCall, and the exact response text that comes
 * back is compared with strings built by the helpers below. The first test covers the envelope
 * rules and the order they are checked in. The second covers which queue a handler runs on. The
 * third checks that the two-step path answers the same way as the one-step path.
 */
#include "rpc/dispatcher.h"

#include <gtest/gtest.h>

#include "platform/json_writer.h"
#include "rpc_testkit.h"

namespace {

// Builds the exact expected error text, with keys in the order error, id, jsonrpc. The id and
// message are pasted in raw, so the caller passes JSON text for the id ("null", "7", a quoted
// string) and a message that is already escaped. For example, error("7", -32601, "x") gives
// {"error":{"code":-32601,"message":"x"},"id":7,"jsonrpc":"2.0"}.
std::string error(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// Same as error but for success: keys id, jsonrpc, result, with value as raw JSON text, so
// result("null", "{}") is {"id":null,"jsonrpc":"2.0","result":{}}.
std::string result(const std::string& id, const std::string& value) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + value + "}";
}

}  // namespace

// Responses are compared as whole strings, so key order and escaping matter: a "/" is expected
// back as "\/". The cases also pin the order of checks. An unreadable id gives a null id even when
// jsonrpc is wrong too ("id object"). Once the id is readable it is echoed in later errors. A bad
// params value wins over an unexpected member.
TEST(JSONRPC, Envelope) {
  // Built with start false; only its dispatcher is driven, directly.
  TNTestRPCServer t({}, /*start=*/false);
  // The one message expected for every body that is not a single valid JSON object: garbage,
  // blanks, arrays, numbers, trailing text and invalid UTF-8.
  const std::string parseError = "parse error: body must be a JSON object";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"not JSON", "hello", error("null", -32700, parseError)},
      {"empty body", " ", error("null", -32700, parseError)},
      {"array (no batches)", R"([{"method":"echo"}])", error("null", -32700, parseError)},
      {"bare number", "7", error("null", -32700, parseError)},
      {"trailing garbage", R"({"method":"echo"} {})", error("null", -32700, parseError)},
      {"invalid UTF-8 string", "{\"method\":\"echo\",\"id\":\"\xff\"}",
       error("null", -32700, parseError)},
      {"no jsonrpc, no id", R"({"method":"echo"})", result("null", "{}")},
      {"id object", R"({"id":{},"method":"echo","jsonrpc":"1.0"})",
       error("null", -32600, "invalid request: id must be a number or string")},
      {"id array", R"({"id":[1],"method":"echo"})",
       error("null", -32600, "invalid request: id must be a number or string")},
      {"id string echoed", R"({"id":"a/b","method":"echo"})", result(R"("a\/b")", "{}")},
      {"id null echoed", R"({"id":null,"method":"echo"})", result("null", "{}")},
      {"id boolean echoed", R"({"id":true,"method":"echo"})", result("true", "{}")},
      {"id float echoed", R"({"id":1.5,"method":"echo"})", result("1.5", "{}")},
      {"id huge integer echoed", R"({"id":18446744073709551615,"method":"echo"})",
       result("18446744073709551615", "{}")},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":7,"method":"echo"})",
       error("7", -32600, R"(invalid request: jsonrpc must be \"2.0\")")},
      {"jsonrpc number 2.0", R"({"jsonrpc":2.0,"id":7,"method":"echo"})",
       error("7", -32600, R"(invalid request: jsonrpc must be \"2.0\")")},
      {"method missing", R"({"id":7})",
       error("7", -32600, "invalid request: method must be a string")},
      {"method number", R"({"id":7,"method":5})",
       error("7", -32600, "invalid request: method must be a string")},
      {"params array", R"({"id":7,"method":"echo","params":[]})",
       error("7", -32602, "invalid params: must be an object")},
      {"params null", R"({"id":7,"method":"echo","params":null})",
       error("7", -32602, "invalid params: must be an object")},
      {"fifth member", R"({"id":7,"method":"echo","extra":1})",
       error("7", -32600, "invalid request: unexpected field 'extra'")},
      {"params checked before members", R"({"id":7,"method":"echo","params":1,"x":1})",
       error("7", -32602, "invalid params: must be an object")},
      {"unknown method", R"({"id":7,"method":"nope"})",
       error("7", -32601, "method 'nope' not found \u2014 try 'help' via tarnel-cli help")},
      {"method name case matters", R"({"id":7,"method":"Echo"})",
       error("7", -32601, "method 'Echo' not found \u2014 try 'help' via tarnel-cli help")},
      {"unexpected parameter", R"({"id":7,"method":"echo","params":{"value":1,"bad":2}})",
       error("7", -32602, "invalid params: unexpected parameter 'bad'")},
      {"allowed parameters pass through", R"({"id":7,"method":"echo","params":{"value":[1,"/"]}})",
       result("7", R"({"value":[1,"\/"]})")},
      {"handler error", R"({"id":7,"method":"fail"})",
       error("7", -32000, "wallet is locked \u2014 run: tarnel-cli unlock")},
      {"no result and no error", R"({"id":7,"method":"nothing"})",
       error("7", -32000, "internal error")},
      {"handler that throws", R"({"id":7,"method":"throws","params":{"x":1}})",
       error("7", -32000, "internal error")},
      {"unserializable result", R"({"id":7,"method":"binary"})",
       error("7", -32603, "internal error: unserializable result")},
  };
  // A mismatch is reported with the case's name.
  for (const auto& c : cases) EXPECT_EQ(t.dispatcher->processRequestBody(c.body), c.want) << c.name;
  // Every body counts as served, refused ones included: it reached JSON-RPC processing.
  EXPECT_EQ(t.dispatcher->requestsServed(), std::size(cases));
}

TEST(JSONRPC, HandlersRunOnTheirQueue) {
  TNTestRPCServer t({}, /*start=*/false);
  // whereami is expected to run on the state queue and whereami-own away from it; each answers
  // with the queue it found itself on.
  EXPECT_EQ(t.dispatcher->processRequestBody(R"({"method":"whereami"})"),
            result("null", R"("state")"));
  EXPECT_EQ(t.dispatcher->processRequestBody(R"({"method":"whereami-own"})"),
            result("null", R"("elsewhere")"));
  // A later registration replaces the earlier one, and may change the queue.
  t.dispatcher->registerOffQueueMethod("whereami", {}, [&](const nlohmann::json&, TNError*) {
    // Registered off the queue, so the same check now sees a different queue and answers
    // "elsewhere".
    return std::optional<nlohmann::json>(t.stateQueue->isCurrent() ? "state" : "elsewhere");
  });
  EXPECT_EQ(t.dispatcher->processRequestBody(R"({"method":"whereami"})"),
            result("null", R"("elsewhere")"));
}

// The two halves apart: only a body bound to an own-thread method is a long call (the server gives
// those their own lane; a deferred method returns at once and is not one); refused bodies carry
// their answer, and running the halves one after the other answers exactly as processRequestBody
// does.
TEST(JSONRPC, PreparedCallsTellLongCallsApart) {
  TNTestRPCServer t({}, /*start=*/false);
  // A deferred method that replies at once; the table expects it not to count as a long call.
  t.dispatcher->registerDeferredMethod(
      "later", {}, [](const nlohmann::json&, TNRPCReply reply) { reply(true, TNError{}); });
  // offQueue is what runsLong() should report. answered means prepareCall has already produced the
  // response, as it does for the refused bodies: an unexpected parameter, an unknown method, or a
  // non-object body.
  struct Case {
    const char* body;
    bool offQueue;
    bool answered;
  } cases[] = {
      {R"({"method":"whereami-own","id":3})", true, false},
      {R"({"method":"whereami","id":3})", false, false},
      {R"({"method":"later","id":3})", false, false},
      {R"({"method":"whereami-own","params":{"x":1}})", false, true},
      {R"({"method":"nosuch"})", false, true},
      {R"([])", false, true},
  };
  for (const Case& c : cases) {
    TNRPCPreparedCall call = t.dispatcher->prepareCall(c.body);
    EXPECT_EQ(call.runsLong(), c.offQueue) << c.body;
    EXPECT_EQ(call.response.has_value(), c.answered) << c.body;
    std::string response;
    // runCall takes the call by move. The comparison on the next line needs the reply to have been
    // delivered by the time runCall returns, which holds here because every method in the table
    // answers at once.
    t.dispatcher->runCall(std::move(call), [&](std::string text) { response = std::move(text); });
    EXPECT_EQ(response, t.dispatcher->processRequestBody(c.body)) << c.body;
  }
  // Each body is served twice, once through prepareCall and runCall and once through
  // processRequestBody: 6 cases give 12.
  EXPECT_EQ(t.dispatcher->requestsServed(), 2 * std::size(cases));
}
