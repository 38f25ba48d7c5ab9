/*
 * Tests of the IPv6 and IPv4 parsers and the IPv6 writer against fixed tables. The exhaustive test
 * builds an address for each of the 256 patterns of zero and non-zero groups, checks the written
 * text against a reference list, and parses that text back to the same bytes, so writer and parser
 * are tested as a pair. Further tables cover case and leading zeros, dotted tails, the ellipsis,
 * texts RFC 4291 forbids, zones, and canonical dotted-decimal IPv4.
 */
#include "core/foundation/netaddr.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace kestrune {
namespace {

using namespace std::literals;

// Packs up to eight 16-bit groups into a network-order address, high byte first, and leaves groups
// not given at zero. For example, 0x0a00 as the first group writes 0x0a at index 0 and 0x00 at
// index 1.
IPv6Address fromGroups(std::initializer_list<uint16_t> groups) {
  IPv6Address out{};
  size_t k = 0;
  for (uint16_t g : groups) {
    out[2 * k] = static_cast<uint8_t>(g >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(g & 0xFF);
    ++k;
  }
  return out;
}

// Every pattern of zero and non-zero groups (group k is k+1 when bit k of the
// pattern is set), in pattern order. Generated with Python 3.11's ipaddress:
//   str(IPv6Address(':'.join('%x' % ((k+1) if mask >> k & 1 else 0) for k in range(8))))
constexpr std::string_view kZeroPatternTexts = R"(
:: 1:: 0:2:: 1:2:: 0:0:3:: 1:0:3:: 0:2:3:: 1:2:3::
0:0:0:4:: 1:0:0:4:: 0:2:0:4:: 1:2:0:4:: 0:0:3:4:: 1:0:3:4:: 0:2:3:4:: 1:2:3:4::
::5:0:0:0 1::5:0:0:0 0:2:0:0:5:: 1:2:0:0:5:: 0:0:3:0:5:: 1:0:3:0:5:: 0:2:3:0:5:: 1:2:3:0:5::
::4:5:0:0:0 1:0:0:4:5:: 0:2:0:4:5:: 1:2:0:4:5:: 0:0:3:4:5:: 1:0:3:4:5:: 0:2:3:4:5:: 1:2:3:4:5::
::6:0:0 1::6:0:0 0:2::6:0:0 1:2::6:0:0 ::3:0:0:6:0:0 1:0:3::6:0:0 0:2:3::6:0:0 1:2:3::6:0:0
::4:0:6:0:0 1::4:0:6:0:0 0:2:0:4:0:6:: 1:2:0:4:0:6:: ::3:4:0:6:0:0 1:0:3:4:0:6:: 0:2:3:4:0:6:: 1:2:3:4:0:6::
::5:6:0:0 1::5:6:0:0 0:2::5:6:0:0 1:2::5:6:0:0 ::3:0:5:6:0:0 1:0:3:0:5:6:: 0:2:3:0:5:6:: 1:2:3:0:5:6::
::4:5:6:0:0 1::4:5:6:0:0 0:2:0:4:5:6:: 1:2:0:4:5:6:: ::3:4:5:6:0:0 1:0:3:4:5:6:: 0:2:3:4:5:6:: 1:2:3:4:5:6::
::7:0 1::7:0 0:2::7:0 1:2::7:0 0:0:3::7:0 1:0:3::7:0 0:2:3::7:0 1:2:3::7:0
::4:0:0:7:0 1::4:0:0:7:0 0:2:0:4::7:0 1:2:0:4::7:0 ::3:4:0:0:7:0 1:0:3:4::7:0 0:2:3:4::7:0 1:2:3:4::7:0
::5:0:7:0 1::5:0:7:0 0:2::5:0:7:0 1:2::5:0:7:0 ::3:0:5:0:7:0 1:0:3:0:5:0:7:0 0:2:3:0:5:0:7:0 1:2:3:0:5:0:7:0
::4:5:0:7:0 1::4:5:0:7:0 0:2:0:4:5:0:7:0 1:2:0:4:5:0:7:0 ::3:4:5:0:7:0 1:0:3:4:5:0:7:0 0:2:3:4:5:0:7:0 1:2:3:4:5:0:7:0
::6:7:0 1::6:7:0 0:2::6:7:0 1:2::6:7:0 ::3:0:0:6:7:0 1:0:3::6:7:0 0:2:3::6:7:0 1:2:3::6:7:0
::4:0:6:7:0 1::4:0:6:7:0 0:2:0:4:0:6:7:0 1:2:0:4:0:6:7:0 ::3:4:0:6:7:0 1:0:3:4:0:6:7:0 0:2:3:4:0:6:7:0 1:2:3:4:0:6:7:0
::5:6:7:0 1::5:6:7:0 0:2::5:6:7:0 1:2::5:6:7:0 ::3:0:5:6:7:0 1:0:3:0:5:6:7:0 0:2:3:0:5:6:7:0 1:2:3:0:5:6:7:0
::4:5:6:7:0 1::4:5:6:7:0 0:2:0:4:5:6:7:0 1:2:0:4:5:6:7:0 ::3:4:5:6:7:0 1:0:3:4:5:6:7:0 0:2:3:4:5:6:7:0 1:2:3:4:5:6:7:0
::8 1::8 0:2::8 1:2::8 0:0:3::8 1:0:3::8 0:2:3::8 1:2:3::8
::4:0:0:0:8 1:0:0:4::8 0:2:0:4::8 1:2:0:4::8 0:0:3:4::8 1:0:3:4::8 0:2:3:4::8 1:2:3:4::8
::5:0:0:8 1::5:0:0:8 0:2::5:0:0:8 1:2::5:0:0:8 ::3:0:5:0:0:8 1:0:3:0:5::8 0:2:3:0:5::8 1:2:3:0:5::8
::4:5:0:0:8 1::4:5:0:0:8 0:2:0:4:5::8 1:2:0:4:5::8 ::3:4:5:0:0:8 1:0:3:4:5::8 0:2:3:4:5::8 1:2:3:4:5::8
::6:0:8 1::6:0:8 0:2::6:0:8 1:2::6:0:8 ::3:0:0:6:0:8 1:0:3::6:0:8 0:2:3::6:0:8 1:2:3::6:0:8
::4:0:6:0:8 1::4:0:6:0:8 0:2:0:4:0:6:0:8 1:2:0:4:0:6:0:8 ::3:4:0:6:0:8 1:0:3:4:0:6:0:8 0:2:3:4:0:6:0:8 1:2:3:4:0:6:0:8
::5:6:0:8 1::5:6:0:8 0:2::5:6:0:8 1:2::5:6:0:8 ::3:0:5:6:0:8 1:0:3:0:5:6:0:8 0:2:3:0:5:6:0:8 1:2:3:0:5:6:0:8
::4:5:6:0:8 1::4:5:6:0:8 0:2:0:4:5:6:0:8 1:2:0:4:5:6:0:8 ::3:4:5:6:0:8 1:0:3:4:5:6:0:8 0:2:3:4:5:6:0:8 1:2:3:4:5:6:0:8
::7:8 1::7:8 0:2::7:8 1:2::7:8 0:0:3::7:8 1:0:3::7:8 0:2:3::7:8 1:2:3::7:8
::4:0:0:7:8 1::4:0:0:7:8 0:2:0:4::7:8 1:2:0:4::7:8 ::3:4:0:0:7:8 1:0:3:4::7:8 0:2:3:4::7:8 1:2:3:4::7:8
::5:0:7:8 1::5:0:7:8 0:2::5:0:7:8 1:2::5:0:7:8 ::3:0:5:0:7:8 1:0:3:0:5:0:7:8 0:2:3:0:5:0:7:8 1:2:3:0:5:0:7:8
::4:5:0:7:8 1::4:5:0:7:8 0:2:0:4:5:0:7:8 1:2:0:4:5:0:7:8 ::3:4:5:0:7:8 1:0:3:4:5:0:7:8 0:2:3:4:5:0:7:8 1:2:3:4:5:0:7:8
::6:7:8 1::6:7:8 0:2::6:7:8 1:2::6:7:8 ::3:0:0:6:7:8 1:0:3::6:7:8 0:2:3::6:7:8 1:2:3::6:7:8
::4:0:6:7:8 1::4:0:6:7:8 0:2:0:4:0:6:7:8 1:2:0:4:0:6:7:8 ::3:4:0:6:7:8 1:0:3:4:0:6:7:8 0:2:3:4:0:6:7:8 1:2:3:4:0:6:7:8
::5:6:7:8 1::5:6:7:8 0:2::5:6:7:8 1:2::5:6:7:8 ::3:0:5:6:7:8 1:0:3:0:5:6:7:8 0:2:3:0:5:6:7:8 1:2:3:0:5:6:7:8
::4:5:6:7:8 1::4:5:6:7:8 0:2:0:4:5:6:7:8 1:2:0:4:5:6:7:8 ::3:4:5:6:7:8 1:0:3:4:5:6:7:8 0:2:3:4:5:6:7:8 1:2:3:4:5:6:7:8
)";

TEST(FormatIPv6, CompressesTheLongestZeroRunForEveryPattern) {
  // The table is read as whitespace-separated words in order, so expected[mask] is the text for
  // pattern mask. The size assertion catches a word lost from or added to the table, which would
  // shift every later pattern.
  std::istringstream in{std::string(kZeroPatternTexts)};
  std::vector<std::string> expected;
  for (std::string word; in >> word;) expected.push_back(word);
  ASSERT_EQ(expected.size(), 256u);
  for (unsigned mask = 0; mask < 256; ++mask) {
    IPv6Address a{};
    for (unsigned k = 0; k < 8; ++k) {
      // Only the low byte of group k is set, so the group reads as k+1. For example, mask 5 has
      // bits 0 and 2 set, giving groups 0 and 2 the values 1 and 3.
      if (mask >> k & 1) a[2 * k + 1] = static_cast<uint8_t>(k + 1);
    }
    EXPECT_EQ(FormatIPv6(a), expected[mask]) << "pattern " << mask;
    // Parsing the expected text back tests the parser on each compressed shape the writer can
    // produce, with "::" at the start, middle and end. It also checks that no zone appears.
    auto back = ParseIPv6(expected[mask]);
    ASSERT_TRUE(back.has_value()) << expected[mask];
    EXPECT_EQ(back->Address, a) << expected[mask];
    EXPECT_FALSE(back->Zone.has_value());
  }
}

// Expected texts from Python 3.11's ipaddress (str(IPv6Address(text))), which
// writes no dotted tail, as the client must not.
TEST(FormatIPv6, WritesLowerCaseHexWithoutLeadingZerosOrDottedTail) {
  // Each input goes through ParseIPv6 first, so these rows also test upper-case hex, four-digit
  // groups with leading zeros and dotted tails before the writer runs. The writer must undo all
  // three.
  struct Case {
    std::string_view input;
    std::string_view text;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"0001:0002:0003:0004:0005:0006:0007:0008", "1:2:3:4:5:6:7:8"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"::FFFF:255.255.255.255", "::ffff:ffff:ffff"},
      {"::ffff:0.0.0.0", "::ffff:0:0"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1", "fe80::1"},
      {"2001:db8::", "2001:db8::"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseIPv6(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    // Only the bytes are written, so the writer never sees how the input was spelled.
    EXPECT_EQ(FormatIPv6(parsed->Address), c.text) << c.input;
  }
}

// Rows cover "::" at the start, end and middle, mixed case, a dotted tail with and without an
// ellipsis, "::" standing for a single group, and zero groups written with one to four digits.
TEST(ParseIPv6, ReadsGroupsEllipsisAndDottedTail) {
  struct Case {
    std::string_view text;
    IPv6Address address;
  } cases[] = {
      {"::", fromGroups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", fromGroups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", fromGroups({1, 0, 0, 0, 0, 0, 0, 0})},
      {"a:B:c:D:e:F:0:ffFF", fromGroups({0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0, 0xffff})},
      {"1:2:3:4:5:6:1.2.3.4", fromGroups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"1:2:3:4:5::255.0.0.1", fromGroups({1, 2, 3, 4, 5, 0, 0xff00, 0x0001})},
      {"::ffff:10.0.0.1", fromGroups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001})},
      {"1:2:3::6:7:8", fromGroups({1, 2, 3, 0, 0, 6, 7, 8})},
      {"0000:0:00:000::", fromGroups({0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    auto got = ParseIPv6(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Address, c.address) << c.text;
    EXPECT_FALSE(got->Zone.has_value()) << c.text;
  }
}

// Each text must give nullopt. The list covers too few or too many groups, an ellipsis standing
// for nothing or appearing twice, stray colons, over-long or non-hex groups, malformed or
// misplaced IPv4 tails, brackets, surrounding spaces, and an empty zone or address.
TEST(ParseIPv6, RefusesWhatRFC4291TextDoesNotAllow) {
  const std::string_view refused[] = {
      "",
      ":",
      ":::",
      "1:2:3:4:5:6:7",           // seven groups, no ellipsis
      "1:2:3:4:5:6:7:8:9",       // nine
      "1:2:3:4:5:6:7:8::",       // "::" standing for no group
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "1::2::3",
      "1:::2",
      ":1::2",                   // single leading colon
      "1::2:",                   // single trailing colon
      "12345::",                 // five hex digits
      "00001::",
      "g::1",
      "1.2.3.4",                 // plain IPv4 is not IPv6
      "::1.2.3",
      "::1.2.3.04",              // leading zero in the tail
      "::256.1.1.1",
      "::1.2.3.4:1",             // tail not last
      "::1.2.3.4.5",
      "1:2:3:4:5:6:7:1.2.3.4",   // tail leaves no room
      "1:2:3:4:5:6::1.2.3.4",    // "::" standing for no group
      "ffff.1.2.3::",
      "[::1]",
      " ::1",
      "::1 ",
      "::1%",                    // empty zone
      "%eth0",
  };
  // PrintToString makes the empty text and the texts with spaces visible in a failure message.
  for (std::string_view text : refused) EXPECT_FALSE(ParseIPv6(text).has_value()) << testing::PrintToString(text);
}

// The zone is everything after the first '%', so a later '%' and a '/' stay in it, and any
// non-empty bytes are kept as written.
TEST(ParseIPv6, KeepsAnyNonEmptyZone) {
  struct Case {
    std::string_view text;
    std::string_view zone;
  } cases[] = {
      {"fe80::1%eth0", "eth0"},
      {"fe80::1%25", "25"},
      {"::ffff:1.2.3.4%a/b%c", "a/b%c"},
  };
  for (const auto& c : cases) {
    auto got = ParseIPv6(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    ASSERT_TRUE(got->Zone.has_value()) << c.text;
    EXPECT_EQ(*got->Zone, c.zone);
  }
  // A zone must not change the address bytes parsed before it.
  EXPECT_EQ(ParseIPv6("fe80::1%eth0")->Address, ParseIPv6("fe80::1")->Address);
}

// Accepts exactly four decimal parts of at most three digits each, without leading zeros and no
// greater than 255. Hex, a single 32-bit number, signs, missing or extra parts and a trailing
// space are refused.
TEST(ParseIPv4, TakesOnlyCanonicalDottedDecimal) {
  struct Case {
    std::string_view text;
    std::optional<IPv4Address> address;
  } cases[] = {
      {"1.2.3.4", IPv4Address{1, 2, 3, 4}},
      {"0.0.0.0", IPv4Address{0, 0, 0, 0}},
      {"255.255.255.255", IPv4Address{255, 255, 255, 255}},
      {"10.0.100.200", IPv4Address{10, 0, 100, 200}},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1.2.3.0255", std::nullopt},
      {"256.0.0.0", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"1.2.3.+4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing the optionals checks both that a refusal gives nullopt and that accepted bytes
  // match.
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.text), c.address) << c.text;
}

}  // namespace
}  // namespace kestrune
