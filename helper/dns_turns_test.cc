#include "helper/dns_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

DnsSource user(uint32_t uid) { return DnsSource{.local = true, .uid = uid}; }

DnsWaiting query(uint32_t uid, int n) {
  DnsWaiting w;
  w.query = std::to_string(uid) + "/" + std::to_string(n);
  w.source = user(uid);
  return w;
}

std::vector<std::string> drain(DnsTurns& turns) {
  std::vector<std::string> out;
  while (std::optional<DnsWaiting> w = turns.Next()) out.push_back(w->query);
  return out;
}

// A source with many queries waiting makes another wait for at most one of
// them, whenever the other's comes.
TEST(DnsTurns, ASourceWithManyWaitingMakesAnotherWaitForOneOfItsAtMost) {
  DnsTurns turns(1024, 64);
  for (int i = 0; i < 50; ++i) turns.Add(query(65534, i));
  ASSERT_EQ(turns.Next()->query, "65534/0");
  turns.Add(query(0, 0));
  turns.Add(query(1000, 0));
  turns.Add(query(1000, 1));
  const std::vector<std::string> order = drain(turns);
  ASSERT_EQ(order.size(), 52u);
  // Round the sources in order, one each, from the one after the last told
  // (65534 was: round to 0).
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"0/0", "1000/0", "65534/1", "1000/1", "65534/2", "65534/3"}));
  EXPECT_TRUE(turns.Empty());
}

TEST(DnsTurns, PastItsShareASourceLosesItsOwnOldestNeverAnothersQueries) {
  struct Case {
    const char* what;
    size_t most, perSource;
    std::vector<std::pair<uint32_t, int>> added;  // uid, how many, in this order
    std::vector<std::string> left;               // drained
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {"past the source's share", 100, 3, {{7, 5}}, {"7/2", "7/3", "7/4"}, 2},
      {"all places taken: the source that holds the most gives way", 4, 4, {{7, 3}, {8, 1}, {9, 1}},
       {"7/1", "8/0", "9/0", "7/2"}, 1},
      {"the newcomer's own, where it holds as many", 4, 4, {{7, 2}, {8, 2}, {8, 1}}, {"7/0", "8/1", "7/1", "8/2"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsTurns turns(c.most, c.perSource);
    size_t dropped = 0;
    std::map<uint32_t, int> next;
    for (const auto& [uid, n] : c.added) {
      for (int i = 0; i < n; ++i) dropped += turns.Add(query(uid, next[uid]++));
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(turns.Size(), c.left.size());
    EXPECT_EQ(drain(turns), c.left);
  }
}

}  // namespace
}  // namespace kestrune
