// The wallet commands of tarnel-cli: newwallet, unlock, lock, balance, address, send, history,
// export and import, with the passphrase prompt and the amount parser they need. The wallet itself
// (keys, encryption, auto-lock, address and amount checks) lives in the daemon; this file only
// sends requests and prints answers. Dispatch is in entry.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TNCLIArguments = std::vector<std::string>;

// Writes the prompt to standard error and reads one line (at most 1,023 bytes) from standard
// input with echo off when it is a terminal. The terminal is put back as it was, also when the
// process is interrupted at the prompt (SIGINT, SIGTERM, SIGHUP, and SIGQUIT, which ends the
// process like Ctrl-C rather than with a core file; the bytes read so far are wiped first). Ctrl-Z
// gives the shell its terminal with echo on and the half-typed line discarded; when the process
// is continued, echo goes off again and the prompt is shown again. Nothing at end of input before
// any byte; the line's trailing CR/LF are removed and malformed UTF-8 reads as "". The read buffer
// is wiped.
std::optional<std::string> TNCLIReadPassphrase(std::string_view prompt);

// An amount in TNL ("1.5", "0.00025", "1.", "21000000") to bits: 1 to 24 characters, ASCII digits,
// at most one point with a non-empty whole part before it and at most 8 decimals after it, and
// at most 21,000,000 whole coins. Zero is valid here; the daemon judges it.
std::optional<uint64_t> TNCLIParseAmount(std::string_view text);

// A path argument as the daemon needs it: "~" expanded, relative paths joined to the current
// working directory (the daemon has its own).
std::string TNCLIAbsolutePath(std::string_view argument);

// Handlers: the arguments after the command word in, the exit status out.
int TNCLINewWallet(const TNCLIArguments& arguments);
int TNCLIUnlock(const TNCLIArguments& arguments);
int TNCLILock(const TNCLIArguments& arguments);
int TNCLIBalance(const TNCLIArguments& arguments);
int TNCLIAddress(const TNCLIArguments& arguments);
int TNCLISend(const TNCLIArguments& arguments);
int TNCLIHistory(const TNCLIArguments& arguments);
int TNCLIExport(const TNCLIArguments& arguments);
int TNCLIImport(const TNCLIArguments& arguments);
