/*
 * Pins the validation helpers to case tables: each test lists inputs with their expected verdicts
 * and prints any failing input, escaped by PrintToString where it may hold raw bytes or control
 * characters.
 */
#include "core/foundation/validation.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::literals;

TEST(StringLength, CountsCodePointsKeptSurrogatesAndInvalidBytes) {
  // The sv literals keep embedded NUL bytes in the length. The NUL case is split into "a\x00" "b"
  // because "\x00b" would read b as a third hex digit.
  struct Case {
    std::string_view text;
    size_t length;
  } cases[] = {
      {""sv, 0},
      {"abc"sv, 3},
      {"\xf0\x9f\x98\x80"sv, 1},          // an emoji
      {"\xed\xa0\x80"sv, 1},              // a kept lone surrogate
      {"\xff"sv, 1},                      // a lone invalid byte
      {"\xff\xff"sv, 2},
      {"\xe4\xb8\xad\xe6\x96\x87"sv, 2},
      {"\xed\xa0"sv, 2},                  // a cut-short surrogate: two invalid bytes
      {"a\x00" "b"sv, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(stringLength(c.text), c.length) << testing::PrintToString(c.text);
  // textField allows 1 to 256 code points. The edges are checked with ASCII, then with three-byte
  // characters to show that bytes are not what is counted.
  EXPECT_TRUE(textField(std::string(256, 'x')));
  EXPECT_FALSE(textField(std::string(257, 'x')));
  EXPECT_FALSE(textField(""));
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xe4\xb8\xad";  // 768 bytes, 256 code points
  EXPECT_TRUE(textField(wide));
}

TEST(ValidEmail, FollowsTheAddressRule) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"user@example.com", true},
      {"o'brien+tag@mail-host.example.org", true},
      {"a_b-c.d@x.io", true},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"user.@example.com", false},
      {"user@example.c", false},
      {"user@example", false},
      {"user@-example.com", false},
      {"user@example..com", false},
      {"user@@example.com", false},
      {"user name@example.com", false},
      {"user@example.com\n", false},
      {"", false},
      {"\xe7\x94\xa8\xe6\x88\xb7@example.com", false},
      {"user@exa_mple.com", false},
  };
  // Rejections come from different stages. ".user" and "us..er" fail the early checks, and
  // "user.@" fails the pattern's rule on the last local character. The non-ASCII local part fails
  // because its bytes fall outside the ASCII classes.
  for (const auto& c : cases) EXPECT_EQ(validEmail(c.text), c.ok) << testing::PrintToString(c.text);
  // 64 + 1 + 185 + 4 gives 254 code points, the most validEmail allows; one character more must
  // fail.
  std::string longest = std::string(64, 'a') + "@" + std::string(185, 'b') + ".com";
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(validEmail(longest));
  EXPECT_FALSE(validEmail("a" + longest));
}

// Calendar verdicts checked with Python's datetime.
TEST(ValidUTC, AcceptsRFC3339TimesOnRealDays) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"2024-02-29T23:59:59.123456789012+08:00", true},
      {"2023-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-12-31T23:59:59-23:59", true},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T23:60:00Z", false},
      {"2024-01-01T23:59:60Z", false},
      {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00z", false},
      {"2024-01-01T00:00Z", false},
      {"2024-01-01T00:00:00Z\n", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01 00:00:00Z", false},
      {"0000-01-01T00:00:00Z", true},
  };
  // Fraction length has no bound: the 12-digit case passes, while ".Z" with no digits fails.
  for (const auto& c : cases) EXPECT_EQ(validUTC(c.text), c.ok) << c.text;
}

TEST(ValidURL, NeedsASchemeAndAHostOrAnOpaquePart) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/path?q=1#frag", true},
      {"https://user:pw@example.com:8443/", true},
      {"http://[2001:db8::1]:80/", true},
      {"http://[fe80::1%25en0]/", true},
      {"mailto:someone@example.com", true},
      {"tg:resolve", true},
      {"https://", false},
      {"https:///path", false},
      {"https:", false},
      {"/relative/path", false},
      {"relative/path", false},
      {"example.com", false},
      {"://example.com", false},
      {"1http://example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com:port/", false},
      {"https://example.com/%zz", false},
      {"https://example.com/#%", false},
      {"https://ex%41mple.com/", false},  // ASCII may not be escaped in a host
      {"https://[::1/", false},
      {"https://example.com/\x01", false},
      {"https://us er@example.com/", false},
      {"https://example.com?q=%zz", true},  // the query is not checked
  };
  // The false cases fail at different stages: a digit before the scheme, a space or a non-digit
  // port in the authority, a bad escape in the path or fragment, an escaped ASCII host byte, a
  // missing ']', or a control byte. "?q=%zz" passes because the query is cut off unread.
  for (const auto& c : cases) EXPECT_EQ(validURL(c.text), c.ok) << testing::PrintToString(c.text);
}

// The host is what stands between the user information and the port: a port
// or brackets alone name no host. Verdicts agree with Python's urlsplit hostname.
TEST(ValidURL, APortOrEmptyBracketsAloneAreNoHost) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"http://:80/", false},
      {"https://user@:443/", false},
      {"https://:443", false},
      {"http://[]/", false},
      {"http://[]:80/", false},
      {"http://a:80", true},
      {"http://a:", true},
      {"http://[::1]", true},
      {"http://u@[::1]:1/", true},
  };
  // Here the host is what parseHost reports through nonEmpty: ":80" and "[]" leave nothing, while
  // "a:" keeps "a" with an empty port.
  for (const auto& c : cases) EXPECT_EQ(validURL(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(TextPatterns, DecimalCountsAndDigests) {
  struct Case {
    std::string_view text;
    bool ok;
  } counts[] = {
      {"0", true},   {"7", true},   {"123456789012345678901234567890", true},
      {"1234567890123456789012345678901", false},  {"01", false}, {"-1", false},
      {"+1", false}, {"1.5", false}, {"", false},   {"1\n", false}, {" 1", false},
  };
  // A count has at most 30 digits and no leading zero, except "0" itself; signs, points, blanks
  // and a trailing newline all fail.
  for (const auto& c : counts) EXPECT_EQ(validDecimalCount(c.text), c.ok) << c.text;
  const std::string digest(64, 'a');
  EXPECT_TRUE(validDigest(digest));
  EXPECT_TRUE(validDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Only lowercase hex passes, and only at exactly 64 characters.
  EXPECT_FALSE(validDigest(std::string(64, 'A')));
  EXPECT_FALSE(validDigest(std::string(63, 'a')));
  EXPECT_FALSE(validDigest(std::string(65, 'a')));
  EXPECT_FALSE(validDigest(std::string(63, 'a') + "g"));
}

TEST(RuleHelpers, CompareExactly) {
  EXPECT_TRUE(oneOf("rule", {"rule", "global"}));
  EXPECT_FALSE(oneOf("Rule", {"rule", "global"}));
  EXPECT_FALSE(oneOf(" rule", {"rule", "global"}));
  EXPECT_TRUE(inRange(5, 1, 5));
  EXPECT_FALSE(inRange(6, 1, 5));
  EXPECT_TRUE(nullableCheck(std::optional<int>{}, [](int) { return false; }));
  EXPECT_FALSE(nullableCheck(std::optional<int>{1}, [](int v) { return v > 1; }));
  // The limit is 2^53-1 both ways; INT64_MIN and INT64_MAX are compared directly in inRange, with
  // no negation of the value.
  EXPECT_TRUE(safeInteger(9007199254740991));
  EXPECT_TRUE(safeInteger(-9007199254740991));
  EXPECT_TRUE(safeInteger(0));
  EXPECT_FALSE(safeInteger(9007199254740992));
  EXPECT_FALSE(safeInteger(-9007199254740992));
  EXPECT_FALSE(safeInteger(INT64_MIN));
  EXPECT_FALSE(safeInteger(INT64_MAX));
  // A passing Status tests true; a failing one carries an error whose code text is INVALID_INPUT.
  EXPECT_TRUE(invalidUnless(true));
  EXPECT_EQ(CodeOf(invalidUnless(false).error()), "INVALID_INPUT");
}

}  // namespace
}  // namespace kestrune
