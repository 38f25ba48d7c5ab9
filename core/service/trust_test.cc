/*
 * Table-driven tests of the URL rules. kAccepted pairs inputs with their canonical Text and is
 * checked twice: once for the expected text, and once that canonicalising that text again gives an
 * equal CanonicalURL. Long refused lists check that HTTPSURL, TrustedURL and TrustedMirrors fail
 * with kInvalidInput, while kOrigins, written in mixed spellings, serves the TrustedURL tests.
 * MirrorURLs is tested on raw text, where host-ports compare as written, and TrustedMirrors is
 * tested on similar cases after canonicalisation.
 */
#include "core/service/trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

using namespace std::literals;

// One row of kAccepted: the input and the exact Text that HTTPSURL must give for it; both are
// views of string literals.
struct Accepted {
  std::string_view input;
  std::string_view canonical;
};

// IPv6 texts checked against Python 3.11's ipaddress (str(IPv6Address(...))).
const Accepted kAccepted[] = {
    // Scheme, host case, default port and dot segments together.
    {"HTTPS://Example.COM:443/a/./b/../c", "https://example.com/a/c"},
    {"HtTpS://example.com/A/B", "https://example.com/A/B"},
    {"https://example.com", "https://example.com/"},
    {"https://example.com/", "https://example.com/"},
    // Dot segments, plain and escaped.
    {"https://example.com/a/.", "https://example.com/a/"},
    {"https://example.com/a/..", "https://example.com/"},
    {"https://example.com/a/b/..", "https://example.com/a/"},
    {"https://example.com/..", "https://example.com/"},
    {"https://example.com/../../a", "https://example.com/a"},
    {"https://example.com/a/../../../b/.", "https://example.com/b/"},
    {"https://example.com/a/%2E%2E/b", "https://example.com/b"},
    {"https://example.com/a/%2e%2E", "https://example.com/"},
    {"https://example.com/a/.%2e/b", "https://example.com/b"},
    {"https://example.com/a/%2e/b", "https://example.com/a/b"},
    {"https://example.com/a/..b/.c/...", "https://example.com/a/..b/.c/..."},
    {"https://example.com/a/%2E%2Eb", "https://example.com/a/%2E%2Eb"},
    {"https://example.com//a//b/", "https://example.com//a//b/"},
    {"https://example.com/a//..", "https://example.com/a/"},
    // The escaped path is kept as written.
    {"https://example.com/a%20b/%c3%A9/%41", "https://example.com/a%20b/%c3%A9/%41"},
    {"https://example.com/a:b@c!$&'()*+,;=~_-", "https://example.com/a:b@c!$&'()*+,;=~_-"},
    // Empty user information is removed.
    {"https://@example.com/x", "https://example.com/x"},
    {"https://:@example.com/x", "https://example.com/x"},
    // Ports.
    {"https://example.com:0443/", "https://example.com/"},
    {"https://example.com:00000000000000000000000000000443/", "https://example.com/"},
    {"https://example.com:08080/x", "https://example.com:8080/x"},
    {"https://example.com:0/", "https://example.com:0/"},
    {"https://example.com:000/", "https://example.com:0/"},
    {"https://example.com:65535/", "https://example.com:65535/"},
    {"https://example.com:80", "https://example.com:80/"},
    {"https://example.com:/", "https://example.com/"},  // empty port: the default
    // Fragment and query.
    {"https://example.com/p#", "https://example.com/p"},
    {"https://example.com#", "https://example.com/"},
    {"https://example.com/p?", "https://example.com/p?"},
    {"https://example.com/p?#", "https://example.com/p?"},
    {"https://example.com?q=1", "https://example.com/?q=1"},
    {"https://example.com/p?x=%2F&y=%zz&z=%", "https://example.com/p?x=%2F&y=%zz&z=%"},
    {"https://example.com/p?a=<>|\"{}^`[]&b=/../.?", "https://example.com/p?a=<>|\"{}^`[]&b=/../.?"},
    {"https://example.com/p?q=\xe4\xb8\xad\x7f", "https://example.com/p?q=\xe4\xb8\xad\x7f"},
    {"https://example.com/./?A=B", "https://example.com/?A=B"},
    // Names.
    {"https://example.com./", "https://example.com./"},
    {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
    {"https://Sub_Domain.Example.COM/", "https://sub_domain.example.com/"},
    {"https://1.2.3.4.example/", "https://1.2.3.4.example/"},
    {"https://example.1a/", "https://example.1a/"},
    {"https://example.0xg/", "https://example.0xg/"},
    {"https://example.x1f/", "https://example.x1f/"},
    {"https://localhost:8443/", "https://localhost:8443/"},
    // IPv4.
    {"https://1.2.3.4/", "https://1.2.3.4/"},
    {"https://0.0.0.0:8443/x", "https://0.0.0.0:8443/x"},
    {"https://255.255.255.255/", "https://255.255.255.255/"},
    // IPv6.
    {"https://[2001:DB8:0:0:0:0:0:1]/", "https://[2001:db8::1]/"},
    {"https://[2001:0db8:0000:0000:0001:0000:0000:0001]:443/", "https://[2001:db8::1:0:0:1]/"},
    {"https://[1:0:2:3:4:5:6:7]:8443/x", "https://[1:0:2:3:4:5:6:7]:8443/x"},
    {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
    {"https://[::FFFF:1.2.3.4]/", "https://[::ffff:102:304]/"},
    {"https://[::1.2.3.4]/", "https://[::102:304]/"},
    {"https://[::]", "https://[::]/"},
    {"https://[::1]:/", "https://[::1]/"},
};

TEST(HTTPSURL, CanonicalisesAcceptedURLs) {
  for (const auto& c : kAccepted) {
    auto got = HTTPSURL(c.input);
    // ASSERT ends the test on a refusal, since got would then hold no value for the next line;
    // PrintToString quotes the input so control and non-ASCII bytes stay visible.
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.input);
    EXPECT_EQ(got->Text, c.canonical) << testing::PrintToString(c.input);
  }
}

TEST(HTTPSURL, CanonicalFormIsAFixedPoint) {
  for (const auto& c : kAccepted) {
    auto once = HTTPSURL(c.input);
    ASSERT_TRUE(once.has_value()) << testing::PrintToString(c.input);
    auto twice = HTTPSURL(once->Text);
    ASSERT_TRUE(twice.has_value()) << once->Text;
    EXPECT_EQ(*twice, *once) << once->Text;
  }
}

TEST(HTTPSURL, ReportsTheParts) {
  // One URL exercises every part: ":@" is dropped, 2001:DB8::0:1 is formatted as 2001:db8::1
  // inside brackets, 08443 loses its zero, /a/../b becomes /b, and the bare '?' gives HasQuery
  // with an empty Query.
  auto a = HTTPSURL("HTTPS://:@[2001:DB8::0:1]:08443/a/../b?");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Scheme, "https");
  EXPECT_EQ(a->Host, "[2001:db8::1]");
  EXPECT_EQ(a->Hostname(), "2001:db8::1");
  EXPECT_EQ(a->Port, "8443");
  EXPECT_EQ(a->HostPort(), "[2001:db8::1]:8443");
  EXPECT_EQ(a->Path, "/b");
  EXPECT_TRUE(a->HasQuery);
  EXPECT_EQ(a->Query, "");
  EXPECT_EQ(a->Text, "https://[2001:db8::1]:8443/b?");

  // No path and port 443: Port is empty, so HostPort is the host alone, and Path becomes "/".
  auto b = HTTPSURL("https://Example.com:443");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Host, "example.com");
  EXPECT_EQ(b->Hostname(), "example.com");
  EXPECT_EQ(b->Port, "");
  EXPECT_EQ(b->HostPort(), "example.com");
  EXPECT_EQ(b->Path, "/");
  EXPECT_FALSE(b->HasQuery);

  // Query escapes are not decoded: %41 stays as written.
  auto c = HTTPSURL("https://h/?a=%41");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Query, "a=%41");
}

TEST(HTTPSURL, RefusesWithInvalidInput) {
  const std::string_view refused[] = {
      // Not an absolute https URL with an authority.
      "",
      "example.com/a",
      "//example.com/",
      "/a/b",
      "1https://example.com/",
      "ht~tps://example.com/",
      "http://example.com/",
      "HTTP://example.com/",
      "ftp://example.com/",
      "httpss://example.com/",
      "https+x://example.com/",
      "https:example.com",
      "https:/example.com/",
      "https:",
      // Empty host.
      "https://",
      "https:///path",
      "https://:443/",
      "https://@/",
      "https://?q",
      // User information.
      "https://user@example.com/",
      "https://user:pw@example.com/",
      "https://:pw@example.com/",
      "https://user:@example.com/",
      "https://%41@example.com/",
      "https://a@b@example.com/",
      "https://@@example.com/",
      "https://example.com@evil.example.com/",
      // Fragments.
      "https://example.com/#frag",
      "https://example.com/p?q#f",
      "https://example.com/#%zz",
      // Ports.
      "https://example.com:65536/",
      "https://example.com:99999/",
      "https://example.com:000065536/",
      "https://example.com:99999999999999999999999999/",
      "https://example.com:-1/",
      "https://example.com:+443/",
      "https://example.com:44a/",
      "https://example.com:0x1bb/",
      "https://example.com:443:443/",
      "https://example.com:１/",
      // Percent escapes.
      "https://example.com/a%",
      "https://example.com/a%2",
      "https://example.com/a%zz",
      "https://example.com/%%41",
      "https://example.com/%g0",
      "https://example.com/a%2Fb",
      "https://example.com/a%2fb",
      "https://example.com/a%5Cb",
      "https://example.com/a%5cb",
      "https://example.com/a%00b",
      "https://example.com/%2e%2e%2f",
      "https://example.com/%2E%2E%5C",
      // Control bytes, spaces and backslashes anywhere.
      "https://example.com/a\x01",
      "https://example.com/a\x00"sv,
      "https://example.com/?a\tb",
      "https://example.com/?a\x1f",
      "https://exa\nmple.com/",
      "https://example.com/\r\n",
      "https://example.com/a\x7f",
      " https://example.com/",
      "https://example.com/ ",
      "https://example.com/a b",
      "https://example.com/?a b",
      "https://exam ple.com/",
      "https://example.com\\@evil.example/",
      "https://example.com/a\\b",
      "https://example.com/?a\\b",
      "https:\\\\example.com/",
      // Path characters a URL may not hold unescaped.
      "https://example.com/\xc3\xa9",
      "https://example.com/a<b",
      "https://example.com/a|b",
      "https://example.com/{x}",
      "https://example.com/[x]",
      "https://example.com/a\"b",
      "https://example.com/a^b",
      // Brackets that do not hold an IPv6 address.
      "https://[example.com]/",
      "https://[1.2.3.4]/",
      "https://[]/",
      "https://[::1/",
      "https://::1]/",
      "https://[::1]x/",
      "https://[::1]]/",
      "https://[[::1]]/",
      "https://[v1.fe]/",
      "https://[::g]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://a[::1]/",
      "https://a[b]/",
      // Zone identifiers and unbracketed IPv6.
      "https://[fe80::1%25en0]/",
      "https://[fe80::1%en0]/",
      "https://[fe80::1%25]/",
      "https://[fe80::1%2525]/",
      "https://::1/",
      "https://2001:db8::1/",
      // Host characters.
      "https://ex%41mple.com/",
      "https://b%C3%BCcher.example/",
      "https://%25/",
      "https://exa<mple.com/",
      "https://exa>mple.com/",
      "https://exa|mple.com/",
      "https://exa^mple.com/",
      "https://exa\"mple.com/",
      "https://exa{mple}.com/",
      "https://exa`mple.com/",
      // Non-ASCII hosts.
      "https://b\xc3\xbc" "cher.example/",
      "https://\xe4\xb8\xad\xe6\x96\x87.example/",
      "https://example.com\xef\xbc\x8e/",
      "https://exa\x7fmple.com/",
      // Numeric last labels that are not canonical IPv4.
      "https://01.2.3.4/",
      "https://1.2.3.04/",
      "https://1.2.3.4./",
      "https://1.2.3/",
      "https://1.2.3.4.5/",
      "https://256.1.1.1/",
      "https://127.1/",
      "https://2130706433/",
      "https://0x7f000001/",
      "https://0X7F000001/",
      "https://017700000001/",
      "https://0x7f.0.0.1/",
      "https://1.2.3.0x4/",
      "https://example.123/",
      "https://example.123./",
      "https://example.0x1f/",
      "https://example.0X1F/",
      "https://0x/",
      "https://example.0x/",
      "https://example.0X./",
  };
  for (std::string_view text : refused) {
    auto got = HTTPSURL(text);
    // Prints the accepted Text when a refused input gets through, to show what it became.
    EXPECT_FALSE(got.has_value()) << testing::PrintToString(text) << " gave " << (got ? got->Text : "");
    // The error code is read only on failure, when there is an error to read.
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), kInvalidInput) << testing::PrintToString(text);
    }
  }
}

TEST(IPv6URLHost, MatchesTheFormatter) {
  // The run of two zero groups collapses to "::" and the hex digits are lower-cased, the same text
  // FormatIPv6 gives, since ipv6URLHost only forwards to it.
  auto ip = ParseIPv6("2001:DB8:0:0:8:800:200C:417A");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ipv6URLHost(ip->Address), "2001:db8::8:800:200c:417a");  // Python's ipaddress agrees
}

// Origins in mixed spellings: B.Example:443 canonicalises to host b.example with no port,
// c.example keeps port 8443, and the IPv6 origin is already canonical; all four have path "/" and
// no query, so each can match.
const std::vector<std::string> kOrigins = {
    "https://a.example/",
    "HTTPS://B.Example:443",
    "https://c.example:8443/",
    "https://[2001:db8::1]/",
};

// Matching uses canonical forms on both sides, and the result is the URL's own canonical text:
// C.example:08443 becomes c.example:8443 and meets the third origin, while [2001:0DB8:0:0::1]:443
// becomes [2001:db8::1] and meets the fourth.
TEST(TrustedURL, AcceptsURLsOnATrustedOrigin) {
  struct Case {
    std::string_view url;
    std::string_view canonical;
  } cases[] = {
      {"https://a.example/x", "https://a.example/x"},
      {"HTTPS://A.EXAMPLE:443/x/../y?q", "https://a.example/y?q"},
      {"https://b.example/", "https://b.example/"},
      {"https://b.example:0443", "https://b.example/"},
      {"https://c.example:8443/p", "https://c.example:8443/p"},
      {"https://C.example:08443/p", "https://c.example:8443/p"},
      {"https://[2001:0DB8:0:0::1]:443/p", "https://[2001:db8::1]/p"},
  };
  for (const auto& c : cases) {
    auto got = TrustedURL(c.url, kOrigins);
    ASSERT_TRUE(got.has_value()) << c.url;
    EXPECT_EQ(*got, c.canonical);
  }
}

TEST(TrustedURL, RefusesEverythingElse) {
  const std::string_view refused[] = {
      "https://d.example/",
      "https://sub.a.example/",
      "https://a.example.evil/",
      "https://a.example./",          // a trailing dot is another host
      "https://xa.example/",
      "https://a.example:8443/",      // same host, other port
      "https://c.example/",           // the origin's port is not the default
      "https://a.example@evil.example/",
      "https://evil.example#@a.example/",
      "http://a.example/",
      "https://a.example/#x",
      "https://[2001:db8::2]/",
      "not a url",
  };
  for (std::string_view url : refused) {
    auto got = TrustedURL(url, kOrigins);
    EXPECT_FALSE(got.has_value()) << url;
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), kInvalidInput);
    }
  }
}

TEST(TrustedURL, OriginsAreJudgedInOrder) {
  using Origins = std::vector<std::string>;
  struct Case {
    const char* name;
    Origins origins;
    std::string_view url;
    bool ok;
  } cases[] = {
      {"empty list", {}, "https://a.example/", false},
      {"bad first origin stops the search", {"http://a.example/", "https://a.example/"}, "https://a.example/", false},
      {"unparsable origin stops the search", {"https://x.example/", "::", "https://a.example/"}, "https://a.example/", false},
      {"later bad origin is not consulted", {"https://a.example/", "http://bad"}, "https://a.example/", true},
      {"origin with a path never matches", {"https://a.example/base/"}, "https://a.example/base/x", false},
      {"origin with a dot-segment path is /", {"https://a.example/x/.."}, "https://a.example/y", true},
      {"origin with a query never matches", {"https://a.example/?x"}, "https://a.example/", false},
      {"origin with an empty query matches", {"https://a.example/?"}, "https://a.example/", true},
      {"path-less origin matches", {"https://a.example"}, "https://a.example/deep/path", true},
      {"second origin matches", {"https://x.example/", "https://a.example:443/"}, "https://a.example/", true},
  };
  for (const auto& c : cases) {
    auto got = TrustedURL(c.url, c.origins);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), kInvalidInput) << c.name;
    }
  }
}

// MirrorURLs never canonicalises: it cuts out the primary's host-port as written and splices each
// origin's host-port in, keeping scheme case, userinfo, dot segments, query and fragment. So
// A.example and a.example:443 count as other hosts and yield mirrors, while only text exactly
// equal to a.example is skipped.
TEST(MirrorURLs, AddsThePrimaryOnEachOtherHTTPSOrigin) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string_view primary;
    List origins;
    List want;
  } cases[] = {
      {"same host, other host, http host",
       "https://a.example/dl/app.deb?sig=1",
       {"https://a.example/", "https://b.example/other/path", "http://c.example/"},
       {"https://a.example/dl/app.deb?sig=1", "https://b.example/dl/app.deb?sig=1"}},
      {"host and port compared as written",
       "https://a.example/x",
       {"https://A.example/", "https://a.example:443/", "HTTPS://m.example:8443"},
       {"https://a.example/x", "https://A.example/x", "https://a.example:443/x", "https://m.example:8443/x"}},
      {"everything but host and port stays",
       "HTTPS://u:p@A.example:8080/./x/../y?q=%zz#frag",
       {"https://b.example/ignored?z#w"},
       {"HTTPS://u:p@A.example:8080/./x/../y?q=%zz#frag", "HTTPS://u:p@b.example/./x/../y?q=%zz#frag"}},
      {"IPv6 hosts as written",
       "https://[::1]:8443/x",
       {"https://[::1]:8443/", "https://[2001:DB8::1]/"},
       {"https://[::1]:8443/x", "https://[2001:DB8::1]/x"}},
      {"unparsable origins skipped",
       "https://a.example/x",
       {"b.example", "https://b example/", "https://[b]/", "https://b.example:x/", "ftp://b.example/"},
       {"https://a.example/x"}},
      {"duplicates kept",
       "https://a.example/x",
       {"https://b.example/", "https://b.example/"},
       {"https://a.example/x", "https://b.example/x", "https://b.example/x"}},
      {"no origins", "https://a.example/x", {}, {"https://a.example/x"}},
      {"unparsable primary", "https://a example/x", {"https://b.example/"}, {"https://a example/x"}},
      {"primary without an authority", "https:a.example/x", {"https://b.example/"}, {"https:a.example/x"}},
      {"empty primary", "", {"https://b.example/"}, {""}},
  };
  // In the unparsable rows, b.example has no colon and so no scheme, the space and [b] fail the
  // host checks, :x is not a port, and ftp is not https. A primary without an authority, or one
  // that fails to parse, comes back alone, and duplicate origins yield duplicate mirrors.
  for (const auto& c : cases) EXPECT_EQ(MirrorURLs(c.primary, c.origins), c.want) << c.name;
}

// Every caller hands MirrorURLs the canonical form of a trusted URL and of its
// origins: a primary written with another spelling of its own host must not
// come back as its own mirror, which would spend the download's time on the
// same host twice before a real mirror is tried.
TEST(TrustedMirrors, CanonicalPrimaryFindsItsMirrors) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string_view url;
    List origins;
    List want;
  } cases[] = {
      {"upper-case host", "https://CDN.Example.net/rules/r.json",
       {"https://cdn.example.net/", "https://mirror.example.net/"},
       {"https://cdn.example.net/rules/r.json", "https://mirror.example.net/rules/r.json"}},
      {"explicit port 443", "https://cdn.example.net:443/rules/r.json",
       {"https://cdn.example.net/", "https://mirror.example.net/"},
       {"https://cdn.example.net/rules/r.json", "https://mirror.example.net/rules/r.json"}},
      {"origins in other spellings", "https://cdn.example.net/r.json?v=1",
       {"https://CDN.example.net:443/", "https://Mirror.Example.net:0443", "https://m2.example.net:8443/"},
       {"https://cdn.example.net/r.json?v=1", "https://mirror.example.net/r.json?v=1",
        "https://m2.example.net:8443/r.json?v=1"}},
      {"dot segments resolved before the mirrors", "https://CDN.example.net/a/../r.json",
       {"https://cdn.example.net/", "https://mirror.example.net/"},
       {"https://cdn.example.net/r.json", "https://mirror.example.net/r.json"}},
      {"IPv6 host", "https://[::1]:8443/r.json",
       {"https://[0:0::1]:8443/", "https://127.0.0.1:8443/"},
       {"https://[::1]:8443/r.json", "https://127.0.0.1:8443/r.json"}},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::string>> got = TrustedMirrors(c.url, c.origins);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each URL fails in TrustedURL before any mirror is built: another host, http, a port the origins
// lack, or a non-empty fragment. The error passes through unchanged.
TEST(TrustedMirrors, RefusesWhatTrustedURLRefuses) {
  const std::vector<std::string> origins = {"https://cdn.example.net/", "https://mirror.example.net/"};
  for (std::string_view url : {"https://other.example.net/r.json", "http://cdn.example.net/r.json",
                               "https://cdn.example.net:8443/r.json", "https://cdn.example.net/r.json#x"}) {
    Result<std::vector<std::string>> got = TrustedMirrors(url, origins);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(CodeOf(got.error()), kInvalidInput) << url;
  }
}

}  // namespace
}  // namespace kestrune
