// The client's RPC call against the real RPC server (with the test method registry, not a node):
// the two sides agree on HTTP framing, the bearer token, the JSON-RPC envelope and error replies.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/call.h"
#include "rpc_testkit.h"
#include "testkit.h"

namespace {

class CLIAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    _savedDir = TNCLIDataDir;
    _savedPort = TNCLIPort;
    TNCLIDataDir = _dir.path().string();
    TNCLIPort = _rpc.port;
    TNWritePrivateFile(_dir.file("token"), _rpc.tokenHex + "\n");
  }
  void TearDown() override {
    TNCLIDataDir = _savedDir;
    TNCLIPort = _savedPort;
  }

  TNTempDir _dir;
  TNTestRPCServer _rpc;

 private:
  std::string _savedDir;
  uint16_t _savedPort = 0;
};

}  // namespace

TEST_F(CLIAgainstServer, ResultsAndErrors) {
  TNError error;
  nlohmann::json params = {{"value", "/tmp/a — b"}, {"other", std::string(5000, 'x')}};
  auto echoed = TNCLICall("echo", params, &error);
  ASSERT_TRUE(echoed.has_value()) << error.message;
  EXPECT_EQ(*echoed, params);

  EXPECT_FALSE(TNCLICall("fail", std::nullopt, &error).has_value());
  EXPECT_EQ(error.domain, "rpc");
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.message, "wallet is locked — run: tarnel-cli unlock");

  // Whatever the server says about an unknown method or parameter reaches the user as its text.
  EXPECT_FALSE(TNCLICall("nosuchmethod", std::nullopt, &error).has_value());
  EXPECT_EQ(error.domain, "rpc");
  EXPECT_FALSE(error.message.empty());
  EXPECT_FALSE(TNCLICall("echo", nlohmann::json{{"bogus", 1}}, &error).has_value());
  EXPECT_EQ(error.domain, "rpc");
}

TEST_F(CLIAgainstServer, LargeSlowReplyThroughTheSpinner) {
  TNError error;
  auto big = TNCLICallWithSpinner("big", nlohmann::json{{"delay_ms", 300}}, "waiting…", &error);
  ASSERT_TRUE(big.has_value()) << error.message;
  EXPECT_EQ(big->get<std::string>().size(), size_t{1} << 20);
}

TEST_F(CLIAgainstServer, WrongTokenIsRefused) {
  std::string wrong = _rpc.tokenHex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  TNWritePrivateFile(_dir.file("token"), wrong);
  TNError error;
  EXPECT_FALSE(TNCLICall("echo", std::nullopt, &error).has_value());
  // The refusal carries a JSON-RPC error body, so the user reads the server's own words.
  EXPECT_EQ(error.domain, "rpc");
  EXPECT_EQ(error.code, 4);
  EXPECT_TRUE(error.message.starts_with("missing or invalid auth token")) << error.message;
}

TEST_F(CLIAgainstServer, StoppedServerCannotBeReached) {
  _rpc.server->stop();
  TNError error;
  EXPECT_FALSE(TNCLICall("echo", std::nullopt, &error).has_value());
  EXPECT_EQ(error.message, "cannot reach tarneld on 127.0.0.1:" + std::to_string(_rpc.port) +
                               " — start it with:  tarneld");
}
