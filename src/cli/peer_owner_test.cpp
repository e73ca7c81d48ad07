#include "cli/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A line as the kernel prints it (x86, little-endian words).
std::string line(const std::string& local, const std::string& remote, const std::string& state,
                 unsigned uid) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

}  // namespace

// The daemon end of a connection from 127.0.0.1:40000 to 127.0.0.1:8465 (0x2111), as tcp and tcp6
// show it, beside the client's own end, the listener and a TIME_WAIT line left by an earlier one.
TEST(PeerOwner, FindsTheServerEndOfTheLoopbackConnection) {
  const std::string daemon = "0100007F:2111";
  const std::string client = "0100007F:9C40";
  std::string table = kHeader + line(daemon, "00000000:0000", "0A", 1000) +
                      line(client, daemon, "01", 1000) + line(daemon, client, "06", 0) +
                      line(daemon, client, "01", 1001);
  std::vector<TNSocketTableEntry> entries = TNParseSocketTable(table);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].localPort, 8465);
  EXPECT_EQ(entries[0].state, 0x0A);
  EXPECT_EQ(entries[1].remotePort, 8465);
  EXPECT_EQ(TNLoopbackServerOwner(entries, 8465, 40000), 1001u);
  EXPECT_EQ(TNLoopbackServerOwner(entries, 8465, 40001), std::nullopt);

  // A dual-stack listener's connection appears in tcp6 with IPv4-mapped addresses.
  const std::string mapped = "0000000000000000FFFF00000100007F";
  std::string table6 = kHeader6 + line(mapped + ":2111", mapped + ":9C40", "03", 1002);
  EXPECT_EQ(TNLoopbackServerOwner(TNParseSocketTable(table6), 8465, 40000), 1002u);

  // Another address than 127.0.0.1 on either side is not the connection.
  std::string other = kHeader + line("0200007F:2111", client, "01", 1003) +
                      line(daemon, "0100000A:9C40", "01", 1003);
  EXPECT_EQ(TNLoopbackServerOwner(TNParseSocketTable(other), 8465, 40000), std::nullopt);

  // Two live lines that disagree about the owner give no answer rather than a guess.
  std::string split = kHeader + line(daemon, client, "01", 1000) + line(daemon, client, "03", 1001);
  EXPECT_EQ(TNLoopbackServerOwner(TNParseSocketTable(split), 8465, 40000), std::nullopt);
}

TEST(PeerOwner, MalformedLinesAreSkipped) {
  const std::string good = line("0100007F:2111", "0100007F:9C40", "01", 7);
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"header only", kHeader},
      {"empty", ""},
      {"first line is always the header", good},
      {"short line", kHeader + "   0: 0100007F:2111 0100007F:9C40 01\n"},
      {"address of 7 digits", kHeader + line("100007F:2111", "0100007F:9C40", "01", 7)},
      {"port of 5 digits", kHeader + line("0100007F:02111", "0100007F:9C40", "01", 7)},
      {"not hex", kHeader + line("0100007G:2111", "0100007F:9C40", "01", 7)},
      {"no colon", kHeader + line("0100007F2111", "0100007F:9C40", "01", 7)},
      {"state of 3 digits", kHeader + line("0100007F:2111", "0100007F:9C40", "001", 7)},
      {"uid beyond 32 bits",
       kHeader + "   0: 0100007F:2111 0100007F:9C40 01 0:0 0:0 0 4294967296\n"},
      {"no slot number", kHeader + "0100007F:2111 0100007F:9C40 01 0:0 0:0 0 7 0 1\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(TNParseSocketTable(c.text).empty()) << c.name;
  EXPECT_EQ(TNParseSocketTable(kHeader + good + "garbage\n" + good).size(), 2u);
}

// Against the running kernel: a connection this process makes to its own listener is found, and
// belongs to this process's user.
TEST(PeerOwner, FindsOwnListenerInTheKernelTables) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t serverPort = ntohs(address.sin_port);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const uint16_t clientPort = ntohs(local.sin_port);

  TNPeerOwner owner = TNFindLoopbackServerOwner(serverPort, clientPort);
#ifdef __linux__
  ASSERT_EQ(owner.status, TNPeerOwnerStatus::found);
  EXPECT_EQ(owner.uid, ::geteuid());
  // The listener itself (remote 0.0.0.0:0) is no end of a connection.
  EXPECT_EQ(TNFindLoopbackServerOwner(serverPort, 0).status, TNPeerOwnerStatus::notFound);
#else
  EXPECT_EQ(owner.status, TNPeerOwnerStatus::unavailable);
#endif
  close(client);
  close(listener);
}
