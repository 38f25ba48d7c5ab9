/*
 * Table-driven tests of the text and number helpers declared in jstext.h. Each row pairs an input
 * with the expected JSON text, UTF-16 length, decoded unit or converted number, and most checks
 * print the input so a failing row can be found. The rows pin down which control bytes get short
 * escapes and which get the six-character u form, that kept surrogates are escaped while valid
 * characters pass through raw, and that each invalid byte becomes one replacement character. They
 * also fix where number text switches between fixed and exponent notation.
 */
#include "core/foundation/jstext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrune {
namespace {

using namespace std::literals;

// Expected texts and lengths come from JSON.stringify and String.length of the
// same strings, with lone surrogates in their kept three-byte form.
TEST(JSString, EscapesAsTheWebPlatformDoes) {
  // Each row is checked against both JSString and jsUTF16Length on the same input, so a new row
  // must give the escaped text and the length in UTF-16 code units.
  struct Case {
    std::string_view in, json;
    size_t utf16;
  } cases[] = {
      {""sv, "\x22\x22"sv, 0},
      {"plain"sv, "\x22plain\x22"sv, 5},
      {"tab\x09here"sv, "\x22tab\x5cthere\x22"sv, 8},
      {"q\x22uote"sv, "\x22q\x5c\x22uote\x22"sv, 6},
      {"back\x5cslash"sv, "\x22""back\x5c\x5cslash\x22"sv, 10},
      {"\x1f"sv, "\x22\x5cu001f\x22"sv, 1},
      {"\x0b"sv, "\x22\x5cu000b\x22"sv, 1},
      {"\x7f"sv, "\x22\x7f\x22"sv, 1},
      {"/"sv, "\x22/\x22"sv, 1},
      {"\xe2\x80\xa8\xe2\x80\xa9"sv, "\x22\xe2\x80\xa8\xe2\x80\xa9\x22"sv, 2},
      {"\xf0\x9f\x98\x80"sv, "\x22\xf0\x9f\x98\x80\x22"sv, 2},
      {"\xed\xa0\xbd"sv, "\x22\x5cud83d\x22"sv, 1},
      {"\xed\xb0\x80"sv, "\x22\x5cudc00\x22"sv, 1},
      {"\xed\xa0\xbd""A"sv, "\x22\x5cud83dA\x22"sv, 2},
      {"\xc3\xa9"sv, "\x22\xc3\xa9\x22"sv, 1},
      {"\x00"sv, "\x22\x5cu0000\x22"sv, 1},
      {"\x08\x0c\x0a\x0d"sv, "\x22\x5c""b\x5c""f\x5cn\x5cr\x22"sv, 4},
      {"\xe4\xb8\xad\xe6\x96\x87<>&"sv, "\x22\xe4\xb8\xad\xe6\x96\x87<>&\x22"sv, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSString(c.in), c.json) << testing::PrintToString(c.in);
    EXPECT_EQ(jsUTF16Length(c.in), c.utf16) << testing::PrintToString(c.in);
  }
}

// Every input here holds at least one invalid byte, so the loop also asserts hasInvalidUTF8. The
// last check shows that a kept surrogate next to a four-byte character still counts as valid.
TEST(JSString, ReplacesInvalidBytesAndKeepsOutputValid) {
  struct Case {
    std::string_view in, json;
    size_t utf16;
  } cases[] = {
      {"\xff"sv, "\"\xef\xbf\xbd\""sv, 1},
      {"a\xff\xfe"sv, "\"a\xef\xbf\xbd\xef\xbf\xbd\""sv, 3},
      // A surrogate cut short is two invalid bytes, not a kept unit.
      {"\xed\xa0"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv, 2},
      // Overlong and past-the-end forms are invalid bytes one by one.
      {"\xc0\xaf"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\""sv, 2},
      {"\xf4\x90\x80\x80"sv, "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""sv, 4},
      // A complete UTF-8 character after an invalid byte is kept.
      {"\x80\xc3\xa9"sv, "\"\xef\xbf\xbd\xc3\xa9\""sv, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSString(c.in), c.json) << testing::PrintToString(c.in);
    EXPECT_EQ(jsUTF16Length(c.in), c.utf16) << testing::PrintToString(c.in);
    EXPECT_TRUE(hasInvalidUTF8(c.in));
  }
  EXPECT_FALSE(hasInvalidUTF8("\xed\xa0\x80 kept surrogate and \xf0\x9f\x98\x80"sv));
}

// length is the number of bytes consumed. The rows include both ends of the kept surrogate range
// and the code point just below it, which decodes as an ordinary three-byte character, and an
// invalid byte, which gives U+FFFD with length 1.
TEST(JSStringRune, ReadsKeptSurrogatesCharactersAndInvalidBytes) {
  struct Case {
    std::string_view in;
    char32_t unit;
    size_t length;
  } cases[] = {
      {"\xed\xa0\x80"sv, 0xD800, 3}, {"\xed\xbf\xbf"sv, 0xDFFF, 3}, {"A"sv, 'A', 1},
      {"\xc3\xa9x"sv, 0xE9, 2},      {"\xf0\x9f\x98\x80"sv, 0x1F600, 4},
      {"\xff"sv, 0xFFFD, 1},         {"\xed\x9f\xbf"sv, 0xD7FF, 3},
  };
  for (const auto& c : cases) {
    JSRune r = jsStringRune(c.in);
    EXPECT_EQ(r.unit, c.unit) << testing::PrintToString(c.in);
    EXPECT_EQ(r.length, c.length) << testing::PrintToString(c.in);
  }
}

// Expected texts are String(Number(token)) in Node.js.
TEST(JSNumberString, MatchesStringOfNumber) {
  // Rows cover both sides of the 1e-6 and 1e21 notation switches, negative zero and underflow
  // giving "0", dropped trailing zeros, an upper-case exponent, and a case where the shortest
  // round-trip digits differ from the token's own digits.
  struct Case {
    std::string_view token, text;
  } cases[] = {
      {"-0", "0"},
      {"0", "0"},
      {"1e21", "1e+21"},
      {"999999999999999900000", "999999999999999900000"},
      {"0.000001", "0.000001"},
      {"1e-6", "0.000001"},
      {"0.0000009", "9e-7"},
      {"5e-324", "5e-324"},
      {"2.50", "2.5"},
      {"100.0", "100"},
      {"1e20", "100000000000000000000"},
      {"0.1", "0.1"},
      {"1.10", "1.1"},
      {"0.00000015", "1.5e-7"},
      {"-1e-7", "-1e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"9007199254740991", "9007199254740991"},
      {"0.1e1", "1"},
      {"1E+2", "100"},
      {"0.5e-10", "5e-11"},
      {"4.35", "4.35"},
      {"123e-20", "1.23e-18"},
      {"1.2345678901234567e-7", "1.2345678901234566e-7"},
      {"123456789012345680000", "123456789012345680000"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsNumberString(c.token), c.text) << c.token;
}

// Calls appendShortestDouble directly with the double just under 1e21, the last value that must
// stay in fixed notation. keepNegativeZero makes no difference for a positive value.
TEST(JSNumberString, LargestDoubleBelow1e21StaysFixed) {
  double below = std::nextafter(1e21, 0.0);
  std::string out;
  appendShortestDouble(out, below, false);
  EXPECT_EQ(out, "999999999999999900000");  // String() of that double in Node.js
}

// Overflow, empty text, a leading plus, hex, trailing junk and the names of non-finite values all
// come back byte for byte.
TEST(JSNumberString, ReturnsWhatDoesNotConvertUnchanged) {
  for (std::string_view t : {"1e400", "-1e999", "abc", "", "1.5x", "+1", "0x10", "Infinity", "NaN"}) {
    EXPECT_EQ(jsNumberString(t), t);
  }
}

// A number stops before a dot or exponent with no digit after it, so "1." and "1e+" give 1. A
// leading zero ends the integer part, so "01" gives 1.
TEST(JSONNumberScan, TakesTheLongestNumberPrefix) {
  struct Case {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"0", 1},     {"-0", 2},   {"01", 1},      {"1.", 1},    {"1.5", 3},  {"1e", 1},
      {"1e+", 1},   {"1E+2", 4}, {"-", 0},       {"+1", 0},    {".5", 0},   {"-.5", 0},
      {"12,", 2},   {"1.2.3", 3}, {"0.5e-10x", 7}, {"Infinity", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scanJSONNumber(c.text), c.length) << c.text;
}

}  // namespace
}  // namespace kestrune
