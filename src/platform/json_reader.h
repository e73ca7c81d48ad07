// The bounded JSON reader for text from outside the process that must be a JSON object (the body of
// an RPC request), and the wiping of a parsed tree that held a secret. Unlike TNJSONParse
// (json_writer.h), which reads the system's own files, it refuses anything but an object before
// building a value, stops at a nesting depth and a number of values, and builds every string in
// place, so no copy of a passphrase is left behind in a parser's buffers. What the object must
// contain is its caller's business (rpc/dispatcher).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

struct TNJSONLimits {
  size_t maxDepth = 64;      // objects and arrays nested in each other, the outermost counting 1
  size_t maxValues = 10000;  // values of any kind, containers and the outermost object included
};

// One JSON object, strictly as RFC 8259 has it (an optional UTF-8 byte order mark and white space
// around it, nothing else after it, not even a NUL byte; valid UTF-8; no comments), read into the
// same value TNJSONParse would give (non-negative integers unsigned, negative ones signed, beyond
// 64 bits and with a fraction or exponent as doubles, too large for a double refused; of repeated
// member names the last counts). Nothing when the text is not that, when its first character is
// anything but "{" (then nothing is built at all), or when it goes beyond the limits (then reading
// stops there). Never throws. Cost: the values it holds, never more than the limits allow, however
// the text is nested.
[[nodiscard]] std::optional<nlohmann::json> TNJSONParseObjectWithin(std::string_view text,
                                                                    TNJSONLimits limits = {});

// Overwrites the bytes of every string value in the tree with zeros (member names are left as
// they are), for a parsed request that carried a passphrase: its memory is then freed clean.
// Walks with its own stack, so any depth is safe.
void TNJSONWipeStrings(nlohmann::json& value);
