// Clients of the flow network's targets (flow_network.h), and a way to act as
// another user, for tests of what a connection carries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kestrune::testing {

// What the peer-echo target at host:port said over TCP (the address it saw);
// "" when nothing came within 2 s a step.
std::string TcpPeer(const std::string& host, int port);

// Makes the calling process uid, with the group of the same number and no
// others; whether it is.
bool BecomeUser(uid_t uid);

// Runs fn as uid (its group too, no others) in a child of the calling thread,
// so in its network namespace; what fn returned, or "child failed: ...".
std::string RunAsUser(uid_t uid, const std::function<std::string()>& fn);

// The descriptors the process holds open now.
int OpenDescriptors(pid_t pid);

}  // namespace kestrune::testing
