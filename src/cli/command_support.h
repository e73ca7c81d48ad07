// Small helpers the command handlers share: lenient reading of RPC results (a missing or
// mistyped number reads as 0, a flag as false, text as ""), printf-style formatting into a string,
// writing to standard output and the --json output mode. The RPC call itself is in call.h,
// styling in term.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const nlohmann::json& TNCLIMember(const nlohmann::json& object, std::string_view key);
// The elements of an array; an empty array for anything else.
const nlohmann::json& TNCLIList(const nlohmann::json& value);

// A value's plain textual form: a string as itself, a number as its digits, true/false, null as
// "", objects and arrays as compact JSON.
std::string TNCLIText(const nlohmann::json& value);
// Numbers, clamped into the result's range; booleans are 0 or 1; anything else is 0.
int64_t TNCLIInt(const nlohmann::json& value);
uint64_t TNCLIUInt(const nlohmann::json& value);
double TNCLIDouble(const nlohmann::json& value);
// A JSON true (or a non-zero number); anything else is false.
bool TNCLIFlag(const nlohmann::json& value);

// snprintf into a std::string.
std::string TNCLIFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text to standard output as it is.
void TNCLIWriteOut(std::string_view text);

// --json: a command prints its RPC result as indented JSON instead of its human view. Set once by
// the entry during start-up; read afterwards.
void TNCLISetJSONOutput(bool on);
bool TNCLIJSONOutput();
// The value as JSON indented by two blanks, object keys sorted, non-ASCII text as it is, and a
// line end. Text that is not UTF-8 has its bad bytes replaced.
std::string TNCLIPrettyJSON(const nlohmann::json& value);
// With --json: writes TNCLIPrettyJSON(result) to standard output and returns true. Without: false,
// and the caller prints its human view.
bool TNCLIPrintedAsJSON(const nlohmann::json& result);
