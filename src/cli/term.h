// Terminal styling and the value formats every line of tarnel-cli uses: 24-bit colour roles, coin
// amounts, ages, visible widths and shortened hashes. Used by the table renderer and every command.
// Drawing tables lives in table.h; the terminal modes of passphrase prompts and the dashboard live
// with those commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The process-wide colour flag, false until set. Written only on the main thread during start-up,
// before any other thread exists; read by everything below at the moment it is called.
void TNTermSetColorEnabled(bool enabled);
bool TNTermColorEnabled();
// Colour on when standard output is a terminal and NO_COLOR is unset or empty. Returns whether
// standard output is a terminal.
bool TNTermAutoDetect();

// Escape sequences, each "" while colour is off.
std::string TNFg(int red, int green, int blue);
std::string TNBold();
std::string TNDim();
std::string TNReset();

// The text wrapped in a colour (and bold) and a reset; the text unchanged while colour is off.
std::string TNPaint(std::string_view text, int red, int green, int blue);
std::string TNPaintBold(std::string_view text, int red, int green, int blue);

// Colour roles.
std::string TNGood(std::string_view text);      // success, positive amounts, running states
std::string TNBad(std::string_view text);       // failure glyph, negative amounts, error lines
std::string TNWarnText(std::string_view text);  // no wallet, unconfirmed, negative pending
std::string TNAccent(std::string_view text);    // brand: addresses, balances, command names
std::string TNMuted(std::string_view text);     // labels, hints, hashes

// "1,234.5678 9012 TNL": grouped whole coins, then all eight fraction digits in two groups of four.
std::string TNFormatAmount(uint64_t bits);
// "+" or "-" and the magnitude as TNFormatAmount; zero is "+", INT64_MIN is exact.
std::string TNFormatSignedAmount(int64_t bits);

// Age of a moment (seconds since 1970) as "just now", "42s ago", "5m ago", "3h ago" or "2d ago",
// each unit rounded to the nearest whole, halves up. Moments in the future are "just now".
std::string TNRelativeTime(int64_t time);
// The same against a given current time, so the boundaries can be checked exactly.
std::string TNRelativeTimeAt(int64_t time, int64_t now);

// Character cells the text takes: one per UTF-16 code unit, colour and style sequences (escape up
// to "m") excluded. No East-Asian width table; box-drawing characters and glyphs count one.
size_t TNVisibleWidth(std::string_view text);
// Texts of more than 16 characters become their first 8 and last 8 joined by "…"; shorter ones
// are returned unchanged. Cuts fall between characters, never inside one.
std::string TNShortHash(std::string_view text);

// Text that came from outside the client (the daemon's messages and results, transport errors)
// made safe to print: every control character becomes U+FFFD, so no server can move the cursor,
// retitle the window, or hide or forge lines. Control characters are C0 (tab and line feed
// included), DEL and C1 (U+0080 to U+009F, 8-bit forms of the escape sequences); each byte of
// malformed UTF-8 is replaced too, since a stray 0x9B is a sequence introducer to some terminals.
std::string TNPrintableText(std::string_view text);

// Length of UTF-8 text in UTF-16 code units, the measure the client's length rules are stated in
// (passphrase minimum, token length). Each stray byte of malformed text counts one.
size_t TNUTF16Length(std::string_view text);
