/*
 * Tests a fake panel that serves HTTPS under a certificate authority shared by the whole process.
 * Each test seeds one plan and one account, starts the panel and calls it through a direct HTTPS
 * transport given that authority's bundle. The fixture's helpers build a request (Call), join a
 * path to the panel's base (API), take the "data" member of a 200 answer (Data) and sign in
 * (Login). The tests cover sign-in, account info, subscription, node list and sign-out, the
 * refusals and their statuses, scripted and rewritten answers used up in order, per-account member
 * overrides, and pointing a build configuration at the panel.
 */
#include "testing/fake_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/envelope.h"
#include "core/service/http.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/schema.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// A function-local static builds one authority on first use, so the panel's certificate and the
// transport's bundle come from the same authority in every test.
const TestCA& SharedCA() {
  static const TestCA ca;
  return ca;
}

class TestKitFakePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    panel.PutPlan({.id = 3, .name = "Pro"});
    // transferEnable is 1 << 30 = 1073741824, the text the info check expects; upload 5 and
    // download 7 come back as the subscription's u and d.
    panel.PutAccount({.email = "a@kestrune.net",
                      .password = "pw",
                      .planId = 3,
                      .expiredAt = 1900000000,
                      .transferEnable = 1 << 30,
                      .upload = 5,
                      .download = 7,
                      .nodes = "trojan://secret@node.kestrune.net:443#one\n"});
    // ASSERT in SetUp ends the test at once when the panel cannot start.
    ASSERT_TRUE(panel.Start());
  }

  // The token goes into the authorization header exactly as given, so a caller may pass it bare or
  // with "Bearer "; the JSON content type is set only when there is a body.
  Result<HTTPResponse> Call(std::string_view method, std::string url, std::string token = {},
                            std::string body = {}) {
    HTTPRequest req{.URL = std::move(url), .Method = std::string(method), .Body = std::move(body)};
    if (!token.empty()) req.Headers["authorization"] = token;
    if (!req.Body.empty()) req.Headers["content-type"] = "application/json";
    return http.Request(Background(), req);
  }
  // Drops the path's first character, its leading slash, so that joining it to a base ending in a
  // slash leaves a single slash.
  std::string API(std::string_view path) const { return panel.BaseURL() + std::string(path.substr(1)); }

  // The data object of a 200 answer.
  JSONValue Data(const Result<HTTPResponse>& r) {
    // A failed call or a status other than 200 is recorded as a test failure with the body or
    // error text, but the function still returns a default JSONValue instead of aborting.
    EXPECT_TRUE(r && r->Status == 200) << (r ? r->Body : r.error().Text());
    if (!r) return {};
    // The body is parsed strictly with a cap of 1 << 20 bytes.
    Result<JSONValue> doc = StrictJSON(r->Body, 1 << 20);
    EXPECT_TRUE(doc) << r->Body;
    return doc ? doc->Find("data").value_or(JSONValue()) : JSONValue();
  }

  // The body is built by plain concatenation without escaping, so email and password must not hold
  // quotes or backslashes.
  std::string Login(std::string_view email, std::string_view password) {
    const std::string body =
        "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) + "\"}";
    JSONValue data = Data(Call("POST", API(kFakeLoginPath), {}, body));
    // Anything but a string auth_data gives "", which callers catch with
    // ASSERT_FALSE(token.empty()).
    std::optional<JSONValue> token = data.IsObject() ? data.Find("auth_data") : std::nullopt;
    return token && token->IsString() ? std::string(token->Text()) : std::string();
  }

  // Declared before http, so the panel is built first; both take their certificates from SharedCA.
  FakePanel panel{SharedCA()};
  DirectHTTPSTransport http{10s, SharedCA().BundlePath()};
};

TEST_F(TestKitFakePanel, SignsInServesTheAccountAndNodesAndSignsOut) {
  const std::string token = Login("a@kestrune.net", "pw");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(panel.LiveSessions("a@kestrune.net"), 1u);

  // The token's middle part carries the account id and the session id.
  const size_t dot = token.find('.');
  // The claims lie between the first and the last dot: for "h.c.s" dot is 1 and rfind gives 3, so
  // substr(2, 1) takes "c".
  std::optional<std::string> claims = decodeBase64URL(token.substr(dot + 1, token.rfind('.') - dot - 1));
  ASSERT_TRUE(claims);
  Result<JSONValue> claimDoc = StrictJSON(*claims, 1024);
  ASSERT_TRUE(claimDoc && claimDoc->Find("id") && claimDoc->Find("session"));
  // The session id in the claims is the one the panel records for the token, which the logout
  // below sends back.
  EXPECT_EQ(claimDoc->Find("session")->Text(), panel.SessionOf(token));

  JSONValue info = Data(Call("GET", API(kFakeInfoPath), token));
  EXPECT_EQ(info.Find("email")->Text(), "a@kestrune.net");
  EXPECT_EQ(info.Find("plan_id")->Text(), "3");
  EXPECT_EQ(info.Find("banned")->Text(), "0");
  EXPECT_EQ(info.Find("expired_at")->Text(), "1900000000");
  EXPECT_EQ(info.Find("transfer_enable")->Text(), "1073741824");
  EXPECT_FALSE(info.Find("u"));  // the counters come with the subscription only

  // Here the token carries a "Bearer " prefix while the info call sent it bare; both are accepted.
  JSONValue sub = Data(Call("GET", API(kFakeSubscribePath), "Bearer " + token));
  EXPECT_EQ(sub.Find("u")->Text(), "5");
  EXPECT_EQ(sub.Find("d")->Text(), "7");
  EXPECT_EQ(sub.Find("plan")->Find("name")->Text(), "Pro");
  EXPECT_EQ(sub.Find("uuid")->Text(), info.Find("uuid")->Text());
  const std::string url(sub.Find("subscribe_url")->Text());
  EXPECT_EQ(url, panel.SubscriptionURL("a@kestrune.net"));
  // subscribe_url lies under SubscriptionOrigin, an origin other than BaseURL (see the last test).
  EXPECT_TRUE(url.starts_with(panel.SubscriptionOrigin())) << url;

  // Fetched with no token: the URL alone is enough, and the body is the account's nodes text byte
  // for byte.
  Result<HTTPResponse> nodes = Call("GET", url);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->Status, 200);
  EXPECT_EQ(nodes->Body, "trojan://secret@node.kestrune.net:443#one\n");
  // Requests records what reached a path; this one fetch is the only one on the nodes path.
  EXPECT_EQ(panel.Requests(kFakeNodesPath).size(), 1u);

  const std::string logout = "{\"session_id\":\"" + panel.SessionOf(token) + "\"}";
  JSONValue ended = Data(Call("POST", API(kFakeLogoutPath), token, logout));
  EXPECT_TRUE(ended.IsBool() && ended.Bool());
  EXPECT_EQ(panel.LiveSessions("a@kestrune.net"), 0u);
  // After logout the same token is refused with 403, as a request with no token is.
  Result<HTTPResponse> after = Call("GET", API(kFakeInfoPath), token);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, 403);
}

// Each failed login (wrong password, unknown account, banned) gets 500, a body that is not JSON
// 422, a missing token 403 and an unknown path 404.
TEST_F(TestKitFakePanel, RefusesAsThePanelDoes) {
  // Added next to the fixture's account with the same password, so its login fails only because of
  // the ban.
  panel.PutAccount({.email = "banned@kestrune.net", .password = "pw", .banned = true});
  struct Case {
    const char* what;
    std::string_view method, path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"wrong password", "POST", kFakeLoginPath, R"({"email":"a@kestrune.net","password":"x"})", 500},
      {"unknown account", "POST", kFakeLoginPath, R"({"email":"b@kestrune.net","password":"pw"})", 500},
      {"banned", "POST", kFakeLoginPath, R"({"email":"banned@kestrune.net","password":"pw"})", 500},
      {"unreadable body", "POST", kFakeLoginPath, "email=a", 422},
      {"no token", "GET", kFakeInfoPath, "", 403},
      {"no token, subscription", "GET", kFakeSubscribePath, "", 403},
      {"other path", "GET", "/api/v1/user/other", "", 404},
  };
  for (const Case& c : cases) {
    Result<HTTPResponse> r = Call(c.method, API(c.path), {}, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Status, c.status) << c.what;
  }
  // A node fetch with an unknown token is refused with 403.
  Result<HTTPResponse> nodes = Call("GET", panel.SubscriptionOrigin() + "api/v1/client/subscribe?token=nope");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->Status, 403);
}

TEST_F(TestKitFakePanel, ScriptsAndRewritesAnswerInOrderThenThePanelAgain) {
  const std::string token = panel.IssueToken("a@kestrune.net");
  // Scripted answers queue per path: this one serves two calls (r1, r2), the rewrite applies to
  // the next genuine answer (r3), the 429 serves one call (r4), and r5 is the panel's own.
  panel.Script(kFakeInfoPath, Response{.status = 502, .body = HTMLErrorPage(502)}, 2);
  // Halving the body leaves a 200 whose JSON is cut off; r5 parses again, so the rewrite was used
  // once.
  panel.Rewrite(kFakeInfoPath, [](Response& r) { r.body.resize(r.body.size() / 2); });
  panel.Script(kFakeInfoPath, Response{.status = 429, .headers = {{"Retry-After", "7"}}});

  Result<HTTPResponse> r1 = Call("GET", API(kFakeInfoPath), token);
  Result<HTTPResponse> r2 = Call("GET", API(kFakeInfoPath), token);
  Result<HTTPResponse> r3 = Call("GET", API(kFakeInfoPath), token);
  Result<HTTPResponse> r4 = Call("GET", API(kFakeInfoPath), token);
  Result<HTTPResponse> r5 = Call("GET", API(kFakeInfoPath), token);
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(r1->Status, 502);
  EXPECT_NE(r1->Body.find("<html>"), std::string::npos);
  EXPECT_EQ(r2->Status, 502);
  EXPECT_EQ(r3->Status, 200);
  EXPECT_FALSE(StrictJSON(r3->Body, 1 << 20));  // cut in half
  EXPECT_EQ(r4->Status, 429);
  // The header is set as "Retry-After" and read back in lower case.
  EXPECT_EQ(r4->Headers.at("retry-after"), "7");
  EXPECT_EQ(r5->Status, 200);
  EXPECT_TRUE(StrictJSON(r5->Body, 1 << 20));

  // kAlways keeps the script for every call until ClearScripts.
  panel.Script(kFakeNodesPath, Response{.status = 404}, FakePanel::kAlways);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", panel.SubscriptionURL("a@kestrune.net"))->Status, 404);
  panel.ClearScripts();
  EXPECT_EQ(Call("GET", panel.SubscriptionURL("a@kestrune.net"))->Status, 200);
  // All five info calls are recorded, the scripted and rewritten ones included.
  EXPECT_EQ(panel.Requests(kFakeInfoPath).size(), 5u);
}

// Overrides hold raw JSON text per member: a value replaces or adds the member, nullopt removes
// it, and info and subscribe keep separate overrides.
TEST_F(TestKitFakePanel, MemberOverridesReplaceAddAndRemove) {
  ASSERT_TRUE(panel.EditAccount("a@kestrune.net", [](FakeAccount& a) {
    // The value "\"1\"" is JSON text, so banned becomes the string "1".
    a.info["banned"] = "\"1\"";
    a.info["plan_id"] = std::nullopt;
    a.info["id"] = "42";
    a.subscribe["subscribe_url"] = "\"https://elsewhere.kestrune.net/s\"";
  }));
  // EditAccount returns false for an email with no account.
  EXPECT_FALSE(panel.EditAccount("nobody@kestrune.net", [](FakeAccount&) {}));
  // IssueToken gives a valid token without going through login.
  const std::string token = panel.IssueToken("a@kestrune.net");
  JSONValue info = Data(Call("GET", API(kFakeInfoPath), token));
  EXPECT_TRUE(info.Find("banned")->IsString());
  EXPECT_FALSE(info.Find("plan_id"));
  EXPECT_EQ(info.Find("id")->Text(), "42");
  JSONValue sub = Data(Call("GET", API(kFakeSubscribePath), token));
  EXPECT_EQ(sub.Find("subscribe_url")->Text(), "https://elsewhere.kestrune.net/s");
  EXPECT_EQ(sub.Find("plan_id")->Text(), "3");  // the override was for info only
}

// Configure replaces the build's endpoint list with one endpoint, under the given id, at the
// panel's base URL, and sets the subscription origin as the only trusted one.
TEST_F(TestKitFakePanel, ConfigurePointsABuildAtIt) {
  BuildConfig build;
  build.APIEndpoints = {{"old", "https://old.kestrune.net/", 1}};
  panel.Configure(build, "main");
  ASSERT_EQ(build.APIEndpoints.size(), 1u);
  EXPECT_EQ(build.APIEndpoints[0].ID, "main");
  EXPECT_EQ(build.APIEndpoints[0].BaseURL, panel.BaseURL());
  EXPECT_EQ(build.TrustedSubscriptionOrigins, std::vector<std::string>{panel.SubscriptionOrigin()});
  // The two origins differ, so the subscribe_url origin check in the first test tells them apart.
  EXPECT_NE(panel.BaseURL(), panel.SubscriptionOrigin());
}

}  // namespace
}  // namespace kestrune::testing
