// The one JSON writer of the system, and its strict reader. Every JSON text Tarnel emits (RPC
// replies, log lines, the wallet envelope, client requests) goes through TNJSONWrite so they all
// agree on form. What to put in a JSON value (views of blocks, RPC results) belongs to the callers,
// not here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Compact text (no blanks or line breaks), object members in sorted key order (nlohmann::json keeps
// them sorted), every solidus written as backslash-solidus, non-ASCII characters as raw UTF-8,
// control characters escaped, integers as integers (all of int64 and uint64), floats in shortest
// round-trip form. Each invalid UTF-8 sequence inside a string or key is written as U+FFFD, so
// that text from outside (paths, names) never costs the whole line.
// Nothing when the value holds something that has no JSON text: a non-finite number, a binary value
// or a discarded (failed-parse) value, or nesting deeper than 512 levels. Never throws.
[[nodiscard]] std::optional<std::string> TNJSONWrite(const nlohmann::json& value);

// Strict parse of one complete JSON text: no comments, no trailing garbage, strings must be valid
// UTF-8. Any top-level value is returned (callers that need an object check it). Nothing on any
// failure. Never throws.
[[nodiscard]] std::optional<nlohmann::json> TNJSONParse(std::string_view text);
