// The one road from tarnel-cli to the daemon: the process-wide settings (data directory, port),
// TNCLICall (one JSON-RPC request over HTTP to 127.0.0.1 with the bearer token), its spinner
// variant, and the success and failure lines every command prints. What a command sends and how
// it prints a result lives with the commands; option parsing lives in options.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

// Error domains of the client: "cli" codes 1 (token), 2 (transport), 3 (unreadable reply), and
// "rpc" code 4 (an error answered by the daemon).
inline constexpr const char* TNCLIErrorDomain = "cli";
inline constexpr const char* TNCLIRPCErrorDomain = "rpc";

// Set once by the entry during start-up, before any command runs or any thread starts; read after.
extern std::string TNCLIDataDir;
extern uint16_t TNCLIPort;
inline constexpr uint16_t TNCLIDefaultPort = 8465;

// One JSON-RPC 2.0 call (id 1) to http://127.0.0.1:<TNCLIPort>/ with the token of
// <TNCLIDataDir>/token; `params` nothing sends an empty object. Blocks the calling thread until the
// daemon answers or the transport fails; no time limit, no retry, a fresh HTTP handle every time.
// Returns the `result` member (an empty object when absent), or nothing with *error set to:
//   cli/1 the token file is unreadable or not 64 characters after trimming (nothing is sent),
//   cli/2 the daemon cannot be reached or dropped the connection, or another transport failure,
//   cli/3 the reply body is not a JSON object,
//   rpc/4 the reply carries an `error` object (its message).
// The HTTP status is not looked at. Safe to call from any thread.
[[nodiscard]] std::optional<nlohmann::json> TNCLICall(std::string_view method,
                                                      const std::optional<nlohmann::json>& params,
                                                      TNError* error = nullptr);

// TNCLICall run on a background worker while the calling thread draws a spinner with `label` on
// standard output, only when standard output is a terminal (then the line is erased afterwards,
// even when no frame was drawn). A call answered within 120 ms shows no frame.
[[nodiscard]] std::optional<nlohmann::json> TNCLICallWithSpinner(
    std::string_view method, const std::optional<nlohmann::json>& params, std::string_view label,
    TNError* error = nullptr);

// "✔ text" on standard output.
void TNCLIPrintSuccess(std::string_view text);
// "✖ text" on standard error.
void TNCLIPrintFailure(std::string_view text);
// TNCLIPrintFailure of the error's message, "unknown error" when it has none.
void TNCLIPrintError(const TNError& error);
