/*
 * Tests the DNS splitter's parts: reading a query's first question, telling local names and
 * private addresses apart, reading resolv.conf, choosing each query's route, building SERVFAIL
 * answers, and two end-to-end checks, one of the running splitter and one of a single TCP stream.
 * Most tests are tables of cases checked in a loop, with each failure tagged by its case's label.
 * Queries come from testing::DnsQueryFor and are then changed byte by byte at fixed DNS header
 * offsets: flags at 2 and 3, question count at 5, answer count at 7, additional count at 11, and
 * the name from 12 on. Routes are compared as raw address bytes against the expected resolver on
 * port 53.
 */
#include "helper/dns_split.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <string>
#include <vector>

#include "helper/dns_stream.h"
#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

TEST(DnsSplit, ReadsTheQuestion) {
  std::string aaaa = testing::DnsQueryFor("WWW.Example.COM", 7);
  // The last four bytes of the question are type and class, two bytes each, so size-3 is the low
  // byte of the type.
  aaaa[aaaa.size() - 3] = 28;  // AAAA
  auto q = ParseDnsQuestion(aaaa);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->type, 28);

  std::string root = testing::DnsQueryFor("", 7);
  ASSERT_TRUE(ParseDnsQuestion(root));
  // The root name is encoded as a single zero byte and reads back as the empty string.
  EXPECT_EQ(ParseDnsQuestion(root)->name, "");

  std::string answer = testing::DnsQueryFor("a.lan", 7);
  // 0x81 in the first flags byte sets the answer bit, so the packet stops being a query.
  answer[2] = char(0x81);
  std::string none = testing::DnsQueryFor("a.lan", 7);
  none[5] = 0;
  std::string pointer = testing::DnsQueryFor("a.lan", 7);
  // 0xc0 at the start of the name makes it a compression pointer, which a query's first question
  // is not allowed to use.
  pointer[12] = char(0xc0);
  // A 12-byte header plus the 7-byte name "\1a\3lan\0" ends at byte 19, so cutting at 18 drops the
  // final root label before type and class.
  const std::string cut = testing::DnsQueryFor("a.lan", 7).substr(0, 18);
  const struct {
    const char* name;
    const std::string& packet;
  } bad[] = {{"an answer", answer}, {"no question", none}, {"a pointer", pointer}, {"cut short", cut}};
  for (const auto& b : bad) EXPECT_FALSE(ParseDnsQuestion(b.packet)) << b.name;
}

TEST(DnsSplit, TellsLocalNamesFromPublicOnes) {
  // The search list turns "tv.home" and "wiki.corp.example" local, but the outcomes show suffixes
  // match only on label boundaries: "evil-corp.example" and "nas.lan.example.com" stay public.
  const std::vector<std::string> search{"corp.example", "home"};
  const struct {
    const char* name;
    bool local;
  } cases[] = {
      {"nas.lan", true},
      {"lan", true},
      {"printer.home.arpa", true},
      {"db.internal", true},
      {"wiki.corp.example", true},
      {"corp.example", true},
      {"tv.home", true},
      {"router", true},
      {"10.in-addr.arpa", true},
      {"1.0.168.192.in-addr.arpa", true},
      {"5.4.20.172.in-addr.arpa", true},
      {"9.8.254.169.in-addr.arpa", true},
      {"1.2.64.100.in-addr.arpa", true},
      {"1.0.0.127.in-addr.arpa", true},
      {"d.f.ip6.arpa", true},
      {"0.8.e.f.ip6.arpa", true},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa", true},
      {"", false},
      {"www.example.com", false},
      {"nas.lan.example.com", false},
      {"xlan", true},  // one label
      {"evil-corp.example", false},
      {"printer.local", false},  // multicast DNS is left to itself
      {"8.8.8.8.in-addr.arpa", false},
      {"1.0.32.172.in-addr.arpa", false},
      {"172.in-addr.arpa", false},
      {"1.0.128.100.in-addr.arpa", false},
      {"in-addr.arpa", false},
      {"1.0.0.256.in-addr.arpa", false},
      {"8.b.d.0.1.0.0.2.ip6.arpa", false},
      {"0.c.e.f.ip6.arpa", false},
      {"f.ip6.arpa", false},
  };
  // Reverse names are local only when they fall wholly inside a private, shared, link-local or
  // loopback range. 172.20 lies in 172.16/12 but 172.32 does not, and 100.64 is shared but 100.128
  // is not. A prefix too short to rule out public space, such as "172.in-addr.arpa", "f.ip6.arpa"
  // or bare "in-addr.arpa", stays public, and so does an octet of 256.
  for (const auto& c : cases) EXPECT_EQ(LocalDnsName(c.name, search), c.local) << c.name;
}

TEST(DnsSplit, SearchDomainsFromResolvConf) {
  // The expected list shows the rules: entries are lowered, a final dot is dropped, tabs and CRLF
  // endings separate words, "searchx" is not the keyword, and the "domain" entry repeating
  // corp.example appears only once.
  EXPECT_EQ(SearchDomains("# comment\nnameserver 192.168.1.1\nsearch Corp.Example. home\t lan\ndomain corp.example\r\n"
                          "options ndots:2\nsearchx nope\n"),
            (std::vector<std::string>{"corp.example", "home", "lan"}));
  EXPECT_TRUE(SearchDomains("").empty());
  // "." reduces to the root name, which is never kept as a search domain.
  EXPECT_TRUE(SearchDomains("search .\n").empty());
}

// Names are lowered and stripped of their final dot before they are judged, so "CO.UK." is dropped
// as "co.uk". "arpa" and "github.io" go too, while "home.arpa" stays.
TEST(DnsSplit, SearchDomainsThatArePublicSuffixesAreLeftOut) {
  // A network's DHCP must not make every name under them local; names no list
  // knows ("corp", "lan") stay.
  EXPECT_EQ(SearchDomains("search com CO.UK. example.org github.io corp lan arpa home.arpa\ndomain net\n"),
            (std::vector<std::string>{"example.org", "corp", "lan", "home.arpa"}));
}

TEST(DnsSplit, NameserversFromResolvConf) {
  EXPECT_EQ(Nameservers("nameserver 192.168.1.1\n# nameserver 1.1.1.1\nnameserver\tfe80::1\nnameserver nas.lan\n"
                        "nameserver 192.168.1.1\nnameservers 10.0.0.1\nnameserver\n"),
            (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
}

// A query for name with the counts given and extra bytes after its question.
std::string queryWith(const std::string& name, int questions, int additional, const std::string& after) {
  // The counts are written only into the low bytes of QDCOUNT and ARCOUNT, so each must stay below
  // 256, and the bytes in after are appended raw after the question.
  std::string q = testing::DnsQueryFor(name, 0x1234);
  q[5] = char(questions);
  q[11] = char(additional);
  return q + after;
}

// An EDNS record with data bytes of options.
std::string edns(size_t data) {
  // The OPT record uses the root name, type 41, a class of 0x1000 (a 4096-byte payload), a zero
  // TTL and a two-byte data length. edns(12), for example, is 11 fixed bytes plus 12 bytes of 'o'.
  std::string r{0, 0, 41, 0x10, 0, 0, 0, 0, 0, char(data >> 8), char(data & 0xff)};
  return r + std::string(data, 'o');
}

TEST(DnsSplit, OnlyPlainQueriesOfLocalNamesReachALanResolverDirectly) {
  const DnsSplitOptions options{.searchDomains = {"corp.example"}, .localResolvers = {"9.9.9.9", "2001:db8::53"}, .resolver = "1.1.1.1"};
  // x.substr(12) is the question section alone of a query for "x". Appending it gives the "two
  // questions" case a real second question.
  const std::string x = testing::DnsQueryFor("x", 1);
  const struct {
    const char* what;
    std::string query;
    const char* asked;
    const char* route;  // "direct", "node" (to target) or "none"
    const char* target;
  } cases[] = {
      // name x resolver
      {"single label, LAN", queryWith("wpad", 1, 0, ""), "192.168.1.1", "direct", "192.168.1.1"},
      {"single label, link-local v6", queryWith("wpad", 1, 0, ""), "fe80::1", "direct", "fe80::1"},
      {"single label, link-local v4", queryWith("wpad", 1, 0, ""), "169.254.78.1", "direct", "169.254.78.1"},
      {"public name, link-local v4", queryWith("www.example.com", 1, 0, ""), "169.254.78.1", "node", "1.1.1.1"},
      {"single label, public", queryWith("wpad", 1, 0, ""), "8.8.8.8", "node", "8.8.8.8"},
      {".lan, public v6", queryWith("nas.lan", 1, 0, ""), "2606:4700::1111", "node", "2606:4700::1111"},
      {".lan, in the resolver file", queryWith("nas.lan", 1, 0, ""), "9.9.9.9", "direct", "9.9.9.9"},
      {".lan, v6 in the resolver file", queryWith("nas.lan", 1, 0, ""), "2001:db8::53", "direct", "2001:db8::53"},
      {"search domain, public", queryWith("wiki.corp.example", 1, 0, ""), "8.8.8.8", "node", "8.8.8.8"},
      {"public name, in the resolver file", queryWith("www.example.com", 1, 0, ""), "9.9.9.9", "node", "9.9.9.9"},
      // A node server's name is a public name like any other: the core dials
      // the node's address.
      {"node name, public", queryWith("node.example.net", 1, 0, ""), "8.8.8.8", "node", "8.8.8.8"},
      {"node name, LAN", queryWith("Node.Example.NET", 1, 0, ""), "192.168.1.1", "node", "1.1.1.1"},
      // question count and trailing bytes
      {"two questions", queryWith("wpad", 2, 0, x.substr(12)), "192.168.1.1", "node", "1.1.1.1"},
      {"a payload after the question", queryWith("x", 1, 0, std::string(960, 'p')), "192.168.1.1", "node", "1.1.1.1"},
      {"one byte after", queryWith("nas.lan", 1, 0, "p"), "192.168.1.1", "node", "1.1.1.1"},
      {"node name with a payload", queryWith("node.example.net", 1, 0, "pp"), "8.8.8.8", "node", "8.8.8.8"},
      {"an EDNS record", queryWith("nas.lan", 1, 1, edns(12)), "192.168.1.1", "direct", "192.168.1.1"},
      {"an EDNS record of 128 bytes", queryWith("nas.lan", 1, 1, edns(128)), "192.168.1.1", "direct", "192.168.1.1"},
      {"an EDNS record of 129 bytes", queryWith("nas.lan", 1, 1, edns(129)), "192.168.1.1", "node", "1.1.1.1"},
      {"an EDNS record, then more", queryWith("nas.lan", 1, 1, edns(12) + "p"), "192.168.1.1", "node", "1.1.1.1"},
      {"an EDNS count, no record", queryWith("nas.lan", 1, 1, ""), "192.168.1.1", "node", "1.1.1.1"},
      {"two additional records", queryWith("nas.lan", 1, 2, edns(0) + edns(0)), "192.168.1.1", "node", "1.1.1.1"},
      {"an answer record", [] { auto q = queryWith("nas.lan", 1, 0, ""); q[7] = 1; return q; }(), "192.168.1.1", "node",
       "1.1.1.1"},
      // loopback: never diverted, so the splitter itself or a loop
      {"asked of the loopback", queryWith("nas.lan", 1, 0, ""), "127.0.0.1", "none", ""},
      {"asked of 127.0.0.53", queryWith("www.example.com", 1, 0, ""), "127.0.0.53", "none", ""},
      {"asked of ::1", queryWith("nas.lan", 1, 0, ""), "::1", "none", ""},
      {"asked of a mapped loopback", queryWith("nas.lan", 1, 0, ""), "::ffff:127.0.0.1", "none", ""},
      {"asked of 0.0.0.0", queryWith("nas.lan", 1, 0, ""), "0.0.0.0", "none", ""},
      {"asked of ::", queryWith("nas.lan", 1, 0, ""), "::", "none", ""},
      {"no question", queryWith("nas.lan", 0, 0, ""), "192.168.1.1", "none", ""},
  };
  for (const auto& c : cases) {
    const auto route = RouteDnsQuery(c.query, *NumericAddress(c.asked, 53), options);
    if (std::string_view(c.route) == "none") {
      EXPECT_FALSE(route) << c.what;
      continue;
    }
    ASSERT_TRUE(route) << c.what;
    EXPECT_EQ(route->direct, std::string_view(c.route) == "direct") << c.what;
    const sockaddr_storage want = *NumericAddress(c.target, 53);
    // Both sides come from NumericAddress with port 53, so this compares family, port and address,
    // proving the target keeps the port it was asked on.
    EXPECT_EQ(std::memcmp(&route->target, &want, AddressLength(want)), 0) << c.what;
  }
  // Never to a loopback resolver in place of a LAN one.
  DnsSplitOptions loop = options;
  loop.resolver = "127.0.0.1";
  EXPECT_FALSE(RouteDnsQuery(queryWith("www.example.com", 1, 0, ""), *NumericAddress("192.168.1.1", 53), loop));
  EXPECT_FALSE(DnsSplitter::Start(loop));
}

TEST(DnsSplit, AnAnswerMatchesOnlyItsQuery) {
  const std::string query = testing::DnsQueryFor("Nas.Lan", 0x1234);
  const std::string real = testing::DnsReply(query);
  std::string otherId = real;
  // Changing the id's low byte from 0x34 to 0x35 leaves everything else identical.
  otherId[1] = 0x35;
  std::string aaaaQuery = query;
  aaaaQuery[aaaaQuery.size() - 3] = 28;
  const std::string aaaa = testing::DnsReply(aaaaQuery);
  const struct {
    const char* what;
    std::string answer;
    bool matches;
  } cases[] = {
      {"the answer", real, true},
      {"the name in other letter case", testing::DnsReply(testing::DnsQueryFor("nas.lan", 0x1234)), true},
      {"another id", otherId, false},
      {"another name", testing::DnsReply(testing::DnsQueryFor("nas.lan.evil", 0x1234)), false},
      {"another type", aaaa, false},
      {"the query itself", query, false},
      {"a header alone", real.substr(0, 12), false},
      {"nothing", "", false},
  };
  // Matching ignores the name's letter case but requires the same id, the answer bit, and the same
  // name and type. The unanswered query and a bare 12-byte header both fail.
  for (const auto& c : cases) EXPECT_EQ(DnsAnswerMatches(c.answer, query), c.matches) << c.what;
}

TEST(DnsSplit, AServerFailureAnswersTheFirstQuestionWithNoRecords) {
  const std::string plain = testing::DnsQueryFor("Www.Example.ORG", 0xbeef);
  std::string noRecursion = plain;
  // Clearing the first flags byte removes recursion desired. The failure copies that bit, so its
  // first flags byte becomes 0x80 instead of 0x81.
  noRecursion[2] = 0;
  std::string checkDisabled = plain;
  // 0x10 in the second flags byte is the checking-disabled bit. The failure's second byte is 0x82
  // regardless, because that bit is not carried over.
  checkDisabled[3] = 0x10;
  const struct {
    const char* what;
    std::string query;
    uint8_t flags;  // the answer's third byte
  } cases[] = {
      {"a plain query", plain, 0x81},
      {"no recursion desired", noRecursion, 0x80},
      {"other bits of the query's", checkDisabled, 0x81},
      {"two questions, an EDNS record", queryWith("Www.Example.ORG", 2, 1, plain.substr(12) + edns(12)), 0x81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string failure = DnsServerFailure(c.query);
    // Every failure has the size of plain, a header plus one question. Even the two-question, EDNS
    // case is cut down to its first question, and its additional count is zeroed.
    ASSERT_EQ(failure.size(), plain.size());
    EXPECT_EQ(failure.substr(0, 2), c.query.substr(0, 2)) << "the program's id";
    EXPECT_EQ(uint8_t(failure[2]), c.flags);
    EXPECT_EQ(uint8_t(failure[3]), 0x82) << "SERVFAIL";
    EXPECT_EQ(failure.substr(4, 8), std::string({0, 1, 0, 0, 0, 0, 0, 0})) << "one question, no records";
    // The question is copied byte for byte, keeping the query's mixed letter case.
    EXPECT_EQ(failure.substr(12), plain.substr(12)) << "the question as asked";
    EXPECT_TRUE(DnsAnswerMatches(failure, c.query));
  }
  // A reply and a packet cut inside its question both give the empty string.
  EXPECT_EQ(DnsServerFailure(testing::DnsReply(plain)), "") << "an answer";
  EXPECT_EQ(DnsServerFailure(plain.substr(0, 14)), "") << "cut short";
}

// Sent straight to the splitter's own port, nothing is diverted: nothing is
// served either, on UDP or TCP, IPv4 or IPv6.
TEST(DnsSplitter, ServesNothingSentToItsOwnPort) {
  // Only the public resolver option is set. No query here is diverted, so its value is never used
  // for sending.
  auto splitter = DnsSplitter::Start({.resolver = "192.0.2.1"});
  ASSERT_TRUE(splitter) << splitter.error().Text();
  for (const char* self : {"127.0.0.1", "::1"}) {
    const sockaddr_storage to = *NumericAddress(self, (*splitter)->Port());
    const int tcp = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(tcp, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)), 0) << self;
    const std::string query = testing::DnsQueryFor("nas.lan", 1);
    // TCP DNS prefixes each message with a two-byte big-endian length. The query is shorter than
    // 256 bytes, so the high byte is 0.
    const std::string framed = std::string{0, char(query.size())} + query;
    (void)::send(tcp, framed.data(), framed.size(), MSG_NOSIGNAL);
    pollfd p{tcp, POLLIN, 0};
    // Readable within two seconds with nothing to read means the splitter closed the stream. recv
    // returning 0 or an error confirms that no answer was written.
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << self << ": not closed";
    char b;
    EXPECT_LE(::recv(tcp, &b, 1, 0), 0) << self;
    ::close(tcp);
  }
}

// A stream ends on a malformed or oversized query without asking anyone.
TEST(DnsStream, EndsOnWhatIsNoQuery) {
  int wake[2];
  ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
  const DnsSplitOptions options{.resolver = "192.0.2.1"};
  const std::string query = testing::DnsQueryFor("nas.lan", 1);
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"shorter than a header", std::string{0, 3, 1, 2, 3}},
      {"above the buffer", std::string{char(kMaxDnsQuery >> 8), char((kMaxDnsQuery + 1) & 0xff)} + std::string(4097, 'q')},
      {"not a query", std::string{0, 14} + testing::DnsReply(query).substr(0, 14)},
      {"an empty length", std::string{0, 0}},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::send(pair[0], c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    const auto start = std::chrono::steady_clock::now();
    // An idle bound far past the one asserted: only the stream's own refusal meets it.
    ServeDnsStream(pair[1], *NumericAddress("192.168.1.1", 53), options, wake[0], {.idle = std::chrono::seconds(60)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
    char b;
    const ssize_t r = ::recv(pair[0], &b, 1, MSG_DONTWAIT);
    // A zero read or a reset means the peer end was closed without anything written back. With
    // MSG_DONTWAIT, an open but idle socket would instead fail with EAGAIN and the check would
    // fail.
    EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << c.what << ": closed without an answer";
    ::close(pair[0]);
  }
  // A client that says nothing is let go at the idle bound, and at once on stop.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto start = std::chrono::steady_clock::now();
  ServeDnsStream(pair[1], *NumericAddress("192.168.1.1", 53), options, wake[0], {.idle = std::chrono::milliseconds(200)});
  // A silent client holds the stream for at least the 200 ms idle bound before it is let go.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ::close(pair[0]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // With a byte already waiting on the wake pipe, the call returns well inside the 60-second idle
  // bound.
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  const auto stopped = std::chrono::steady_clock::now();
  ServeDnsStream(pair[1], *NumericAddress("192.168.1.1", 53), options, wake[0], {.idle = std::chrono::seconds(60)});
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
  ::close(pair[0]);
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(DnsSplit, PrivateAddresses) {
  // Loopback and unspecified addresses count as private as well, and an IPv4-mapped IPv6 address
  // is judged by its IPv4 part.
  for (const char* p : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "169.254.1.1", "127.0.0.53",
                        "0.0.0.0", "::1", "fd00::1", "fc12::1", "fe80::1", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(PrivateAddress(p)) << p;
  }
  for (const char* p : {"1.1.1.1", "172.32.0.1", "100.128.0.1", "198.18.0.2", "2001:db8::1", "2606:4700:4700::1111",
                        "fec0::1", "::ffff:8.8.8.8", "nas.lan", ""}) {
    EXPECT_FALSE(PrivateAddress(p)) << p;
  }
}

TEST(DnsSplit, RoutesEachQuery) {
  const DnsSplitOptions options{.searchDomains = {"corp.example"}, .resolver = "1.1.1.1"};
  const struct {
    const char* name;
    const char* asked;
    bool direct;
    const char* target;  // "" when the query goes nowhere
  } cases[] = {
      {"nas.lan", "192.168.1.1", true, "192.168.1.1"},
      {"wiki.corp.example", "fd00::1", true, "fd00::1"},
      {"nas.lan", "9.9.9.9", false, "9.9.9.9"},  // a public resolver has no local names
      {"www.example.com", "192.168.1.1", false, "1.1.1.1"},
      {"www.example.com", "fe80::1", false, "1.1.1.1"},
      {"www.example.com", "9.9.9.9", false, "9.9.9.9"},
      {"www.example.com", "2001:db8::53", false, "2001:db8::53"},
      {"sub.node.example.net", "192.168.1.1", false, "1.1.1.1"},
  };
  for (const auto& c : cases) {
    auto route = RouteDnsQuery(testing::DnsQueryFor(c.name, 1), *NumericAddress(c.asked, 53), options);
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->direct, c.direct) << c.name << " asked of " << c.asked;
    const sockaddr_storage want = *NumericAddress(c.target, 53);
    EXPECT_EQ(route->target.ss_family, want.ss_family) << c.name;
    EXPECT_EQ(std::memcmp(&route->target, &want, AddressLength(want)), 0) << c.name << " asked of " << c.asked;
  }
  // In "rule" mode the names the rules send direct are asked directly, as
  // local names are: of a LAN resolver only, and only in a plain query.
  DnsSplitOptions rule = options;
  // maps.google.cn falls under both domain:google.cn (proxy) and domain:cn (direct), and the cases
  // show it is not sent direct.
  rule.rules = std::make_shared<RuleNameMatcher>(
      Rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy", .Domains = {"domain:google.cn"}, .IPs = {}},
                                             {.Target = "direct", .Domains = {"domain:cn"}, .IPs = {}}}});
  const struct {
    std::string query;
    const char* asked;
    bool direct;
    const char* target;
  } ruled[] = {
      {testing::DnsQueryFor("www.baidu.cn", 1), "192.168.1.1", true, "192.168.1.1"},
      {testing::DnsQueryFor("WWW.Baidu.CN", 1), "fe80::1", true, "fe80::1"},
      {testing::DnsQueryFor("www.baidu.cn", 1), "169.254.78.1", true, "169.254.78.1"},
      {testing::DnsQueryFor("maps.google.cn", 1), "192.168.1.1", false, "1.1.1.1"},
      {testing::DnsQueryFor("www.example.com", 1), "192.168.1.1", false, "1.1.1.1"},
      {testing::DnsQueryFor("www.baidu.cn", 1), "8.8.8.8", false, "8.8.8.8"},
      {testing::DnsQueryFor("WWW.BAIDU.cn", 1), "2001:db8::53", false, "2001:db8::53"},
      {queryWith("www.baidu.cn", 1, 1, edns(128)), "8.8.8.8", false, "8.8.8.8"},
      {queryWith("www.baidu.cn", 1, 0, "pp"), "192.168.1.1", false, "1.1.1.1"},
  };
  // The same queries are then routed again without the rules, and none go direct, because these
  // names are not local names on their own.
  for (const auto& c : ruled) {
    const std::optional<DnsQuestionName> q = ParseDnsQuestion(c.query);
    ASSERT_TRUE(q);
    auto route = RouteDnsQuery(c.query, *NumericAddress(c.asked, 53), rule);
    ASSERT_TRUE(route) << q->name;
    EXPECT_EQ(route->direct, c.direct) << q->name << " asked of " << c.asked;
    const sockaddr_storage want = *NumericAddress(c.target, 53);
    EXPECT_EQ(std::memcmp(&route->target, &want, AddressLength(want)), 0) << q->name << " asked of " << c.asked;
    auto global = RouteDnsQuery(c.query, *NumericAddress(c.asked, 53), options);
    ASSERT_TRUE(global);
    EXPECT_FALSE(global->direct) << q->name << " in global mode";
  }

  // What is not a query goes nowhere: no answer could be told from a stray.
  EXPECT_FALSE(RouteDnsQuery("not a query", *NumericAddress("192.168.1.1", 53), options));
  EXPECT_FALSE(RouteDnsQuery("not a query", *NumericAddress("9.9.9.9", 53), options));
  // The public resolver is not a numeric address, so a public name asked of a LAN resolver has
  // nowhere usable to go.
  EXPECT_FALSE(RouteDnsQuery(testing::DnsQueryFor("www.example.com", 1), *NumericAddress("192.168.1.1", 53),
                             DnsSplitOptions{.resolver = "not an address"}));
}

}  // namespace
}  // namespace kestrune
