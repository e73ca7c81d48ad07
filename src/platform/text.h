// Small text helpers that stand in for the platform's string services: UTF-8 validation, the
// lenient integer reading used for config values and HTTP header values, and blank and white-space
// trimming. Used by node/config, node/node, rpc/server and the client. Number formatting for people
// lives with the client.
#pragma once

#include <cstdint>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). The empty text and NUL bytes are valid.
bool TNIsValidUTF8(std::string_view text);

// Reads a decimal integer the lenient way: leading white space (blank, tab, CR, LF, VT, FF) is
// skipped, an optional sign taken, then the digits up to the first non-digit. No digits gives 0;
// a value outside the type's range saturates at its limit.
int32_t TNLenientInt32(std::string_view text);
int64_t TNLenientInt64(std::string_view text);

// The text without blanks and tabs at either end; carriage returns and line feeds are kept.
std::string_view TNTrimBlanks(std::string_view text);

// The text without white space (blank, tab, LF, CR, VT, FF) at either end: how the token and
// address files, which an editor may end with any line break, are read.
std::string_view TNTrimWhitespace(std::string_view text);
