// Expected texts of String(), === and Date.prototype.toISOString() below were
// computed with Node.js (`node -e`), the decimal sums with python3, and the
// case-insensitive matches with Node's /iu regular expressions, which fold
// with the same simple case folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundation/json.h"
#include "core/service/panel.h"
#include "core/foundation/storage.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Fixed 40-character lowercase hex text used as BranchCommit throughout.
constexpr std::string_view kCommit = "5d1c0a7e9b3f4c2a8e6d0b1f7a9c3e5d2b4f6a8c";

// The contract values the embedded asset is expected to hold, apart from BranchCommit, which the
// first test takes from the file.
PanelContract embeddedValues() {
  PanelContract c;
  c.Verified = true;
  c.Deployment = "Kestrune Network — 仓库合同已核对，线上部署仍待验收";
  c.BranchCommit = std::string(kCommit);
  c.LoginPath = "/api/v1/passport/auth/login";
  c.AccountPath = "/api/v1/user/info";
  c.DescriptorPath = "/api/v1/user/getSubscribe";
  c.AuthPrefix = "";
  c.ExpiryUnit = "seconds";
  c.LogoutPath = "/api/v1/user/removeActiveSession";
  c.ActivePlanAuthorizesService = true;
  c.NullExpiryIsUnlimited = true;
  c.ZeroQuotaIsUnlimited = false;
  c.Fields = {"email", "email", "banned", "plan_id", "expired_at", "transfer_enable", "u", "d", "subscribe_url"};
  return c;
}

// Parses with StrictJSON under a 1 MiB limit. A parse failure records a test failure and returns a
// default JSONValue, so the checks that follow fail instead of crashing.
JSONValue parse(std::string_view text) {
  Result<JSONValue> v = StrictJSON(text, 1 << 20);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(v) << text;
  return v ? *v : JSONValue();
}

// The value of member "v" of {"v":<token>}; no token gives the missing value.
PanelValue valueOf(std::optional<std::string_view> token) {
  // No token models an absent member, the value JavaScript would read as undefined.
  if (!token) return std::nullopt;
  return fieldValue(parse("{\"v\":" + std::string(*token) + "}"), "v");
}

// Reads the asset from the source tree with a 10 MiB bound, decodes it strictly and requires it to
// validate before comparing it member by member.
TEST(PanelContract, EmbeddedFileDecodesStrictlyAndHoldsTheDeploymentsValues) {
  Result<std::string> text =
      readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/adapter-contract.json", 10 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  PanelContract got;
  ASSERT_TRUE(DecodeStrict(*text, &got, 10 << 20));
  ASSERT_TRUE(got.Validate());

  // The commit is the deployment's own; every other member is fixed.
  EXPECT_TRUE(Pattern(R"(^[0-9a-f]{40}$)").FullMatch(got.BranchCommit)) << got.BranchCommit;
  PanelContract want = embeddedValues();
  // Copied over so that the equality below ignores the one member that differs per deployment.
  want.BranchCommit = got.BranchCommit;
  EXPECT_EQ(got, want);
}

// Round-trips embeddedValues through EncodeJSON, then removes or adds single members in the
// encoded text. The removals rely on the encoder writing each of these members followed by a
// comma, so none of them may be the last member.
TEST(PanelContract, DecodingNeedsEveryMemberButLogoutPath) {
  const std::string full = EncodeJSON(embeddedValues()).value();
  PanelContract c;
  ASSERT_TRUE(DecodeStrict(full, &c, 1 << 20));

  std::string noLogout = full;
  const std::string logout = R"("logoutPath":"/api/v1/user/removeActiveSession",)";
  // If the encoder spelled the member differently, find returns npos and erase throws, which fails
  // the test.
  noLogout.erase(noLogout.find(logout), logout.size());
  ASSERT_TRUE(DecodeStrict(noLogout, &c, 1 << 20));
  // Without logoutPath, decoding still succeeds and leaves LogoutPath empty.
  EXPECT_FALSE(c.LogoutPath.has_value());

  // Each of these members is required, even when it holds false or "", and its absence gives
  // kInvalidInput.
  for (const char* member : {"\"verified\":true,", "\"authPrefix\":\"\",", "\"zeroQuotaIsUnlimited\":false,"}) {
    std::string missing = full;
    missing.erase(missing.find(member), std::string_view(member).size());
    EXPECT_EQ(CodeOf(DecodeStrict(missing, &c, 1 << 20)), kInvalidInput) << member;
  }
  std::string extra = full;
  // An unknown member, inserted right after the opening brace, is refused too.
  extra.insert(1, "\"other\":1,");
  EXPECT_EQ(CodeOf(DecodeStrict(extra, &c, 1 << 20)), kInvalidInput);
}

// Each case edits a fresh embedded contract, and every refusal must carry kInvalidInput.
TEST(PanelContract, ValidateChecksPathsPrefixAndUnit) {
  struct Case {
    const char* what;
    std::function<void(PanelContract&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"embedded", [](PanelContract&) {}, true},
      {"no logout call", [](PanelContract& c) { c.LogoutPath.reset(); }, true},
      {"bearer prefix", [](PanelContract& c) { c.AuthPrefix = "Bearer "; }, true},
      {"path chars", [](PanelContract& c) { c.AccountPath = "/api/A-z_0/9/"; }, true},
      {"not verified, odd note",
       [](PanelContract& c) {
         // Verified, BranchCommit and Fields are not part of Validate, so these odd values still
         // pass.
         c.Verified = false;
         c.BranchCommit = "x";
         c.Fields = {};
       },
       true},
      {"bare /api/", [](PanelContract& c) { c.LoginPath = "/api/"; }, false},
      {"outside /api/", [](PanelContract& c) { c.LoginPath = "/v1/login"; }, false},
      {"query", [](PanelContract& c) { c.AccountPath = "/api/v1/user/info?x=1"; }, false},
      {"dot", [](PanelContract& c) { c.DescriptorPath = "/api/v1/../info"; }, false},
      {"trailing newline", [](PanelContract& c) { c.DescriptorPath = "/api/v1/info\n"; }, false},
      {"upper case API", [](PanelContract& c) { c.AccountPath = "/API/v1"; }, false},
      {"empty logout", [](PanelContract& c) { c.LogoutPath = ""; }, false},
      {"logout outside /api/", [](PanelContract& c) { c.LogoutPath = "/logout"; }, false},
      {"bearer without space", [](PanelContract& c) { c.AuthPrefix = "Bearer"; }, false},
      {"bearer lower case", [](PanelContract& c) { c.AuthPrefix = "bearer "; }, false},
      {"two spaces", [](PanelContract& c) { c.AuthPrefix = "Bearer  "; }, false},
      {"milliseconds", [](PanelContract& c) { c.ExpiryUnit = "milliseconds"; }, false},
      {"empty unit", [](PanelContract& c) { c.ExpiryUnit = ""; }, false},
  };
  for (const Case& c : cases) {
    PanelContract contract = embeddedValues();
    c.edit(contract);
    Status st = contract.Validate();
    // The result must hold a value exactly when the case expects acceptance.
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (!st) {
      EXPECT_EQ(CodeOf(st.error()), kInvalidInput) << c.what;
    }
  }
}

// Expected JavaScript String() texts: numbers in their shortest round-trip form, arrays joined by
// commas with null as an empty item and nesting flattened, and objects as "[object Object]".
TEST(PanelValues, StringOfEveryKind) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {std::nullopt, "undefined"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"("x")", "x"},
      {R"("")", ""},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"-0", "0"},
      {"0.1", "0.1"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.7e9", "1700000000"},
      {"17E8", "1700000000"},
      {"-9007199254740991", "-9007199254740991"},
      {"1.2345678901234567890", "1.2345678901234567"},
      {"5e-324", "5e-324"},
      {"123.456e-2", "1.23456"},
      {"2.5E+1", "25"},
      {R"([1,null,"a"])", "1,,a"},
      {"[[1,2],[3,[4]]]", "1,2,3,4"},
      {"[null]", ""},
      {"[]", ""},
      {"{}", "[object Object]"},
      {"[{},1e-7]", "[object Object],1e-7"},
      {R"([true,false,""])", "true,false,"},
  };
  // The failure message shows the token, or "(missing)" for an absent member.
  for (const auto& [token, want] : cases) {
    EXPECT_EQ(jsValueString(valueOf(token)), want) << token.value_or("(missing)");
  }
}

// Values come from separate documents, so arrays and objects are never ===, while numbers compare
// by double value.
TEST(PanelValues, StrictEqualityAcrossDocuments) {
  struct Case {
    std::optional<std::string_view> a, b;
    bool equal;
  };
  // For example, 0.1 and 0.10000000000000001 parse to the same double, while 9007199254740991 and
  // 9007199254740990 both stay exact and so differ.
  const std::vector<Case> cases = {
      {"1", "1.0", true},
      {"1", R"("1")", false},
      {"null", "null", true},
      {"null", std::nullopt, false},
      {std::nullopt, "null", false},
      {std::nullopt, std::nullopt, true},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("A")", false},
      {"true", "true", true},
      {"true", "1", false},
      {"false", "true", false},
      {"{}", "{}", false},
      {"[]", "[]", false},
      {"-0", "0", true},
      {"1.7e9", "1700000000", true},
      {"0.1", "0.10000000000000001", true},
      {"9007199254740991", "9007199254740990", false},
      {"null", "0", false},
      {R"("")", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsStrictEqual(valueOf(c.a), valueOf(c.b)), c.equal)
        << c.a.value_or("(missing)") << " === " << c.b.value_or("(missing)");
  }
}

// Only JSON numbers are numeric; a numeric-looking string, a bool or null is not.
TEST(PanelValues, NumbersAreNumberNodesOnly) {
  EXPECT_EQ(jsNumeric(valueOf("1e3")), 1000.0);
  EXPECT_EQ(jsNumeric(valueOf("-2.5")), -2.5);
  EXPECT_FALSE(jsNumeric(valueOf(R"("1")")));
  EXPECT_FALSE(jsNumeric(valueOf("true")));
  EXPECT_FALSE(jsNumeric(valueOf("null")));
  EXPECT_FALSE(jsNumeric(std::nullopt));
  // 1.0 equals 1 and -0 equals 0, but the string "0" never equals 0.
  EXPECT_TRUE(jsNumberEquals(valueOf("1.0"), 1));
  EXPECT_TRUE(jsNumberEquals(valueOf("-0"), 0));
  EXPECT_FALSE(jsNumberEquals(valueOf(R"("0")"), 0));
}

// Strings pass unchanged when they are plain decimals of at most 30 digits, without a leading
// zero, sign or blank. Numbers pass when whole and non-negative up to 9007199254740991, and are
// rewritten in plain decimal.
TEST(PanelValues, ByteCounts) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>> cases = {
      {R"("0")", "0"},
      {R"("1073741824")", "1073741824"},
      {R"("999999999999999999999999999999")", "999999999999999999999999999999"},
      {R"("1000000000000000000000000000000")", std::nullopt},  // 31 digits
      {R"("01")", std::nullopt},
      {R"("-1")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("")", std::nullopt},
      {"1e3", "1000"},
      {"0", "0"},
      {"-0", "0"},
      {"1.0", "1"},
      {"9007199254740991", "9007199254740991"},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [token, want] : cases) {
    std::optional<std::string> got = byteCount(valueOf(token));
    // Compares optional strings, so a missing result and a wrong text both fail.
    EXPECT_EQ(got, want ? std::optional<std::string>(*want) : std::nullopt) << token.value_or("(missing)");
  }
}

// Each sum is checked in both argument orders so the swap of the shorter string is exercised; the
// 30-digit cases carry into a 31st digit.
TEST(PanelValues, DecimalSumsAndComparisonsOfAnyLength) {
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> sums = {
      {"0", "0", "0"},
      {"5", "999", "1004"},
      {"1000000000", "73741824", "1073741824"},
      {"9007199254740991", "9007199254740991", "18014398509481982"},
      {"999999999999999999999999999999", "1", "1000000000000000000000000000000"},
      {"999999999999999999999999999999", "999999999999999999999999999999", "1999999999999999999999999999998"},
      {"123456789012345678901234567890", "987654321098765432109876543210", "1111111110111111111011111111100"},
  };
  for (const auto& [a, b, sum] : sums) {
    EXPECT_EQ(addDecimal(a, b), sum) << a << " + " << b;
    EXPECT_EQ(addDecimal(b, a), sum) << b << " + " << a;
  }
  // Length decides first: "2" is below "10" although "2" sorts after "1" as text.
  EXPECT_LT(compareDecimal("999", "1000"), 0);
  EXPECT_GT(compareDecimal("1000000000000000000000000000000", "999999999999999999999999999999"), 0);
  EXPECT_EQ(compareDecimal("1073741824", "1073741824"), 0);
  EXPECT_LT(compareDecimal("1073741823", "1073741824"), 0);
  EXPECT_LT(compareDecimal("2", "10"), 0);
}

// Covers the epoch, a negative millisecond, and the 2000 leap day. It also covers 2100, which is
// not a leap year, so 1 March follows 28 February; the last millisecond of 9999; years 1 and 0;
// and the expanded-year forms on either side.
TEST(PanelValues, ISOTimes) {
  const std::vector<std::pair<int64_t, std::string_view>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1234, "1970-01-01T00:00:01.234Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000000000, "2023-11-14T22:13:20.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {4107542400000, "2100-03-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-000001-12-31T23:59:59.999Z"},
      {253402300800000, "+010000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(isoTime(ms), want) << ms;
  // The extreme values must not overflow on the way.
  EXPECT_FALSE(isoTime(INT64_MIN).empty());
  EXPECT_FALSE(isoTime(INT64_MAX).empty());
}

TEST(PanelValues, SimpleCaseFolding) {
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases = {
      {"User@Kestrune.NET", "user@kestrune.net", true},
      {"\u212Aate@x.io", "kate@x.io", true},  // KELVIN SIGN
      {"\u017Fam@x.io", "sam@x.io", true},    // LONG S
      {"stra\u00DFe@x.io", "STRA\u1E9Ee@x.io", true},
      {"\u03A3\u03C3\u03C2", "\u03C3\u03C3\u03C3", true},
      {"\u1FD3", "\u0390", true},
      {"\u00C5", "\u212B", true},
      {"\U00010400", "\U00010428", true},
      {"\u0130@x.io", "i@x.io", false},  // full or Turkic folding only
      {"\u0131@x.io", "i@x.io", false},
      {"stra\u00DFe", "STRASSE", false},  // full folding only
      {"ab", "abc", false},
      {"", "", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\uFFFD", false},
  };
  // Checking both directions catches folding applied to only one side.
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(equalFold(a, b), equal) << a << " ~ " << b;
    EXPECT_EQ(equalFold(b, a), equal) << b << " ~ " << a;
  }
}

// ---------------------------------------------------------------- NormalizeAccount

constexpr int64_t kObservedMs = 1700000123456;
// Serves as both the account id and the e-mail, since the embedded contract reads both from the
// "email" member.
constexpr std::string_view kEmail = "user@kestrune.net";

using Members = std::vector<std::pair<std::string, std::string>>;

// The account document of an active plan, with some members replaced ("" as
// the value removes the member).
JSONValue accountDocument(const Members& overrides) {
  // Defaults: 1000 + 2000 = 3000 bytes used of a 1073741824-byte quota, plan 1, not banned, and an
  // expiry of 1700000000 seconds, which prints 2023-11-14T22:13:20.000Z.
  Members members = {
      {"email", R"("user@kestrune.net")"},
      {"banned", "0"},
      {"plan_id", "1"},
      {"expired_at", "1700000000"},
      {"transfer_enable", "1073741824"},
      {"u", "1000"},
      {"d", "2000"},
      {"plan", R"({"id":1,"name":"Pro"})"},
  };
  // An override deletes the default member and, unless its value is empty, appends the new one at
  // the end, so member order may change.
  for (const auto& [name, value] : overrides) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it != members.end()) members.erase(it);
    if (!value.empty()) members.emplace_back(name, value);
  }
  // Members are written in list order with commas between, and the text goes through the same
  // strict parser.
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + value;
  }
  return parse(text + "}");
}

// Token and Generation are fixed; NormalizeAccount reads only AccountID and Email from the
// session.
Session sessionOf(std::string accountID, std::string email = std::string(kEmail)) {
  return Session{.AccountID = std::move(accountID), .Email = std::move(email), .Token = "t", .Generation = "g"};
}

// The account's decisions in one line: service, banned, has plan and traffic
// exhausted; the expiry kind and time; the quota kind and bytes; the bytes used.
std::string summary(const Account& a) {
  // An absent ExpiresAt or QuotaBytes leaves out its ":" part, and an absent UsedBytes prints
  // "null".
  return a.ServiceAllowed + "," + a.Banned + "," + a.HasPlan + "," + a.TrafficExhausted + " " + a.ExpiryKind +
         (a.ExpiresAt ? ":" + *a.ExpiresAt : "") + " " + a.QuotaKind + (a.QuotaBytes ? ":" + *a.QuotaBytes : "") +
         " " + a.UsedBytes.value_or("null");
}

// With the defaults the account is complete: service "yes", evidence built from kCommit, and
// ObservedAt formatted from 1700000123456 ms as 2023-11-14T22:15:23.456Z.
TEST(PanelNormalize, ActivePlanGivesTheWholeAccount) {
  Result<Account> a = NormalizeAccount(accountDocument({}), sessionOf(std::string(kEmail)), embeddedValues(),
                                       "primary", kObservedMs);
  ASSERT_TRUE(a) << a.error().Text();
  Account want;
  want.AccountID = std::string(kEmail);
  want.Email = std::string(kEmail);
  want.PlanName = "Pro";
  want.SessionStatus = "valid";
  want.ServiceAllowed = "yes";
  want.Banned = "no";
  want.HasPlan = "yes";
  want.TrafficExhausted = "no";
  want.ExpiryKind = "finite";
  want.ExpiresAt = "2023-11-14T22:13:20.000Z";
  want.QuotaKind = "finite";
  want.UsedBytes = "3000";
  want.QuotaBytes = "1073741824";
  want.ObservedAt = "2023-11-14T22:15:23.456Z";
  want.SourceEndpointID = "primary";
  want.AuthorizationEvidence = "deployment-contract:" + std::string(kCommit) + ":active-plan-and-quota";
  EXPECT_EQ(*a, want);
}

// Each case changes some members or contract flags and checks the summary. Every run must also
// succeed, carry evidence exactly when service is "yes", and pass Account validation.
TEST(PanelNormalize, EveryOddValueBecomesUnknown) {
  struct Case {
    const char* what;
    Members members;
    std::function<void(PanelContract&)> contract;
    std::string_view want;
  };
  // Leaves the contract unchanged.
  const auto same = [](PanelContract&) {};
  // A missing or text ban keeps service unknown, since "yes" needs banned "no", while plan 0, plan
  // null and expiry 0 force "no". A spent quota only stops "yes", so "text quota, exhausted" reads
  // unknown, not no. There 1e9 + 73741824 equals the quota and counts as spent; one byte less does
  // not.
  const std::vector<Case> cases = {
      {"active plan", {}, same,
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      // Ban.
      {"ban missing", {{"banned", ""}}, same,
       "unknown,unknown,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban true", {{"banned", "true"}}, same,
       "no,yes,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban 1.0", {{"banned", "1.0"}}, same,
       "no,yes,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban false", {{"banned", "false"}}, same,
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban text 1", {{"banned", R"("1")"}}, same,
       "unknown,unknown,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban text 0", {{"banned", R"("0")"}}, same,
       "unknown,unknown,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"ban 2", {{"banned", "2"}}, same,
       "unknown,unknown,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      // Plan.
      {"plan 0", {{"plan_id", "0"}}, same,
       "no,no,no,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan null", {{"plan_id", "null"}}, same,
       "no,no,no,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan text 3", {{"plan_id", R"("3")"}}, same,
       "unknown,no,unknown,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan missing", {{"plan_id", ""}}, same,
       "unknown,no,unknown,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan negative", {{"plan_id", "-1"}}, same,
       "unknown,no,unknown,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan fraction", {{"plan_id", "1.5"}}, same,
       "unknown,no,unknown,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"plan largest", {{"plan_id", "9007199254740991"}}, same,
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      // Expiry.
      {"expiry null is unlimited", {{"expired_at", "null"}}, same,
       "yes,no,yes,no unlimited finite:1073741824 3000"},
      {"expiry null, not unlimited", {{"expired_at", "null"}},
       [](PanelContract& c) { c.NullExpiryIsUnlimited = false; },
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      {"expiry missing", {{"expired_at", ""}}, same,
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      {"expiry 0", {{"expired_at", "0"}}, same,
       "no,no,yes,no unknown finite:1073741824 3000"},
      {"expiry in exponent form", {{"expired_at", "1.7e9"}}, same,
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
      {"expiry last second of 9999", {{"expired_at", "253402300799"}}, same,
       "yes,no,yes,no finite:9999-12-31T23:59:59.000Z finite:1073741824 3000"},
      {"expiry year 10000", {{"expired_at", "253402300800"}}, same,
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      {"expiry text", {{"expired_at", R"("1700000000")"}}, same,
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      {"expiry fraction", {{"expired_at", "1700000000.5"}}, same,
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      {"expiry negative", {{"expired_at", "-5"}}, same,
       "unknown,no,yes,no unknown finite:1073741824 3000"},
      // Traffic.
      {"text quota, exhausted", {{"transfer_enable", R"("1073741824")"}, {"u", "1e9"}, {"d", "73741824"}}, same,
       "unknown,no,yes,yes finite:2023-11-14T22:13:20.000Z finite:1073741824 1073741824"},
      {"one byte left", {{"u", "1e9"}, {"d", "73741823"}}, same,
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 1073741823"},
      {"download missing", {{"d", ""}}, same,
       "unknown,no,yes,unknown finite:2023-11-14T22:13:20.000Z finite:1073741824 null"},
      {"quota 0 is finite", {{"transfer_enable", "0"}}, same,
       "unknown,no,yes,yes finite:2023-11-14T22:13:20.000Z finite:0 3000"},
      {"quota 0 is finite, nothing used", {{"transfer_enable", "0"}, {"u", "0"}, {"d", "0"}}, same,
       "unknown,no,yes,yes finite:2023-11-14T22:13:20.000Z finite:0 0"},
      {"quota 0 is unlimited", {{"transfer_enable", "0"}}, [](PanelContract& c) { c.ZeroQuotaIsUnlimited = true; },
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z unlimited 3000"},
      {"quota missing", {{"transfer_enable", ""}}, same,
       "unknown,no,yes,unknown finite:2023-11-14T22:13:20.000Z unknown 3000"},
      {"quota with a leading zero", {{"transfer_enable", R"("01")"}}, same,
       "unknown,no,yes,unknown finite:2023-11-14T22:13:20.000Z unknown 3000"},
      {"30-digit counters", {{"transfer_enable", R"("999999999999999999999999999999")"},
                              {"u", R"("999999999999999999999999999998")"}, {"d", "1"}}, same,
       "unknown,no,yes,yes finite:2023-11-14T22:13:20.000Z finite:999999999999999999999999999999 "
       "999999999999999999999999999999"},
      // A sum past 30 digits cannot be kept, but it is past every quota.
      {"31-digit used sum",
       {{"u", R"("999999999999999999999999999999")"}, {"d", R"("999999999999999999999999999999")"}}, same,
       "unknown,no,yes,yes finite:2023-11-14T22:13:20.000Z finite:1073741824 null"},
      {"31-digit used sum, unlimited quota",
       {{"transfer_enable", "0"}, {"u", R"("999999999999999999999999999999")"}, {"d", "1"}},
       [](PanelContract& c) { c.ZeroQuotaIsUnlimited = true; },
       "yes,no,yes,no finite:2023-11-14T22:13:20.000Z unlimited null"},
      // Plan-based service switched off.
      {"plan does not authorise", {}, [](PanelContract& c) { c.ActivePlanAuthorizesService = false; },
       "unknown,no,yes,no finite:2023-11-14T22:13:20.000Z finite:1073741824 3000"},
  };
  // Each case starts from a fresh embedded contract and then applies its own edit.
  for (const Case& c : cases) {
    PanelContract contract = embeddedValues();
    c.contract(contract);
    Result<Account> a =
        NormalizeAccount(accountDocument(c.members), sessionOf(std::string(kEmail)), contract, "primary", kObservedMs);
    // ASSERT ends the test at the first refused account, since its summary could not be read.
    ASSERT_TRUE(a) << c.what << ": " << a.error().Text();
    EXPECT_EQ(summary(*a), c.want) << c.what;
    // Evidence must be present exactly when service is allowed.
    EXPECT_EQ(a->AuthorizationEvidence.empty(), a->ServiceAllowed != "yes") << c.what;
    EXPECT_TRUE(a->Validate()) << c.what;
  }
}

// The 256 letters take 256 bytes and the 256 CJK characters 768 bytes, and both are kept, so the
// limit does not count bytes. One more of either falls back to the default name.
TEST(PanelNormalize, PlanNames) {
  const std::string longest(256, 'n');
  // Builds 256 copies of one three-byte UTF-8 character.
  const std::string cjk256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "套";
    return s;
  }();
  // An empty plan value removes the member entirely. A plan that is null, an array, or lacks a
  // string name also gives the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"Pro"})", "Pro"},
      {R"({"name":""})", ""},
      {R"({"name":")" + longest + "\"}", longest},
      {R"({"name":")" + cjk256 + "\"}", cjk256},
      // The record holds at most 256 code points: a longer name is unknown.
      {R"({"name":")" + longest + "n\"}", "当前套餐"},
      {R"({"name":")" + cjk256 + "套\"}", "当前套餐"},
      {R"({"name":1})", "当前套餐"},
      {R"({})", "当前套餐"},
      {"null", "当前套餐"},
      {R"(["Pro"])", "当前套餐"},
      {"", "当前套餐"},
  };
  for (const auto& [plan, want] : cases) {
    Result<Account> a = NormalizeAccount(accountDocument({{"plan", plan}}), sessionOf(std::string(kEmail)),
                                         embeddedValues(), "primary", kObservedMs);
    // Only the first 40 characters of the plan text go into messages, since some are hundreds of
    // characters long.
    ASSERT_TRUE(a) << plan.substr(0, 40) << ": " << a.error().Text();
    EXPECT_EQ(a->PlanName, want) << plan.substr(0, 40);
  }
}

// A case with an empty code must succeed, with the session's id and the e-mail exactly as the
// document writes it; any other case must fail with that code.
TEST(PanelNormalize, IdentityMustBeTheSessionsAccount) {
  struct Case {
    const char* what;
    Members members;
    std::function<void(PanelContract&)> contract;
    Session session;
    std::string_view code;  // empty: accepted
  };
  const auto same = [](PanelContract&) {};
  // Moves the id to its own "id" member so the id and the e-mail are checked separately.
  const auto byID = [](PanelContract& c) { c.Fields.AccountID = "id"; };
  // 4.2e1 reads "42" through String() and matches, while "042" does not. A text "42" matches as
  // well, because the id is compared as String() text, and with no id member the text is
  // "undefined".
  const std::vector<Case> cases = {
      {"same", {}, same, sessionOf(std::string(kEmail)), ""},
      // With the e-mail as the id, the id is compared exactly and the address
      // ignoring case: sign-in takes the id from the panel's own text.
      {"id is the panel's spelling", {{"email", R"("User@Kestrune.NET")"}}, same, sessionOf("User@Kestrune.NET"), ""},
      {"id in other letter case", {{"email", R"("User@Kestrune.NET")"}}, same, sessionOf(std::string(kEmail)),
       kControlUnavailable},
      {"numeric id", {{"id", "42"}}, byID, sessionOf("42"), ""},
      {"numeric id in exponent form", {{"id", "4.2e1"}}, byID, sessionOf("42"), ""},
      {"numeric id, other text", {{"id", "42"}}, byID, sessionOf("042"), kControlUnavailable},
      {"text id against a number", {{"id", R"("42")"}}, byID, sessionOf("42"), ""},
      {"id missing reads undefined", {}, byID, sessionOf("undefined"), ""},
      {"id missing", {}, byID, sessionOf("42"), kControlUnavailable},
      {"e-mail in other letter case", {{"id", "42"}, {"email", R"("User@Kestrune.NET")"}}, byID, sessionOf("42"), ""},
      {"other e-mail", {{"id", "42"}, {"email", R"("other@kestrune.net")"}}, byID, sessionOf("42"),
       kControlUnavailable},
      {"e-mail missing", {{"id", "42"}, {"email", ""}}, byID, sessionOf("42"), kControlUnavailable},
      {"e-mail in an array", {{"id", "42"}, {"email", R"(["user@kestrune.net"])"}}, byID, sessionOf("42"),
       kControlUnavailable},
      // Equal under case folding, but not an address the record takes.
      {"kelvin sign", {{"id", "42"}, {"email", "\"\u212Aate@kestrune.net\""}}, byID,
       sessionOf("42", "kate@kestrune.net"), kInvalidInput},
  };
  for (const Case& c : cases) {
    PanelContract contract = embeddedValues();
    c.contract(contract);
    const JSONValue doc = accountDocument(c.members);
    Result<Account> a = NormalizeAccount(doc, c.session, contract, "primary", kObservedMs);
    if (c.code.empty()) {
      ASSERT_TRUE(a) << c.what << ": " << a.error().Text();
      EXPECT_EQ(a->AccountID, c.session.AccountID) << c.what;
      // fieldValue reads the same document again to get the panel's spelling.
      EXPECT_EQ(a->Email, fieldValue(doc, "email")->Text()) << c.what;  // as the panel writes it
    } else {
      EXPECT_EQ(CodeOf(a), c.code) << c.what;
    }
  }
}

// These failures come from the record's validation after the identity check has passed.
TEST(PanelNormalize, RecordRulesStillApply) {
  // An endpoint id the record refuses, and an evidence text that grows past 512.
  EXPECT_EQ(CodeOf(NormalizeAccount(accountDocument({}), sessionOf(std::string(kEmail)), embeddedValues(), "",
                                    kObservedMs)),
            kInvalidInput);
  // With a 500-character commit the evidence text is 20 + 500 + 22 = 542 characters long.
  PanelContract longCommit = embeddedValues();
  longCommit.BranchCommit = std::string(500, 'a');
  EXPECT_EQ(CodeOf(NormalizeAccount(accountDocument({}), sessionOf(std::string(kEmail)), longCommit, "primary",
                                    kObservedMs)),
            kInvalidInput);
  // Without service there is no evidence, so the same commit passes.
  EXPECT_TRUE(NormalizeAccount(accountDocument({{"banned", "1"}}), sessionOf(std::string(kEmail)), longCommit,
                               "primary", kObservedMs));
}

}  // namespace
}  // namespace kestrune
