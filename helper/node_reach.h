// Which of a node server's addresses take a connection now, asked before the
// connection is applied. The core gets only those: it moves a TCP dial on to
// its next server, but a shadowsocks node's UDP opens no connection and would
// stay with an address that is down.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrune {

// The numeric addresses, in their order, that accept a TCP connection at port
// within bound, all asked at once; all of them when none does, so that the
// core still tries each. The sockets carry mark (0: none) and send no byte.
std::vector<std::string> AnsweringAddresses(const std::vector<std::string>& addresses, int port,
                                            std::chrono::milliseconds bound, int mark = 0);

}  // namespace kestrune
