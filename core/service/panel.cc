/*
 * Talks to an account panel over HTTP on behalf of one signed-in session. Each adapter call joins
 * a build-configured endpoint with a contract path, sends the request through the shared
 * transport, requires a success status and reads the reply's "data" object strictly. Login posts
 * the credentials, keeps the returned token, then reads the account once with it to fix the
 * account id and to check that the document belongs to this session. Account reads fetch both the
 * account and descriptor documents, require them to agree on identity fields, and merge them
 * before normalising. Subscription URLs must come from trusted origins and are rebuilt with an
 * emptied "flag" parameter, and sign-out takes the session id from the token's middle segment.
 */
#include "core/service/panel.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "core/foundation/ascii.h"
#include "core/service/envelope.h"
#include "core/foundation/jstext.h"
#include "core/foundation/storage.h"
#include "core/service/trust.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Each pattern must match the whole text; sessionClaim allows 1 to 128 letters, digits or hyphens.
struct Patterns {
  Pattern sessionClaim{R"(^[a-zA-Z0-9-]{1,128}$)"};
};

// A function-local static, so the patterns are built once, on the first call.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Builds the patterns during static initialisation instead of inside the first Logout call.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);

// Used when a reply is well-formed but unusable, as opposed to INVALID_INPUT for text that is not
// strict JSON.
std::unexpected<Error> unavailable() { return Fail(kControlUnavailable); }

// Encoded as {"email": ..., "password": ...} for the login POST.
struct LoginBody {
  std::string Email;
  std::string Password;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("email", &LoginBody::Email), jsonField("password", &LoginBody::Password)};
  }
};

struct LogoutBody {
  std::string SessionID;
  static constexpr auto JSONFields() { return std::tuple{jsonField("session_id", &LogoutBody::SessionID)}; }
};

// Form decoding; nullopt for a "%" without two hexadecimal digits after it.
std::optional<std::string> formDecode(std::string_view text) {
  // "+" becomes a space and "%XY" becomes one byte, so "a+b%21" decodes to "a b!".
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Fewer than two characters after the "%" also fails: in "a%4", with "%" at index 1, the
      // remaining size is 3 - 1 = 2 < 3.
      if (text.size() - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      // High digit shifted into the upper nibble: "%2F" gives 2 << 4 | 15 = 47, the byte "/".
      out.push_back(char(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
      // Steps past the two digits just consumed; the loop's own increment passes the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form encoding with "~" escaped too.
void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Every other byte, including "~" and each byte of multibyte UTF-8, is escaped on its own: "~"
    // becomes "%7E" and "é" becomes "%C3%A9".
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Every member of `over` written over those of `under`, as one document.
Result<JSONValue> mergeDocuments(const JSONValue& under, const JSONValue& over) {
  // The map keeps the keys sorted, so the merged document lists its members in key order rather
  // than in the panel's order.
  std::map<std::string, JSONValue> members;
  for (size_t i = 0; i < under.Size(); ++i) members.insert_or_assign(std::string(under.KeyAt(i)), under.ValueAt(i));
  // Written second, so on a shared key the value from `over` wins.
  for (size_t i = 0; i < over.Size(); ++i) members.insert_or_assign(std::string(over.KeyAt(i)), over.ValueAt(i));
  Result<std::string> text = EncodeJSON(members);
  if (!text) return std::unexpected(text.error());
  // Re-parsing with the text's own length as the limit yields the same strict tree type without
  // letting the size cap reject it.
  return StrictJSON(*text, text->size());
}

}  // namespace

Result<JSONValue> panelData(std::string_view body) {
  Result<JSONValue> doc = StrictJSON(body, kPanelReplyMaxBytes);
  if (!doc) return std::unexpected(doc.error());
  const PanelValue data = fieldValue(*doc, "data");
  // A missing, null, array or scalar "data" all lead here.
  if (!data || !data->IsObject()) return unavailable();
  return *data;
}

// Example: "token=a%20b&flag=clash&flag=x" becomes "token=a+b&flag=", and an empty query becomes
// "flag=".
std::string subscriptionFlagQuery(std::string_view rawQuery) {
  std::string out;
  bool flagSeen = false;
  auto piece = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back('&');
    appendFormEncoded(out, name);
    out.push_back('=');
    appendFormEncoded(out, value);
  };
  size_t start = 0;
  // Using <= lets the last piece after the final "&" be read; start then becomes size + 1, which
  // ends the loop.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    const std::string_view raw = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (raw.empty()) continue;
    const size_t eq = raw.find('=');
    // A piece that fails to decode is kept with an empty name or value rather than failing the
    // call, and a piece without "=" is written back as "name=".
    const std::string name = formDecode(raw.substr(0, eq)).value_or("");
    const std::string value =
        eq == std::string_view::npos ? std::string() : formDecode(raw.substr(eq + 1)).value_or("");
    // Compared after decoding, so "fla%67" also counts as the flag parameter.
    if (name == "flag") {
      // Only the first flag is written, in its original place; any later one is dropped.
      if (flagSeen) continue;
      flagSeen = true;
      piece(name, "");
      continue;
    }
    piece(name, value);
  }
  if (!flagSeen) piece("flag", "");
  return out;
}

V2BoardAdapter::V2BoardAdapter(BuildConfig build, PanelContract contract, std::shared_ptr<Transport> http,
                               const Clock& clock)
    : build_(std::move(build)), contract_(std::move(contract)), http_(std::move(http)), clock_(clock) {}

// The first endpoint with a matching id wins, and an unknown id fails like an unverified contract
// does.
Result<std::string> V2BoardAdapter::endpointURL(std::string_view endpointID, std::string_view path) const {
  if (!contract_.Verified) return Fail(kConfigurationRequired);
  for (const APIEndpoint& e : build_.APIEndpoints) {
    if (e.ID != endpointID) continue;
    std::string_view base = e.BaseURL;
    // Only one trailing slash is removed, so a base ending in "/" joined with a path starting with
    // "/" gives a single slash.
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
  }
  return Fail(kConfigurationRequired);
}

Result<JSONValue> V2BoardAdapter::readWithToken(const Context& ctx, std::string_view endpointID,
                                                std::string_view path, const Session& session,
                                                std::optional<int64_t>* date) const {
  Result<std::string> url = endpointURL(endpointID, path);
  if (!url) return std::unexpected(url.error());
  HTTPRequest req{.URL = std::move(*url), .Method = "GET"};
  req.Headers["authorization"] = contract_.AuthPrefix + session.Token;
  Result<HTTPResponse> resp = http_->Request(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (Status st = RequireSuccess(*resp, "account", clock_); !st) return std::unexpected(st.error());
  // The pointer is written only when a date parses, so a reply without a readable date keeps
  // whatever an earlier read stored.
  if (const auto it = resp->Headers.find("date"); date != nullptr && it != resp->Headers.end()) {
    if (std::optional<int64_t> at = ParseHTTPDate(it->second, clock_.WallMs())) *date = at;
  }
  // Parsed only after the status check, so an error body is never read as data.
  return panelData(resp->Body);
}

Result<Session> V2BoardAdapter::Login(const Context& ctx, std::string_view endpointID, std::string_view email,
                                      std::string_view password) {
  Result<std::string> url = endpointURL(endpointID, contract_.LoginPath);
  if (!url) return std::unexpected(url.error());
  Result<std::string> body = EncodeJSON(LoginBody{std::string(email), std::string(password)});
  if (!body) return std::unexpected(body.error());
  HTTPRequest req{.URL = std::move(*url), .Method = "POST", .Body = std::move(*body)};
  req.Headers["content-type"] = "application/json";
  Result<HTTPResponse> resp = http_->Request(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // The panel answers wrong credentials with 500.
  if (resp->Status == 500) return Fail(kLoginFailed);
  if (Status st = RequireSuccess(*resp, "login", clock_); !st) return std::unexpected(st.error());
  Result<JSONValue> data = panelData(resp->Body);
  if (!data) return std::unexpected(data.error());

  // The token goes verbatim into the authorization header, so it must be a string of at most 8192
  // UTF-16 units with no CR or LF.
  const PanelValue token = fieldValue(*data, "auth_data");
  if (!token || !token->IsString() || jsUTF16Length(token->Text()) > kPanelTextMaxUnits ||
      token->Text().find_first_of("\r\n") != std::string_view::npos) {
    return Fail(kLoginFailed);
  }
  // Each login gets a new Generation; the account id stays empty until the account read below
  // fills it.
  Session session{.AccountID = "", .Email = std::string(email), .Token = std::string(token->Text()),
                  .Generation = newUUID()};

  Result<JSONValue> info = readWithToken(ctx, endpointID, contract_.AccountPath, session);
  if (!info) return std::unexpected(info.error());
  const PanelValue id = fieldValue(*info, contract_.Fields.AccountID);
  bool usableID = false;
  // The id is usable when it is a non-empty string or a whole number within plus or minus 2^53-1:
  // 42 passes, 42.5 fails, 1e300 fails.
  if (id && id->IsString()) {
    usableID = !id->Text().empty();
  } else if (const std::optional<double> n = jsNumeric(id)) {
    usableID = std::trunc(*n) == *n && std::fabs(*n) <= kMaxSafeInteger;
  }
  if (!usableID) return unavailable();
  // The number 42 is stored as the text "42".
  session.AccountID = jsValueString(id);

  // Proves that the account is readable and is the one signed in to; the
  // account itself comes with the first synchronisation.
  Result<Account> account = NormalizeAccount(*info, session, contract_, endpointID, clock_.WallMs());
  // The normalised account is dropped; only a failure matters here.
  if (!account) return std::unexpected(account.error());
  return session;
}

Result<Account> V2BoardAdapter::FetchAccount(const Context& ctx, std::string_view endpointID,
                                             const Session& session) {
  Result<DatedAccount> a = FetchAccountDated(ctx, endpointID, session);
  if (!a) return std::unexpected(a.error());
  return std::move(a->Account);
}

Result<DatedAccount> V2BoardAdapter::FetchAccountDated(const Context& ctx, std::string_view endpointID,
                                                       const Session& session) {
  // Shared by both reads through the pointer, so the descriptor read's date replaces the account
  // read's when it has one.
  std::optional<int64_t> date;
  const auto dated = [&](Result<Account> a) -> Result<DatedAccount> {
    if (!a) return std::unexpected(a.error());
    return DatedAccount{.Account = std::move(*a), .ServerDateMs = date};
  };
  Result<JSONValue> info = readWithToken(ctx, endpointID, contract_.AccountPath, session, &date);
  if (!info) return std::unexpected(info.error());
  const PanelFields& f = contract_.Fields;
  const PanelValue banned = fieldValue(*info, f.Banned);
  // A banned account (numeric 1 or true) is normalised from the account document alone, and the
  // descriptor is never requested.
  if (jsNumberEquals(banned, 1) || (banned && banned->IsBool() && banned->Bool())) {
    return dated(NormalizeAccount(*info, session, contract_, endpointID, clock_.WallMs()));
  }

  Result<JSONValue> sub = readWithToken(ctx, endpointID, contract_.DescriptorPath, session, &date);
  if (!sub) return std::unexpected(sub.error());
  // `same` uses strict equality; `sameText` compares String() forms, so an id of 5 and an id of
  // "5" count as equal.
  const auto same = [&](const std::string& name) {
    return jsStrictEqual(fieldValue(*info, name), fieldValue(*sub, name));
  };
  const auto sameText = [&](const std::string& name) {
    return jsValueString(fieldValue(*info, name)) == jsValueString(fieldValue(*sub, name));
  };
  if (!sameText(f.AccountID) || !same(f.Email) || !same(f.Expires) || !same(f.PlanID) || !sameText(f.Quota)) {
    return unavailable();  // the two answers describe different accounts or states
  }

  // The account document goes on top, so it wins over the descriptor on every shared member.
  Result<JSONValue> merged = mergeDocuments(*sub, *info);
  if (!merged) return std::unexpected(merged.error());
  return dated(NormalizeAccount(*merged, session, contract_, endpointID, clock_.WallMs()));
}

Result<SubscriptionDescriptor> V2BoardAdapter::FetchSubscriptionDescriptor(const Context& ctx,
                                                                           std::string_view endpointID,
                                                                           const Session& session) {
  Result<JSONValue> data = readWithToken(ctx, endpointID, contract_.DescriptorPath, session);
  if (!data) return std::unexpected(data.error());
  const PanelValue url = fieldValue(*data, contract_.Fields.SubscriptionURL);
  if (!url || !url->IsString() || jsUTF16Length(url->Text()) > kPanelTextMaxUnits) {
    return Fail(kSubscriptionInvalid);
  }
  // The origin is checked before parsing; HTTPSURL then gives the canonical parts.
  Result<std::string> trusted = TrustedURL(url->Text(), build_.TrustedSubscriptionOrigins);
  if (!trusted) return std::unexpected(trusted.error());
  Result<CanonicalURL> canonical = HTTPSURL(*trusted);
  if (!canonical) return std::unexpected(canonical.error());
  // Rebuilt from the canonical host, port and path, always with "?" followed by a query that holds
  // "flag=".
  std::string text = "https://" + canonical->HostPort() + canonical->Path + "?" +
                     subscriptionFlagQuery(canonical->HasQuery ? std::string_view(canonical->Query) : "");
  // AuthoritativeEmpty stays false, so an empty node list from this panel is not taken to mean
  // that there are no nodes.
  return SubscriptionDescriptor{.URL = std::move(text), .Format = std::string(kSubscriptionFormat),
                                .AuthoritativeEmpty = false};
}

Result<std::string> V2BoardAdapter::FetchNodes(const Context& ctx, const SubscriptionDescriptor& descriptor) {
  // The descriptor is a caller-supplied value, so its URL is checked against the trusted origins
  // again.
  Result<std::string> url = TrustedURL(descriptor.URL, build_.TrustedSubscriptionOrigins);
  if (!url) return std::unexpected(url.error());
  // The subscription URL carries its own credential: the session token stays home.
  HTTPRequest req{.URL = std::move(*url), .Method = "GET", .MaxBytes = kNodeListMaxBytes};
  Result<HTTPResponse> resp = http_->Request(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (Status st = RequireSuccess(*resp, "subscription", clock_); !st) return std::unexpected(st.error());
  // The body is returned unparsed, within the kNodeListMaxBytes cap set on the request.
  return std::move(resp->Body);
}

Status V2BoardAdapter::Logout(const Context& ctx, std::string_view endpointID, const Session& session) {
  // Without a logout path the call succeeds and the panel is never contacted.
  if (!contract_.LogoutPath) return Ok();

  // The panel ends one session by its id, which only the token's claims carry.
  std::vector<std::string_view> parts;
  std::string_view rest = session.Token;
  // "a.b.c" gives three parts; "a.b" or "a.b.c.d" fails below.
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) return unavailable();
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // Token issuers do not all clear the unused bits; the panel reads them as plain base64url.
  const std::optional<std::string> claims = decodeBase64URLLenient(payload);
  if (!claims) return unavailable();
  Result<JSONValue> doc = StrictJSON(*claims, kPanelReplyMaxBytes);
  if (!doc) return std::unexpected(doc.error());
  const PanelValue sessionID = fieldValue(*doc, "session");
  // The claims must form an object whose "session" string matches the pattern in full.
  if (!doc->IsObject() || !sessionID || !sessionID->IsString() ||
      !patterns().sessionClaim.FullMatch(sessionID->Text())) {
    return unavailable();
  }

  Result<std::string> url = endpointURL(endpointID, *contract_.LogoutPath);
  if (!url) return std::unexpected(url.error());
  Result<std::string> body = EncodeJSON(LogoutBody{std::string(sessionID->Text())});
  if (!body) return std::unexpected(body.error());
  HTTPRequest req{.URL = std::move(*url), .Method = "POST", .Body = std::move(*body)};
  req.Headers["content-type"] = "application/json";
  // The session id goes in the body, but the panel also expects the token itself in the header.
  req.Headers["authorization"] = contract_.AuthPrefix + session.Token;
  Result<HTTPResponse> resp = http_->Request(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  if (Status st = RequireSuccess(*resp, "account", clock_); !st) return st;
  Result<JSONValue> reply = StrictJSON(resp->Body, kPanelReplyMaxBytes);
  if (!reply) return std::unexpected(reply.error());
  const PanelValue confirmed = fieldValue(*reply, "data");
  // The panel must answer with "data" set to true; false or a missing member counts as not
  // confirmed.
  if (!confirmed || !confirmed->IsBool() || !confirmed->Bool()) return unavailable();
  return Ok();
}

}  // namespace kestrune
