// Removing marked flows from the connection tracking of a namespace of the
// test's own, as root.
#include "helper/conntrack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "helper/socket_address.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

// The tracked flows of the calling thread's namespace to a loopback port.
int flowsTo(int port) {
  // thread-self reads the namespace the calling thread joined, which may differ from the process's
  // own.
  std::ifstream in("/proc/thread-self/net/nf_conntrack");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // The trailing space stops port 7001 from also matching 70010. Each line counts once even if
    // it names the port twice.
    if (line.find("dport=" + std::to_string(port) + " ") != std::string::npos) ++n;
  }
  return n;
}

void sendTo(const char* address, int port) {
  const auto to = NumericAddress(address, port);
  // A datagram that nobody answers still creates a tracked flow. Send errors are ignored because
  // the counts that follow check the result.
  const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to));
  ::close(fd);
}

TEST(Conntrack, ForgetsTheFlowsOfOneMarkInBothFamiliesAndKeepsTheRest) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("conntrack");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  std::string out;
  // The nft rules mark flows by destination port with two marks one bit apart.
  ASSERT_TRUE(ns.Run({"nft", "add table inet marks; add chain inet marks out { type filter hook output priority 0; }; "
                             "add rule inet marks out udp dport 7001 ct mark set 0x4b0c; "
                             "add rule inet marks out udp dport 7002 ct mark set 0x4b0d"},
                     &out))
      << out;
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  // Nothing marked yet: no failure either.
  EXPECT_TRUE(ForgetMarkedFlows(0x4b0c));
  for (int port : {7001, 7002}) {
    sendTo("127.0.0.1", port);
    sendTo("::1", port);
  }
  // Two flows per port: one for IPv4 and one for IPv6.
  ASSERT_EQ(flowsTo(7001), 2);
  ASSERT_EQ(flowsTo(7002), 2);
  Status st = ForgetMarkedFlows(0x4b0c);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(flowsTo(7001), 0);
  EXPECT_EQ(flowsTo(7002), 2) << "another mark, even one bit apart, stays";
}

TEST(Conntrack, ForgetsByTheMarksOwnBitsAndKeepsOtherProgramsBits) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("conntrack");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  std::string out;
  // Another program's bit beside ours, another program's bit alone, and a
  // value of ours that differs in our bits.
  ASSERT_TRUE(ns.Run({"nft", "add table inet marks; add chain inet marks out { type filter hook output priority 0; }; "
                             "add rule inet marks out udp dport 7101 ct mark set 0x10004b0c; "
                             "add rule inet marks out udp dport 7102 ct mark set 0x10000000; "
                             "add rule inet marks out udp dport 7103 ct mark set 0x10004b0d"},
                     &out))
      << out;
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  for (int port : {7101, 7102, 7103}) sendTo("127.0.0.1", port);
  ASSERT_EQ(flowsTo(7101) + flowsTo(7102) + flowsTo(7103), 3);
  // The mask 0xffff compares only the low 16 bits. 0x10004b0c & 0xffff = 0x4b0c matches, while
  // 0x10000000 gives 0 and 0x10004b0d gives 0x4b0d, so neither matches.
  Status st = ForgetMarkedFlows(0x4b0c, 0xffff);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(flowsTo(7101), 0) << "ours, whatever else is set";
  EXPECT_EQ(flowsTo(7102), 1);
  EXPECT_EQ(flowsTo(7103), 1);
}

}  // namespace
}  // namespace kestrune
