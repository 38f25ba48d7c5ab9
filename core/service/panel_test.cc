// The adapter end to end: real TLS on the loopback interface against the fake
// panel of the test kit, driven by the embedded contract.
#include "core/service/panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/service/envelope.h"
#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "core/foundation/validation.h"
#include "testing/fake_panel.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

namespace kit = kestrune::testing;
using namespace std::chrono_literals;

constexpr std::string_view kEmail = "user@kestrune.net";
constexpr std::string_view kPassword = "pass \"word\" \\ 密码";
constexpr std::string_view kNodes = "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@node.kestrune.net:443#one\n";

const kit::TestCA& SharedCA() {
  static const kit::TestCA ca;
  return ca;
}

PanelContract embeddedContract() {
  static const PanelContract c = [] {
    PanelContract out;
    Result<std::string> text =
        readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/adapter-contract.json", 10 << 20);
    EXPECT_TRUE(text && DecodeStrict(*text, &out, 10 << 20));
    return out;
  }();
  return c;
}

std::string Code(const Error& e) { return CodeOf(e); }
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r ? std::string("ok") : CodeOf(r.error());
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Fixture: each test gets a fresh fake panel on loopback holding one plan and one account, and an
// adapter that talks to it over real TLS.
class PanelAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account's planId of 1 points at this plan; its name is what FetchAccount reports when it
    // reads the subscription answer.
    panel.PutPlan({.id = 1, .name = "Pro 月付"});
    // upload 1000 plus download 2000 gives the 3000 used bytes the account tests expect.
    // transferEnable is 1 GiB (1073741824), and expiredAt is the expiry the agreement tests
    // compare.
    panel.PutAccount({.email = std::string(kEmail),
                      .password = std::string(kPassword),
                      .planId = 1,
                      .expiredAt = 1900000000,
                      .transferEnable = 1073741824,
                      .upload = 1000,
                      .download = 2000,
                      .nodes = std::string(kNodes)});
    // ASSERT ends SetUp, and so the test, if the fake panel cannot start.
    ASSERT_TRUE(panel.Start());
    // Pairs the build settings with the running panel before any adapter is made, because
    // Adapter() builds from build. A test that edits build afterwards must make a new adapter, as
    // the endpoint test does.
    panel.Configure(build);
    adapter = Adapter();
  }

  // Makes a new adapter over a direct HTTPS transport that uses the test CA bundle. The contract
  // and the time limit can be set per test. Every adapter shares the fixture's fake clock.
  std::unique_ptr<V2BoardAdapter> Adapter(PanelContract contract = embeddedContract(),
                                          std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<V2BoardAdapter>(build, std::move(contract),
                                            std::make_shared<DirectHTTPSTransport>(timeout, ca.BundlePath()), clock);
  }

  // Makes a session without the adapter: the token comes straight from the panel and the
  // generation is a new UUID. Account, subscription and sign-out tests therefore do not depend on
  // Login.
  Session SignedIn() {
    return Session{.AccountID = std::string(kEmail), .Email = std::string(kEmail),
                   .Token = panel.IssueToken(kEmail), .Generation = newUUID()};
  }

  // Changes the account's answers: info and getSubscribe member overrides.
  void Members(std::map<std::string, std::optional<std::string>> info,
               std::map<std::string, std::optional<std::string>> subscribe) {
    // ASSERT inside a void helper only returns from the helper, so the calling test keeps running
    // if the edit fails. Both maps are assigned, so each call replaces all earlier overrides with
    // the given ones.
    ASSERT_TRUE(panel.EditAccount(kEmail, [&](kit::FakeAccount& a) {
      a.info = std::move(info);
      a.subscribe = std::move(subscribe);
    }));
  }

  // Requests stay recorded for the panel's whole life, so this count adds up over a test rather
  // than per call.
  size_t Count(std::string_view path) const { return panel.Requests(path).size(); }

  // Declaration order matters here: ca is initialised before panel, which is constructed from it.
  const kit::TestCA& ca = SharedCA();
  kit::FakePanel panel{ca};
  BuildConfig build;
  FakeClock clock;
  std::unique_ptr<V2BoardAdapter> adapter;
};

// ---------------------------------------------------------------- sign-in

TEST_F(PanelAdapter, LoginSignsInAndProvesTheAccount) {
  // Login posts the credentials, then reads the account information with the new token. It makes
  // no subscription request, as checked below.
  Result<Session> s = adapter->Login(Background(), "primary", kEmail, kPassword);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->AccountID, kEmail);
  EXPECT_EQ(s->Email, kEmail);
  // SessionOf is empty for a token the panel did not issue.
  EXPECT_FALSE(panel.SessionOf(s->Token).empty()) << "not a token the panel issued: " << s->Token;
  // Generation must be a lowercase version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const Pattern uuid(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  EXPECT_TRUE(uuid.FullMatch(s->Generation)) << s->Generation;
  EXPECT_TRUE(s->Validate());

  // The base URL ends in "/": exactly one slash before each path.
  const std::vector<kit::Request> login = panel.Requests(kit::kFakeLoginPath);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].method, "POST");
  EXPECT_EQ(login[0].target, "/api/v1/passport/auth/login");
  EXPECT_EQ(login[0].body, R"({"email":"user@kestrune.net","password":"pass \"word\" \\ 密码"})");
  EXPECT_EQ(login[0].Value("content-type"), "application/json");
  // The login request carries no authorization header at all.
  EXPECT_FALSE(login[0].Value("authorization"));
  const std::vector<kit::Request> info = panel.Requests(kit::kFakeInfoPath);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "/api/v1/user/info");
  EXPECT_EQ(info[0].Value("authorization"), s->Token);  // the contract's prefix is empty
  EXPECT_EQ(Count(kit::kFakeSubscribePath), 0u);

  // A second sign-in gets a new token from the panel and a new generation, so the adapter caches
  // neither.
  Result<Session> again = adapter->Login(Background(), "primary", kEmail, kPassword);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Generation, s->Generation);
  EXPECT_NE(again->Token, s->Token);
}

TEST_F(PanelAdapter, LoginWithABearerPrefix) {
  PanelContract bearer = embeddedContract();
  // AuthPrefix goes in front of the token in the authorization header of the account read.
  bearer.AuthPrefix = "Bearer ";
  Result<Session> s = Adapter(bearer)->Login(Background(), "primary", kEmail, kPassword);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(panel.Requests(kit::kFakeInfoPath).at(0).Value("authorization"), "Bearer " + s->Token);
}

TEST_F(PanelAdapter, LoginAnswers) {
  // 300 << 10 is 307200 bytes: above 256 KiB (262144) but below 512 KiB (524288). 600 << 10 is
  // 614400, above both. The rows expect invalid input for the first and control unavailable for
  // the second, so the two limits give different codes.
  const std::string huge = kit::PanelBody(R"({"auth_data":"t","pad":")" + std::string(300 << 10, 'x') + "\"}");
  const std::string tooHuge = kit::PanelBody(R"({"auth_data":"t","pad":")" + std::string(600 << 10, 'x') + "\"}");
  // 8191 ASCII units and one character outside the BMP: 8193 UTF-16 units.
  const std::string longToken = std::string(8191, 't') + "\U0001F600";
  // Each row is one scripted login answer, with the expected code and how many account reads it
  // adds. Only the last row reaches the account read.
  struct Case {
    const char* what;
    std::optional<kit::Response> answer;  // none: the panel's own
    std::string_view password;
    std::string_view code;
    size_t accountReads;
  };
  // A 500 page means a failed login, but 502 and 503 mean the panel is unavailable. A 200 body
  // that breaks strict JSON is invalid input, and well-formed JSON of the wrong shape is control
  // unavailable. A bad token is a failed login; the limit is 8192 UTF-16 units with no CR or LF.
  const std::vector<Case> cases = {
      {"wrong password (the panel's 500)", std::nullopt, "wrong", kLoginFailed, 0},
      {"500 page", kit::Response{.status = 500, .body = kit::HTMLErrorPage(500)}, kPassword, kLoginFailed, 0},
      {"502 page", kit::Response{.status = 502, .body = kit::HTMLErrorPage(502)}, kPassword, kControlUnavailable, 0},
      {"503", kit::Response{.status = 503}, kPassword, kControlUnavailable, 0},
      {"422", kit::Response{.status = 422, .body = R"({"message":"x"})"}, kPassword, kLoginFailed, 0},
      {"401", kit::Response{.status = 401}, kPassword, kLoginFailed, 0},
      {"403", kit::Response{.status = 403}, kPassword, kLoginFailed, 0},
      {"404", kit::Response{.status = 404}, kPassword, kLoginFailed, 0},
      {"HTML with 200", kit::Response{.body = kit::HTMLErrorPage(200)}, kPassword, kInvalidInput, 0},
      {"truncated JSON", kit::Response{.body = R"({"data":{"auth_data":"t")"}, kPassword, kInvalidInput, 0},
      {"duplicate keys", kit::Response{.body = R"({"data":{"auth_data":"a","auth_data":"b"}})"}, kPassword,
       kInvalidInput, 0},
      {"huge number", kit::Response{.body = R"({"data":{"auth_data":"t","n":9007199254740993}})"}, kPassword,
       kInvalidInput, 0},
      {"reply over 256 KiB", kit::Response{.body = huge}, kPassword, kInvalidInput, 0},
      {"reply over 512 KiB", kit::Response{.body = tooHuge}, kPassword, kControlUnavailable, 0},
      {"top level array", kit::Response{.body = "[]"}, kPassword, kControlUnavailable, 0},
      {"data missing", kit::Response{.body = R"({"message":"ok"})"}, kPassword, kControlUnavailable, 0},
      {"data null", kit::Response{.body = R"({"data":null})"}, kPassword, kControlUnavailable, 0},
      {"data a text", kit::Response{.body = R"({"data":"token"})"}, kPassword, kControlUnavailable, 0},
      {"token missing", kit::Response{.body = kit::PanelBody(R"({"token":"x"})")}, kPassword, kLoginFailed, 0},
      {"token a number", kit::Response{.body = kit::PanelBody(R"({"auth_data":12345})")}, kPassword, kLoginFailed, 0},
      {"token with a line feed", kit::Response{.body = kit::PanelBody(R"({"auth_data":"a.b\n.c"})")}, kPassword,
       kLoginFailed, 0},
      {"token with a carriage return", kit::Response{.body = kit::PanelBody(R"({"auth_data":"a.b.c\r"})")}, kPassword,
       kLoginFailed, 0},
      {"token of 8193 units", kit::Response{.body = kit::PanelBody("{\"auth_data\":\"" + longToken + "\"}")},
       kPassword, kLoginFailed, 0},
      // Accepted and sent; the panel does not know it.
      {"token of 8192 units", kit::Response{.body = kit::PanelBody("{\"auth_data\":\"" + longToken.substr(1) + "\"}")},
       kPassword, kAuthInvalid, 1},
  };
  // reads adds up because Count does. After each row the information path must have been hit once
  // for every accepting row so far.
  size_t reads = 0;
  for (const Case& c : cases) {
    // Clears the previous row's script, so a row without an answer gets the panel's own reply. The
    // first row relies on that, using a wrong password.
    panel.ClearScripts();
    if (c.answer) panel.Script(kit::kFakeLoginPath, *c.answer);
    Result<Session> s = adapter->Login(Background(), "primary", kEmail, c.password);
    EXPECT_EQ(Outcome(s), c.code) << c.what;
    reads += c.accountReads;
    EXPECT_EQ(Count(kit::kFakeInfoPath), reads) << c.what;
  }
}

TEST_F(PanelAdapter, LoginRateLimitCarriesTheDelay) {
  // Retry-After in seconds: "7" becomes 7000 ms in the app error.
  panel.Script(kit::kFakeLoginPath, kit::Response{.status = 429, .headers = {{"Retry-After", "7"}}});
  Result<Session> s = adapter->Login(Background(), "primary", kEmail, kPassword);
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().FindApp(), nullptr);
  EXPECT_EQ(s.error().FindApp()->Code, kRateLimited);
  EXPECT_EQ(s.error().FindApp()->RetryAfterMs, 7000);

  // An HTTP date is read against the adapter's clock (1700000000 s).
  panel.Script(kit::kFakeLoginPath,
               kit::Response{.status = 429, .headers = {{"Retry-After", "Tue, 14 Nov 2023 22:14:00 GMT"}}});
  // The header's date is 40 seconds after the fake clock, so the delay is 40000 ms.
  s = adapter->Login(Background(), "primary", kEmail, kPassword);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().FindApp()->RetryAfterMs, 40000);
}

// Login checks the account behind the token against the one that signed in. The default contract
// compares the address without regard to letter case and keeps the panel's spelling; the id
// contract reads the "id" member instead.
TEST_F(PanelAdapter, LoginChecksTheAccountBehindTheToken) {
  PanelContract byID = embeddedContract();
  byID.Fields.AccountID = "id";
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> info;
    bool numericID;  // the contract reads the id from "id"
    std::string_view result;  // the session's account id, or the code
  };
  // An id may be an integral number in any JSON form, negative, or non-empty text. Fractions,
  // booleans, objects, empty text and a missing member are refused, and text of 257 characters is
  // invalid input.
  const std::vector<Case> cases = {
      {"the panel's spelling of the address", {{"email", R"("USER@Kestrune.net")"}}, false, "USER@Kestrune.net"},
      {"another account", {{"email", R"("other@kestrune.net")"}}, false, kControlUnavailable},
      {"address not text", {{"email", "null"}}, false, kControlUnavailable},
      {"address missing", {{"email", std::nullopt}}, false, kControlUnavailable},
      {"numeric id", {{"id", "42"}}, true, "42"},
      {"numeric id in exponent form", {{"id", "4.2e1"}}, true, "42"},
      {"negative id", {{"id", "-7"}}, true, "-7"},
      {"text id", {{"id", R"("u-42")"}}, true, "u-42"},
      {"fractional id", {{"id", "1.5"}}, true, kControlUnavailable},
      {"empty id", {{"id", R"("")"}}, true, kControlUnavailable},
      {"boolean id", {{"id", "true"}}, true, kControlUnavailable},
      {"id missing", {}, true, kControlUnavailable},
      {"id in an object", {{"id", R"({"v":1})"}}, true, kControlUnavailable},
      {"id too long for the account", {{"id", '"' + std::string(257, 'i') + '"'}}, true, kInvalidInput},
  };
  for (const Case& c : cases) {
    Members(c.info, {});
    // Each row gets a new adapter, built from the id contract only when the row reads the numeric
    // id.
    Result<Session> s = Adapter(c.numericID ? byID : embeddedContract())->Login(Background(), "primary", kEmail,
                                                                              kPassword);
    // Compares the account id on success, or the error code otherwise, against the one result
    // column.
    EXPECT_EQ(s ? s->AccountID : Code(s.error()), c.result) << c.what;
    if (s) {
      EXPECT_EQ(s->Email, kEmail) << c.what;  // as given, not as the panel writes it
    }
  }
}

// Here the login itself succeeds and the account read that follows fails. 401 and 403 at this step
// mean auth invalid, whereas at login they mean a failed login.
TEST_F(PanelAdapter, LoginAccountReadFailures) {
  struct Case {
    const char* what;
    kit::Response answer;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"403", kit::Response{.status = 403}, kAuthInvalid},
      {"401", kit::Response{.status = 401}, kAuthInvalid},
      {"500", kit::Response{.status = 500}, kControlUnavailable},
      {"422", kit::Response{.status = 422}, kControlUnavailable},
      {"HTML", kit::Response{.body = kit::HTMLErrorPage(200)}, kInvalidInput},
      {"data an array", kit::Response{.body = R"({"data":[]})"}, kControlUnavailable},
  };
  for (const Case& c : cases) {
    // Only the information answer is scripted; the login gets the panel's normal reply.
    panel.Script(kit::kFakeInfoPath, c.answer);
    EXPECT_EQ(Outcome(adapter->Login(Background(), "primary", kEmail, kPassword)), c.code) << c.what;
  }
}

// Three refusals: a contract not marked verified, an endpoint id that is not configured, and an id
// that differs only in letter case. Each method must refuse before sending anything.
TEST_F(PanelAdapter, UnverifiedContractOrUnknownEndpointSendsNothing) {
  PanelContract unverified = embeddedContract();
  unverified.Verified = false;
  const Session s = SignedIn();
  const std::vector<std::pair<PanelContract, std::string_view>> cases = {
      {unverified, "primary"}, {embeddedContract(), "backup"}, {embeddedContract(), "Primary"}};
  for (const auto& [contract, endpoint] : cases) {
    const std::unique_ptr<V2BoardAdapter> a = Adapter(contract);
    EXPECT_EQ(Outcome(a->Login(Background(), endpoint, kEmail, kPassword)), kConfigurationRequired);
    EXPECT_EQ(Outcome(a->FetchAccount(Background(), endpoint, s)), kConfigurationRequired);
    EXPECT_EQ(Outcome(a->FetchSubscriptionDescriptor(Background(), endpoint, s)), kConfigurationRequired);
    EXPECT_EQ(Outcome(a->Logout(Background(), endpoint, s)), kConfigurationRequired);
  }
  // None of the twelve calls reached the panel server.
  EXPECT_TRUE(panel.PanelServer().Requests().empty());

  // Without a sign-out call there is nothing to refuse.
  unverified.LogoutPath.reset();
  // Logout succeeds even with the unverified contract, because without a sign-out path there is
  // nothing to send.
  EXPECT_TRUE(Adapter(unverified)->Logout(Background(), "primary", s));
}

TEST_F(PanelAdapter, FirstEndpointWithTheIdWins) {
  // Two endpoints share the id "primary": the first is the panel's base without its trailing
  // slash, the second is loopback port 1. The read succeeds, so the first entry is used, and its
  // target still has exactly one slash.
  build.APIEndpoints = {{"primary", panel.BaseURL().substr(0, panel.BaseURL().size() - 1), 10},
                        {"primary", "https://127.0.0.1:1/", 20}};
  Result<Account> a = Adapter()->FetchAccount(Background(), "primary", SignedIn());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(panel.Requests(kit::kFakeInfoPath).at(0).target, "/api/v1/user/info");
}

// ---------------------------------------------------------------- account

TEST_F(PanelAdapter, FetchAccountMergesTheTwoAnswers) {
  // The session comes from the panel directly, without Login.
  const Session s = SignedIn();
  Result<Account> a = adapter->FetchAccount(Background(), "primary", s);
  ASSERT_TRUE(a) << a.error().Text();
  // Every field is spelled out, so any extra or changed field fails the comparison. UsedBytes is
  // 1000 + 2000, QuotaBytes is transferEnable, and ObservedAt comes from the fake clock.
  Account want;
  want.AccountID = std::string(kEmail);
  want.Email = std::string(kEmail);
  want.PlanName = "Pro 月付";  // only the subscription answer has the plan
  want.SessionStatus = "valid";
  want.ServiceAllowed = "yes";
  want.Banned = "no";
  want.HasPlan = "yes";
  want.TrafficExhausted = "no";
  want.ExpiryKind = "finite";
  want.ExpiresAt = "2030-03-17T17:46:40.000Z";
  want.QuotaKind = "finite";
  want.UsedBytes = "3000";  // and the counters
  want.QuotaBytes = "1073741824";
  want.ObservedAt = "2023-11-14T22:13:20.000Z";
  want.SourceEndpointID = "primary";
  // The evidence names the contract's BranchCommit, so it follows whatever the embedded contract
  // holds.
  want.AuthorizationEvidence = "deployment-contract:" + embeddedContract().BranchCommit + ":active-plan-and-quota";
  EXPECT_EQ(*a, want);

  ASSERT_EQ(Count(kit::kFakeInfoPath), 1u);
  ASSERT_EQ(Count(kit::kFakeSubscribePath), 1u);
  // The subscription read sends the same bare token, because the prefix is empty.
  EXPECT_EQ(panel.Requests(kit::kFakeSubscribePath)[0].Value("authorization"), s.Token);
}

TEST_F(PanelAdapter, BannedAccountNeedsOneRequest) {
  // The numeric ban flags 1, true and 1.0 all count as banned. A ban ends the fetch after the
  // information answer: the subscription count stays put, the plan name falls back and the used
  // bytes are absent.
  for (std::string_view flag : {"1", "true", "1.0"}) {
    Members({{"banned", std::string(flag)}}, {});
    const size_t before = Count(kit::kFakeSubscribePath);
    Result<Account> a = adapter->FetchAccount(Background(), "primary", SignedIn());
    ASSERT_TRUE(a) << flag << ": " << a.error().Text();
    EXPECT_EQ(a->Banned, "yes") << flag;
    EXPECT_EQ(a->ServiceAllowed, "no") << flag;
    EXPECT_EQ(a->PlanName, "当前套餐") << flag;  // the plan is only in the answer not asked for
    EXPECT_FALSE(a->UsedBytes) << flag;
    EXPECT_EQ(Count(kit::kFakeSubscribePath), before) << flag;
  }
  // A ban flag as text is not a ban: both answers are read.
  Members({{"banned", R"("1")"}}, {});
  // The count is 1 because the loop above made no subscription request.
  Result<Account> a = adapter->FetchAccount(Background(), "primary", SignedIn());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Banned, "unknown");
  EXPECT_EQ(Count(kit::kFakeSubscribePath), 1u);
}

// The information and subscription answers must agree on the members both carry: plan id, expiry,
// address and quota.
TEST_F(PanelAdapter, TheTwoAnswersMustAgree) {
  using M = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    M info, subscribe;
    std::string_view code;  // empty: accepted
  };
  // Numbers agree across forms, such as 1 and 1.0, or 1.9e9 and the plain expiry. A number and
  // text differ for the plan id but not for the quota. Null and missing differ, the address is
  // compared with letter case, and a one-item array quota matches the number.
  const std::vector<Case> cases = {
      {"plan id number against text", {}, {{"plan_id", R"("1")"}}, kControlUnavailable},
      {"plan id 1 against 1.0", {}, {{"plan_id", "1.0"}}, ""},
      {"plan id missing from both", {{"plan_id", std::nullopt}}, {{"plan_id", std::nullopt}}, ""},
      {"plan id missing from one", {{"plan_id", std::nullopt}}, {}, kControlUnavailable},
      {"plan id objects", {{"plan_id", "{}"}}, {{"plan_id", "{}"}}, kControlUnavailable},
      {"expiry plain and in exponent form", {}, {{"expired_at", "1.9e9"}}, ""},
      {"expiry null in both", {{"expired_at", "null"}}, {{"expired_at", "null"}}, ""},
      {"expiry null against missing", {{"expired_at", "null"}}, {{"expired_at", std::nullopt}}, kControlUnavailable},
      {"expiry one second apart", {}, {{"expired_at", "1900000001"}}, kControlUnavailable},
      {"address in other letter case", {}, {{"email", R"("User@kestrune.net")"}}, kControlUnavailable},
      {"quota number against text", {}, {{"transfer_enable", R"("1073741824")"}}, ""},
      {"quota differs", {}, {{"transfer_enable", "1073741825"}}, kControlUnavailable},
      {"quota missing from both", {{"transfer_enable", std::nullopt}}, {{"transfer_enable", std::nullopt}}, ""},
      {"quota missing from one", {}, {{"transfer_enable", std::nullopt}}, kControlUnavailable},
      {"quota [1] against 1", {{"transfer_enable", "[1073741824]"}}, {}, ""},
  };
  for (const Case& c : cases) {
    Members(c.info, c.subscribe);
    Result<Account> a = adapter->FetchAccount(Background(), "primary", SignedIn());
    // An empty expected code means the fetch must succeed.
    EXPECT_EQ(Outcome(a), c.code.empty() ? "ok" : c.code) << c.what;
  }
}

TEST_F(PanelAdapter, TheInformationAnswerWinsTheMerge) {
  // Both answers carry a ban flag and a plan name; the information answer's count.
  Members({{"banned", "false"}, {"plan", R"({"name":"Info"})"}}, {{"banned", "1"}});
  Result<Account> a = adapter->FetchAccount(Background(), "primary", SignedIn());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Banned, "no");
  EXPECT_EQ(a->PlanName, "Info");
  EXPECT_EQ(a->UsedBytes, "3000");
}

TEST_F(PanelAdapter, FetchAccountDatedHandsTheDateThrough) {
  const Session s = SignedIn();
  // This plain fetch is the reference that the dated fetch must match field for field.
  Result<Account> plain = adapter->FetchAccount(Background(), "primary", s);
  ASSERT_TRUE(plain);
  // python3: email.utils.formatdate(1700000000, usegmt=True)
  panel.Rewrite(kit::kFakeInfoPath, [](kit::Response& r) { r.headers.push_back({"Date", "Tue, 14 Nov 2023 22:13:20 GMT"}); });
  Result<DatedAccount> dated = adapter->FetchAccountDated(Background(), "primary", s);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->Account, *plain);
  EXPECT_EQ(dated->ServerDateMs, std::optional<int64_t>(1'700'000'000'000));
  // No date, or one that does not read: none.
  dated = adapter->FetchAccountDated(Background(), "primary", s);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->ServerDateMs, std::nullopt);
  // An unreadable Date on the subscription answer also gives no date rather than an error.
  panel.Rewrite(kit::kFakeSubscribePath, [](kit::Response& r) { r.headers.push_back({"Date", "soon"}); });
  dated = adapter->FetchAccountDated(Background(), "primary", s);
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->ServerDateMs, std::nullopt);
}

TEST_F(PanelAdapter, FetchAccountFailuresLeaveNoAccount) {
  struct Case {
    const char* what;
    std::string_view path;
    kit::Response answer;
    std::string_view code;
  };
  // 401 and 403 from either answer are auth invalid, and 429 is rate limited. Other statuses and
  // wrong shapes are control unavailable. Bodies that break strict JSON (truncation, a duplicate
  // member, 1e400, 40 levels of nesting) are invalid input. A connection closed partway through
  // the body is control unavailable.
  const std::vector<Case> cases = {
      {"information 401", kit::kFakeInfoPath, kit::Response{.status = 401}, kAuthInvalid},
      {"information 403", kit::kFakeInfoPath, kit::Response{.status = 403}, kAuthInvalid},
      {"information 429", kit::kFakeInfoPath, kit::Response{.status = 429}, kRateLimited},
      {"information 404", kit::kFakeInfoPath, kit::Response{.status = 404}, kControlUnavailable},
      {"information HTML", kit::kFakeInfoPath, kit::Response{.status = 200, .body = kit::HTMLErrorPage(200)},
       kInvalidInput},
      {"information without data", kit::kFakeInfoPath, kit::Response{.body = R"({"data":false})"},
       kControlUnavailable},
      {"subscription 403", kit::kFakeSubscribePath, kit::Response{.status = 403}, kAuthInvalid},
      {"subscription 502", kit::kFakeSubscribePath, kit::Response{.status = 502}, kControlUnavailable},
      {"subscription truncated", kit::kFakeSubscribePath, kit::Response{.body = R"({"data":{"u":1)"},
       kInvalidInput},
      {"subscription duplicate member", kit::kFakeSubscribePath,
       kit::Response{.body = R"({"data":{"u":1,"u":2}})"}, kInvalidInput},
      {"subscription huge number", kit::kFakeSubscribePath,
       kit::Response{.body = R"({"data":{"u":1e400}})"}, kInvalidInput},
      {"subscription too deep", kit::kFakeSubscribePath,
       kit::Response{.body = R"({"data":)" + Repeat("[", 40) + Repeat("]", 40) + "}"}, kInvalidInput},
      {"subscription cut off", kit::kFakeSubscribePath,
       kit::Response{.body = kit::PanelBody(R"({"u":1})"), .closeInBody = 5}, kControlUnavailable},
  };
  for (const Case& c : cases) {
    // Each row scripts one path only; the other path gets the panel's normal answer.
    panel.Script(c.path, c.answer);
    EXPECT_EQ(Outcome(adapter->FetchAccount(Background(), "primary", SignedIn())), c.code) << c.what;
  }
  // A session the panel ended.
  const Session s = SignedIn();
  // The token was issued before EndSessions, so the session still holds it but the panel no longer
  // accepts it.
  panel.EndSessions(kEmail);
  EXPECT_EQ(Outcome(adapter->FetchAccount(Background(), "primary", s)), kAuthInvalid);
}

TEST_F(PanelAdapter, TransportFailuresPassUnchanged) {
  const Session s = SignedIn();
  // The context is cancelled before the calls, and both methods return the cancellation code
  // unchanged.
  Context cancelled = NewContext(Background());
  cancelled.Cancel();
  EXPECT_EQ(Outcome(adapter->FetchAccount(cancelled, "primary", s)), kCancelled);
  EXPECT_EQ(Outcome(adapter->Login(cancelled, "primary", kEmail, kPassword)), kCancelled);

  // The transport's own time limit.
  panel.Script(kit::kFakeSubscribePath, kit::Response{.headerDelay = 3s});
  EXPECT_EQ(Outcome(Adapter(embeddedContract(), 500ms)->FetchAccount(Background(), "primary", s)),
            kControlUnavailable);

  // Once the panel stops, the failed connection also maps to control unavailable.
  panel.Stop();
  EXPECT_EQ(Outcome(adapter->FetchAccount(Background(), "primary", s)), kControlUnavailable);
}

// Panel values that the account record cannot hold make the value unknown,
// not the synchronisation fail.
TEST_F(PanelAdapter, OverlargeValuesBecomeUnknown) {
  // 30-digit counters add up to 31 digits, past what the record holds.
  const std::string most = R"("999999999999999999999999999999")";
  // u is thirty nines and d is 1, so their sum is a 1 followed by thirty zeros. That is 31 digits,
  // so UsedBytes is absent. The quota of thirty nines is still below the sum, so the traffic is
  // known to be exhausted. The 300-character plan name falls back to the fixed name.
  Members({{"plan", R"({"name":")" + Repeat("名", 300) + "\"}"}, {"transfer_enable", most}},
          {{"transfer_enable", most}, {"u", most}, {"d", R"("1")"}});
  Result<Account> a = adapter->FetchAccount(Background(), "primary", SignedIn());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->UsedBytes);
  EXPECT_EQ(a->TrafficExhausted, "yes");
  EXPECT_EQ(a->PlanName, "当前套餐");
  EXPECT_EQ(a->ServiceAllowed, "unknown");
}

// Eight threads use one adapter and one session at the same time.
TEST_F(PanelAdapter, ConcurrentCallsShareOneAdapter) {
  const Session s = SignedIn();
  std::vector<std::string> results(8);
  {
    // The jthreads join when the block ends, so every result is written before the checks. Each
    // thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        Result<Account> a = adapter->FetchAccount(Background(), "primary", s);
        results[i] = a ? a->UsedBytes.value_or("null") : Code(a.error());
      });
    }
  }
  for (const std::string& r : results) EXPECT_EQ(r, "3000");
}

// ---------------------------------------------------------------- subscription

TEST_F(PanelAdapter, SubscriptionDescriptorRewritesTheFlag) {
  const std::string origin = panel.SubscriptionOrigin();  // https://127.0.0.1:<port>/
  const std::string host = origin.substr(8, origin.size() - 9);
  struct Case {
    std::string url;
    std::string want;  // the descriptor's URL, or a code
  };
  // Every flag pair is dropped, and one empty flag takes the place of the first or goes at the
  // end. Other pairs are re-encoded: hex escapes in upper case, ~, * and ! escaped, a space as +,
  // "=" added where missing, empty pairs dropped and broken escapes emptied. Names are compared
  // after decoding and with case, so f%6Cag counts as the flag and FLAG does not.
  const std::vector<Case> cases = {
      {origin + "api/v1/client/subscribe?token=abc", origin + "api/v1/client/subscribe?token=abc&flag="},
      {origin + "s?token=a~b&flag=clash&flag=meta", origin + "s?token=a%7Eb&flag="},
      {origin + "s", origin + "s?flag="},
      {origin + "s?", origin + "s?flag="},
      {origin + "s?a=1&flag=x&b=2", origin + "s?a=1&flag=&b=2"},
      {origin + "s?a=%20b+c", origin + "s?a=+b+c&flag="},
      {origin + "s?&&flag&x", origin + "s?flag=&x="},
      {origin + "s?bad=%zz&%g=1", origin + "s?bad=&=1&flag="},
      {origin + "s?q=%E4%BD%A0&x=%ff", origin + "s?q=%E4%BD%A0&x=%FF&flag="},
      {origin + "s?FLAG=1", origin + "s?FLAG=1&flag="},
      {origin + "s?f%6Cag=clash", origin + "s?flag="},
      {origin + "s?flag%3D=1", origin + "s?flag%3D=1&flag="},
      {origin + "s?x=a*b!", origin + "s?x=a%2Ab%21&flag="},
      {origin + "s?token=1#part", std::string(kInvalidInput)},  // the trust rules refuse fragments
      {"HTTPS://" + host + "/s?token=1", origin + "s?token=1&flag="},
      {"https://localhost:" + std::to_string(panel.SubscriptionServer().Port()) + "/s", std::string(kInvalidInput)},
      {panel.BaseURL() + "s", std::string(kInvalidInput)},
      {"http://" + host + "/s", std::string(kInvalidInput)},
      {"not a url", std::string(kInvalidInput)},
  };
  for (const Case& c : cases) {
    // JSString turns the URL into JSON text for the subscribe_url override.
    Members({}, {{"subscribe_url", JSString(c.url)}});
    Result<SubscriptionDescriptor> d = adapter->FetchSubscriptionDescriptor(Background(), "primary", SignedIn());
    if (!d) {
      EXPECT_EQ(Code(d.error()), c.want) << c.url;
      continue;
    }
    EXPECT_EQ(d->URL, c.want) << c.url;
    // Every accepted URL gets the same format and is never marked as authoritatively empty.
    EXPECT_EQ(d->Format, "v2ray-uri-base64-v1");
    EXPECT_FALSE(d->AuthoritativeEmpty);
  }
  // The descriptor comes from the subscription answer alone; no information request is made.
  EXPECT_EQ(Count(kit::kFakeInfoPath), 0u);
}

TEST_F(PanelAdapter, SubscriptionURLMustBeText) {
  const std::string origin = panel.SubscriptionOrigin();
  // "s?t=" is four characters, so at8192 is exactly 8192 characters long.
  const std::string at8192 = origin + "s?t=" + std::string(8192 - origin.size() - 4, 'a');
  struct Case {
    const char* what;
    std::optional<std::string> member;
    std::string_view code;
  };
  // Only JSON text of up to 8192 units passes. Empty text gets past this check but is refused as
  // invalid input rather than as an invalid subscription.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, kSubscriptionInvalid},
      {"null", "null", kSubscriptionInvalid},
      {"number", "1", kSubscriptionInvalid},
      {"array", "[" + JSString(origin) + "]", kSubscriptionInvalid},
      {"8193 units", JSString(at8192 + "a"), kSubscriptionInvalid},
      {"8192 units", JSString(at8192), "ok"},
      {"empty", R"("")", kInvalidInput},
  };
  for (const Case& c : cases) {
    Members({}, {{"subscribe_url", c.member}});
    EXPECT_EQ(Outcome(adapter->FetchSubscriptionDescriptor(Background(), "primary", SignedIn())), c.code) << c.what;
  }
  // A refused token during the descriptor fetch is auth invalid. The same status from the node
  // server is a subscription credential failure instead.
  panel.Script(kit::kFakeSubscribePath, kit::Response{.status = 401});
  EXPECT_EQ(Outcome(adapter->FetchSubscriptionDescriptor(Background(), "primary", SignedIn())), kAuthInvalid);
}

// The node list is fetched from the descriptor's URL alone: the request has no authorization
// header and keeps the empty flag.
TEST_F(PanelAdapter, FetchNodesSendsNoToken) {
  Result<SubscriptionDescriptor> d = adapter->FetchSubscriptionDescriptor(Background(), "primary", SignedIn());
  ASSERT_TRUE(d) << d.error().Text();
  Result<std::string> body = adapter->FetchNodes(Background(), *d);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, kNodes);
  const std::vector<kit::Request> got = panel.Requests(kit::kFakeNodesPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Value("authorization"));
  EXPECT_TRUE(got[0].target.ends_with("&flag=")) << got[0].target;

  // The descriptor is checked again: it may come from a stored snapshot.
  SubscriptionDescriptor untrusted = *d;
  // A URL pointing at the panel's base fails the origin check before any request is sent.
  untrusted.URL = panel.BaseURL() + "api/v1/client/subscribe?token=x";
  EXPECT_EQ(Outcome(adapter->FetchNodes(Background(), untrusted)), kInvalidInput);
  EXPECT_EQ(panel.Requests(kit::kFakeNodesPath).size(), 1u);
  EXPECT_EQ(panel.PanelServer().Requests().size(), 1u);  // the descriptor's only
}

TEST_F(PanelAdapter, FetchNodesStatusesAndSizeCap) {
  // The descriptor is fetched once and reused for every row.
  Result<SubscriptionDescriptor> d = adapter->FetchSubscriptionDescriptor(Background(), "primary", SignedIn());
  ASSERT_TRUE(d);
  struct Case {
    const char* what;
    kit::Response answer;
    std::string_view code;
  };
  // The node body cap is 14 MiB, 14680064 bytes, inclusive; one byte more is control unavailable.
  // 401 and 403 get their own subscription credential code.
  const std::vector<Case> cases = {
      {"401", kit::Response{.status = 401}, kSubscriptionCredentialInvalid},
      {"403", kit::Response{.status = 403}, kSubscriptionCredentialInvalid},
      {"429", kit::Response{.status = 429}, kRateLimited},
      {"404", kit::Response{.status = 404}, kControlUnavailable},
      {"500", kit::Response{.status = 500, .body = kit::HTMLErrorPage(500)}, kControlUnavailable},
      {"empty body", kit::Response{.status = 200}, "ok"},
      {"exactly 14 MiB", kit::Response{.body = std::string(14680064, 'n')}, "ok"},
      {"one byte more", kit::Response{.body = std::string(14680065, 'n')}, kControlUnavailable},
  };
  for (const Case& c : cases) {
    panel.Script(kit::kFakeNodesPath, c.answer);
    Result<std::string> body = adapter->FetchNodes(Background(), *d);
    EXPECT_EQ(Outcome(body), c.code) << c.what;
    if (body) {
      // On success the body comes back whole, the empty body included.
      EXPECT_EQ(body->size(), c.answer.body.size()) << c.what;
    }
  }
}

// ---------------------------------------------------------------- sign-out

TEST_F(PanelAdapter, LogoutEndsTheTokensSession) {
  const Session s = SignedIn();
  // The session id the panel keeps for this token; Logout must send it back.
  const std::string sessionID = panel.SessionOf(s.Token);
  ASSERT_TRUE(adapter->Logout(Background(), "primary", s));
  const std::vector<kit::Request> got = panel.Requests(kit::kFakeLogoutPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The adapter builds this body from the session claim in the token, as the claim test shows.
  EXPECT_EQ(got[0].body, "{\"session_id\":\"" + sessionID + "\"}");
  EXPECT_EQ(got[0].Value("authorization"), s.Token);
  EXPECT_EQ(got[0].Value("content-type"), "application/json");
  // After sign-out the account has no live sessions, and the old token is refused.
  EXPECT_EQ(panel.LiveSessions(kEmail), 0u);
  EXPECT_EQ(Outcome(adapter->FetchAccount(Background(), "primary", s)), kAuthInvalid);
}

TEST_F(PanelAdapter, LogoutWithoutASignOutCallSendsNothing) {
  PanelContract none = embeddedContract();
  none.LogoutPath.reset();
  Session s = SignedIn();
  // Without a sign-out path even this malformed token is never looked at, and nothing is sent.
  s.Token = "not a token";
  EXPECT_TRUE(Adapter(none)->Logout(Background(), "primary", s));
  EXPECT_TRUE(panel.PanelServer().Requests().empty());
}

TEST_F(PanelAdapter, LogoutNeedsTheTokensSessionClaim) {
  // Builds a three-part token whose middle part carries the given claims. first and second are the
  // two dots around that middle part.
  const auto token = [](std::string_view claims) { return kit::FakePanel::TokenWithClaims(claims); };
  const std::string good = token(R"({"id":1,"session":"ab-12"})");
  const size_t first = good.find('.'), second = good.rfind('.');
  // Inserts "==" at the end of the payload part, just before the second dot.
  const std::string padded = good.substr(0, second) + "==" + good.substr(second);
  // The payload's last character with its unused bits set: "...In0" becomes "...In1".
  std::string looseTail = good;
  // Guards the swap below: the payload must end in '0' for the change to '1' to set only the
  // unused bits.
  ASSERT_EQ(looseTail[second - 1], '0');
  looseTail[second - 1] = '1';
  struct Case {
    const char* what;
    std::string token;
    std::string_view code;
    bool sent;
  };
  // Accepted: padding, unused bits that are set, and a session id of up to 128 characters. Refused
  // before sending: the wrong number of parts, an empty token, a '+' outside base64url, a payload
  // that is not an object, or a session that is missing, not text, empty, 129 characters long, or
  // holds a space or a slash. Payload JSON errors are invalid input; the rest are control
  // unavailable.
  const std::vector<Case> cases = {
      {"session claim", good, "ok", true},
      {"payload with padding", padded, "ok", true},
      {"payload with unused bits set", looseTail, "ok", true},
      {"longest session id", token("{\"session\":\"" + std::string(128, 'S') + "\"}"), "ok", true},
      {"two parts", good.substr(0, second), kControlUnavailable, false},
      {"four parts", good + ".x", kControlUnavailable, false},
      {"empty token", "", kControlUnavailable, false},
      {"payload not base64url", good.substr(0, first) + ".e30+." + good.substr(second + 1), kControlUnavailable,
       false},
      {"payload not JSON", token("session"), kInvalidInput, false},
      {"payload with a duplicate key", token(R"({"session":"a","session":"b"})"), kInvalidInput, false},
      {"payload an array", token(R"(["session"])"), kControlUnavailable, false},
      {"no session", token(R"({"id":1})"), kControlUnavailable, false},
      {"session a number", token(R"({"session":12})"), kControlUnavailable, false},
      {"session empty", token(R"({"session":""})"), kControlUnavailable, false},
      {"session with a space", token(R"({"session":"a b"})"), kControlUnavailable, false},
      {"session with a slash", token(R"({"session":"a/b"})"), kControlUnavailable, false},
      {"session of 129", token("{\"session\":\"" + std::string(129, 'S') + "\"}"), kControlUnavailable, false},
  };
  // kAlways keeps this confirmation in place for every sign-out in the loop.
  panel.Script(kit::kFakeLogoutPath, kit::Response{.body = R"({"data":true})"}, kit::FakePanel::kAlways);
  size_t sent = 0;
  for (const Case& c : cases) {
    Session s = SignedIn();
    s.Token = c.token;
    EXPECT_EQ(Outcome(adapter->Logout(Background(), "primary", s)), c.code) << c.what;
    // The bool adds 0 or 1, counting how many sign-outs should have reached the panel.
    sent += c.sent;
    // ASSERT stops at the first miscount, because every later count would be off by it too.
    ASSERT_EQ(Count(kit::kFakeLogoutPath), sent) << c.what;
    if (c.sent) {
      const kit::Request last = panel.Requests(kit::kFakeLogoutPath).back();
      EXPECT_TRUE(last.body.starts_with("{\"session_id\":\"")) << c.what;
      EXPECT_EQ(last.Value("authorization"), c.token) << c.what;
    }
  }
}

TEST_F(PanelAdapter, LogoutMustBeConfirmed) {
  struct Case {
    const char* what;
    kit::Response answer;
    std::string_view code;
  };
  // Only an object whose data member is JSON true confirms the sign-out. HTML is invalid input,
  // 403 is auth invalid, and 429 is rate limited; every other row is control unavailable.
  const std::vector<Case> cases = {
      {"data false", kit::Response{.body = R"({"data":false})"}, kControlUnavailable},
      {"data text", kit::Response{.body = R"({"data":"true"})"}, kControlUnavailable},
      {"data 1", kit::Response{.body = R"({"data":1})"}, kControlUnavailable},
      {"bare true", kit::Response{.body = "true"}, kControlUnavailable},
      {"no data", kit::Response{.body = "{}"}, kControlUnavailable},
      {"HTML", kit::Response{.body = kit::HTMLErrorPage(200)}, kInvalidInput},
      {"403", kit::Response{.status = 403}, kAuthInvalid},
      {"500", kit::Response{.status = 500}, kControlUnavailable},
      {"429", kit::Response{.status = 429, .headers = {{"Retry-After", "3"}}}, kRateLimited},
  };
  for (const Case& c : cases) {
    panel.Script(kit::kFakeLogoutPath, c.answer);
    EXPECT_EQ(Outcome(adapter->Logout(Background(), "primary", SignedIn())), c.code) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
