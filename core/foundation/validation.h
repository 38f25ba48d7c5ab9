// The small checks every record rule is built from. All are pure, and the
// patterns behind them are compiled once at program start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "core/foundation/errors.h"

namespace re2 {
class RE2;
}

namespace kestrune {

// A regular expression matched against the whole text, on bytes, with ASCII
// classes. Construction stops the program when the pattern does not compile, so
// patterns live in objects built at start-up.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool FullMatch(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// Length in code points; a kept lone surrogate and an invalid byte count one each.
size_t stringLength(std::string_view text);

inline bool boundedText(std::string_view text, size_t minimum, size_t maximum) {
  const size_t n = stringLength(text);
  return n >= minimum && n <= maximum;
}

inline bool textField(std::string_view text) { return boundedText(text, 1, 256); }

template <typename T>
bool inRange(T value, T low, T high) {
  return value >= low && value <= high;
}

inline bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (value == w) return true;
  }
  return false;
}

// The largest integer a double holds exactly, and so the largest a script
// engine reads back unchanged.
inline constexpr int64_t kMaxSafeInt = 9007199254740991;

// A magnitude of at most 2^53-1.
inline bool safeInteger(int64_t value) { return inRange(value, -kMaxSafeInt, kMaxSafeInt); }

template <typename T, typename Check>
bool nullableCheck(const std::optional<T>& value, Check check) {
  return !value.has_value() || check(*value);
}

inline Status invalidUnless(bool condition) {
  if (condition) return Ok();
  return Fail(kInvalidInput);
}

bool validEmail(std::string_view text);
bool validUTC(std::string_view text);
bool validURL(std::string_view text);
// ^(0|[1-9][0-9]{0,29})$
bool validDecimalCount(std::string_view text);
// ^[a-f0-9]{64}$
bool validDigest(std::string_view text);

// Whether a year, month and day name a day of the proleptic Gregorian calendar.
bool validDate(int year, int month, int day);

}  // namespace kestrune
