// A loopback fake of the account panel: the four API calls the client uses
// and a separate subscription origin that serves each account's node list,
// with accounts, plans and sessions that tests set up, and scripted answers
// for failures.
//
//   TestCA ca;
//   FakePanel panel(ca);
//   panel.PutPlan({.id = 1, .name = "Pro"});
//   panel.PutAccount({.email = "a@kestrune.net", .password = "pw", .planId = 1,
//                     .expiredAt = 1'900'000'000, .transferEnable = 1 << 30,
//                     .nodes = "vless://..."});
//   ASSERT_TRUE(panel.Start());
//   BuildConfig build = ...;
//   panel.Configure(build);                  // API endpoint "primary", subscription origin trusted
//   panel.Script(kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "7"}}});
//   ... the client under test ...
//   panel.Requests(kFakeInfoPath)            // what reached the path
//
// What it answers, unless a script says otherwise:
// - POST login with a JSON body {"email", "password"}: 200 {"data":{"token",
//   "is_admin","auth_data"}} where auth_data is a new session token (three
//   base64url parts; the middle one holds {"id", "session"}); 500 with a
//   message for an unknown e-mail, a wrong password or a banned account; 422
//   for a body it cannot read.
// - GET info and getSubscribe with the token in "authorization" (a "Bearer "
//   prefix is accepted): 200 {"data":{...}} with the account's members; 403
//   for a missing or ended token.
// - POST removeActiveSession with the token and {"session_id"}: ends that
//   session of the account; 200 {"data":true}.
// - GET on the subscription origin's node path with "?token=": 200 with the
//   account's node list as it was given; 403 for an unknown token.
// Anything else is 404, the node path on the panel's origin and the API paths
// on the subscription origin too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/schema.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

inline constexpr std::string_view kFakeLoginPath = "/api/v1/passport/auth/login";
inline constexpr std::string_view kFakeInfoPath = "/api/v1/user/info";
inline constexpr std::string_view kFakeSubscribePath = "/api/v1/user/getSubscribe";
inline constexpr std::string_view kFakeLogoutPath = "/api/v1/user/removeActiveSession";
// On the subscription origin.
inline constexpr std::string_view kFakeNodesPath = "/api/v1/client/subscribe";

struct FakePlan {
  int64_t id = 0;
  std::string name{};
};

// One panel account. The typed members give the usual answers; `info` and
// `subscribe` put raw JSON in place of any member of the info or getSubscribe
// data object (a new name is added), and nullopt leaves the member out.
struct FakeAccount {
  std::string email{};
  std::string password{};
  int64_t id = 0;  // 0: numbered by the panel
  bool banned = false;
  std::optional<int64_t> planId{};     // null: no plan
  std::optional<int64_t> expiredAt{};  // seconds since the epoch; null: never
  int64_t transferEnable = 0;          // the quota in bytes
  int64_t upload = 0;
  int64_t download = 0;
  std::string nodes{};  // the subscription body, served as it is
  std::map<std::string, std::optional<std::string>> info{};
  std::map<std::string, std::optional<std::string>> subscribe{};
};

// {"data":<data>}
std::string PanelBody(std::string_view dataJSON);
// A web server's HTML error page, as a panel behind a proxy sends one.
std::string HTMLErrorPage(int status);

class FakePanel {
 public:
  // Scripts without an end.
  static constexpr size_t kAlways = static_cast<size_t>(-1);

  explicit FakePanel(const TestCA& ca);
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  // Both servers listen when it returns, on free ports or the ones given.
  [[nodiscard]] Status Start(uint16_t panelPort = 0, uint16_t subscriptionPort = 0);
  void Stop();

  // "https://127.0.0.1:<port>/": the API endpoint's base URL.
  std::string BaseURL() const;
  // "https://127.0.0.1:<port>/" of the subscription server; the host is the
  // one given to UseSubscriptionHost.
  std::string SubscriptionOrigin() const;
  // The host name the panel gives in subscription URLs ("localhost" for a
  // build that trusts that origin). Before Start.
  void UseSubscriptionHost(std::string host) { subscriptionHost_ = std::move(host); }
  // Points the build at this panel: its API endpoints become one endpoint
  // with the id and BaseURL(), and its trusted subscription origins
  // SubscriptionOrigin().
  void Configure(BuildConfig& build, std::string endpointID = "primary") const;

  void PutPlan(FakePlan plan);
  // Adds the account, or replaces the one with the same e-mail (its sessions stay).
  void PutAccount(FakeAccount account);
  // Changes an account in place; false when there is none with the e-mail.
  bool EditAccount(std::string_view email, const std::function<void(FakeAccount&)>& edit);

  // Opens a session as a sign-in would and returns its token; empty for an
  // unknown e-mail.
  std::string IssueToken(std::string_view email);
  // A token in the panel's format whose claims are exactly the given JSON text.
  static std::string TokenWithClaims(std::string_view claimsJSON);
  // The session id inside a token the panel issued; empty when unknown.
  std::string SessionOf(std::string_view token) const;
  // The account's open sessions.
  size_t LiveSessions(std::string_view email) const;
  // Ends every session of the account: its tokens get 403 from then on.
  void EndSessions(std::string_view email);
  // The subscription URL that getSubscribe gives for the account.
  std::string SubscriptionURL(std::string_view email) const;

  // The next `times` requests to the path (an API path or kFakeNodesPath) get
  // this response, delays and cuts included, instead of the panel's answer.
  void Script(std::string_view path, Response response, size_t times = 1);
  // The panel's own answer to the next `times` requests to the path goes
  // through the edit first (truncate it, add a duplicate member, ...).
  void Rewrite(std::string_view path, std::function<void(Response&)> edit, size_t times = 1);
  void ClearScripts();

  // The requests that reached the path, in arrival order (the node path's on
  // the subscription server).
  std::vector<Request> Requests(std::string_view path) const;
  HttpsServer& PanelServer() { return panel_; }
  HttpsServer& SubscriptionServer() { return subscription_; }

 private:
  struct Script_ {
    std::optional<Response> response;
    std::function<void(Response&)> edit;
    size_t left = 0;
  };
  struct Session_ {
    std::string email;
    std::string id;
  };

  Response Handle(const Request& req, bool subscriptionOrigin);
  Response Answer(const Request& req);
  Response Login(const Request& req);
  Response Data(const Request& req, bool subscribe);
  Response Logout(const Request& req);
  Response Nodes(const Request& req);
  // The account behind the request's token; null when none. Needs mu_.
  FakeAccount* AuthorizedLocked(const Request& req);
  FakeAccount* FindLocked(std::string_view email);
  std::string NewTokenLocked(const FakeAccount& account);
  std::string InfoLocked(const FakeAccount& account) const;
  std::string SubscribeLocked(const FakeAccount& account) const;
  std::string SubscriptionURLLocked(const FakeAccount& account) const;

  mutable std::mutex mu_;
  std::map<int64_t, FakePlan> plans_;
  std::vector<FakeAccount> accounts_;
  std::map<std::string, std::string> subTokens_;  // e-mail -> subscription token
  std::map<std::string, std::string> uuids_;      // e-mail -> the account's uuid member
  std::map<std::string, Session_, std::less<>> sessions_;  // token -> session
  std::map<std::string, std::vector<Script_>, std::less<>> scripts_;
  int64_t nextID_ = 1;
  std::string subscriptionHost_ = "127.0.0.1";
  HttpsServer panel_;
  HttpsServer subscription_;
};

}  // namespace kestrune::testing
