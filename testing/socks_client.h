// A client that reaches an HTTPS server through a SOCKS5 proxy on the
// loopback with username and password (RFC 1928, RFC 1929), the destination
// always sent as a domain name, and TLS verified against a test CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::testing {

struct SocksTarget {
  std::string host{};  // sent as a domain name, also when it is an address literal
  uint16_t port = 0;
  std::string path = "/";
};

struct SocksFetchResult {
  bool ok = false;
  std::string stage{};     // where it failed: "connect", "auth", "connect-reply", "tls", "http"
  std::string response{};  // the whole response, head and body, read until the server closed
  std::string Body() const;  // after the blank line that ends the head
};

SocksFetchResult FetchThroughSocks(int socksPort, std::string_view user, std::string_view password,
                                   const SocksTarget& target, const std::string& caPem,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kestrune::testing
