/*
 * Drives DnsUpstreams against Listener sockets on the loopback that only record the datagrams and
 * source ports they receive, so the tests check what went out on the wire rather than any real
 * answer. The first two tests send thousands of queries to one resolver and check that ids are
 * unique per socket, that ids and letter case look random, and how many sockets and flows were
 * opened. The place test replays tables of steps, each at an explicit time from one start point,
 * so kUpstreamForget is crossed without waiting. The case test builds each reply from what was
 * sent, alters it per step, and checks which replies Answer takes and what it writes back.
 */
#include "helper/dns_upstream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

using Clock = DnsUpstreams::Clock;

// Each of these three sources gets its own share of places in the place test: two local users and
// one non-local interface.
const DnsSource kRoot{.local = true, .uid = 0};
const DnsSource kNobody{.local = true, .uid = 65534};
const DnsSource kGuests{.local = false, .interface = 3};

// Lowers only ASCII 'A' to 'Z'. Label length bytes are at most 63, below 'A', so a name's wire
// form keeps its structure.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return s;
}

// A resolver on the loopback that only counts: what it received, and from
// which source ports.
struct Listener {
  // Binds to port 0, then reads back the port the kernel chose, so each Listener gets a resolver
  // address of its own.
  Listener() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage at = LoopbackAddress(AF_INET, 0);
    // An 8 MiB receive buffer lets thousands of queries queue up between drains without being
    // dropped.
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), AddressLength(at));
    address = LoopbackAddress(AF_INET, LocalPort(fd));
  }
  ~Listener() { ::close(fd); }
  // Reads what is queued, then waits for more while fewer than expected
  // came (a generous bound: nothing is lost on the loopback).
  void Drain(size_t expected = 0) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s only while fewer than expected have come; after that the timeout is 0, so
    // the loop ends as soon as the queue is empty.
    while (::poll(&p, 1, received.size() < expected ? 5000 : 0) > 0) {
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      received.emplace_back(buf, size_t(n));
      // Distinct source ports count the flows the pool opened to this resolver.
      ports.insert(AddressPort(from));
    }
  }
  int fd = -1;
  sockaddr_storage address{};
  std::vector<std::string> received;
  std::set<int> ports;
};

TEST(DnsUpstreams, ManyQueriesShareAFewSocketsEachWithAFreshIdOfItsOwn) {
  Listener resolver;
  const struct {
    size_t socketsEach;
    int queries;
  } cases[] = {{1, 3000}, {4, 3000}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.socketsEach) + " sockets, " + std::to_string(c.queries) + " queries");
    DnsUpstreams pool(0, {}, 16, c.socketsEach);
    resolver.received.clear();
    resolver.ports.clear();
    std::set<std::pair<int, uint16_t>> held;
    std::set<uint16_t> ids;
    std::vector<uint16_t> order;
    int spelledAsSent = 0;
    for (int i = 0; i < c.queries; ++i) {
      // Every program's query with the same id, as many stub resolvers send.
      const std::string query = testing::DnsQueryFor("n" + std::to_string(i) + ".example.com", 0x4242);
      std::string sent;
      const auto asked = pool.Ask(resolver.address, kNobody, query, &sent);
      ASSERT_TRUE(asked) << i;
      // Everything after the two id bytes must match the program's query once the letter case is
      // ignored.
      EXPECT_EQ(lower(sent.substr(2)), query.substr(2)) << "all but the id and the letters' case as the program sent it";
      spelledAsSent += sent.substr(2) == query.substr(2);
      // The id Ask reports is the one on the wire, big-endian in the first two bytes.
      EXPECT_EQ((uint8_t(sent[0]) << 8) | uint8_t(sent[1]), asked->id);
      // Nothing is released in this loop, so every (socket, id) pair must be new.
      EXPECT_TRUE(held.insert({asked->fd, asked->id}).second) << "an id held by another query on its socket";
      ids.insert(asked->id);
      order.push_back(asked->id);
      // Reads every 50 queries so the receive queue stays short.
      if (i % 50 == 0) resolver.Drain();
    }
    resolver.Drain(size_t(c.queries));
    EXPECT_EQ(resolver.received.size(), size_t(c.queries));
    EXPECT_EQ(pool.Opened(), std::min(c.socketsEach, size_t(c.queries)));
    EXPECT_EQ(resolver.ports.size(), pool.Opened()) << "one flow a socket";
    EXPECT_EQ(pool.Sockets().size(), pool.Opened());
    // Drawn at random: 3000 of 65536 repeat some dozens of times across
    // four sockets at most, and hardly ever follow each other.
    EXPECT_GT(ids.size(), size_t(c.queries) * 9 / 10);
    int following = 0;
    // A sequential counter would make almost every id follow the one before; the bound allows 150
    // in 3000.
    for (size_t i = 1; i < order.size(); ++i) following += order[i] == uint16_t(order[i - 1] + 1);
    EXPECT_LE(following, c.queries / 20);
    // Ten or more letters each: one name in a thousand goes out as spelled.
    EXPECT_LE(spelledAsSent, 1 + c.queries / 100) << "the letters' case drawn at random";
  }
}

TEST(DnsUpstreams, AReleasedIdMayComeAgainAndAHeldOneNever) {
  Listener resolver;
  // One socket, so all 0x8000 ids below share a single id set.
  DnsUpstreams pool(0, {}, 16, 1);
  const std::string query = testing::DnsQueryFor("a.example.com", 1);
  // Hold half of all ids on the one socket: none is handed out twice.
  std::set<uint16_t> held;
  for (int i = 0; i < 0x8000; ++i) {
    const auto asked = pool.Ask(resolver.address, kNobody, query, nullptr);
    ASSERT_TRUE(asked) << i;
    ASSERT_TRUE(held.insert(asked->id).second) << i;
    if (i % 512 == 0) resolver.Drain();
  }
  // The refusal is not because the id space is exhausted: Ask caps a socket at half of the 65536
  // ids.
  EXPECT_FALSE(pool.Ask(resolver.address, kNobody, query, nullptr)) << "past half the ids, a guess would find one too often";
  // Sockets().front() is the only socket opened; freeing any one held id must let the next Ask
  // through.
  pool.Release({pool.Sockets().front(), *held.begin()});
  EXPECT_TRUE(pool.Ask(resolver.address, kNobody, query, nullptr)) << "a released one makes room";
  resolver.Drain();
}

// Eight places, two a source; resolvers 0 to 9 and the kept one (-1).
TEST(DnsUpstreams, EachSourceTakesNewPlacesOnlyUpToItsShareAndAPlaceServesEveryone) {
  std::vector<std::unique_ptr<Listener>> resolvers;
  for (int i = 0; i < 10; ++i) resolvers.push_back(std::make_unique<Listener>());
  Listener kept;
  const DnsSource others[] = {{.local = true, .uid = 1000}, {.local = true, .uid = 1001}, {.local = false, .interface = 7}};
  // With kUpstreamForget at 120 s, forget is 120 and half is 60.
  const auto forget = std::chrono::duration_cast<std::chrono::seconds>(kUpstreamForget).count();
  const auto half = forget / 2;
  struct Step {
    DnsSource who;
    int resolver;
    int64_t at;           // seconds from the start
    bool answered;        // its id released at once
    bool asked;           // else refused for want of a place
    bool opens = false;   // a new place, so a socket of its own
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a source past its share is refused, another is not",
       {{kNobody, 0, 0, true, true, true}, {kNobody, 1, 0, true, true, true}, {kNobody, 2, 0, true, false},
        {kNobody, 3, 1, true, false}, {kRoot, 2, 1, true, true, true}, {kGuests, 3, 1, true, true, true}}},
      {"a place in use serves every source, at its share or not",
       {{kNobody, 0, 0, true, true, true}, {kNobody, 1, 0, true, true, true}, {kNobody, 0, 1, true, true},
        {kRoot, 1, 1, true, true}, {kGuests, 0, 1, true, true}, {kNobody, 2, 1, true, false}}},
      {"the kept resolver counts outside the places",
       {{kNobody, -1, 0, true, true, true}, {kNobody, 0, 0, true, true, true}, {kNobody, 1, 0, true, true, true},
        {kNobody, -1, 1, true, true}, {kNobody, 2, 1, true, false}}},
      {"a source at its share gives up only a place of its own, and only once long idle",
       {{kRoot, 2, 0, true, true, true}, {kNobody, 0, 0, true, true, true}, {kNobody, 1, 0, true, true, true},
        {kNobody, 1, half, true, true}, {kNobody, 3, forget - 1, true, false},
        {kNobody, 3, forget + 1, true, true, true}, {kRoot, 2, forget + 1, true, true},
        {kNobody, 1, forget + 1, true, true}, {kNobody, 0, forget + 1, true, false}}},
      {"all places taken just now: a fifth source waits",
       {{kNobody, 0, 0, true, true, true}, {kNobody, 1, 0, true, true, true}, {kRoot, 2, 0, true, true, true},
        {kRoot, 3, 0, true, true, true}, {kGuests, 4, 0, true, true, true}, {kGuests, 5, 0, true, true, true},
        {others[0], 6, 0, true, true, true}, {others[0], 7, 0, true, true, true}, {others[1], 8, 1, true, false},
        {others[1], 8, forget - 1, true, false}, {others[1], 8, forget + 1, true, true, true},
        {others[1], 9, forget + 1, true, true, true}}},
      {"a long idle place whose query still waits is kept",
       {{kNobody, 0, 0, false, true, true}, {kNobody, 1, half, true, true, true}, {kRoot, 2, half, true, true, true},
        {kRoot, 3, half, true, true, true}, {kGuests, 4, half, true, true, true}, {kGuests, 5, half, true, true, true},
        {others[0], 6, half, true, true, true}, {others[0], 7, half, true, true, true},
        {others[1], 8, forget + 1, true, false}, {kNobody, 0, forget + 1, true, true}}},
  };
  const std::string query = testing::DnsQueryFor("a.example.com", 1);
  const Clock::time_point t0 = Clock::now();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Eight places with one socket each gives a share of 8 / 4 = 2 places per source; the kept
    // resolver is outside them.
    DnsUpstreams pool(0, std::span(&kept.address, 1), 8, 1);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& step = tc.steps[i];
      const sockaddr_storage& to = step.resolver < 0 ? kept.address : resolvers[size_t(step.resolver)]->address;
      const size_t opened = pool.Opened();
      // The time is passed in, so a step at forget + 1 runs at once.
      const auto asked = pool.Ask(to, step.who, query, nullptr, t0 + std::chrono::seconds(step.at));
      // In the long-idle case, kNobody at 119 s is refused: it holds places 0 and 1, and place 0
      // has been idle only 119 s. At 121 s place 0 has been idle longer than 120 s, so it is
      // replaced by resolver 3, which opens a socket.
      EXPECT_EQ(asked.has_value(), step.asked) << "step " << i;
      if (!asked) {
        EXPECT_EQ(asked.error(), AskRefused::kNoPlace) << "step " << i;
      } else if (step.answered) {
        // A step left unanswered keeps its id held, and a place with a waiting query is never
        // given up, however long it has been idle.
        pool.Release(*asked);
      }
      // A new socket opens only when a step takes a new place; reusing a place opens nothing.
      EXPECT_EQ(pool.Opened() - opened, step.opens ? 1u : 0u) << "step " << i;
      EXPECT_LE(pool.Sockets().size(), 8u + 1) << "step " << i << ": eight places and the kept resolver's";
    }
  }
  for (auto& l : resolvers) l->Drain();
  kept.Drain();
}

// A long name, as a program spells it: many letters to draw the case of.
const std::string kProgramName = "WwW.Kestrune-Example.ORG.letters";

TEST(DnsUpstreams, TheAnswerMustBringTheLettersCaseBackWhereTheResolverKeepsIt) {
  enum class Reply { kKept, kLowered, kOtherLabels, kOtherName };
  struct Step {
    Reply reply;
    bool rightId;
    bool taken;
  };
  const Step kept{Reply::kKept, true, true};
  const Step lowered{Reply::kLowered, true, true};
  const struct {
    const char* what;
    std::vector<Step> steps;
    bool randomisedAfter;  // the next query's case drawn at random
  } cases[] = {
      {"a resolver that keeps case", {kept, {Reply::kLowered, true, false}, kept, kept}, true},
      {"a resolver that lowercases is served, learned, and then asked as the program spells",
       {lowered, lowered, lowered, lowered, lowered}, false},
      {"forged answers without the id before the first real one",
       {{Reply::kLowered, false, false}, {Reply::kLowered, false, false}, {Reply::kLowered, false, false},
        {Reply::kLowered, false, false}, kept, {Reply::kLowered, true, false}},
       true},
      {"forged answers without the id once learned",
       {kept, {Reply::kLowered, false, false}, {Reply::kLowered, false, false}, {Reply::kLowered, false, false},
        {Reply::kLowered, true, false}, kept},
       true},
      {"fewer folds than it takes to learn, then one that kept case",
       {lowered, lowered, kept, {Reply::kLowered, true, false}}, true},
      {"another question, or the name's labels cut otherwise",
       {{Reply::kOtherLabels, true, false}, {Reply::kOtherName, true, false}, kept}, true},
  };
  // The table's rows assume a resolver is taken as folding after three folded answers in a row.
  static_assert(kCaseFoldsToLearn == 3, "the table's folds");
  Listener resolver;
  // The program's query carries id 0x4242, which every taken reply must carry again.
  const std::string program = testing::DnsQueryFor(kProgramName, 0x4242);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh pool for each case, so what is learned about letter case starts from unknown.
    DnsUpstreams pool(0, {}, 16, 1);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& step = tc.steps[i];
      std::string sent;
      const auto asked = pool.Ask(resolver.address, kRoot, program, &sent);
      ASSERT_TRUE(asked) << i;
      std::string reply;
      switch (step.reply) {
        case Reply::kKept: reply = testing::DnsReply(sent); break;
        case Reply::kLowered: reply = testing::DnsReply(lower(sent)); break;
        case Reply::kOtherLabels:
          // "www.kestrune-example" in one label: the same text, dotted.
          reply = testing::DnsReply(sent);
          // The name's first label "WwW" has its length byte at offset 12, right after the 12-byte
          // header. Setting it to 20 and turning the next length byte at offset 16 into '.' merges
          // "WwW" and "Kestrune-Example" into one 20-byte label with the same text.
          reply[12] = char(3 + 1 + 16);
          reply[16] = '.';
          break;
        case Reply::kOtherName: reply = testing::DnsReply(testing::DnsQueryFor("www.example.org", 0)); break;
      }
      // Both id bytes are overwritten here, undoing whatever lower() did to them. A wrong id flips
      // bits of the high byte with 0x5a; the low byte is always the one sent.
      reply[0] = char((asked->id >> 8) ^ (step.rightId ? 0 : 0x5a));
      reply[1] = sent[1];
      // Kept so that everything past the question's name can be checked as untouched.
      const std::string before = reply;
      EXPECT_EQ(pool.Answer(*asked, sent, program, std::span(reply.data(), reply.size())), step.taken) << "step " << i;
      if (step.taken) {
        EXPECT_EQ(reply.substr(0, 2), program.substr(0, 2)) << "step " << i << ": the program's id";
        // The name's wire form is its text plus two bytes: a leading length byte and the final
        // zero, since each dot becomes a length byte.
        EXPECT_EQ(reply.substr(12, kProgramName.size() + 2), program.substr(12, kProgramName.size() + 2))
            << "step " << i << ": the program's spelling";
        EXPECT_EQ(reply.substr(12 + kProgramName.size() + 2), before.substr(12 + kProgramName.size() + 2));
      }
      // Frees the id so the next step's Ask can use it again.
      pool.Release(*asked);
    }
    std::string sent;
    ASSERT_TRUE(pool.Ask(resolver.address, kRoot, program, &sent));
    // If anything past the id differs from the program's query, the letter case was randomised;
    // after three folds it should not be.
    EXPECT_EQ(sent.substr(2) != program.substr(2), tc.randomisedAfter) << "sent " << sent.substr(13);
    resolver.Drain();
  }
}

}  // namespace
}  // namespace kestrune
