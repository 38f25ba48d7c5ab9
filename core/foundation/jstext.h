// The web platform's text and number rules: UTF-16 lengths, JSON string
// escaping and the Number-to-String conversion, over byte strings that may hold
// lone surrogates kept by the strict reader (ED A0..BF 80..BF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

class JSONValue;

struct JSRune {
  char32_t unit;  // a character, a kept surrogate code unit, or U+FFFD for an invalid byte
  size_t length;  // bytes consumed (1 to 4)
  bool invalid;   // the first byte did not start a valid UTF-8 character
};

// Reads the first character of a non-empty text.
JSRune jsStringRune(std::string_view text);

// Decodes one valid UTF-8 character at the start of the text; 0 when the bytes
// there are not one (overlong forms, encoded surrogates, past U+10FFFF).
size_t decodeUTF8(std::string_view text, char32_t& out);

// Appends a character in UTF-8; surrogates come out in their kept three-byte form.
void appendUTF8(std::string& out, char32_t cp);

size_t jsUTF16Length(std::string_view text);

// The web platform's whitespace set (String.prototype.trim).
bool jsWhitespace(char32_t cp);
// The text without the web platform's whitespace at either end.
std::string_view jsTrim(std::string_view text);

std::string JSString(std::string_view text);
void appendJSString(std::string& out, std::string_view text);
// Whether the bytes are UTF-8 as a whole (no encoded surrogates, no overlong
// forms, nothing past U+10FFFF).
bool validUTF8(std::string_view bytes);
// Whether JSString would replace any byte of the text with U+FFFD.
bool hasInvalidUTF8(std::string_view text);

// The script engine's String(Number(token)) for a JSON number token; the input
// unchanged when it does not convert.
std::string jsNumberString(std::string_view token);

// A JSON number token as a double, rounded to nearest. Underflow gives a zero of
// the token's sign; nullopt for overflow or text that is not a JSON number.
std::optional<double> jsonNumberToDouble(std::string_view token);

// Length of the JSON number token at the start of the text (the longest prefix
// matching -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?), 0 when none.
size_t scanJSONNumber(std::string_view text);

// String() of a parsed JSON value as the script engine converts it: arrays
// joined by "," (null elements as nothing), objects as "[object Object]".
// Numbers are written by `number` from their token, since callers differ there.
using NumberText = void (*)(std::string& out, std::string_view token);
void appendValueString(std::string& out, const JSONValue& v, NumberText number);

// Shortest round-trip digits of a finite double, in the script engine's notation
// (exponent form below 1e-6 and from 1e21). With keepNegativeZero, -0 is "-0"
// (the canonical writer's form); otherwise any zero is "0".
void appendShortestDouble(std::string& out, double v, bool keepNegativeZero);

}  // namespace kestrune
