#include "helper/node_reach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/loopback_listener.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A second listener at the same port on another loopback address.
int listenAt(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// 127.0.0.1 and 127.0.0.5 listen; nothing does at 127.0.0.2 or 127.0.0.3, so
// they refuse as an address whose server is down does.
TEST(AnsweringAddresses, KeepsTheOnesThatTakeAConnectionInTheirOrder) {
  const testing::LoopbackListener one = testing::ListenOnLoopback(8);
  ASSERT_GE(one.fd, 0);
  const int five = listenAt("127.0.0.5", one.port);
  ASSERT_GE(five, 0);
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the first down", {"127.0.0.2", "127.0.0.1"}, {"127.0.0.1"}},
      {"the order kept", {"127.0.0.2", "127.0.0.5", "127.0.0.3", "127.0.0.1"}, {"127.0.0.5", "127.0.0.1"}},
      {"all up", {"127.0.0.1", "127.0.0.5"}, {"127.0.0.1", "127.0.0.5"}},
      {"none up: all, for the core to try", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.2", "127.0.0.3"}},
      {"one address is not asked", {"127.0.0.2"}, {"127.0.0.2"}},
      {"nothing", {}, {}},
  };
  // Each alone, then all together as one connect asks them.
  std::vector<ReachQuery> all;
  std::vector<std::vector<std::string>> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsweringAddresses({{c.given, one.port}}, 10s), std::vector<std::vector<std::string>>{c.want});
    all.push_back({c.given, one.port});
    want.push_back(c.want);
  }
  EXPECT_EQ(AnsweringAddresses(all, 10s), want);
  ::close(five);
  ::close(one.fd);
}

}  // namespace
}  // namespace kestrune
