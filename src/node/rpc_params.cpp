/*
 * Reads named members of a parsed JSON params object as typed values. Each reader looks the member
 * up, checks its JSON type and, when the member is absent or of the wrong type, fills `error` in
 * the node domain with the shared "parameter '…' must be …" message and returns nullopt. count()
 * also passes the value through exactCount, which keeps only whole numbers from 0 to 2^53. countOr
 * and flagOr give their fallback for an absent member instead of failing.
 */
#include "node/rpc_params.h"

#include <cmath>

#include "node/config.h"

namespace {

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53
constexpr uint64_t kMaxExactIntegerU = 9007199254740992;

void fail(TNError* error, const char* name, const char* requirement) {
  TNFail(error, TNNodeErrorDomain, std::string("parameter '") + name + "' must be " + requirement);
}

std::optional<uint64_t> exactCount(const nlohmann::json& value) {
  // Booleans reach this point because count() admits them: true gives 1 and false gives 0.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number <= kMaxExactIntegerU) return number;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    int64_t number = value.get<int64_t>();
    // A signed value such as -1 fails `number >= 0` and is refused instead of wrapping to a huge
    // unsigned count.
    if (number >= 0 && static_cast<uint64_t>(number) <= kMaxExactIntegerU) return number;
    return std::nullopt;
  }
  // Only floating values are left here: 3.0 gives 3, 2.5 fails the floor test (2.0 != 2.5), and
  // 1e300 fails the upper bound.
  double number = value.get<double>();
  // NaN fails the first comparison.
  if (number >= 0 && number <= kMaxExactInteger && std::floor(number) == number) {
    return static_cast<uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TNRPCParams::string(const char* name, TNError* error) const {
  auto found = _params.find(name);
  if (found == _params.end() || !found->is_string()) {
    fail(error, name, "a string");
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::optional<TNSecretBytes> TNRPCParams::secret(const char* name, TNError* error) const {
  auto found = _params.find(name);
  if (found == _params.end() || !found->is_string()) {
    fail(error, name, "a string");
    return std::nullopt;
  }
  const std::string& text = found->get_ref<const std::string&>();
  return TNSecretBytes(TNBytes(text.begin(), text.end()));
}

std::optional<uint64_t> TNRPCParams::count(const char* name, TNError* error) const {
  auto found = _params.find(name);
  // The type is checked first, so a string gets "a number" while 2.5 or -1 gets "a non-negative
  // integer".
  if (found == _params.end() || !(found->is_number() || found->is_boolean())) {
    fail(error, name, "a number");
    return std::nullopt;
  }
  std::optional<uint64_t> count = exactCount(*found);
  if (!count) fail(error, name, "a non-negative integer");
  return count;
}

std::optional<uint64_t> TNRPCParams::countOr(const char* name, uint64_t fallback,
                                             TNError* error) const {
  // Only an absent member takes the fallback; an explicit null is present, so count() refuses it.
  if (!has(name)) return fallback;
  return count(name, error);
}

std::optional<bool> TNRPCParams::flagOr(const char* name, bool fallback, TNError* error) const {
  auto found = _params.find(name);
  if (found == _params.end()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  // The number is read as a double, so 0.5 gives true and both 0 and -0.0 give false.
  if (found->is_number()) return found->get<double>() != 0;
  fail(error, name, "a boolean");
  return std::nullopt;
}
