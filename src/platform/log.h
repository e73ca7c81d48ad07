// The node's structured log: one compact JSON object per line (sorted keys ts, level, msg and the
// caller's fields), appended to tarneld.log and echoed to standard error by one serial queue.
// Any thread may log. It sits below the RPC server in the layers because the listener logs too;
// what each event says is decided by its emitter, not here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

using TNLogLevel = int64_t;
constexpr TNLogLevel TNLogLevelDebug = 0;
constexpr TNLogLevel TNLogLevelInfo = 1;
constexpr TNLogLevel TNLogLevelWarn = 2;
constexpr TNLogLevel TNLogLevelError = 3;

// Case-insensitive: "debug" 0, "warn" 2, "error" 3; anything else (including "info", "warning" and
// the empty text) 1.
TNLogLevel TNLogLevelFromString(std::string_view name);

// Sets the threshold and the echo flag and, when a path is given, opens it for appending (created
// 0600). A file that cannot be opened leaves the previous one (normally none) in use, silently.
// Meant to be called once, at node start; a later call replaces the file (tests do this).
void TNLogSetup(const std::optional<std::filesystem::path>& path, TNLogLevel level, bool echo);
void TNLogSetLevel(TNLogLevel level);

// True when a line of this level would be written; lets a caller skip building costly fields.
bool TNLogWouldWrite(TNLogLevel level);

// Logs one line unless `level` is below the threshold, in which case nothing is built. `fields`,
// when an object, adds one member per entry and may replace ts, level or msg; a value that has no
// JSON text (binary, NaN) is written as a description string. Never blocks on disk and never fails:
// a line that cannot be serialised is dropped. Before any TNLogSetup, lines go to standard error
// only, at info and above.
void TNLog(TNLogLevel level, std::string_view message,
           const nlohmann::json& fields = nlohmann::json());

// Waits until every line logged before the call has been written. Not for use on the log queue.
void TNLogFlush();
