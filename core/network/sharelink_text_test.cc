/*
 * Checks each text rule against tables of inputs and expected outputs, taken from JavaScript and
 * Python behaviour case by case, so a change to any rule shows up as a named mismatch. The json
 * helper reads a case through the strict JSON reader into a LinkValue, and refused confirms that a
 * failure carries the subscription error code. The record tests build nodes with baseNode and
 * compare connectionJSON byte for byte. They then hash that record, so the expected digests pin
 * both the record's bytes and the hash.
 */
#include "core/network/sharelink_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/jstext.h"

namespace kestrune {
namespace {

using namespace std::literals;

// A JSON value read strictly, as the VMess reader reads its members.
LinkValue json(std::string_view text) {
  // A failed read is reported as a test failure and yields an absent LinkValue, so the later
  // checks still run.
  Result<JSONValue> tree = StrictJSON(text, text.size());
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? LinkValue(*tree) : LinkValue();
}

// Checks that the call failed and that the error is the subscription code, so a failure for any
// other reason does not pass; auto lets it take any Result type.
bool refused(const auto& result) {
  return !result.has_value() && CodeOf(result.error()) == "SUBSCRIPTION_INVALID";
}

// Expected bytes from Python's base64.b64decode(validate=True) of the text in
// the standard alphabet with its padding made whole; each also re-encodes to
// the same text.
TEST(DecodeBase64, DecodesBothAlphabetsStrictly) {
  // Each row pairs a text with its exact decoded bytes. Unpadded, partly padded and fully padded
  // forms of the same data must agree, as must the two alphabets.
  struct Case {
    std::string_view in, out;
  } accepted[] = {
      {"QQ"sv, "\x41"sv},
      {"QQ="sv, "\x41"sv},
      {"QQ=="sv, "\x41"sv},
      {"QUJD"sv, "\x41\x42\x43"sv},
      {"QUJDRA"sv, "\x41\x42\x43\x44"sv},
      {"QUJDREU"sv, "\x41\x42\x43\x44\x45"sv},
      {"QUJDREU="sv, "\x41\x42\x43\x44\x45"sv},
      {"-_-_"sv, "\xfb\xff\xbf"sv},
      {"+/-_"sv, "\xfb\xff\xbf"sv},
      {"+_-/AA"sv, "\xfb\xff\xbf\x00"sv},
      {"4K2g"sv, "\xe0\xad\xa0"sv},
      {"8J-YgA"sv, "\xf0\x9f\x98\x80"sv},
      {"8J+YgA=="sv, "\xf0\x9f\x98\x80"sv},
      {"YWVzLTI1Ni1nY206cGFzcw"sv, "aes-256-gcm:pass"sv},
  };
  // ASSERT ends the test at the first refusal, so *got is never read from an error.
  for (const auto& c : accepted) {
    Result<std::string> got = DecodeBase64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // QR would give the byte of QQ but has bits set past it; QUJDR is 4n+1 long.
  for (std::string_view bad : {""sv, "="sv, "=="sv, "QR"sv, "QUJDR"sv, "QQ==="sv, "QQ=A"sv, "Q=Q"sv,
                               "Q Q"sv, "QQ\n"sv, "QUJ="sv, "QUJDRF"sv, "QQ%3D"sv, "Q\xc3\xa9"sv}) {
    // The refusals cover empty and padding-only input, spare bits that are set, a 4n+1 length, too
    // much padding, a digit after '=', a space, a line break, a percent escape and non-ASCII
    // bytes.
    EXPECT_TRUE(refused(DecodeBase64(bad))) << testing::PrintToString(bad);
  }
}

TEST(DecodeBase64, SkipsLineBreaksOnlyWhenAsked) {
  // Line breaks may sit anywhere, even between the two '=' signs, and the result equals the decode
  // of the text without them.
  EXPECT_EQ(decodeBase64SkippingLineBreaks("QU\r\nJD\nRE\r\nU=\r\n="), "ABCDE");
  // Spaces are not skipped.
  EXPECT_TRUE(refused(decodeBase64SkippingLineBreaks("QU JD")));
  // A text of nothing but line breaks has no digits.
  EXPECT_TRUE(refused(decodeBase64SkippingLineBreaks("\r\n\r\n")));
  // Three '=' still fail once the breaks are dropped.
  EXPECT_TRUE(refused(decodeBase64SkippingLineBreaks("QQ=\r\n=\r\n=")));
  // The plain decoder takes no line breaks at all.
  EXPECT_TRUE(refused(DecodeBase64("QU\r\nJD")));
}

TEST(SubscriptionUTF8, DropsOneByteOrderMarkAndRefusesInvalidText) {
  // Only the first of two byte order marks is removed.
  EXPECT_EQ(subscriptionUTF8("\xEF\xBB\xBF\xEF\xBB\xBFvless://"), "\xEF\xBB\xBFvless://");
  EXPECT_EQ(subscriptionUTF8("\xe4\xb8\xad\xf0\x9f\x98\x80"), "\xe4\xb8\xad\xf0\x9f\x98\x80");
  // Empty input is valid and stays empty; refusing an empty body is left to the callers.
  EXPECT_EQ(subscriptionUTF8(""), "");
  // The refusals cover a byte never used in UTF-8, an encoded surrogate, an overlong form, a
  // truncated sequence, a code point above U+10FFFF and a stray continuation byte.
  for (std::string_view bad : {"\xff"sv, "ab\xed\xa0\x80"sv, "\xc0\xaf"sv, "\xe4\xb8"sv,
                               "\xf4\x90\x80\x80"sv, "0123456789\x80"sv}) {
    EXPECT_TRUE(refused(subscriptionUTF8(bad))) << testing::PrintToString(bad);
  }
}

// The set printed by Node.js: every code point c for which
// ("a" + String.fromCodePoint(c) + "a").trim() keeps it and
// (String.fromCodePoint(c) + "a").trim() === "a".
TEST(JSWhitespace, IsTheWebPlatformSetForEveryCodePoint) {
  // Every code point is checked, not a sample, so a missing member and an extra one both show up
  // in a single comparison.
  const std::vector<char32_t> expected = {
      0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0xA0,   0x1680, 0x2000,
      0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  std::vector<char32_t> got;
  // Runs 1,114,112 calls; char32_t can hold 0x110000, so the loop ends.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (jsWhitespace(c)) got.push_back(c);
  }
  EXPECT_EQ(got, expected);
}

// Expected results from String.prototype.trim in Node.js.
TEST(JSTrim, RemovesTheWebPlatformWhitespaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\u00a0 x \u3000", "x"},
      {"\ufeffx\u200b", "x\u200b"},   // U+200B is not whitespace
      {"\u180e x", "\u180e x"},       // nor is U+180E any longer
      {"\u0085x", "\u0085x"},         // nor NEL
      {"\u2028x\u2029", "x"},
      {"\u202fx\u205f", "x"},
      {"\u1680x\t\n\v\f\r ", "x"},
      {"\u2000\u200ax y\u2009", "x y"},
      {"", ""},
      {" \t ", ""},
      {"x", "x"},
  };
  // PrintToString shows invisible characters of a failing case as escapes.
  for (const auto& c : cases) EXPECT_EQ(jsTrim(c.in), c.out) << testing::PrintToString(c.in);
  // Invalid bytes at either end are not whitespace and stop the trim.
  EXPECT_EQ(jsTrim(" \x80 x \xa0 "), "\x80 x \xa0");
  // A truncated multi-byte sequence is not whitespace and is kept.
  EXPECT_EQ(jsTrim("\xe3\x80"), "\xe3\x80");
}

TEST(SubscriptionField, AcceptsNonEmptyTextWithinItsUTF16Limit) {
  // The limit is inclusive: a one-unit text passes a limit of 1.
  EXPECT_EQ(subscriptionField("a", 1), "a");
  // DEL and a C1 control pass, since the check refuses only bytes below 0x20.
  EXPECT_EQ(subscriptionField("del\x7f and \xc2\x85", 256), "del\x7f and \xc2\x85");
  // The strict reader keeps a lone surrogate escape as three bytes, which count as one UTF-16
  // unit, so two units are enough.
  EXPECT_EQ(subscriptionField(json(R"("\ud800x")"), 2), "\xed\xa0\x80x");  // a lone surrogate is one unit
  EXPECT_EQ(subscriptionField(std::string(256, 'a'), 256), std::string(256, 'a'));
  // 254 ASCII units plus one four-byte character make 256 units in 258 bytes, so the limit counts
  // units and not bytes.
  EXPECT_EQ(subscriptionField(std::string(254, 'a') + "\xf0\x9f\x98\x80", 256).value_or("").size(), 258u);
  // The refusals cover empty strings from either source, non-string JSON values, an absent member,
  // and texts holding a tab, a newline or another byte below 0x20.
  for (const LinkValue& bad : {LinkValue(""), json("\"\""), json("42"), json("true"), json("null"), json("[\"a\"]"),
                               LinkValue(), LinkValue("a\tb"), LinkValue("a\nb"), LinkValue("\x1f")}) {
    EXPECT_TRUE(refused(subscriptionField(bad, 256))) << testing::PrintToString(bad.Text());
  }
  // One byte over the limit, in plain ASCII.
  EXPECT_TRUE(refused(subscriptionField(std::string(257, 'a'), 256)));
  // One character outside the Basic Multilingual Plane counts two units.
  EXPECT_TRUE(refused(subscriptionField(std::string(255, 'a') + "\xf0\x9f\x98\x80", 256)));
}

// Expected ports from Node.js: Number(JSON.parse(text)), accepted when it is a
// whole number from 1 to 65535 (-1 marks a refusal).
TEST(SubscriptionPort, ConvertsAsNumberDoes) {
  // A port of -1 marks a refusal; any other value is the expected result. For example, 0x1BB is
  // 1*256 + 11*16 + 11 = 443, and 0b110111011 gives the same 443.
  struct Case {
    std::string_view json;
    int64_t port;
  } cases[] = {
      {"\"443\"", 443}, {"\" 443 \"", 443}, {"\"\\u00a0443\\n\"", 443}, {"443", 443},
      {"4.43e2", 443}, {"\"0x1BB\"", 443}, {"\"0X1bb\"", 443}, {"\"0b110111011\"", 443},
      {"\"0o673\"", 443}, {"[443]", 443}, {"[\"443\"]", 443}, {"[[443]]", 443}, {"true", 1},
      {"\"0x1_BB\"", -1}, {"\"443.5\"", -1}, {"\"-443\"", -1}, {"\"\"", -1}, {"null", -1},
      {"{}", -1}, {"false", -1}, {"0", -1}, {"65536", -1}, {"\"65536\"", -1}, {"\"1e400\"", -1},
      {"\"Infinity\"", -1}, {"\"NaN\"", -1}, {"\"0x\"", -1}, {"\"+0x1BB\"", -1}, {"\" \"", -1},
      {"[]", -1}, {"[443,1]", -1}, {"\"4.43e2\"", 443}, {"\"+443\"", 443}, {"\".443e3\"", 443},
      {"\"443.\"", 443}, {"\"0443\"", 443}, {"\"1e3\"", 1000}, {"\"65535\"", 65535},
      {"\"0xFFFF\"", 65535}, {"\"0x10000\"", -1}, {"\"0b\"", -1}, {"\"1_000\"", -1}, {"443.0", 443},
      {"-0", -1}, {"\"\\u2000443\\u3000\"", 443}, {"\"443\\u200b\"", -1}, {"[null]", -1},
      {"[\" 80 \"]", 80}, {"\"0x0001bb\"", 443}, {"\"1e-400\"", -1}, {"65535.5", -1},
      {"\"00x1BB\"", -1}, {"\"0.0443e4\"", 443},
  };
  // Each case goes through json(), so string cases exercise textToNumber, number cases the JSON
  // number path, and arrays the String() step first.
  for (const auto& c : cases) {
    Result<int64_t> got = subscriptionPort(json(c.json));
    if (c.port < 0) {
      // value_or(0) prints what a case that should be refused gave instead.
      EXPECT_TRUE(refused(got)) << c.json << " gave " << got.value_or(0);
    } else {
      EXPECT_EQ(got.value_or(-1), c.port) << c.json;
    }
  }
  // An absent member is refused.
  EXPECT_TRUE(refused(subscriptionPort(LinkValue())));
  // A bare URL text reads as a string and takes textToNumber's plain-digit path.
  EXPECT_EQ(subscriptionPort("8443").value_or(-1), 8443);  // a URL's port text
  // 23 digits are past the nine-digit plain path, so they are read as a double near 1e23, far
  // above 65535, and refused by the range check.
  EXPECT_TRUE(refused(subscriptionPort("99999999999999999999999")));
}

TEST(SubscriptionHostname, AcceptsNamesAndAddressesInLowerCase) {
  struct Case {
    // The cases show one bracket dropped at either end, a zone accepted with a dot but refused
    // with a slash or when empty, a trailing dot refused, and 253 bytes accepted while 254 are
    // refused.
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"[2001:DB8::1]", "2001:db8::1"},
      {"Node-1.Example.COM", "node-1.example.com"},
      {"1.2.3.4", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},  // not rewritten here
      {"FE80::1%Eth0.5", "fe80::1%eth0.5"},
      {"[a.example.com", "a.example.com"},
      {"a.example.com]", "a.example.com"},
      {"01.2.3.4", "01.2.3.4"},  // not an address, but a valid name
      {"a", "a"},
      {"a-.b", "a-.b"},
      {std::string(253, 'a'), std::string(253, 'a')},
      {"-a.example.com", ""},
      {"a.example.com.", ""},
      {"fe80::1%eth/0", ""},
      {"fe80::1%", ""},
      {"a_b.example.com", ""},
      {"\xe4\xb8\xad.example.com", ""},
      {"", ""},
      {"[]", ""},
      {"[", ""},
      {"a b", ""},
      {std::string(254, 'a'), ""},
  };
  // value_or prints <refused> when a case expected to pass was refused.
  for (const auto& c : cases) {
    Result<std::string> got = subscriptionHostname(c.in);
    if (c.out.empty()) {
      EXPECT_TRUE(refused(got)) << c.in;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
  }
  // A JSON number is not a string and is refused before any address check.
  EXPECT_TRUE(refused(subscriptionHostname(json("1234"))));
  // Brackets inside a JSON string are dropped, as they are for a URL host.
  EXPECT_EQ(subscriptionHostname(json(R"("[::1]")")), "::1");
}

TEST(SubscriptionCredential, AcceptsUUIDsInLowerCase) {
  // Upper-case hex digits are accepted and lower-cased.
  EXPECT_EQ(subscriptionCredential("B831381D-6324-4D53-AD4F-8CDA48B30811"), "b831381d-6324-4d53-ad4f-8cda48b30811");
  for (std::string_view bad : {"{b831381d-6324-4d53-ad4f-8cda48b30811}"sv, "b831381d63244d53ad4f8cda48b30811"sv,
                               "b831381d-6324-4d53-ad4f-8cda48b3081"sv, "g831381d-6324-4d53-ad4f-8cda48b30811"sv,
                               " b831381d-6324-4d53-ad4f-8cda48b30811"sv, ""sv}) {
    // Braces, missing hyphens, a short last group, a non-hex digit, a leading space and the empty
    // text all fail the pattern or the field check.
    EXPECT_TRUE(refused(subscriptionCredential(bad))) << bad;
  }
  // A JSON number is refused as not a string.
  EXPECT_TRUE(refused(subscriptionCredential(json("1"))));
}

// Expected values from Node.js: !!JSON.parse(text).
TEST(JSTruthy, FollowsTheWebPlatform) {
  struct Case {
    std::string_view json;
    bool truthy;
  } cases[] = {
      {"\"0\"", true}, {"0", false},       {"-0", false},  {"\"\"", false},   {"[]", true},
      {"{}", true},    {"\"false\"", true}, {"false", false}, {"true", true},  {"null", false},
      {"0.0", false},  {"1e-400", false},  {"0.5", true},  {"\"  \"", true},  {"0e10", false},
      {"[0]", true},
  };
  // Strings count by emptiness only and numbers by value, while every array or object is true,
  // even when empty or holding 0.
  for (const auto& c : cases) EXPECT_EQ(jsTruthy(json(c.json)), c.truthy) << c.json;
  EXPECT_FALSE(jsTruthy(LinkValue()));
  // URL text follows the same string rule.
  EXPECT_FALSE(jsTruthy(LinkValue("")));
  EXPECT_TRUE(jsTruthy(LinkValue("0")));
}

// Expected texts from Node.js: String(JSON.parse(text)).
TEST(SubscriptionJSString, ConvertsAsStringDoes) {
  // Arrays join their items' String() forms with commas, null inside an array becomes empty, and
  // objects print as [object Object]; numbers come out in their shortest plain form.
  struct Case {
    std::string_view json, text;
  } cases[] = {
      {"[null,1,\"a\"]", ",1,a"},
      {"{}", "[object Object]"},
      {"1.50", "1.5"},
      {"-0", "0"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"text\"", "text"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
      {"[[1,2],[3]]", "1,2,3"},
      {"[{}]", "[object Object]"},
      {"[true,null,false]", "true,,false"},
      {"[]", ""},
      {"[[]]", ""},
      {"[\"\"]", ""},
      {"1e2", "100"},
      {"-1.5e-3", "-0.0015"},
      {"0.000001", "0.000001"},
      {"2.5e-6", "0.0000025"},
      {"100e-2", "1"},
      {"[0.30000000000000004]", "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionJSString(json(c.json)), c.text) << c.json;
  // An absent member gives the text null.
  EXPECT_EQ(subscriptionJSString(LinkValue()), "null");
  // Where String() switches to exponent form, the identity rule keeps plain
  // digits (Python: format(Decimal(repr(x)), "f")).
  EXPECT_EQ(subscriptionJSString(json("1e-7")), "0.0000001");
  EXPECT_EQ(subscriptionJSString(json("-1.25e-8")), "-0.0000000125");
  // The smallest subnormal prints in full, with 323 zeros after the point and then 5; this is the
  // longest case the 400-byte buffer in appendPlainNumber must hold.
  EXPECT_EQ(subscriptionJSString(json("5e-324")), "0." + std::string(323, '0') + "5");
}

// Expected texts from Node.js: new URLSearchParams("x=" + text).get("x").
TEST(QueryDecode, DecodesAsFormsDo) {
  // The cases show '+' as a space, %2B as a literal plus, broken escapes copied as they are, and
  // invalid decoded bytes repaired with replacement characters.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a+b", "\x61\x20\x62"sv},
      {"%2B", "\x2b"sv},
      {"%zz", "\x25\x7a\x7a"sv},
      {"%e4%b8%ad", "\xe4\xb8\xad"sv},
      {"%ff", "\xef\xbf\xbd"sv},
      {"%e4%b8", "\xef\xbf\xbd"sv},
      {"%", "\x25"sv},
      {"%4", "\x25\x34"sv},
      {"%41%", "\x41\x25"sv},
      {"%ed%a0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"%f0%9f%98", "\xef\xbf\xbd"sv},
      {"%F0%9F%98%80+x", "\xf0\x9f\x98\x80\x20\x78"sv},
      {"a%2", "\x61\x25\x32"sv},
      {"%%41", "\x25\x41"sv},
      {"+%20+", "\x20\x20\x20"sv},
      {"%C3%A9", "\xc3\xa9"sv},
      {"%c0%af", "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"sv},
      {"%E2%80%A8", "\xe2\x80\xa8"sv},
  };
  // Example: %e4%b8 decodes to a lead byte that needs two continuations but gets only one before
  // the end, so that single subpart gives one replacement.
  for (const auto& c : cases) EXPECT_EQ(queryDecode(c.in), c.out) << c.in;
}

// Expected texts from Node.js: new TextDecoder("utf-8", {ignoreBOM: true}) of
// the bytes; the second half are byte strings drawn by a seeded generator from
// lead, continuation and never-valid bytes.
TEST(ReplacementUTF8, DecodesAsTheEncodingStandardDoes) {
  // Each row compares the whole output, so both the number and the place of each replacement are
  // checked.
  struct Case {
    // Example: F0 90 80 41 has a valid lead and two fitting continuations, then 41 breaks the run,
    // so the output is one replacement followed by the letter.
    std::string_view in, out;
  } cases[] = {
      {"\xe0\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf4\x90\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
      {"\xc2"sv, "\xef\xbf\xbd"sv},
      {"\xc2\x41"sv, "\xef\xbf\xbd\x41"sv},
      {"\xe2\x82"sv, "\xef\xbf\xbd"sv},
      {"\xe2\x82\xac"sv, "\xe2\x82\xac"sv},
      {"\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xfe\xff"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf0\x90\x80\x41"sv, "\xef\xbf\xbd\x41"sv},
      {"\xc0\xaf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xe0\xa0"sv, "\xef\xbf\xbd"sv},
      {"\xf0\x9f\x98"sv, "\xef\xbf\xbd"sv},
      {"\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
      {"\xed\xbf\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
      {"\xf5"sv, "\xef\xbf\xbd"sv},
      {"\xe1\x80\x80\x41"sv, "\xe1\x80\x80\x41"sv},
      {"\x61\xe2"sv, "\x61\xef\xbf\xbd"sv},
      {"\xdf\xf0\xf4\xa0\xe2"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc2\xe2\xf4\x41\xa0\xc0"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x41\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\x80\xc0"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc0\x8f\x80\x8f\xac"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc0\x80\xe0\xe0\x90\xe2\xff"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\x8f\x8f\xf0\xe2\xc0\xc2\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc2\x80"sv},
      {"\xdf\x82\xac\xbf\xdf"sv, "\xdf\x82\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc2\x41\xe2\xe0\xc0"sv, "\xef\xbf\xbd\x41\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf5\xa0"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc2\xed\xed"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xff\xff\xf4\xe0\x9f\xef\xf0"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xa0\xf0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\x41\xed\x90\x41\xac"sv, "\x41\xef\xbf\xbd\x41\xef\xbf\xbd"sv},
      {"\xed\xdf\xc2\xe2\x9f\x41\xdf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x41\xef\xbf\xbd"sv},
      {"\xff\x80\xf4\xa0\x9f\x82\xe0"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xe0\xc0\x8f"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xc0\xf5\xf5\xf0\x8f\xf5\x90"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xac\xdf\x8f\xf0\xac"sv, "\xef\xbf\xbd\xdf\x8f\xef\xbf\xbd"sv},
      {"\x80\xf0\x82\x82\xef\x9f\xf4"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xf5\xf4\x80\xac\xe0\xed"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xe0\xc0\x8f\xef"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xe2\xc0\xf4\x9f\xc0\xf4\xa0"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xdf\xf0\xf4\x82\xc0"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"\xed\xa0\xdf\xac\xef"sv, "\xef\xbf\xbd\xef\xbf\xbd\xdf\xac\xef\xbf\xbd"sv},
      {"\xbf\xdf\x9f"sv, "\xef\xbf\xbd\xdf\x9f"sv},
      {"\xdf\x90\xff\xff\xe0\x41\xc2"sv, "\xdf\x90\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x41\xef\xbf\xbd"sv},
      {"\xff\x41\xf4\x80\xac"sv, "\xef\xbf\xbd\x41\xef\xbf\xbd"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replacementUTF8(c.in), c.out) << testing::PrintToString(c.in);
    // The output must itself be valid UTF-8, which queryDecode relies on when it returns this
    // result.
    EXPECT_TRUE(validUTF8(replacementUTF8(c.in)));
  }
}

TEST(SubscriptionURLPath, RemovesDotSegments) {
  // The cases show escaped dots in either case and mixed with plain ones, a segment of three dots
  // kept, a .. at the root staying at /, an escaped slash not taken as a separator, and dots
  // inside a longer segment kept.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/%2E%2e/", "/"},     {"/a/%2e", "/a/"},    {"/a/b/../c", "/a/c"}, {"/a/../", "/"},
      {"/./", "/"},          {"", ""},             {"/", "/"},            {"/a/..", "/"},
      {"/..", "/"},          {"/a/b/./c", "/a/b/c"}, {"/A/%2E%2E/b", "/b"}, {"/a/%2e%2E", "/"},
      {"/%2E%2E%2E", "/%2E%2E%2E"}, {"/.%2e/x", "/x"}, {"//", "//"},      {"/a/./b/", "/a/b/"},
      {"/%2F..", "/%2F.."},  {"/a%2e/b", "/a%2e/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionURLPath(c.in), c.out) << c.in;
}

TEST(SubscriptionQuery, DecodesNamesAndValuesAndRefusesRepeats) {
  // Empty pieces between '&' are skipped, a broken escape stays literal, and a name without '='
  // gets an empty value.
  Result<QueryParams> q = subscriptionQuery("a=1&&b=%zz&c");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, (QueryParams{{"a", "1"}, {"b", "%zz"}, {"c", ""}}));
  // A value may contain '='; only the first '=' splits the name from the value.
  EXPECT_EQ(subscriptionQuery("v=a+b%2Bc&e=x=y&A=1"), (QueryParams{{"v", "a b+c"}, {"e", "x=y"}, {"A", "1"}}));
  EXPECT_EQ(subscriptionQuery(""), QueryParams{});
  // Separators alone give no parameters.
  EXPECT_EQ(subscriptionQuery("&&"), QueryParams{});
  EXPECT_TRUE(refused(subscriptionQuery("a=1&a=2")));
  EXPECT_TRUE(refused(subscriptionQuery("a=1&%61=2")));  // both names decode to a
  // A name without '=' still counts toward duplicates.
  EXPECT_TRUE(refused(subscriptionQuery("a&a=")));
  EXPECT_EQ(subscriptionQuery("a=1&A=2"), (QueryParams{{"A", "2"}, {"a", "1"}}));  // case matters
}

// Expected IPv6 texts from Python's ipaddress.IPv6Address.
TEST(CanonicalURLHost, WritesIPv6InItsOneForm) {
  // The cases show zero compression, lower-casing, the mapped form rewritten as hex groups, a zone
  // kept with its case, and any text that is not IPv6, even if malformed, returned unchanged.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"0:0:0:0:0:ffff:102:304", "::ffff:102:304"},
      {"::ffff:0:0", "::ffff:0:0"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::1.2.3.4", "::102:304"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80:0::1%Eth0", "fe80::1%Eth0"},
      {"1.2.3.4", "1.2.3.4"},
      {"Example.COM", "Example.COM"},
      {"2001:db8::g", "2001:db8::g"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalURLHost(c.in), c.out) << c.in;
}

// Sets the record's members from the arguments and fills fields outside the record with values
// that would change the bytes if they leaked in.
ProxyNode baseNode(std::string protocol, std::string host, int64_t port, std::string credential,
                   std::string transport, std::string security, bool tcp, bool udp, std::string ipv6) {
  ProxyNode n;
  n.Protocol = std::move(protocol);
  n.Host = std::move(host);
  n.Port = port;
  n.Credential = std::move(credential);
  n.Transport = std::move(transport);
  n.Security = std::move(security);
  n.TCP = tcp;
  n.UDP = udp;
  n.IPv6 = std::move(ipv6);
  // Fields outside the record must not reach it.
  n.Name = "香港 01";
  n.Group = "全部节点";
  n.Order = 7;
  n.Source = "v2board-explicit-v1";
  n.Incompatibility = "x";
  return n;
}

// Each record was written by Node.js as JSON.stringify of an object literal with
// the same members in the same order, and hashed there with crypto's sha256;
// Python's hashlib gives the same digests over the same bytes.
TEST(ConnectionJSON, WritesTheRecordByteForByte) {
  // Each case holds the node, the fingerprint mark, the exact record and its digest; the name
  // labels any failure.
  struct Case {
    std::string_view name;
    ProxyNode node;
    bool explicitFingerprint;
    std::string record;
    std::string_view digest;
  };
  std::vector<Case> cases;
  {
    ProxyNode n = baseNode("vmess", "v.example.com", 443, "b831381d-6324-4d53-ad4f-8cda48b30811", "ws", "tls",
                           true, true, "unknown");
    n.Method = "auto";
    n.SNI = "sni.example.com";
    n.WSHost = "cdn.example.com";
    n.WSPath = "/ray?ed=2048";
    // Flow and PublicKey are set on a vmess node but must not appear, as vmess writes only its own
    // members.
    n.Flow = "ignored for vmess";
    n.PublicKey = "ignored";
    const std::string record =
        R"({"protocol":"vmess","host":"v.example.com","port":443,"credential":"b831381d-6324-4d53-ad4f-8cda48b30811","transport":"ws","security":"tls","tcp":true,"udp":true,"ipv6":"unknown","method":"auto","sni":"sni.example.com","wsHost":"cdn.example.com","wsPath":"/ray?ed=2048"})";
    const auto digest = "56dc23da09b11f6494288b40b4b1b7fc5ed720533e17b5f2c2a3897b6b8e56e6"sv;
    cases.push_back({"vmess", n, false, record, digest});
    // For vmess the mark changes nothing, so both rows share one record and one digest.
    cases.push_back({"vmess, explicit mark ignored", n, true, record, digest});
  }
  {
    ProxyNode n = baseNode("vmess", "v.example.com", 8443, "b831381d-6324-4d53-ad4f-8cda48b30811", "ws", "tls",
                           false, true, "unknown");
    n.SNI = n.WSHost = "v.example.com";
    n.WSPath = "/";
    n.Fingerprint = "chrome";
    // An empty method is still written, since the optional holds a value.
    n.Method = "";
    cases.push_back(
        {"vmess with an empty method", n, false,
         R"({"protocol":"vmess","host":"v.example.com","port":8443,"credential":"b831381d-6324-4d53-ad4f-8cda48b30811","transport":"ws","security":"tls","tcp":false,"udp":true,"ipv6":"unknown","method":"","sni":"v.example.com","wsHost":"v.example.com","wsPath":"/","fingerprint":"chrome"})",
         "2437a7ac4358c73d82cda8f7176ec89ac7f3b0197698098a8ece706b2c30f659"});
  }
  {
    // The credential holds a quote, a backslash, U+2028, a control byte, a tab and a non-ASCII
    // character, so the expected record pins how appendJSString writes each one; U+2028 stays raw
    // and the control becomes an escape.
    ProxyNode n = baseNode("shadowsocks", "2001:db8::1", 8388, "pa\"ss\\word\u2028\x01\t\xe4\xb8\xad", "tcp",
                           "none", false, false, "unknown");
    n.Method = "aes-256-gcm";
    // SNI set on a shadowsocks node must be left out.
    n.SNI = "not written for shadowsocks";
    cases.push_back(
        {"shadowsocks", n, false,
         R"({"protocol":"shadowsocks","host":"2001:db8::1","port":8388,"credential":"pa\"ss\\word)"
         "\u2028"
         R"(\u0001\t中","transport":"tcp","security":"none","tcp":false,"udp":false,"ipv6":"unknown","method":"aes-256-gcm"})",
         "6bdbbcd263bc6f64768710b3784dd3a7da038d2f7e866ac15564d6ab523e2d7a"});
  }
  {
    ProxyNode n = baseNode("vless", "r.example.com", 443, "6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c", "tcp",
                           "reality", true, true, "unknown");
    n.SNI = "www.microsoft.com";
    n.Fingerprint = "chrome";
    n.PublicKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
    // Flow and ShortID held as empty texts are written as empty strings.
    n.Flow = n.ShortID = "";
    cases.push_back(
        {"reality, fingerprint from the link", n, true,
         R"({"protocol":"vless","host":"r.example.com","port":443,"credential":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c","transport":"tcp","security":"reality","tcp":true,"udp":true,"ipv6":"unknown","sni":"www.microsoft.com","flow":"","fingerprint":"chrome","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":""})",
         "cedbcd53c0745a5e2c409dee1b098dcb4e682047c994f2510b3469ee82800ca1"});
    // The two reality rows differ only in where fingerprint sits, and so they differ in their
    // digests.
    cases.push_back(
        {"reality, fingerprint added later", n, false,
         R"({"protocol":"vless","host":"r.example.com","port":443,"credential":"6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c","transport":"tcp","security":"reality","tcp":true,"udp":true,"ipv6":"unknown","sni":"www.microsoft.com","flow":"","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"","fingerprint":"chrome"})",
         "9d65454962ac0da9045d7a33ebedd0caa548fe3e78ca6bab4c31323266b643d0"});
  }
  {
    ProxyNode n = baseNode("trojan", "t.example.com", 443, "secret", "tcp", "tls", true, true, "verified");
    n.SNI = "t.example.com";
    // Method and WSPath on a trojan node are left out; with no Flow held, flow is absent too.
    n.Method = "not written for trojan";
    n.WSPath = "/not-written";
    cases.push_back(
        {"trojan without flow", n, false,
         R"({"protocol":"trojan","host":"t.example.com","port":443,"credential":"secret","transport":"tcp","security":"tls","tcp":true,"udp":true,"ipv6":"verified","sni":"t.example.com"})",
         "0beb01842997c4fed6591f46442f25c15f371ce384b50e428b4ccc4727830fe2"});
  }
  {
    ProxyNode n = baseNode("unsupported", "", 0, "\xed\xa0\x80x", "tcp", "none", true, true, "unknown");
    cases.push_back(
        {"lone surrogate", n, false,
         R"({"protocol":"unsupported","host":"","port":0,"credential":"\ud800x","transport":"tcp","security":"none","tcp":true,"udp":true,"ipv6":"unknown"})",
         "4fa78d12b22a5fb20ec1fbf11ac985b391eba21ecfc284df8c6589d626056be9"});
  }
  // The record is compared first, so a digest mismatch alongside a matching record points at the
  // hash.
  for (const auto& c : cases) {
    const std::string record = connectionJSON(c.node, c.explicitFingerprint);
    EXPECT_EQ(record, c.record) << c.name;
    EXPECT_EQ(subscriptionHash(record), c.digest) << c.name;
  }
}

TEST(SubscriptionHash, IsLowerCaseSHA256) {
  // printf '' | sha256sum ; printf 'abc' | sha256sum
  EXPECT_EQ(subscriptionHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Both expected values are SHA-256 digests in lower-case hex, 64 characters each.
  EXPECT_EQ(subscriptionHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrune
