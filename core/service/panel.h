// The account panel: the embedded contract that says which API paths and
// members to use, the reading of the panel's answers with the web platform's
// value rules, and the adapter that signs in, reads the account and the
// subscription, downloads the node list and signs out.
//
// The panel's replies are read strictly as JSON but stay untyped trees: only
// the members the contract names are interpreted, as the panel's own web page
// would see them, so a value that does not fit becomes "unknown", not an error.
//
//   PanelContract contract;                       // decoded strictly, Validate passed
//   V2BoardAdapter panel(build, contract, NewDirectHTTPSTransport());
//   Result<Session> s = panel.Login(ctx, "primary", email, password);
//   Result<Account> a = panel.FetchAccount(ctx, "primary", *s);
//   Result<SubscriptionDescriptor> d = panel.FetchSubscriptionDescriptor(ctx, "primary", *s);
//   Result<std::string> body = panel.FetchNodes(ctx, *d);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/foundation/errors.h"
#include "core/service/http.h"
#include "core/foundation/json.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"

namespace kestrune {

// ---------------------------------------------------------------- contract

// The panel member name of each account role, looked up in a reply's data object.
struct PanelFields {
  std::string AccountID;
  std::string Email;
  std::string Banned;
  std::string PlanID;
  std::string Expires;
  std::string Quota;
  std::string Upload;
  std::string Download;
  std::string SubscriptionURL;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("accountId", &PanelFields::AccountID),
        jsonField("email", &PanelFields::Email),
        jsonField("banned", &PanelFields::Banned),
        jsonField("planId", &PanelFields::PlanID),
        jsonField("expires", &PanelFields::Expires),
        jsonField("quota", &PanelFields::Quota),
        jsonField("upload", &PanelFields::Upload),
        jsonField("download", &PanelFields::Download),
        jsonField("subscriptionUrl", &PanelFields::SubscriptionURL),
    };
  }
  bool operator==(const PanelFields&) const = default;
};

struct PanelContract {
  bool Verified = false;  // false: every panel operation fails
  std::string Deployment;  // a free note
  std::string BranchCommit;  // quoted in the authorisation evidence
  std::string LoginPath;
  std::string AccountPath;
  std::string DescriptorPath;
  std::string AuthPrefix;  // before the token in "authorization": empty or "Bearer "
  std::string ExpiryUnit;  // "seconds"
  std::optional<std::string> LogoutPath;  // null: the panel has no sign-out call
  bool ActivePlanAuthorizesService = false;
  bool NullExpiryIsUnlimited = false;
  bool ZeroQuotaIsUnlimited = false;
  PanelFields Fields;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("verified", &PanelContract::Verified),
        jsonField("deployment", &PanelContract::Deployment),
        jsonField("branchCommit", &PanelContract::BranchCommit),
        jsonField("loginPath", &PanelContract::LoginPath),
        jsonField("accountPath", &PanelContract::AccountPath),
        jsonField("descriptorPath", &PanelContract::DescriptorPath),
        jsonField("authPrefix", &PanelContract::AuthPrefix),
        jsonField("expiryUnit", &PanelContract::ExpiryUnit),
        jsonField("logoutPath", &PanelContract::LogoutPath, kNullable, "null"),
        jsonField("activePlanAuthorizesService", &PanelContract::ActivePlanAuthorizesService),
        jsonField("nullExpiryIsUnlimited", &PanelContract::NullExpiryIsUnlimited),
        jsonField("zeroQuotaIsUnlimited", &PanelContract::ZeroQuotaIsUnlimited),
        jsonField("fields", &PanelContract::Fields),
    };
  }
  // Only the paths, the prefix and the unit are checked; INVALID_INPUT.
  Status Validate() const;
  bool operator==(const PanelContract&) const = default;
};

// ---------------------------------------------------------------- values

// A node of a panel document, or nullopt for a member the object does not
// have: the script engine's undefined, which is not null.
using PanelValue = std::optional<JSONValue>;

// The member of an object, or nullopt when it has none (or is no object).
PanelValue fieldValue(const JSONValue& object, std::string_view name);
// The script engine's String() of the value.
std::string jsValueString(const PanelValue& value);
// A number node as a finite double; nullopt for anything else, numeric text too.
std::optional<double> jsNumeric(const PanelValue& value);
bool jsNumberEquals(const PanelValue& value, double d);
// The script engine's === on two values from different documents: arrays and
// objects are never equal.
bool jsStrictEqual(const PanelValue& a, const PanelValue& b);
// A byte count as canonical decimal text: a decimal text of at most 30 digits,
// or a whole number from 0 to 2^53-1.
std::optional<std::string> byteCount(const PanelValue& value);
// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
std::string isoTime(int64_t ms);

// Canonical decimal texts of any length (no sign, no leading zeros).
std::string addDecimal(std::string_view a, std::string_view b);
// <0, 0 or >0 as a is less than, equal to or greater than b.
int compareDecimal(std::string_view a, std::string_view b);
// Equality under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// Turns one account document (a data object) into the account record. Only the
// session's account id and e-mail are read. CONTROL_UNAVAILABLE when the
// document belongs to another account; the record's own rules may refuse the
// result with INVALID_INPUT.
Result<Account> NormalizeAccount(const JSONValue& document, const Session& session, const PanelContract& contract,
                                 std::string_view sourceEndpointID, int64_t observedAtMs);

// ---------------------------------------------------------------- adapter

inline constexpr std::string_view kSubscriptionFormat = "v2ray-uri-base64-v1";
// Panel replies and the token's claims are read under this limit.
inline constexpr size_t kPanelReplyMaxBytes = 262144;
inline constexpr int64_t kNodeListMaxBytes = 14680064;
// The longest token and subscription URL accepted, in UTF-16 units.
inline constexpr size_t kPanelTextMaxUnits = 8192;

struct SubscriptionDescriptor {
  std::string URL;
  std::string Format;
  bool AuthoritativeEmpty = false;  // whether an empty node list means "no nodes"

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("url", &SubscriptionDescriptor::URL),
        jsonField("format", &SubscriptionDescriptor::Format),
        jsonField("authoritativeEmpty", &SubscriptionDescriptor::AuthoritativeEmpty),
    };
  }
  bool operator==(const SubscriptionDescriptor&) const = default;
};

// An account with the time the panel's answer gave in its "Date" header.
struct DatedAccount {
  kestrune::Account Account;
  std::optional<int64_t> ServerDateMs;  // absent or unreadable: none
};

// The client's only speaker of the panel's API. Every call names the API
// endpoint by its id; choosing one and failing over are the caller's work.
class Panel {
 public:
  virtual ~Panel() = default;
  [[nodiscard]] virtual Result<Account> FetchAccount(const Context& ctx, std::string_view endpointID,
                                                     const Session& session) = 0;
  // The subscription body as it came.
  [[nodiscard]] virtual Result<std::string> FetchNodes(const Context& ctx,
                                                       const SubscriptionDescriptor& descriptor) = 0;
  [[nodiscard]] virtual Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context& ctx,
                                                                                   std::string_view endpointID,
                                                                                   const Session& session) = 0;
  [[nodiscard]] virtual Result<Session> Login(const Context& ctx, std::string_view endpointID,
                                              std::string_view email, std::string_view password) = 0;
  [[nodiscard]] virtual Status Logout(const Context& ctx, std::string_view endpointID, const Session& session) = 0;
  // FetchAccount with the panel's own time as evidence for the clock; a panel
  // that cannot tell gives none.
  [[nodiscard]] virtual Result<DatedAccount> FetchAccountDated(const Context& ctx, std::string_view endpointID,
                                                               const Session& session) {
    Result<kestrune::Account> a = FetchAccount(ctx, endpointID, session);
    if (!a) return std::unexpected(a.error());
    return DatedAccount{.Account = std::move(*a), .ServerDateMs = std::nullopt};
  }
};

// The data object of a panel reply: INVALID_INPUT when the body is not strict
// JSON, CONTROL_UNAVAILABLE when it is not an object with an object "data".
Result<JSONValue> panelData(std::string_view body);

// The raw query with its "flag" parameter emptied (added when missing), every
// piece written again in form encoding.
std::string subscriptionFlagQuery(std::string_view rawQuery);

// A V2Board panel, driven by the contract and the build's API endpoints.
// Immutable: any number of calls may run at once.
class V2BoardAdapter final : public Panel {
 public:
  // The clock gives the observation time of accounts and reads Retry-After.
  V2BoardAdapter(BuildConfig build, PanelContract contract, std::shared_ptr<Transport> http,
                 const Clock& clock = SystemClock());

  [[nodiscard]] Result<Account> FetchAccount(const Context& ctx, std::string_view endpointID,
                                             const Session& session) override;
  [[nodiscard]] Result<std::string> FetchNodes(const Context& ctx, const SubscriptionDescriptor& descriptor) override;
  [[nodiscard]] Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context& ctx,
                                                                           std::string_view endpointID,
                                                                           const Session& session) override;
  [[nodiscard]] Result<Session> Login(const Context& ctx, std::string_view endpointID, std::string_view email,
                                      std::string_view password) override;
  [[nodiscard]] Status Logout(const Context& ctx, std::string_view endpointID, const Session& session) override;
  // The date of the last answer the account was read from that had one.
  [[nodiscard]] Result<DatedAccount> FetchAccountDated(const Context& ctx, std::string_view endpointID,
                                                       const Session& session) override;

 private:
  Result<std::string> endpointURL(std::string_view endpointID, std::string_view path) const;
  // GET of a panel path with the session's token; the reply's data object.
  // date, when given, receives the answer's "Date" header when it has a readable one.
  Result<JSONValue> readWithToken(const Context& ctx, std::string_view endpointID, std::string_view path,
                                  const Session& session, std::optional<int64_t>* date = nullptr) const;

  const BuildConfig build_;
  const PanelContract contract_;
  const std::shared_ptr<Transport> http_;
  const Clock& clock_;
};

}  // namespace kestrune
