// Configuration and preference records with their rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"

namespace kestrune {

// The user's choices, kept in "preferences.json" and carried whole by the
// "preferences" command.
struct Preferences {
  std::string Mode;                   // "rule" or "global"
  std::optional<std::string> NodeID;  // null for automatic choice
  // AutoConnect and LaunchAtLogin have no rule in Validate; any boolean passes.
  bool AutoConnect = false;
  bool LaunchAtLogin = false;
  std::string CloseBehavior;  // "tray" or "ask"
  std::string Theme;          // "light", "dark" or "system"

  // Pairs each JSON key with its member; nodeId is the only entry marked kNullable, matching the
  // record's one optional member.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("mode", &Preferences::Mode),
        jsonField("nodeId", &Preferences::NodeID, kNullable),
        jsonField("autoConnect", &Preferences::AutoConnect),
        jsonField("launchAtLogin", &Preferences::LaunchAtLogin),
        jsonField("closeBehavior", &Preferences::CloseBehavior),
        jsonField("theme", &Preferences::Theme),
    };
  }
  // Fails with kInvalidInput unless the three word fields match their lists and a present NodeID
  // is 1 to 256 long.
  Status Validate() const;
  // Defaulted equality compares every member, so two Preferences that differ only in whether
  // NodeID is present are unequal.
  bool operator==(const Preferences&) const = default;
};

// ---------------------------------------------------------------------------
// Build configuration: the embedded document that ties the client to one
// deployment. These are the rules every configuration passes on its own; the
// trust and production rules come on top of them at start-up.

struct APIEndpoint {
  // ID must pass textField, BaseURL validURL and Priority safeInteger; endpoints are not compared
  // with one another, so duplicate IDs or priorities pass.
  std::string ID;
  std::string BaseURL;
  int64_t Priority = 0;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &APIEndpoint::ID),
        jsonField("baseUrl", &APIEndpoint::BaseURL),
        jsonField("priority", &APIEndpoint::Priority),
    };
  }
  Status Validate() const;
  bool operator==(const APIEndpoint&) const = default;
};

// Present in every configuration, but each link may be null.
struct BuildLinks {
  // A null link passes Validate; a present one must pass validURL.
  std::optional<std::string> Website;
  std::optional<std::string> Renew;
  std::optional<std::string> Help;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("website", &BuildLinks::Website, kNullable),
        jsonField("renew", &BuildLinks::Renew, kNullable),
        jsonField("help", &BuildLinks::Help, kNullable),
    };
  }
  Status Validate() const;
  bool operator==(const BuildLinks&) const = default;
};

// A URL a node probe fetches through the node, and the answer it must give.
struct HealthTarget {
  std::string URL;
  // Validate limits this to 200 through 299 via inRange, so the default 0 fails.
  int64_t Status = 0;  // the HTTP status
  // Must pass validDigest; nothing else compares it here.
  std::string BodySHA256;
  // Must pass textField.
  std::string FailureDomain;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("url", &HealthTarget::URL),
        jsonField("status", &HealthTarget::Status),
        jsonField("bodySha256", &HealthTarget::BodySHA256),
        jsonField("failureDomain", &HealthTarget::FailureDomain),
    };
  }
  // Qualified: the member Status hides the type inside the record.
  kestrune::Status Validate() const;
  bool operator==(const HealthTarget&) const = default;
};

// Written into the configuration so that a build cannot loosen them; every
// value must be exactly the fixed one.
struct HardLimits {
  // Each zero default differs from its required value (20, 15, 604800, 10485760 and 5000 in field
  // order), so a default-constructed HardLimits fails Validate.
  int64_t StartupNetworkBudgetSec = 0;
  int64_t NetworkTransactionSec = 0;
  int64_t MaxSnapshotAgeSec = 0;
  int64_t SubscriptionDecodedMaxBytes = 0;
  int64_t SubscriptionMaxNodes = 0;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("startupNetworkBudgetSec", &HardLimits::StartupNetworkBudgetSec),
        jsonField("networkTransactionSec", &HardLimits::NetworkTransactionSec),
        jsonField("maxSnapshotAgeSec", &HardLimits::MaxSnapshotAgeSec),
        jsonField("subscriptionDecodedMaxBytes", &HardLimits::SubscriptionDecodedMaxBytes),
        jsonField("subscriptionMaxNodes", &HardLimits::SubscriptionMaxNodes),
    };
  }
  Status Validate() const;
  bool operator==(const HardLimits&) const = default;
};

// Validate checks the fixed identifiers, list sizes and words, then each endpoint and health
// target, then the links and the hard limits, and returns the first failure.
struct BuildConfig {
  // Validate accepts only 2.
  int64_t SchemaVersion = 0;
  std::string ProductID;
  std::string AppID;
  std::string Name;
  std::string Environment;  // "test" or "production"
  std::string Channel;      // "test" or "stable"
  std::string TenantID;
  // AdapterID and SubscriptionFormatID each have exactly one accepted value in Validate.
  std::string AdapterID;
  // Validate does not examine this flag, nor NodeCapabilitiesConfirmed or
  // AllowUnverifiedNodeTrials.
  bool DeploymentVerified = false;
  std::string SubscriptionFormatID;
  // At most 8 entries, each checked with APIEndpoint::Validate.
  std::vector<APIEndpoint> APIEndpoints;
  // Each trusted-origin list holds at most 16 URLs, and PolicyURLs and UpdateFeedURLs at most 8;
  // every entry must pass validURL.
  std::vector<std::string> TrustedSubscriptionOrigins;
  std::vector<std::string> TrustedWebOrigins;
  std::vector<std::string> TrustedResourceOrigins;
  std::vector<std::string> PolicyURLs;
  std::vector<std::string> UpdateFeedURLs;
  std::vector<std::string> TrustedUpdateOrigins;
  BuildLinks Links;
  std::map<std::string, std::string> PolicyKeys;  // key identifier -> PEM public key
  // Checked like PolicyKeys: each PEM value is bounded to 2048 by boundedText, and the identifiers
  // are not checked.
  std::map<std::string, std::string> UpdateKeys;
  // Every entry must be one of five capability words; no count limit is applied.
  std::vector<std::string> ProtocolCapabilities;
  bool NodeCapabilitiesConfirmed = false;
  bool AllowUnverifiedNodeTrials = false;
  // At most 3 entries, each checked with HealthTarget::Validate.
  std::vector<HealthTarget> HealthTargets;
  // Qualified because the member shares its type's name; the Refresh, Links, Announcement,
  // Resource and Maintenance members below are qualified for the same reason.
  kestrune::HardLimits HardLimits;

  // allowUnverifiedNodeTrials and healthTargets are the only entries given kRequired together with
  // a JSON text literal.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &BuildConfig::SchemaVersion),
        jsonField("productId", &BuildConfig::ProductID),
        jsonField("appId", &BuildConfig::AppID),
        jsonField("name", &BuildConfig::Name),
        jsonField("environment", &BuildConfig::Environment),
        jsonField("channel", &BuildConfig::Channel),
        jsonField("tenantId", &BuildConfig::TenantID),
        jsonField("adapterId", &BuildConfig::AdapterID),
        jsonField("deploymentVerified", &BuildConfig::DeploymentVerified),
        jsonField("subscriptionFormatId", &BuildConfig::SubscriptionFormatID),
        jsonField("apiEndpoints", &BuildConfig::APIEndpoints),
        jsonField("trustedSubscriptionOrigins", &BuildConfig::TrustedSubscriptionOrigins),
        jsonField("trustedWebOrigins", &BuildConfig::TrustedWebOrigins),
        jsonField("trustedResourceOrigins", &BuildConfig::TrustedResourceOrigins),
        jsonField("policyUrls", &BuildConfig::PolicyURLs),
        jsonField("updateFeedUrls", &BuildConfig::UpdateFeedURLs),
        jsonField("trustedUpdateOrigins", &BuildConfig::TrustedUpdateOrigins),
        jsonField("links", &BuildConfig::Links),
        jsonField("policyKeys", &BuildConfig::PolicyKeys),
        jsonField("updateKeys", &BuildConfig::UpdateKeys),
        jsonField("protocolCapabilities", &BuildConfig::ProtocolCapabilities),
        jsonField("nodeCapabilitiesConfirmed", &BuildConfig::NodeCapabilitiesConfirmed),
        jsonField("allowUnverifiedNodeTrials", &BuildConfig::AllowUnverifiedNodeTrials, kRequired,
                  "false"),
        jsonField("healthTargets", &BuildConfig::HealthTargets, kRequired, "[]"),
        jsonField("hardLimits", &BuildConfig::HardLimits),
    };
  }
  Status Validate() const;
  bool operator==(const BuildConfig&) const = default;
};

// ---------------------------------------------------------------------------
// Policy: the operator's signed instructions to deployed clients. These are the
// rules a policy passes on its own; comparing it with the build, the clock or
// earlier policies is the policy service's work.

struct PolicyEndpoints {
  // Must hold 1 to 8 IDs, each passing textField.
  std::vector<std::string> OrderedIDs;
  // Holds 0 to 8 IDs, each passing textField; entries may also appear in OrderedIDs.
  std::vector<std::string> TemporarilyDisabledIDs;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("orderedIds", &PolicyEndpoints::OrderedIDs),
        jsonField("temporarilyDisabledIds", &PolicyEndpoints::TemporarilyDisabledIDs),
    };
  }
  Status Validate() const;
  bool operator==(const PolicyEndpoints&) const = default;
};

// Validate keeps SubscriptionIntervalSec at or above AccountIntervalSec, and keeps
// MaxSnapshotAgeSec above 1.1 times the subscription interval plus 80.
struct Refresh {
  // Accepted range is 300 to 21600.
  int64_t SubscriptionIntervalSec = 0;
  // Accepted range is 60 to 3600.
  int64_t AccountIntervalSec = 0;
  // Accepted range is 300 to 3600.
  int64_t PolicyIntervalSec = 0;
  // Accepted range is 600 to 604800.
  int64_t MaxSnapshotAgeSec = 0;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("subscriptionIntervalSec", &Refresh::SubscriptionIntervalSec),
        jsonField("accountIntervalSec", &Refresh::AccountIntervalSec),
        jsonField("policyIntervalSec", &Refresh::PolicyIntervalSec),
        jsonField("maxSnapshotAgeSec", &Refresh::MaxSnapshotAgeSec),
    };
  }
  Status Validate() const;
  bool operator==(const Refresh&) const = default;
};

struct Announcement {
  std::string ID;
  // May be empty, up to 2000 per boundedText; the ID must pass textField.
  std::string Text;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &Announcement::ID),
        jsonField("text", &Announcement::Text),
    };
  }
  Status Validate() const;
  bool operator==(const Announcement&) const = default;
};

struct PolicyUI {
  // Up to 5 entries, each 1 to 30; duplicates and any order pass.
  std::vector<int64_t> ExpiryReminderDays;
  // Validate does not examine this flag.
  bool ShowTrafficSummary = false;
  std::optional<kestrune::Announcement> Announcement;  // null: no notice

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("expiryReminderDays", &PolicyUI::ExpiryReminderDays),
        jsonField("showTrafficSummary", &PolicyUI::ShowTrafficSummary),
        jsonField("announcement", &PolicyUI::Announcement, kNullable),
    };
  }
  Status Validate() const;
  bool operator==(const PolicyUI&) const = default;
};

// Unlike the build's links, none of these may be null.
struct Links {
  // Each of the three must pass validURL.
  std::string Website;
  std::string Renew;
  std::string Help;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("website", &Links::Website),
        jsonField("renew", &Links::Renew),
        jsonField("help", &Links::Help),
    };
  }
  Status Validate() const;
  bool operator==(const Links&) const = default;
};

struct NodeOperation {
  // Must pass textField; the policy does not reject repeated NodeIDs across its operations.
  std::string NodeID;
  // Validate does not examine these three flags.
  bool HiddenFromList = false;
  bool EligibleForAuto = false;
  bool DisabledForConnection = false;
  std::optional<int64_t> Order;      // may be absent, never null
  std::optional<std::string> Group;  // may be absent, never null

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("nodeId", &NodeOperation::NodeID),
        jsonField("hiddenFromList", &NodeOperation::HiddenFromList),
        jsonField("eligibleForAuto", &NodeOperation::EligibleForAuto),
        jsonField("disabledForConnection", &NodeOperation::DisabledForConnection),
        jsonField("order", &NodeOperation::Order, kOmitEmpty),
        jsonField("group", &NodeOperation::Group, kOmitEmpty),
    };
  }
  Status Validate() const;
  bool operator==(const NodeOperation&) const = default;
};

// The routing rule resource to download.
// A rule resource's id, in code points: the policy names no longer one than
// the anti-rollback ledger can keep.
inline constexpr size_t kResourceIDMax = 160;

// Validate bounds the ID length to 1..kResourceIDMax, Version to 1..kMaxSafeInt and Bytes to
// 1..33554432, and requires SHA256 to pass validDigest and ExpiresAt to pass validUTC.
struct Resource {
  std::string ID;
  int64_t Version = 0;
  std::string URL;
  std::string SHA256;
  int64_t Bytes = 0;
  std::string ExpiresAt;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &Resource::ID),
        jsonField("version", &Resource::Version),
        jsonField("url", &Resource::URL),
        jsonField("sha256", &Resource::SHA256),
        jsonField("bytes", &Resource::Bytes),
        jsonField("expiresAt", &Resource::ExpiresAt),
    };
  }
  Status Validate() const;
  bool operator==(const Resource&) const = default;
};

struct PolicyRouting {
  // Only "cn-direct-default-proxy-v1" is accepted, and DNSTemplateID accepts only
  // "real-dns-split-v1".
  std::string TemplateID;
  std::string DNSTemplateID;
  std::optional<kestrune::Resource> Resource;  // null: no rule resource

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("templateId", &PolicyRouting::TemplateID),
        jsonField("dnsTemplateId", &PolicyRouting::DNSTemplateID),
        jsonField("resource", &PolicyRouting::Resource, kNullable),
    };
  }
  Status Validate() const;
  bool operator==(const PolicyRouting&) const = default;
};

struct Maintenance {
  // Must be 1 to 500 long per boundedText.
  std::string Reason;
  // StartsAt and EndsAt each pass validUTC alone; their order is not checked.
  std::string StartsAt;
  std::string EndsAt;
  // Must be non-empty.
  std::vector<std::string> Platforms;  // "win32", "darwin" or "linux"

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("reason", &Maintenance::Reason),
        jsonField("startsAt", &Maintenance::StartsAt),
        jsonField("endsAt", &Maintenance::EndsAt),
        jsonField("platforms", &Maintenance::Platforms),
    };
  }
  Status Validate() const;
  bool operator==(const Maintenance&) const = default;
};

struct PolicyUpdate {
  // Accepted range is 3600 to 86400.
  int64_t CheckIntervalSec = 0;
  // A present notice may be empty, up to 1000 per boundedText.
  std::optional<std::string> NoticeText;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("checkIntervalSec", &PolicyUpdate::CheckIntervalSec),
        jsonField("noticeText", &PolicyUpdate::NoticeText, kNullable),
    };
  }
  Status Validate() const;
  bool operator==(const PolicyUpdate&) const = default;
};

// Validate checks the scalars and lists, then each NodeOperation, then Endpoints, Refresh, UI,
// Links, Routing and Update, and finally a present Maintenance, returning the first failing
// Status.
struct Policy {
  // Validate accepts only 2.
  int64_t SchemaVersion = 0;
  // Must be 1 to kMaxSafeInt.
  int64_t PolicyVersion = 0;
  std::string ProductID;
  std::string Environment;  // "test" or "production"
  std::string Channel;      // "test" or "stable"
  // These three timestamps each pass validUTC alone; none is compared with another.
  std::string IssuedAt;
  std::string NotBefore;
  std::string ExpiresAt;
  // Up to 10 entries, each "tun" or "policy-schema-2".
  std::vector<std::string> RequiredCapabilities;
  PolicyEndpoints Endpoints;
  kestrune::Refresh Refresh;
  PolicyUI UI;
  kestrune::Links Links;
  // Up to 5000 entries, the same figure as HardLimits' SubscriptionMaxNodes.
  std::vector<NodeOperation> NodeOperations;
  PolicyRouting Routing;
  std::optional<kestrune::Maintenance> Maintenance;  // null: no maintenance notice
  PolicyUpdate Update;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &Policy::SchemaVersion),
        jsonField("policyVersion", &Policy::PolicyVersion),
        jsonField("productId", &Policy::ProductID),
        jsonField("environment", &Policy::Environment),
        jsonField("channel", &Policy::Channel),
        jsonField("issuedAt", &Policy::IssuedAt),
        jsonField("notBefore", &Policy::NotBefore),
        jsonField("expiresAt", &Policy::ExpiresAt),
        jsonField("requiredCapabilities", &Policy::RequiredCapabilities),
        jsonField("endpoints", &Policy::Endpoints),
        jsonField("refresh", &Policy::Refresh),
        jsonField("ui", &Policy::UI),
        jsonField("links", &Policy::Links),
        jsonField("nodeOperations", &Policy::NodeOperations),
        jsonField("routing", &Policy::Routing),
        jsonField("maintenance", &Policy::Maintenance, kNullable),
        jsonField("update", &Policy::Update),
    };
  }
  Status Validate() const;
  bool operator==(const Policy&) const = default;
};

}  // namespace kestrune
