/*
 * Serves the fake panel over two HttpsServer instances whose fallback handlers both call Handle,
 * flagged by the origin that received the request. Handle rejects paths that belong to the other
 * origin, then consults the per-path script queue, and otherwise dispatches through Answer to
 * Login, Data, Logout or Nodes. All shared state (accounts, plans, session tokens, subscription
 * tokens, uuids and scripts) sits behind mu_, and methods ending in Locked expect the caller to
 * hold it. Sessions, subscription tokens and uuids are keyed by e-mail, so an account replaced by
 * PutAccount keeps them.
 */
#include "testing/fake_panel.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/foundation/json_tree.h"
#include "core/foundation/jstext.h"
#include "core/foundation/storage.h"

namespace kestrune::testing {
namespace {

// 24 bytes hold the longest int64_t text, the 20 characters of INT64_MIN, so to_chars cannot run
// out of room.
std::string number(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A JSON number, or JSON null for an absent value, as the panel's nullable members use.
std::string nullable(const std::optional<int64_t>& v) { return v ? number(*v) : "null"; }

// Unpadded base64url: bits accumulate eight at a time and each full six-bit group is emitted; at
// most 12 bits are ever pending, so bits shifted off the top of the 32-bit buffer are never read.
// A leftover of 2 or 4 bits is zero-filled, so the byte 0x4D gives 'T' from 010011, then 'Q' from
// 01 followed by 0000, and no '=' is appended.
std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

// A random hexadecimal text of 32 digits.
std::string randomHex() {
  std::string id = newUUID();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Every JSON answer, error messages included, carries Content-Type application/json.
Response json(int status, std::string body) {
  return Response{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Error bodies follow the panel's {"message": ...} shape, with the text escaped by JSString.
Response message(int status, std::string_view text) { return json(status, "{\"message\":" + JSString(text) + "}"); }

// Members in order, the overrides applied: replaced in place, new ones added
// at the end, nullopt removed.
std::string object(std::vector<std::pair<std::string, std::string>> members,
                   const std::map<std::string, std::optional<std::string>>& overrides) {
  // Overrides apply in the map's name order; a nullopt for an absent name does nothing, and a new
  // name lands after every existing member.
  for (const auto& [name, value] : overrides) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it == members.end()) {
      if (value) members.emplace_back(name, *value);
    } else if (value) {
      it->second = *value;
    } else {
      members.erase(it);
    }
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means a member was already written and needs a comma; values are inserted
    // verbatim as JSON text.
    if (out.size() > 1) out.push_back(',');
    out += JSString(name) + ":" + value;
  }
  return out + "}";
}

// An e-mail never passed to PutAccount yields an empty string rather than an error.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Returns the value of the first query piece starting with "token=", not percent-decoded; for
// "/x?a=1&token=ab" the loop skips "a=1" and returns "ab". No query or no such piece gives
// nullopt, and a bare "token=" gives an empty string.
std::optional<std::string> queryToken(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return std::string(piece.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string PanelBody(std::string_view dataJSON) { return "{\"data\":" + std::string(dataJSON) + "}"; }

// An nginx-style page with CRLF line ends; the status number appears in both the title and the
// heading.
std::string HTMLErrorPage(int status) {
  const std::string s = number(status);
  return "<html>\r\n<head><title>" + s + " Error</title></head>\r\n<body>\r\n<center><h1>" + s +
         " Error</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

// Both servers share one handler; the flag tells Handle which origin the request arrived on, so
// paths meant for the other origin get 404.
FakePanel::FakePanel(const TestCA& ca) : panel_(ca.IssueServer()), subscription_(ca.IssueServer()) {
  panel_.Otherwise([this](const Request& req) { return Handle(req, false); });
  subscription_.Otherwise([this](const Request& req) { return Handle(req, true); });
}

FakePanel::~FakePanel() { Stop(); }

Status FakePanel::Start(uint16_t panelPort, uint16_t subscriptionPort) {
  // The panel server starts first; if it fails, its status is returned and the subscription server
  // is not started.
  if (Status st = panel_.Start(panelPort); !st) return st;
  return subscription_.Start(subscriptionPort);
}

void FakePanel::Stop() {
  panel_.Stop();
  subscription_.Stop();
}

std::string FakePanel::BaseURL() const { return panel_.URL("/"); }
// Uses subscriptionHost_ instead of the loopback address, so it matches the host written into
// subscription URLs.
std::string FakePanel::SubscriptionOrigin() const { return subscription_.URL("/", subscriptionHost_); }

void FakePanel::Configure(BuildConfig& build, std::string endpointID) const {
  build.APIEndpoints = {APIEndpoint{.ID = std::move(endpointID), .BaseURL = BaseURL(), .Priority = 10}};
  build.TrustedSubscriptionOrigins = {SubscriptionOrigin()};
}

void FakePanel::PutPlan(FakePlan plan) {
  std::lock_guard lk(mu_);
  plans_[plan.id] = std::move(plan);
}

void FakePanel::PutAccount(FakeAccount account) {
  std::lock_guard lk(mu_);
  // An id of 0 takes the next number, and nextID_ stays above every id seen: after an explicit id
  // of 5 the next automatic one is 6.
  if (account.id == 0) account.id = nextID_;
  nextID_ = std::max(nextID_, account.id + 1);
  // The subscription token and uuid are created only once per e-mail, so replacing an account
  // keeps its subscription URL and uuid.
  if (!subTokens_.contains(account.email)) subTokens_[account.email] = randomHex();
  if (!uuids_.contains(account.email)) uuids_[account.email] = newUUID();
  if (FakeAccount* old = FindLocked(account.email)) {
    *old = std::move(account);
  } else {
    accounts_.push_back(std::move(account));
  }
}

bool FakePanel::EditAccount(std::string_view email, const std::function<void(FakeAccount&)>& edit) {
  std::lock_guard lk(mu_);
  FakeAccount* a = FindLocked(email);
  if (a == nullptr) return false;
  edit(*a);
  return true;
}

std::string FakePanel::IssueToken(std::string_view email) {
  std::lock_guard lk(mu_);
  const FakeAccount* a = FindLocked(email);
  return a == nullptr ? std::string() : NewTokenLocked(*a);
}

std::string FakePanel::TokenWithClaims(std::string_view claimsJSON) {
  // The third part is random hex encoded, not a computed signature, so only the token's shape and
  // claims carry meaning.
  return base64URL(R"({"typ":"JWT","alg":"HS256"})") + "." + base64URL(claimsJSON) + "." + base64URL(randomHex());
}

std::string FakePanel::SessionOf(std::string_view token) const {
  std::lock_guard lk(mu_);
  const auto it = sessions_.find(token);
  return it == sessions_.end() ? std::string() : it->second.id;
}

size_t FakePanel::LiveSessions(std::string_view email) const {
  std::lock_guard lk(mu_);
  return size_t(
      std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s.second.email == email; }));
}

void FakePanel::EndSessions(std::string_view email) {
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.second.email == email; });
}

std::string FakePanel::SubscriptionURL(std::string_view email) const {
  std::lock_guard lk(mu_);
  // Searches accounts_ directly because FindLocked is not const and this method is.
  const auto it =
      std::find_if(accounts_.begin(), accounts_.end(), [&](const FakeAccount& a) { return a.email == email; });
  return it == accounts_.end() ? std::string() : SubscriptionURLLocked(*it);
}

void FakePanel::Script(std::string_view path, Response response, size_t times) {
  std::lock_guard lk(mu_);
  // Each call appends to the path's queue; the next entry takes over once the front's count
  // reaches zero.
  scripts_[std::string(path)].push_back(Script_{.response = std::move(response), .edit = {}, .left = times});
}

void FakePanel::Rewrite(std::string_view path, std::function<void(Response&)> edit, size_t times) {
  std::lock_guard lk(mu_);
  // A script with no response: Handle still builds the real answer and passes it through the edit.
  scripts_[std::string(path)].push_back(Script_{.response = std::nullopt, .edit = std::move(edit), .left = times});
}

void FakePanel::ClearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

std::vector<Request> FakePanel::Requests(std::string_view path) const {
  std::vector<Request> out;
  // Node-path requests come from the subscription server, all others from the panel server, then
  // are filtered to the exact path.
  for (Request& r : (path == kFakeNodesPath ? subscription_ : panel_).Requests()) {
    if (r.Path() == path) out.push_back(std::move(r));
  }
  return out;
}

Response FakePanel::Handle(const Request& req, bool subscriptionOrigin) {
  // A node path on the panel origin, or an API path on the subscription origin, is 404 before
  // scripts are consulted, so no script can make it reachable.
  if ((req.Path() == kFakeNodesPath) != subscriptionOrigin) return Response{.status = 404};
  std::function<void(Response&)> edit;
  {
    std::lock_guard lk(mu_);
    const auto it = scripts_.find(req.Path());
    if (it != scripts_.end()) {
      std::vector<Script_>& queue = it->second;
      // Spent entries are pruned here, so the front is the script to use; an entry with kAlways is
      // never decremented and holds back later entries for the path.
      std::erase_if(queue, [](const Script_& s) { return s.left == 0; });
      if (!queue.empty()) {
        Script_& s = queue.front();
        if (s.left != kAlways) --s.left;
        // A scripted response returns at once; an edit is copied out so that Answer, which locks
        // mu_ itself, runs after this lock is released.
        if (s.response) return *s.response;
        edit = s.edit;
      }
    }
  }
  Response resp = Answer(req);
  if (edit) edit(resp);
  return resp;
}

Response FakePanel::Answer(const Request& req) {
  const std::string path = req.Path();
  // Method and path must both match; a GET on the login path, for example, falls through to 404.
  if (path == kFakeLoginPath && req.method == "POST") return Login(req);
  if (path == kFakeInfoPath && req.method == "GET") return Data(req, false);
  if (path == kFakeSubscribePath && req.method == "GET") return Data(req, true);
  if (path == kFakeLogoutPath && req.method == "POST") return Logout(req);
  if (path == kFakeNodesPath && req.method == "GET") return Nodes(req);
  return Response{.status = 404};
}

Response FakePanel::Login(const Request& req) {
  // The body is parsed before taking mu_; anything but a JSON object with string email and
  // password gets 422.
  Result<JSONValue> body = StrictJSON(req.body, 1 << 20);
  if (!body || !body->IsObject()) return message(422, "参数错误");
  const std::optional<JSONValue> email = body->Find("email");
  const std::optional<JSONValue> password = body->Find("password");
  if (!email || !email->IsString() || !password || !password->IsString()) return message(422, "参数错误");
  std::lock_guard lk(mu_);
  // The panel answers bad credentials with 500, as it does.
  FakeAccount* a = FindLocked(email->Text());
  if (a == nullptr || a->password != password->Text()) return message(500, "邮箱或密码错误");
  if (a->banned) return message(500, "该账户已被停止使用");
  // "token" carries the account's subscription token and "auth_data" the new session token; only
  // the latter is a sessions_ key that authorizes later API calls.
  const std::string token = NewTokenLocked(*a);
  return json(200, PanelBody("{\"token\":" + JSString(lookup(subTokens_, a->email)) + ",\"is_admin\":0,\"auth_data\":" +
                             JSString(token) + "}"));
}

Response FakePanel::Data(const Request& req, bool subscribe) {
  std::lock_guard lk(mu_);
  const FakeAccount* a = AuthorizedLocked(req);
  if (a == nullptr) return message(403, "未登录或登陆已过期");
  // Info and getSubscribe share the same authorization; the flag picks which data object is built.
  return json(200, PanelBody(subscribe ? SubscribeLocked(*a) : InfoLocked(*a)));
}

Response FakePanel::Logout(const Request& req) {
  std::lock_guard lk(mu_);
  const FakeAccount* a = AuthorizedLocked(req);
  if (a == nullptr) return message(403, "未登录或登陆已过期");
  // The body is read only after the token is accepted, so a bad token gets 403 even with an
  // unreadable body.
  Result<JSONValue> body = StrictJSON(req.body, 1 << 20);
  const std::optional<JSONValue> id = body && body->IsObject() ? body->Find("session_id") : std::nullopt;
  if (!id || !id->IsString()) return message(422, "参数错误");
  const std::string email = a->email;
  // Only a session of the caller's own account with that id is removed; an unknown id still
  // answers 200 true.
  std::erase_if(sessions_, [&](const auto& s) { return s.second.email == email && s.second.id == id->Text(); });
  return json(200, PanelBody("true"));
}

Response FakePanel::Nodes(const Request& req) {
  // The query token is extracted before locking; a missing token matches no account and falls
  // through to 403.
  const std::optional<std::string> token = queryToken(req.target);
  std::lock_guard lk(mu_);
  for (const FakeAccount& a : accounts_) {
    // Accounts are tried in accounts_ order, and the first whose subscription token equals the
    // query token gets its nodes text served as plain UTF-8.
    if (const auto it = subTokens_.find(a.email); token && it != subTokens_.end() && it->second == *token) {
      return Response{.status = 200, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = a.nodes};
    }
  }
  return message(403, "token is error");
}

FakeAccount* FakePanel::AuthorizedLocked(const Request& req) {
  // A missing header becomes an empty token, and only an exact "Bearer " prefix is stripped; the
  // session's e-mail is then looked up, giving null when no account holds it.
  std::string token = req.Value("authorization").value_or("");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  return FindLocked(it->second.email);
}

FakeAccount* FakePanel::FindLocked(std::string_view email) {
  // Linear search returning the first account with the e-mail.
  for (FakeAccount& a : accounts_) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Each token embeds a fresh random session id, and the random third part makes every token
// distinct; the whole token string is the sessions_ key, so SessionOf and AuthorizedLocked need an
// exact match.
std::string FakePanel::NewTokenLocked(const FakeAccount& account) {
  const std::string session = randomHex();
  const std::string token =
      TokenWithClaims("{\"id\":" + number(account.id) + ",\"session\":" + JSString(session) + "}");
  sessions_[token] = Session_{.email = account.email, .id = session};
  return token;
}

std::string FakePanel::InfoLocked(const FakeAccount& a) const {
  // Typed fields fill the usual members, fixed values stand in for the rest, and the account's
  // info overrides are applied last.
  return object(
      {
          {"email", JSString(a.email)},
          {"transfer_enable", number(a.transferEnable)},
          {"last_login_at", "null"},
          {"created_at", "1690000000"},
          {"banned", a.banned ? "1" : "0"},
          {"remind_expire", "1"},
          {"remind_traffic", "1"},
          {"avatar_url", "\"\""},
          {"expired_at", nullable(a.expiredAt)},
          {"balance", "0"},
          {"commission_balance", "0"},
          {"plan_id", nullable(a.planId)},
          {"discount", "null"},
          {"commission_rate", "null"},
          {"telegram_id", "null"},
          {"uuid", JSString(lookup(uuids_, a.email))},
      },
      a.info);
}

std::string FakePanel::SubscribeLocked(const FakeAccount& a) const {
  std::string plan = "null";
  // The plan stays null without a planId or when no plan with that id was put; its transfer_enable
  // is in whole GiB by integer division, so 1610612736 bytes (1.5 GiB) gives 1.
  if (a.planId) {
    if (const auto it = plans_.find(*a.planId); it != plans_.end()) {
      plan = "{\"id\":" + number(it->second.id) + ",\"group_id\":1,\"transfer_enable\":" +
             number(a.transferEnable / (1 << 30)) + ",\"name\":" + JSString(it->second.name) +
             ",\"speed_limit\":null,\"show\":1}";
    }
  }
  return object(
      {
          {"plan_id", nullable(a.planId)},
          {"token", JSString(lookup(subTokens_, a.email))},
          {"expired_at", nullable(a.expiredAt)},
          {"u", number(a.upload)},
          {"d", number(a.download)},
          {"transfer_enable", number(a.transferEnable)},
          {"email", JSString(a.email)},
          {"uuid", JSString(lookup(uuids_, a.email))},
          {"plan", plan},
          {"subscribe_url", JSString(SubscriptionURLLocked(a))},
          {"reset_day", "null"},
      },
      a.subscribe);
}

std::string FakePanel::SubscriptionURLLocked(const FakeAccount& a) const {
  // Built from the subscription server's node path under subscriptionHost_, plus the account's
  // subscription token, the same token Nodes checks.
  return subscription_.URL(kFakeNodesPath, subscriptionHost_) + "?token=" + lookup(subTokens_, a.email);
}

}  // namespace kestrune::testing
