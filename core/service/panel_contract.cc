/*
 * Turns a panel's account JSON into an Account record, and checks that a panel contract is well
 * formed. NormalizeAccount first makes sure the document speaks for the session's account. It then
 * reads each configured member into a three-way answer ("yes", "no" or "unknown") with
 * JavaScript-like helpers: String() text, numbers read only from Number nodes, and byte counters
 * kept as exact decimal strings so sums never lose digits. Times are written the way
 * Date.prototype.toISOString writes them, and e-mail addresses are compared under simple case
 * folding looked up in a sorted run table. The finished record still passes through its own
 * Validate, whose rules can refuse an otherwise readable document.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/foundation/jstext.h"
#include "core/service/panel.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Holds the compiled path pattern: "/api/" followed by at least one letter, digit, slash,
// underscore or hyphen, so dots, queries, newlines and a bare "/api/" never match.
struct Patterns {
  Pattern apiPath{R"(^/api/[a-zA-Z0-9/_-]+$)"};
};

// Builds the patterns once, as a function-local static, and hands out the same instance on every
// later call.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calls patterns() during static initialization so the regex is compiled at start-up instead of
// inside the first Validate call.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);

// Plan name used when the document has no plan.name string that boundedText accepts.
constexpr std::string_view kDefaultPlanName = "当前套餐";
// The first second of the year 10000.
constexpr double kExpiryLimitSec = 253402300800.0;

// These three answer false for a missing value as well as for any other kind, so callers can test
// them without checking presence first.
bool isTrue(const PanelValue& v) { return v && v->IsBool() && v->Bool(); }
bool isFalse(const PanelValue& v) { return v && v->IsBool() && !v->Bool(); }
bool isNull(const PanelValue& v) { return v && v->IsNull(); }

// False for NaN, since trunc(NaN) never compares equal to itself.
bool wholeNumber(double d) { return std::trunc(d) == d; }


// Simple case folding (the C and S mappings of Unicode 17 CaseFolding.txt) as
// runs: every stride-th code point from first to last folds to itself + delta.
struct FoldRun {
  // Inclusive bounds of the run; simpleFold's binary search finds the right run only if runs are
  // sorted by first and do not overlap.
  char32_t first;
  char32_t last;
  // Signed offset added to a code point that folds; it may be negative.
  int32_t delta;
  // Only code points whose distance from first is a multiple of stride fold, so stride 2 makes
  // every other code point in the run fold.
  uint32_t stride;
};

// Kept sorted by first, which the upper_bound lookup in simpleFold relies on.
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00B5, 0x00B5, 775, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
    {0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x017F, 0x017F, -268, 1}, {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1},
    {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1},
    {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1}, {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1},
    {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1},
    {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2},
    {0x0345, 0x0345, 116, 1}, {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03C2, 0x03C2, 1, 1}, {0x03CF, 0x03CF, 8, 1},
    {0x03D0, 0x03D0, -30, 1}, {0x03D1, 0x03D1, -25, 1}, {0x03D5, 0x03D5, -15, 1}, {0x03D6, 0x03D6, -22, 1},
    {0x03D8, 0x03EE, 1, 2}, {0x03F0, 0x03F0, -54, 1}, {0x03F1, 0x03F1, -48, 1}, {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1}, {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2},
    {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1},
    {0x13F8, 0x13FD, -8, 1}, {0x1C80, 0x1C80, -6222, 1}, {0x1C81, 0x1C81, -6221, 1},
    {0x1C82, 0x1C82, -6212, 1}, {0x1C83, 0x1C84, -6210, 1}, {0x1C85, 0x1C85, -6211, 1},
    {0x1C86, 0x1C86, -6204, 1}, {0x1C87, 0x1C87, -6180, 1}, {0x1C88, 0x1C88, 35267, 1},
    {0x1C89, 0x1C89, 1, 1}, {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2},
    {0x1E9B, 0x1E9B, -58, 1}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1},
    {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1},
    {0x1FBE, 0x1FBE, -7173, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FD3, 0x1FD3, -7235, 1},
    {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1}, {0x1FE3, 0x1FE3, -7219, 1}, {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1}, {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1},
    {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1},
    {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1},
    {0x2C80, 0x2CE2, 1, 2}, {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2},
    {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1},
    {0xA790, 0xA792, 1, 2}, {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1}, {0xA7C5, 0xA7C5, -42307, 1},
    {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2}, {0xA7CB, 0xA7CB, -42343, 1}, {0xA7CC, 0xA7DA, 1, 2},
    {0xA7DC, 0xA7DC, -42561, 1}, {0xA7F5, 0xA7F5, 1, 1}, {0xAB70, 0xABBF, -38864, 1}, {0xFB05, 0xFB05, 1, 1},
    {0xFF21, 0xFF3A, 32, 1}, {0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1},
    {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1}, {0x10594, 0x10595, 39, 1},
    {0x10C80, 0x10CB2, 64, 1}, {0x10D50, 0x10D65, 32, 1}, {0x118A0, 0x118BF, 32, 1},
    {0x16E40, 0x16E5F, 32, 1}, {0x16EA0, 0x16EB8, 27, 1}, {0x1E900, 0x1E921, 34, 1},
};

// upper_bound returns the first run starting above cp, and stepping back one gives the last run
// starting at or below it. A code point before every run, past that run's last, or off its stride
// comes back unchanged. For a run with first 10, last 20 and stride 2, 14 folds because 4 % 2 ==
// 0, while 13 does not.
char32_t simpleFold(char32_t cp) {
  const FoldRun* end = std::end(kFoldRuns);
  const FoldRun* run = std::upper_bound(std::begin(kFoldRuns), end, cp,
                                        [](char32_t c, const FoldRun& r) { return c < r.first; });
  // No run starts at or below cp, so there is nothing to fold.
  if (run == std::begin(kFoldRuns)) return cp;
  --run;
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  // Widened to int64_t so that a negative delta is applied without unsigned wraparound.
  return char32_t(int64_t(cp) + run->delta);
}

// Writes v as exactly two digits; v must lie in 0..99, as every value isoTime passes does.
void appendTwo(std::string& out, int64_t v) {
  out.push_back(char('0' + v / 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

// Checks only the paths, the authorization prefix and the expiry unit. Verified, BranchCommit and
// Fields are not looked at, so a contract with odd values there still validates.
Status PanelContract::Validate() const {
  const Pattern& path = patterns().apiPath;
  if (!path.FullMatch(LoginPath) || !path.FullMatch(AccountPath) || !path.FullMatch(DescriptorPath)) {
    return Fail(kInvalidInput);
  }
  // An absent logout path is allowed; a present one, even an empty one, must match the same
  // pattern as the others.
  if (LogoutPath && !path.FullMatch(*LogoutPath)) return Fail(kInvalidInput);
  // Exact comparison: "Bearer" without the space, lower case, or two spaces are all refused.
  if (!AuthPrefix.empty() && AuthPrefix != "Bearer ") return Fail(kInvalidInput);
  return invalidUnless(ExpiryUnit == "seconds");
}

// Missing when the value is not an object; otherwise whatever Find gives for that member name.
PanelValue fieldValue(const JSONValue& object, std::string_view name) {
  if (!object.IsObject()) return std::nullopt;
  return object.Find(name);
}

// Mirrors JavaScript String(): a missing member becomes "undefined", and number tokens are
// rewritten through jsNumberString, so "1.0" reads "1" and "1e3" reads "1000". NormalizeAccount
// compares this text with the session's account id.
std::string jsValueString(const PanelValue& value) {
  if (!value) return "undefined";
  std::string out;
  appendValueString(out, *value, [](std::string& o, std::string_view token) { o += jsNumberString(token); });
  return out;
}

// Only Number nodes count; a string such as "1", a bool or null gives no number.
std::optional<double> jsNumeric(const PanelValue& value) {
  if (!value || !value->IsNumber()) return std::nullopt;
  return jsonNumberToDouble(value->Text());  // nullopt past the largest double
}

// A missing, non-numeric or unreadable value never equals d; "-0" equals 0 because doubles compare
// -0 and 0 as equal.
bool jsNumberEquals(const PanelValue& value, double d) {
  const std::optional<double> v = jsNumeric(value);
  return v && *v == d;
}

// Follows JavaScript ===: two missing values are equal, one missing value equals nothing, and
// values of different kinds are never equal.
bool jsStrictEqual(const PanelValue& a, const PanelValue& b) {
  if (!a || !b) return !a && !b;
  switch (a->Kind()) {
    case JSONKind::Null:
      return b->IsNull();
    case JSONKind::String:
      return b->IsString() && a->Text() == b->Text();
    case JSONKind::Bool:
      return b->IsBool() && a->Bool() == b->Bool();
    case JSONKind::Number: {
      const std::optional<double> x = jsNumeric(a);
      const std::optional<double> y = jsNumeric(b);
      // Compared as doubles, so "1" and "1.0", or "-0" and "0", are equal; a token too large for a
      // double makes the comparison false.
      return x && y && *x == *y;
    }
    case JSONKind::Array:
    case JSONKind::Object:
      return false;  // two documents never share an object
  }
  return false;
}

// Gives a byte count as a decimal string, or nothing. String tokens are kept verbatim once
// validDecimalCount accepts them. Numbers must be whole, non-negative and at most kMaxSafeInteger,
// and are rewritten, so 1e3 becomes "1000". Keeping counts as strings lets addDecimal and
// compareDecimal work past the exact range of doubles.
std::optional<std::string> byteCount(const PanelValue& value) {
  if (!value) return std::nullopt;
  if (value->IsString()) {
    if (!validDecimalCount(value->Text())) return std::nullopt;
    return std::string(value->Text());
  }
  const std::optional<double> v = jsNumeric(value);
  if (!v || !wholeNumber(*v) || *v < 0 || *v > kMaxSafeInteger) return std::nullopt;
  // kMaxSafeInteger has 16 digits, well inside 24 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, uint64_t(*v));  // -0 gives 0
  return std::string(buf, r.ptr);
}

// Formats milliseconds since the epoch as Date.prototype.toISOString does: four-digit years for
// 0..9999, and a sign with six digits otherwise. For ms = 0 this yields
// "1970-01-01T00:00:00.000Z".
std::string isoTime(int64_t ms) {
  constexpr int64_t kDayMs = 86400000;
  int64_t days = ms / kDayMs;
  int64_t rem = ms % kDayMs;
  // C++ division truncates toward zero, so for a negative ms the day is stepped back and the
  // remainder made positive. For example, -1 gives days -1 and rem 86399999, which prints
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += kDayMs;
    --days;
  }
  // Days to a proleptic Gregorian date, in 400-year eras that start on 1 March.
  const int64_t z = days + 719468;
  // Floor division by the 146097 days of a 400-year era, for negative z as well.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Year of era 0..399, then day of year 0..365 counted from 1 March, then month index mp 0..11
  // with 0 for March.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // mp 10 and 11 are January and February, which lie in the calendar year after the March that
  // starts their era year, so they add one.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(32);
  char buf[24];
  // Years 0..9999 are padded to four digits: year 5 becomes "0005".
  if (year >= 0 && year <= 9999) {
    const auto r = std::to_chars(buf, buf + sizeof buf, year);
    out.append(size_t(4 - (r.ptr - buf)), '0').append(buf, r.ptr);
  } else {
    // The web platform's expanded years: a sign and six digits.
    out.push_back(year < 0 ? '-' : '+');
    // Year -1 prints as "-000001" and 10000 as "+010000"; a year with more than six digits is
    // written in full.
    const auto r = std::to_chars(buf, buf + sizeof buf, year < 0 ? -year : year);
    if (r.ptr - buf < 6) out.append(size_t(6 - (r.ptr - buf)), '0');
    out.append(buf, r.ptr);
  }
  out.push_back('-');
  appendTwo(out, month);
  out.push_back('-');
  appendTwo(out, day);
  out.push_back('T');
  appendTwo(out, rem / 3600000);
  out.push_back(':');
  appendTwo(out, rem / 60000 % 60);
  out.push_back(':');
  appendTwo(out, rem / 1000 % 60);
  out.push_back('.');
  // Milliseconds always take three digits: 5 becomes "005".
  const int64_t milli = rem % 1000;
  out.push_back(char('0' + milli / 100));
  appendTwo(out, milli % 100);
  out.push_back('Z');
  return out;
}

// Adds two unsigned decimal digit strings of any length. The longer one goes in a, and the result
// gets one spare leading place for a final carry, dropped when unused. For 5 + 999: 9+5=14, then
// 9+1=10, then 9+1=10, leaving carry 1, which gives "1004".
std::string addDecimal(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int sum = carry + (a[a.size() - 1 - i] - '0');
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out[out.size() - 1 - i] = char('0' + sum % 10);
    carry = sum / 10;
  }
  if (carry) {
    out[0] = '1';
    return out;
  }
  return out.substr(1);
}

// A longer string is larger, and equal lengths compare digit by digit. This ordering holds only
// without leading zeros, which byteCount's results and addDecimal's sums keep.
int compareDecimal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares two strings character by character under simple case folding, decoding each side with
// jsStringRune and advancing by the decoded length. Characters match when equal as they stand or
// after simpleFold. Leftover text on either side makes them unequal, so "ab" never matches "abc".
bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const JSRune x = jsStringRune(a);
    const JSRune y = jsStringRune(b);
    if (x.invalid || y.invalid) {
      // A byte that starts no character matches only the same byte.
      if (!(x.invalid && y.invalid && a[0] == b[0])) return false;
    } else if (x.unit != y.unit && simpleFold(x.unit) != simpleFold(y.unit)) {
      return false;
    }
    a.remove_prefix(x.length);
    b.remove_prefix(y.length);
  }
  return a.empty() && b.empty();
}

// Builds the Account for a session from the panel's account document, or fails with
// kControlUnavailable when the document names another account. Each decision is "yes", "no" or
// "unknown", and a value of an unexpected kind or range gives "unknown" rather than a guess. The
// contract's flags decide how a null expiry and a zero quota read, and whether an active plan
// grants service.
Result<Account> NormalizeAccount(const JSONValue& document, const Session& session, const PanelContract& contract,
                                 std::string_view sourceEndpointID, int64_t observedAtMs) {
  const PanelFields& f = contract.Fields;

  const PanelValue email = fieldValue(document, f.Email);
  // The account id is compared exactly, as String() text, so a missing id member reads
  // "undefined"; the e-mail must be a string and is compared under case folding.
  if (!email || !email->IsString() || jsValueString(fieldValue(document, f.AccountID)) != session.AccountID ||
      !equalFold(email->Text(), session.Email)) {
    return Fail(kControlUnavailable);  // the endpoint answered for another account
  }

  const PanelValue bannedValue = fieldValue(document, f.Banned);
  std::string banned = "unknown";
  // 1, 1.0 and true read as banned, 0 and false as not banned; strings such as "1", other numbers
  // and a missing member stay unknown.
  if (jsNumberEquals(bannedValue, 1) || isTrue(bannedValue)) {
    banned = "yes";
  } else if (jsNumberEquals(bannedValue, 0) || isFalse(bannedValue)) {
    banned = "no";
  }

  const PanelValue plan = fieldValue(document, f.PlanID);
  std::string hasPlan = "unknown";
  // null or 0 means no plan, and a positive whole id up to kMaxSafeInteger means a plan; anything
  // else, such as "3", -1 or 1.5, stays unknown.
  if (isNull(plan) || jsNumberEquals(plan, 0)) {
    hasPlan = "no";
  } else if (const std::optional<double> id = jsNumeric(plan);
             id && *id > 0 && wholeNumber(*id) && *id <= kMaxSafeInteger) {
    hasPlan = "yes";
  }

  const PanelValue expiry = fieldValue(document, f.Expires);
  const std::optional<double> expirySec = jsNumeric(expiry);
  // Finite only for a whole number of seconds above 0 and below the year-10000 limit. So
  // 253402300799 prints 9999-12-31T23:59:59.000Z, 253402300800 is unknown, and the times-1000
  // below stays within int64_t.
  const bool finiteExpiry = expirySec && *expirySec > 0 && *expirySec < kExpiryLimitSec && wholeNumber(*expirySec);
  // Null counts as unlimited only when the contract says so; a missing member never does.
  const bool unlimitedExpiry = isNull(expiry) && contract.NullExpiryIsUnlimited;
  std::string expiryKind = "unknown";
  std::optional<std::string> expiresAt;
  if (finiteExpiry) {
    expiryKind = "finite";
    expiresAt = isoTime(int64_t(*expirySec) * 1000);
  } else if (unlimitedExpiry) {
    expiryKind = "unlimited";
  }

  const std::optional<std::string> quota = byteCount(fieldValue(document, f.Quota));
  const std::optional<std::string> upload = byteCount(fieldValue(document, f.Upload));
  const std::optional<std::string> download = byteCount(fieldValue(document, f.Download));
  std::optional<std::string> used;
  // Used traffic is known only when both counters are, and it is their exact decimal sum.
  if (upload && download) used = addDecimal(*upload, *download);
  std::string quotaKind = "unknown";
  // "0" reads unlimited only under ZeroQuotaIsUnlimited; otherwise every readable quota is finite,
  // and a finite "0" is spent by any usage, even none.
  if (quota) quotaKind = (*quota == "0" && contract.ZeroQuotaIsUnlimited) ? "unlimited" : "finite";

  std::string exhausted = "unknown";
  if (quotaKind == "unlimited") {
    exhausted = "no";
  } else if (quotaKind == "finite" && used) {
    // Usage equal to the quota counts as spent: 1000000000 + 73741824 against 1073741824 gives
    // "yes".
    exhausted = compareDecimal(*used, *quota) >= 0 ? "yes" : "no";
  }

  std::string serviceAllowed = "unknown";
  // An expiry of exactly 0 denies service although it is neither finite nor unlimited. Spent
  // traffic is not in this list: it only keeps service from becoming "yes".
  if (banned == "yes" || hasPlan == "no" || jsNumberEquals(expiry, 0)) {
    serviceAllowed = "no";
  } else if (contract.ActivePlanAuthorizesService && banned == "no" && hasPlan == "yes" && exhausted == "no" &&
             (finiteExpiry || unlimitedExpiry)) {
    // "yes" needs every condition known and favourable; any unknown among them leaves service
    // "unknown".
    serviceAllowed = "yes";
  }

  // A name the account record cannot hold is unknown rather than a reason to
  // refuse the whole account.
  std::string planName(kDefaultPlanName);
  // The plan name comes from the fixed "plan" member and its "name" string, not from the
  // contract's field names; an empty name is kept.
  if (const PanelValue planObject = fieldValue(document, "plan"); planObject && planObject->IsObject()) {
    if (const PanelValue name = fieldValue(*planObject, "name");
        name && name->IsString() && boundedText(name->Text(), 0, 256)) {
      planName = name->Text();
    }
  }

  Account account;
  // The id is the session's own text, while Email keeps the panel's spelling, which may differ in
  // letter case.
  account.AccountID = session.AccountID;
  account.Email = email->Text();
  account.PlanName = std::move(planName);
  account.SessionStatus = "valid";
  account.ServiceAllowed = serviceAllowed;
  account.Banned = banned;
  account.HasPlan = hasPlan;
  account.TrafficExhausted = exhausted;
  account.ExpiryKind = expiryKind;
  account.ExpiresAt = std::move(expiresAt);
  account.QuotaKind = quotaKind;
  // Two 30-digit counters can add up to 31 digits, more than the record
  // holds: the amount is then unknown, while the comparison above, made on the
  // exact sum, still tells that the quota is spent.
  if (used && validDecimalCount(*used)) account.UsedBytes = std::move(used);
  // QuotaBytes is set only for a finite quota; an unlimited or unknown quota leaves it empty.
  if (quotaKind == "finite") account.QuotaBytes = quota;
  account.ObservedAt = isoTime(observedAtMs);
  account.SourceEndpointID = std::string(sourceEndpointID);
  // Evidence is written only when service is allowed, so its presence matches ServiceAllowed ==
  // "yes".
  if (serviceAllowed == "yes") {
    account.AuthorizationEvidence = "deployment-contract:" + contract.BranchCommit + ":active-plan-and-quota";
  }
  // The record's own rules still apply: an endpoint id or evidence text they refuse fails the
  // whole call with that error.
  if (Status st = account.Validate(); !st) return std::unexpected(st.error());
  return account;
}

}  // namespace kestrune
