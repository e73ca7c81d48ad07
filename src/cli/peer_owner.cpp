/*
 * Finds the user id that owns the server end of a loopback TCP connection, given the server and
 * client ports. On Linux, TNFindLoopbackServerOwner reads /proc/net/tcp and /proc/net/tcp6 and
 * parses each line through fieldsOf, parseEndpoint, hexValue and decimalValue into
 * TNSocketTableEntry values. It merges both tables and lets TNLoopbackServerOwner pick the single
 * uid that fits, rereading until a short deadline passes. The result is found, notFound, or
 * unavailable when no table can be read or the platform is not Linux.
 */
#include "cli/peer_owner.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_io.h"

namespace {

// Socket tables grow with every open socket (about 150 bytes each); far beyond any real one.
constexpr size_t kTableReadLimit = 64 * 1024 * 1024;
// The tables are reread every 5 ms until a match appears or 250 ms have passed since the search
// began.
constexpr auto kLookFor = std::chrono::milliseconds(250);
constexpr auto kLookAgainAfter = std::chrono::milliseconds(5);

// Sockets in these two states are skipped when looking for an owner.
constexpr uint8_t kTimeWait = 0x06;
constexpr uint8_t kClose = 0x07;

// At most eight digits, so the shifts fit in 32 bits without overflow. Both letter cases are
// accepted; any other character, a sign or "0x" included, fails the whole field.
std::optional<uint32_t> hexValue(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Ten digits reach at most 9,999,999,999, which fits the 64-bit accumulator. The result is then
// checked against UINT32_MAX, so "4294967296" is refused.
std::optional<uint32_t> decimalValue(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "ADDRESS:PORT": the kernel prints each 32-bit word of the address as it lies in memory, read as
// a host integer; writing the word back to memory gives the address bytes in network order.
bool parseEndpoint(std::string_view text, std::array<uint8_t, 16>* address, uint16_t* port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  std::optional<uint32_t> portValue = hexValue(text.substr(colon + 1));
  // The port must be exactly four hex digits; a shorter or longer field fails even when its value
  // would fit.
  if (!portValue || text.size() - colon - 1 != 4) return false;
  *port = static_cast<uint16_t>(*portValue);
  address->fill(0);
  // An 8-digit address is IPv4 and is stored in its IPv4-mapped form, ::ffff:a.b.c.d, so entries
  // from both tables compare against one 16-byte loopback value.
  if (hex.size() == 8) {
    std::optional<uint32_t> word = hexValue(hex);
    if (!word) return false;
    (*address)[10] = 0xff;
    (*address)[11] = 0xff;
    std::memcpy(address->data() + 12, &*word, 4);
    return true;
  }
  // Otherwise only a 32-digit IPv6 address is accepted, its four words copied in the same
  // host-order way.
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 4; i++) {
    std::optional<uint32_t> word = hexValue(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(address->data() + i * 4, &*word, 4);
  }
  return true;
}

// The line's fields, split at runs of blanks.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  // Leading, trailing and repeated blanks or tabs never yield empty fields, so field indexes count
  // only real fields.
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') end++;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::optional<TNSocketTableEntry> parseLine(std::string_view line) {
  std::vector<std::string_view> fields = fieldsOf(line);
  // sl, local, remote, state, tx:rx, tr:when, retransmits, uid
  if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  TNSocketTableEntry entry;
  if (!parseEndpoint(fields[1], &entry.localAddress, &entry.localPort)) return std::nullopt;
  if (!parseEndpoint(fields[2], &entry.remoteAddress, &entry.remotePort)) return std::nullopt;
  std::optional<uint32_t> state = hexValue(fields[3]);
  std::optional<uint32_t> uid = decimalValue(fields[7]);
  // The state must be exactly two hex digits, and the uid a plain decimal that fits 32 bits; any
  // failure drops the whole line.
  if (!state || *state > 0xff || fields[3].size() != 2 || !uid) return std::nullopt;
  entry.state = static_cast<uint8_t>(*state);
  entry.uid = *uid;
  return entry;
}

const std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// Entries of /proc/net/<name>; nothing when the table cannot be read.
std::optional<std::vector<TNSocketTableEntry>> readTable(const char* path) {
  TNFileRead<std::string> read = TNReadRegularFile(path, kTableReadLimit);
  // A failed read gives nothing rather than an empty list, so the caller can tell an unreadable
  // table from one with no entries.
  if (!read.ok()) return std::nullopt;
  return TNParseSocketTable(read.contents);
}

}  // namespace

std::vector<TNSocketTableEntry> TNParseSocketTable(std::string_view text) {
  std::vector<TNSocketTableEntry> entries;
  bool header = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The first line is always taken as the column header and skipped. Lines that do not parse are
    // dropped silently, so an odd table yields just its good entries.
    if (header) {
      header = false;
      continue;
    }
    if (std::optional<TNSocketTableEntry> entry = parseLine(line)) entries.push_back(*entry);
  }
  return entries;
}

std::optional<uint32_t> TNLoopbackServerOwner(const std::vector<TNSocketTableEntry>& entries,
                                              uint16_t serverPort, uint16_t clientPort) {
  // Nothing when no entry matches, or when matching entries disagree on the uid; several matches
  // with one uid give that uid.
  std::optional<uint32_t> owner;
  for (const TNSocketTableEntry& entry : entries) {
    if (entry.state == kTimeWait || entry.state == kClose) continue;
    if (entry.localPort != serverPort || entry.remotePort != clientPort) continue;
    // Both ends must be loopback, so a connection with the same ports between other addresses is
    // ignored.
    if (entry.localAddress != kLoopback || entry.remoteAddress != kLoopback) continue;
    if (owner && *owner != entry.uid) return std::nullopt;
    owner = entry.uid;
  }
  return owner;
}

TNPeerOwner TNFindLoopbackServerOwner(uint16_t serverPort, uint16_t clientPort) {
#ifdef __linux__
  const auto deadline = std::chrono::steady_clock::now() + kLookFor;
  for (;;) {
    std::optional<std::vector<TNSocketTableEntry>> v4 = readTable("/proc/net/tcp");
    std::optional<std::vector<TNSocketTableEntry>> v6 = readTable("/proc/net/tcp6");
    // Unavailable only when neither table can be read; when only one can be read, it is searched
    // alone.
    if (!v4 && !v6) return {TNPeerOwnerStatus::unavailable, 0};
    std::vector<TNSocketTableEntry> all = v4.value_or(std::vector<TNSocketTableEntry>{});
    if (v6) all.insert(all.end(), v6->begin(), v6->end());
    if (std::optional<uint32_t> uid = TNLoopbackServerOwner(all, serverPort, clientPort)) {
      return {TNPeerOwnerStatus::found, *uid};
    }
    // The deadline is checked only after a failed search, so at least one full search always runs,
    // however slow the reads.
    if (std::chrono::steady_clock::now() >= deadline) return {TNPeerOwnerStatus::notFound, 0};
    std::this_thread::sleep_for(kLookAgainAfter);
  }
#else
  (void)serverPort;
  (void)clientPort;
  return {TNPeerOwnerStatus::unavailable, 0};
#endif
}
