#include "node/rpc_params.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

}  // namespace

// A passphrase is taken as bytes into a wiping holder, exactly as sent (UTF-8 kept byte for byte);
// anything but a string is refused with the shared message.
TEST(RPCParams, SecretIsTheStringsBytesOrRefused) {
  struct Case {
    const char* name;
    json params;
    std::optional<std::string> want;
  } cases[] = {
      {"ascii", {{"passphrase", "correct horse"}}, "correct horse"},
      {"utf-8", {{"passphrase", "p\u00e4ss \u2014 w\u00f6rd"}}, "p\u00e4ss \u2014 w\u00f6rd"},
      {"empty", {{"passphrase", ""}}, ""},
      {"missing", json::object(), std::nullopt},
      {"number", {{"passphrase", 12345678}}, std::nullopt},
      {"null", {{"passphrase", nullptr}}, std::nullopt},
      {"array", {{"passphrase", json::array({"a"})}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TNError error;
    std::optional<TNSecretBytes> secret = TNRPCParams(c.params).secret("passphrase", &error);
    ASSERT_EQ(secret.has_value(), c.want.has_value()) << c.name;
    if (secret) {
      EXPECT_EQ(secret->bytes(), TNBytesFromString(*c.want)) << c.name;
      continue;
    }
    EXPECT_EQ(error.domain, "Tarnel.Node") << c.name;
    EXPECT_EQ(error.message, "parameter 'passphrase' must be a string") << c.name;
  }
}
