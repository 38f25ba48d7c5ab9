// Which of the node servers' addresses take a connection now, asked before
// the connection is applied. The core gets only those: it moves a TCP dial on
// to its next server, but a shadowsocks node's UDP opens no connection and
// would stay with an address that is down.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrune {

// One server: its numeric addresses, in order, and its port.
struct ReachQuery {
  std::vector<std::string> addresses{};
  int port = 0;
};

// For each server, its addresses, in their order, that accept a TCP
// connection within bound; all of them when none does, so that the core still
// tries each. A server with one address is not asked. Every address of every
// server is asked at once, so the whole takes bound at most; the sockets
// carry mark (0: none) and send no byte.
std::vector<std::vector<std::string>> AnsweringAddresses(const std::vector<ReachQuery>& servers,
                                                         std::chrono::milliseconds bound, int mark = 0);

}  // namespace kestrune
