// Which user holds the daemon's end of a loopback connection, read from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6 on Linux), so that tarnel-cli hands its token and passphrases
// only to a daemon of its own user and never to whatever program took the port while tarneld was
// down. The parser takes text, so tests and the fuzz target feed it directly; the call that sends
// the request (call.cpp) decides what to do with the answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// One line of a socket table. IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d), so that a
// connection looks the same in tcp and in tcp6 (where a dual-stack listener's sockets appear).
struct TNSocketTableEntry {
  std::array<uint8_t, 16> localAddress{};
  uint16_t localPort = 0;
  std::array<uint8_t, 16> remoteAddress{};
  uint16_t remotePort = 0;
  uint8_t state = 0;  // the kernel's TCP state: 0x01 established, 0x03 SYN received, 0x0A listening
  uint32_t uid = 0;   // owner of the socket (for a connection not yet accepted: of its listener)
};

// The entries of one table as the kernel prints it: a header line, then one line per socket with
// "sl: local:port remote:port state tx:rx tr:when retransmits uid ...", addresses as 8 (IPv4) or
// 32 (IPv6) hex digits of 32-bit words in host byte order, ports as 4 hex digits. Lines that do not
// have that shape are skipped.
std::vector<TNSocketTableEntry> TNParseSocketTable(std::string_view text);

// The owner of the server end of the connection from 127.0.0.1:clientPort to 127.0.0.1:serverPort
// in `entries`: the socket whose local end is the server's and whose remote end is the client's,
// in a live state (TIME_WAIT and CLOSE lines carry no owner). Nothing when there is none, or when
// two such sockets disagree about their owner.
std::optional<uint32_t> TNLoopbackServerOwner(const std::vector<TNSocketTableEntry>& entries,
                                              uint16_t serverPort, uint16_t clientPort);

enum class TNPeerOwnerStatus {
  found,        // uid holds the owner
  notFound,     // the tables have no such connection
  unavailable,  // the tables cannot be read (no /proc, or not Linux)
};

struct TNPeerOwner {
  TNPeerOwnerStatus status = TNPeerOwnerStatus::unavailable;
  uint32_t uid = 0;
};

// Reads /proc/net/tcp and /proc/net/tcp6 for the owner of the server end of the connection from
// 127.0.0.1:clientPort to 127.0.0.1:serverPort. The kernel lists the server end from the moment
// the handshake reaches it, so a connection just made is normally found at once; it is looked for
// again for up to a quarter of a second before the answer is notFound.
TNPeerOwner TNFindLoopbackServerOwner(uint16_t serverPort, uint16_t clientPort);
