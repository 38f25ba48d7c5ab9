#include "core/foundation/timefmt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune {
namespace {

TEST(TimeFormat, ReadsTimeTextsToTheMillisecond) {
  // Expected values from `date -u -d TEXT +%s%3N`; the ones before 1970 (where
  // date's fraction output is not floored) and past six fraction digits from
  // python3's datetime with integer arithmetic for the fraction.
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2024-02-29T23:59:59.999999999999+08:00", 1709222399999},  // leap day, 12 digits, offset
      {"2023-11-14T22:13:20.5-00:30", 1700001800500},
      {"2000-03-01T00:00:00.1+00:00", 951868800100},
      {"2024-01-01T00:00:00.000900Z", 1704067200000},  // below a millisecond: cut
      {"9999-12-31T23:59:59.999+23:59", 253402214459999},
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.9999Z", -1},  // rounded down, not toward zero
      {"0000-01-01T00:00:00Z", -62167219200000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRFC3339Ms(c.text), std::optional<int64_t>(c.ms)) << c.text;
  }
}

TEST(TimeFormat, RefusesWhatIsNotATimeText) {
  for (const char* text : {"", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
                           "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01 00:00:00Z",
                           "2024-01-01T00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00",
                           "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Z\n", "2024-13-01T00:00:00Z"}) {
    EXPECT_EQ(ParseRFC3339Ms(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kestrune
