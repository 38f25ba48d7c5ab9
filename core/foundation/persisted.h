// The records that carry the user's state: the signed-in session, the
// normalised account, the subscription's nodes, the committed snapshot of both,
// and the whole record kept in the encrypted session store. Each Validate is
// what every stored or received copy must satisfy; the builders decide the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"

namespace kestrune {

struct Session {
  std::string AccountID;
  std::string Email;
  std::string Token;       // may be empty
  std::string Generation;  // new at every sign-in

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("accountId", &Session::AccountID),
        jsonField("email", &Session::Email),
        jsonField("token", &Session::Token),
        jsonField("generation", &Session::Generation),
    };
  }
  Status Validate() const;
  bool operator==(const Session&) const = default;
};

struct Account {
  std::string AccountID;
  std::string Email;
  std::string PlanName;
  std::string SessionStatus;     // "valid", "invalid" or "unknown"
  std::string ServiceAllowed;    // "yes", "no" or "unknown", as are the next three
  std::string Banned;
  std::string HasPlan;
  std::string TrafficExhausted;
  std::string ExpiryKind;                // "finite", "unlimited" or "unknown"
  std::optional<std::string> ExpiresAt;  // set exactly when the expiry is finite
  std::string QuotaKind;                 // "finite", "unlimited" or "unknown"
  // Decimal texts: traffic counts may pass 64 bits.
  std::optional<std::string> UsedBytes;
  std::optional<std::string> QuotaBytes;
  std::optional<std::string> ResetAt;
  std::string ObservedAt;
  std::string SourceEndpointID;
  std::string AuthorizationEvidence;  // what showed that service is allowed

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("accountId", &Account::AccountID),
        jsonField("email", &Account::Email),
        jsonField("planName", &Account::PlanName),
        jsonField("sessionStatus", &Account::SessionStatus),
        jsonField("serviceAllowed", &Account::ServiceAllowed),
        jsonField("banned", &Account::Banned),
        jsonField("hasPlan", &Account::HasPlan),
        jsonField("trafficExhausted", &Account::TrafficExhausted),
        jsonField("expiryKind", &Account::ExpiryKind),
        jsonField("expiresAt", &Account::ExpiresAt, kNullable),
        jsonField("quotaKind", &Account::QuotaKind),
        jsonField("usedBytes", &Account::UsedBytes, kNullable),
        jsonField("quotaBytes", &Account::QuotaBytes, kNullable),
        jsonField("resetAt", &Account::ResetAt, kNullable),
        jsonField("observedAt", &Account::ObservedAt),
        jsonField("sourceEndpointId", &Account::SourceEndpointID),
        jsonField("authorizationEvidence", &Account::AuthorizationEvidence),
    };
  }
  Status Validate() const;
  bool operator==(const Account&) const = default;
};

// One proxy server of the subscription. Only the fields the rule names are
// checked here; the subscription parser is responsible for the rest.
struct ProxyNode {
  std::string ID;  // digest text
  std::string Name;
  std::string Group;
  std::optional<std::string> Region;
  int64_t Order = 0;
  std::string Protocol;  // "vless", "vmess", "trojan", "shadowsocks" or "unsupported"
  std::string Host;
  int64_t Port = 0;
  std::string Credential;
  // The optional members keep a link's empty text apart from a member it did
  // not set: the node's id, the proxy core's configuration and the helper all
  // tell the two apart, so a stored node must too.
  std::optional<std::string> Method;
  std::string Transport;  // "tcp" or "ws"
  std::string Security;   // "tls", "reality" or "none"
  std::optional<std::string> SNI;
  std::optional<std::string> Flow;
  std::optional<std::string> PublicKey;
  std::optional<std::string> ShortID;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> WSPath;
  std::optional<std::string> WSHost;
  bool Compatible = false;
  std::optional<std::string> Incompatibility;
  bool TCP = false;
  bool UDP = false;
  std::string IPv6;  // "unknown" or "verified"
  std::string ConnectionFingerprint;  // digest text
  std::string Source;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &ProxyNode::ID),
        jsonField("name", &ProxyNode::Name),
        jsonField("group", &ProxyNode::Group),
        jsonField("region", &ProxyNode::Region, kNullable),
        jsonField("order", &ProxyNode::Order),
        jsonField("protocol", &ProxyNode::Protocol),
        jsonField("host", &ProxyNode::Host),
        jsonField("port", &ProxyNode::Port),
        jsonField("credential", &ProxyNode::Credential),
        jsonField("method", &ProxyNode::Method, kOmitEmpty),
        jsonField("transport", &ProxyNode::Transport),
        jsonField("security", &ProxyNode::Security),
        jsonField("sni", &ProxyNode::SNI, kOmitEmpty),
        jsonField("flow", &ProxyNode::Flow, kOmitEmpty),
        jsonField("publicKey", &ProxyNode::PublicKey, kOmitEmpty),
        jsonField("shortId", &ProxyNode::ShortID, kOmitEmpty),
        jsonField("fingerprint", &ProxyNode::Fingerprint, kOmitEmpty),
        jsonField("wsPath", &ProxyNode::WSPath, kOmitEmpty),
        jsonField("wsHost", &ProxyNode::WSHost, kOmitEmpty),
        jsonField("compatible", &ProxyNode::Compatible),
        jsonField("incompatibility", &ProxyNode::Incompatibility, kNullable),
        jsonField("tcp", &ProxyNode::TCP),
        jsonField("udp", &ProxyNode::UDP),
        jsonField("ipv6", &ProxyNode::IPv6),
        jsonField("connectionFingerprint", &ProxyNode::ConnectionFingerprint),
        jsonField("source", &ProxyNode::Source),
    };
  }
  Status Validate() const;
  bool operator==(const ProxyNode&) const = default;
};

// A committed copy of account and nodes. Whether it belongs to this build and
// this session is the snapshot gate's question, not this rule's.
struct Snapshot {
  std::string ProductID;
  std::string Environment;
  std::string AdapterID;
  std::string AccountID;
  std::string SessionGeneration;
  int64_t OpSeq = 0;
  kestrune::Account Account;
  std::vector<ProxyNode> Nodes;
  int64_t FullSyncCompletedAt = 0;  // ms since the epoch
  int64_t UsableUntil = 0;          // ms since the epoch
  int64_t MaxAgeAtCommitSec = 0;
  int64_t QuarantinedNodeCount = 0;
  bool AuthoritativeEmpty = false;
  std::string ContentHash;  // digest text

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("productId", &Snapshot::ProductID),
        jsonField("environment", &Snapshot::Environment),
        jsonField("adapterId", &Snapshot::AdapterID),
        jsonField("accountId", &Snapshot::AccountID),
        jsonField("sessionGeneration", &Snapshot::SessionGeneration),
        jsonField("opSeq", &Snapshot::OpSeq),
        jsonField("account", &Snapshot::Account),
        jsonField("nodes", &Snapshot::Nodes),
        jsonField("fullSyncCompletedAt", &Snapshot::FullSyncCompletedAt),
        jsonField("usableUntil", &Snapshot::UsableUntil),
        jsonField("maxAgeAtCommitSec", &Snapshot::MaxAgeAtCommitSec),
        jsonField("quarantinedNodeCount", &Snapshot::QuarantinedNodeCount),
        jsonField("authoritativeEmpty", &Snapshot::AuthoritativeEmpty),
        jsonField("contentHash", &Snapshot::ContentHash),
    };
  }
  Status Validate() const;
  bool operator==(const Snapshot&) const = default;
};

// The content of the encrypted session store. The controller compares the
// build identity when it loads the record; the rule does not.
struct Persisted {
  int64_t SchemaVersion = 0;  // always 1
  std::string ProductID;
  std::string Environment;
  kestrune::Session Session;
  std::optional<kestrune::Snapshot> Snapshot;  // null: none committed
  std::optional<kestrune::Account> Account;    // null: none read
  std::vector<ErrorCode> Restrictions;         // sticky restrictions in force
  int64_t TimeUpper = 0;                       // ms, the conservative clock's upper bound

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &Persisted::SchemaVersion),
        jsonField("productId", &Persisted::ProductID),
        jsonField("environment", &Persisted::Environment),
        jsonField("session", &Persisted::Session),
        jsonField("snapshot", &Persisted::Snapshot, kNullable),
        jsonField("account", &Persisted::Account, kNullable),
        jsonField("restrictions", &Persisted::Restrictions),
        jsonField("timeUpper", &Persisted::TimeUpper),
    };
  }
  Status Validate() const;
  bool operator==(const Persisted&) const = default;
};

}  // namespace kestrune
