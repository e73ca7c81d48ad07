/*
 * Implements the lenient readers that turn possibly absent or mistyped RPC result members into
 * plain C++ values. It also holds the printf-to-string helper, standard output writing and the
 * process-wide --json switch that TNCLIPrintedAsJSON consults.
 */
#include "cli/command_support.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "platform/json_writer.h"

const nlohmann::json& TNCLIMember(const nlohmann::json& object, std::string_view key) {
  // Returned by reference, this static null keeps chained lookups such as
  // TNCLIMember(TNCLIMember(x, "a"), "b") valid when any level is absent.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

const nlohmann::json& TNCLIList(const nlohmann::json& value) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  return value.is_array() ? value : kEmpty;
}

std::string TNCLIText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return TNJSONWrite(value).value_or("");
}

int64_t TNCLIInt(const nlohmann::json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    // Values above INT64_MAX clamp to it rather than wrapping to a negative number.
    return number > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isnan(number)) return 0;
    // This constant is 2^63 as a double. Converting a double at or beyond the int64 range is
    // undefined, so both ends clamp first; inside the range the cast truncates toward zero, so
    // 2.75 gives 2.
    if (number >= 9.2233720368547758e18) return kMax;
    if (number <= -9.2233720368547758e18) return kMin;
    return static_cast<int64_t>(number);
  }
  return 0;
}

uint64_t TNCLIUInt(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The negated comparison also catches NaN, which fails every comparison, along with zero and
    // negatives.
    if (!(number > 0)) return 0;
    if (number >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(number);
  }
  // Booleans and signed integers go through TNCLIInt here; negative results become 0.
  int64_t number = TNCLIInt(value);
  return number < 0 ? 0 : static_cast<uint64_t>(number);
}

double TNCLIDouble(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return 0;
}

bool TNCLIFlag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return false;
}

std::string TNCLIFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  // The first pass measures on a copy because using a va_list consumes it. A negative length from
  // an encoding error yields an empty string.
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // size()+1 lets vsnprintf write its terminating NUL into the string's own terminator slot.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

void TNCLIWriteOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

namespace {
// Process-wide state; stays false until TNCLISetJSONOutput is called.
bool jsonOutput = false;
}  // namespace

void TNCLISetJSONOutput(bool on) { jsonOutput = on; }

bool TNCLIJSONOutput() { return jsonOutput; }

std::string TNCLIPrettyJSON(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool TNCLIPrintedAsJSON(const nlohmann::json& result) {
  if (!jsonOutput) return false;
  TNCLIWriteOut(TNCLIPrettyJSON(result));
  return true;
}
