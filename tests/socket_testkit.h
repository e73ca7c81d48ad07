// Raw loopback sockets for tests of the RPC server and the daemon: connect (optionally from another
// loopback address), send bytes, read a whole reply, build a POST and take an HTTP reply apart.
// Blocking calls with explicit time-outs; nothing here retries or hides a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// A connected socket to 127.0.0.1:port, bound first to `fromAddress` when given; -1 on failure.
int TNTestConnect(uint16_t port, const char* fromAddress = nullptr);
bool TNTestSendAll(int fd, std::string_view bytes);

struct TNTestReadResult {
  std::string bytes;
  bool closed = false;  // the peer closed (EOF or reset) before the time-out
  bool reset = false;   // the peer reset the connection
};
// Reads until the peer closes or `timeout` passes.
TNTestReadResult TNTestReadUntilClosed(int fd, std::chrono::milliseconds timeout);

// A POST request with the given body and extra header lines (each ending in "\r\n").
std::string TNTestPost(std::string_view body, std::string_view token,
                       std::string_view extraHeaders = "");

struct TNTestHTTPReply {
  int status = 0;
  std::string statusLine;
  std::string headers;  // everything between the status line and the blank line
  std::string body;
};
// Splits a reply; status 0 when the bytes are not an HTTP reply (for example, none arrived).
TNTestHTTPReply TNTestParseReply(const std::string& bytes);

// Connects, sends `request`, reads until closed (at most `timeout`) and parses the reply.
TNTestHTTPReply TNTestExchange(uint16_t port, std::string_view request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Threads of this process right now.
size_t TNTestThreadCount();
// Raises the soft limit of open descriptors to at least `wanted`; false when the hard limit is
// lower.
bool TNTestRaiseFileLimit(size_t wanted);
