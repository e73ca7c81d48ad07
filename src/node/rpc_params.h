// TNRPCParams: how every RPC method reads its named parameters, with the messages they share
// ("parameter 'x' must be a string", "... must be a number", "... must be a non-negative
// integer", "... must be a boolean"). Used by the method adapters of rpc_methods.cpp; which
// names a method takes is checked by the dispatcher before its adapter runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/secret.h"

class TNRPCParams {
 public:
  // `params` must outlive this reader.
  explicit TNRPCParams(const nlohmann::json& params) : _params(params) {}

  bool has(const char* name) const { return _params.contains(name); }

  // A string member; a missing one is refused like any other non-string.
  std::optional<std::string> string(const char* name, TNError* error) const;
  // A string member that is a secret (a passphrase), as bytes in a holder that wipes them: copied
  // once, straight from the parsed value, with no string in between that would be freed unwiped.
  // Refused like string(). The parsed value itself is the dispatcher's to wipe.
  std::optional<TNSecretBytes> secret(const char* name, TNError* error) const;
  // A whole number from 0 to 2^53 (the largest a JSON number carries exactly: larger ones are
  // refused, not rounded). A JSON boolean counts as 0 or 1, the way clients that send flags as
  // numbers expect. A missing one is refused.
  std::optional<uint64_t> count(const char* name, TNError* error) const;
  // count(), or `fallback` when the member is absent.
  std::optional<uint64_t> countOr(const char* name, uint64_t fallback, TNError* error) const;
  // A boolean or a number (true when non-zero), or `fallback` when absent.
  std::optional<bool> flagOr(const char* name, bool fallback, TNError* error) const;

 private:
  const nlohmann::json& _params;
};
