#include "platform/json_writer.h"

#include <cmath>
#include <vector>

namespace {

// The serialiser recurses once per level; deeper values are refused rather than risking the stack.
// Nothing the system builds comes near this; only an echoed hostile input could.
constexpr size_t kMaxDepth = 512;

// Walks the value without recursion: a parsed RPC body may nest half a million levels deep.
bool hasJSONText(const nlohmann::json& root) {
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) return false;
    switch (value->type()) {
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        return false;
      case nlohmann::json::value_t::number_float:
        if (!std::isfinite(value->get<double>())) return false;
        break;
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> TNJSONWrite(const nlohmann::json& value) {
  if (!hasJSONText(value)) return std::nullopt;
  std::string text;
  try {
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
  // In compact output a solidus can only stand inside a string (a key or a value), and UTF-8 never
  // uses the byte 0x2F inside a multi-byte sequence, so escaping every one of them is exact.
  size_t solidi = 0;
  for (char c : text) solidi += c == '/';
  if (solidi == 0) return text;
  std::string escaped;
  escaped.reserve(text.size() + solidi);
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::optional<nlohmann::json> TNJSONParse(std::string_view text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                 /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}
