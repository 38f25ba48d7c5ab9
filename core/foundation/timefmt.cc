/*
 * Turns a time text that validUTC accepts into signed milliseconds since the Unix epoch. The
 * calendar date becomes a day count, then the clock fields and the first three fraction digits are
 * added, and the zone offset is taken back out.
 */
#include "core/foundation/timefmt.h"

#include <chrono>

#include "core/foundation/validation.h"

namespace kestrune {
namespace {

int digits(std::string_view text, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

}  // namespace

std::optional<int64_t> ParseRFC3339Ms(std::string_view text) {
  // The syntax check fixes every position used below: YYYY-MM-DDTHH:MM:SS,
  // an optional fraction, then "Z" or +HH:MM / -HH:MM.
  if (!validUTC(text)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{digits(text, 0, 4)}, month{unsigned(digits(text, 5, 2))},
                            day{unsigned(digits(text, 8, 2))}};
  const int64_t days = sys_days(date).time_since_epoch().count();
  int64_t seconds = days * 86400 + int64_t(digits(text, 11, 2)) * 3600 +
                    int64_t(digits(text, 14, 2)) * 60 + digits(text, 17, 2);
  size_t pos = 19;
  int64_t millis = 0;
  if (text[pos] == '.') {
    ++pos;
    int taken = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (taken < 3) {
        millis = millis * 10 + (text[pos] - '0');
        ++taken;
      }
    }
    // Pads short fractions: ".5" takes the one digit 5, and two multiplications make it 500 ms.
    for (; taken < 3; ++taken) millis *= 10;
  }
  if (text[pos] != 'Z') {
    const int64_t offset = int64_t(digits(text, pos + 1, 2)) * 3600 + int64_t(digits(text, pos + 4, 2)) * 60;
    // A plus offset is ahead of UTC, so it is subtracted: +08:00 takes 28800 s off.
    seconds += text[pos] == '+' ? -offset : offset;
  }
  return seconds * 1000 + millis;
}

}  // namespace kestrune
