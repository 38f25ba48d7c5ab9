/*
 * Implements the checks that the preference, build-configuration and policy records in schema.h
 * can run on their own fields. Each Validate walks its record's fields in a fixed order and
 * returns at the first failure, so a record with several faults reports only the earliest one.
 * Parent records run their own scalar and list checks before calling their children's Validate,
 * and they pass a failing child's Status back unchanged. The helpers in the anonymous namespace
 * let BuildConfig and Policy share the URL-list, optional-URL and environment/channel word checks.
 */
#include "core/foundation/schema.h"

#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Every failure built in this file comes through here, so all of them carry the same kInvalidInput
// code and the call names no field.
Status invalid() { return Fail(kInvalidInput); }

// A URL list: its count first, then every element.
bool urlList(const std::vector<std::string>& urls, size_t maximum) {
  // An empty list passes, because the loop then never runs.
  if (urls.size() > maximum) return false;
  for (const std::string& url : urls) {
    if (!validURL(url)) return false;
  }
  return true;
}

// Used for BuildLinks, whose links are optional; the lambda tests the string held inside a present
// optional.
bool nullOrURL(const std::optional<std::string>& url) {
  return nullableCheck(url, [](const std::string& u) { return validURL(u); });
}

// BuildConfig and Policy both use these, so they accept the same environment and channel words.
bool environmentWord(std::string_view env) { return oneOf(env, {"test", "production"}); }
bool channelWord(std::string_view channel) { return oneOf(channel, {"test", "stable"}); }

}  // namespace

Status Preferences::Validate() const {
  // AutoConnect and LaunchAtLogin are booleans and get no check here.
  if (!oneOf(Mode, {"rule", "global"})) return Fail(kInvalidInput);
  if (!nullableCheck(NodeID, [](const std::string& id) { return boundedText(id, 1, 256); })) {
    return Fail(kInvalidInput);
  }
  if (!oneOf(CloseBehavior, {"tray", "ask"})) return Fail(kInvalidInput);
  return invalidUnless(oneOf(Theme, {"light", "dark", "system"}));
}

// ---------------------------------------------------------------------------
// Build configuration.

Status APIEndpoint::Validate() const {
  if (!textField(ID)) return invalid();
  if (!validURL(BaseURL)) return invalid();
  return invalidUnless(safeInteger(Priority));
}

Status BuildLinks::Validate() const {
  return invalidUnless(nullOrURL(Website) && nullOrURL(Renew) && nullOrURL(Help));
}

kestrune::Status HealthTarget::Validate() const {
  if (!validURL(URL)) return invalid();
  // Inside this member function, Status names the int64_t field rather than the type, so this line
  // bounds the expected HTTP code to the 200–299 band passed to inRange.
  if (!inRange<int64_t>(Status, 200, 299)) return invalid();
  if (!validDigest(BodySHA256)) return invalid();
  return invalidUnless(textField(FailureDomain));
}

Status HardLimits::Validate() const {
  // The zero defaults fail this test, so a default-constructed HardLimits is rejected. The 604800
  // here matches Refresh's upper bound for MaxSnapshotAgeSec.
  return invalidUnless(StartupNetworkBudgetSec == 20 && NetworkTransactionSec == 15 &&
                       MaxSnapshotAgeSec == 604800 && SubscriptionDecodedMaxBytes == 10485760 &&
                       SubscriptionMaxNodes == 5000);
}

Status BuildConfig::Validate() const {
  // Checks run in this order: fixed scalars and words, then list sizes, then list elements, then
  // nested records. The first failure in that order is the one returned.
  if (SchemaVersion != 2) return invalid();
  if (!textField(ProductID) || !textField(AppID) || !textField(Name)) return invalid();
  if (!environmentWord(Environment)) return invalid();
  if (!channelWord(Channel)) return invalid();
  if (!textField(TenantID)) return invalid();
  if (AdapterID != "v2board-explicit-v1" || SubscriptionFormatID != "v2ray-uri-base64-v1") {
    return invalid();
  }
  // Sizes are checked before elements, so with 9 endpoints the call returns here without
  // validating any of them.
  if (APIEndpoints.size() > 8 || HealthTargets.size() > 3) return invalid();
  if (!urlList(TrustedSubscriptionOrigins, 16) || !urlList(TrustedWebOrigins, 16) ||
      !urlList(TrustedResourceOrigins, 16) || !urlList(TrustedUpdateOrigins, 16) ||
      !urlList(PolicyURLs, 8) || !urlList(UpdateFeedURLs, 8)) {
    return invalid();
  }
  // Only the PEM text is bounded, to at most 2048 through boundedText; the key identifiers are not
  // examined.
  for (const auto* keys : {&PolicyKeys, &UpdateKeys}) {
    for (const auto& [id, pem] : *keys) {
      if (!boundedText(pem, 0, 2048)) return invalid();
    }
  }
  // No count limit applies to this list here.
  for (const std::string& cap : ProtocolCapabilities) {
    if (!oneOf(cap, {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"})) {
      return invalid();
    }
  }
  for (const APIEndpoint& ep : APIEndpoints) {
    if (Status st = ep.Validate(); !st) return st;
  }
  for (const HealthTarget& target : HealthTargets) {
    if (Status st = target.Validate(); !st) return st;
  }
  if (Status st = Links.Validate(); !st) return st;
  // HardLimits is checked last, so its Status is the result when everything before it passes.
  return HardLimits.Validate();
}

// ---------------------------------------------------------------------------
// Policy.

Status PolicyEndpoints::Validate() const {
  // An empty ordering fails, while an empty disabled list passes; neither list is checked for
  // duplicates or for overlap with the other.
  if (!inRange<size_t>(OrderedIDs.size(), 1, 8)) return invalid();
  if (TemporarilyDisabledIDs.size() > 8) return invalid();
  for (const auto* ids : {&OrderedIDs, &TemporarilyDisabledIDs}) {
    for (const std::string& id : *ids) {
      if (!textField(id)) return invalid();
    }
  }
  return Ok();
}

Status Refresh::Validate() const {
  if (!inRange<int64_t>(SubscriptionIntervalSec, 300, 21600)) return invalid();
  if (!inRange<int64_t>(AccountIntervalSec, 60, 3600)) return invalid();
  if (!inRange<int64_t>(PolicyIntervalSec, 300, 3600)) return invalid();
  // The final line also requires the snapshot age to exceed 1.1 times the subscription interval
  // plus 80. For example, an interval of 21600 needs an age above about 23840, while 300 needs
  // only about 410, which is already below the 600 floor.
  if (!inRange<int64_t>(MaxSnapshotAgeSec, 600, 604800)) return invalid();
  // This cross-field rule makes, for example, subscription 300 with account 600 fail, even though
  // each value is in range on its own.
  if (SubscriptionIntervalSec < AccountIntervalSec) return invalid();
  // In double precision on purpose: 3600 x 1.1 + 80 is a hair above 4040.
  return invalidUnless(double(MaxSnapshotAgeSec) > double(SubscriptionIntervalSec) * 1.1 + 80);
}

Status Announcement::Validate() const {
  if (!textField(ID)) return invalid();
  return invalidUnless(boundedText(Text, 0, 2000));
}

Status PolicyUI::Validate() const {
  if (ExpiryReminderDays.size() > 5) return invalid();
  for (int64_t days : ExpiryReminderDays) {
    if (!inRange<int64_t>(days, 1, 30)) return invalid();
  }
  // A null announcement passes; a present one is checked last and its Status is returned directly.
  if (Announcement) return Announcement->Validate();
  return Ok();
}

Status Links::Validate() const {
  // Unlike nullOrURL for BuildLinks, all three links must be valid URLs.
  return invalidUnless(validURL(Website) && validURL(Renew) && validURL(Help));
}

Status NodeOperation::Validate() const {
  if (!textField(NodeID)) return invalid();
  if (!nullableCheck(Group, [](const std::string& g) { return textField(g); })) return invalid();
  return invalidUnless(nullableCheck(Order, [](int64_t o) { return safeInteger(o); }));
}

Status Resource::Validate() const {
  if (!boundedText(ID, 1, kResourceIDMax)) return invalid();
  if (!inRange<int64_t>(Version, 1, kMaxSafeInt)) return invalid();
  if (!validURL(URL)) return invalid();
  if (!validDigest(SHA256)) return invalid();
  // A Bytes value of 0 fails, so an empty resource is refused.
  if (!inRange<int64_t>(Bytes, 1, 33554432)) return invalid();
  return invalidUnless(validUTC(ExpiresAt));
}

Status PolicyRouting::Validate() const {
  if (TemplateID != "cn-direct-default-proxy-v1") return invalid();
  if (DNSTemplateID != "real-dns-split-v1") return invalid();
  if (Resource) return Resource->Validate();
  return Ok();
}

Status Maintenance::Validate() const {
  if (!boundedText(Reason, 1, 500)) return invalid();
  // Each timestamp must pass validUTC on its own; StartsAt is not compared with EndsAt.
  if (!validUTC(StartsAt) || !validUTC(EndsAt)) return invalid();
  // An empty platform list fails; repeated platforms pass.
  if (Platforms.empty()) return invalid();
  for (const std::string& platform : Platforms) {
    if (!oneOf(platform, {"win32", "darwin", "linux"})) return invalid();
  }
  return Ok();
}

Status PolicyUpdate::Validate() const {
  if (!inRange<int64_t>(CheckIntervalSec, 3600, 86400)) return invalid();
  return invalidUnless(
      nullableCheck(NoticeText, [](const std::string& t) { return boundedText(t, 0, 1000); }));
}

Status Policy::Validate() const {
  if (SchemaVersion != 2) return invalid();
  if (!inRange<int64_t>(PolicyVersion, 1, kMaxSafeInt)) return invalid();
  if (!textField(ProductID)) return invalid();
  if (!environmentWord(Environment) || !channelWord(Channel)) return invalid();
  if (!validUTC(IssuedAt) || !validUTC(NotBefore) || !validUTC(ExpiresAt)) return invalid();
  // The 5000 cap on NodeOperations equals the value HardLimits requires for SubscriptionMaxNodes.
  if (RequiredCapabilities.size() > 10 || NodeOperations.size() > 5000) return invalid();
  for (const std::string& cap : RequiredCapabilities) {
    if (!oneOf(cap, {"tun", "policy-schema-2"})) return invalid();
  }
  for (const NodeOperation& op : NodeOperations) {
    if (Status st = op.Validate(); !st) return st;
  }
  // Sub-records are checked from Endpoints through Update, and the optional Maintenance comes
  // last, so its Status is returned when it is present.
  if (Status st = Endpoints.Validate(); !st) return st;
  if (Status st = Refresh.Validate(); !st) return st;
  if (Status st = UI.Validate(); !st) return st;
  if (Status st = Links.Validate(); !st) return st;
  if (Status st = Routing.Validate(); !st) return st;
  if (Status st = Update.Validate(); !st) return st;
  if (Maintenance) return Maintenance->Validate();
  return Ok();
}

}  // namespace kestrune
