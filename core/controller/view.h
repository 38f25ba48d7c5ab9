// The one record the page renders, the answer to every command, and the pure
// pieces of building them: the masked e-mail, the account line and the node
// list under the policy's node operations. Plain values and pure functions,
// safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/controller/deps.h"
#include "core/foundation/json.h"
#include "core/foundation/persisted.h"
#include "core/foundation/schema.h"

namespace kestrune {

// Fixed texts of the view; view.cc puts kAccountUsable or kAccountUnverified into
// AccountView::Status and kNodeDisabledReason into NodeView::Reason.
inline constexpr std::string_view kPolicyBuiltIn = "使用内置设置";
inline constexpr std::string_view kPolicyVerifiedPrefix = "已验证策略 v";
inline constexpr std::string_view kUpdateNotChecked = "尚未检查";
inline constexpr std::string_view kUpdateChecking = "正在检查更新";
inline constexpr std::string_view kUpdateNoFeed = "更新发布源尚未配置";
inline constexpr std::string_view kUpdateNone = "当前没有兼容的新版本";
inline constexpr std::string_view kUpdateManualPrefix = "发现新版本 ";
inline constexpr std::string_view kUpdateManualSuffix = "，请从下载页安装";
inline constexpr std::string_view kUpdateOfferPrefix = "发现新版本 ";
inline constexpr std::string_view kUpdateOfferSuffix = "，下载由你决定";
inline constexpr std::string_view kUpdateUnverified = "无法验证更新，请稍后重试";
inline constexpr std::string_view kUpdateUnreadable = "本机的更新记录无法读取，请检查数据目录";
inline constexpr std::string_view kUpdateLocalFailure = "更新已验证，但本机无法准备下载，请稍后重试";
inline constexpr std::string_view kRulesBuiltInPending = "内置规则待配置";
inline constexpr std::string_view kAccountUsable = "套餐可用";
inline constexpr std::string_view kAccountUnverified = "权益待验证";
inline constexpr std::string_view kNodeDisabledReason = "运营暂时停用";

// The account as the page shows it: every field is copied from Account except Email, which
// maskEmail masks, and Status, which accountView chooses.
struct AccountView {
  std::string Email;
  std::string PlanName;
  std::string ExpiryKind;
  std::optional<std::string> ExpiresAt;
  std::string QuotaKind;
  std::optional<std::string> UsedBytes;
  std::optional<std::string> QuotaBytes;
  std::string ObservedAt;
  std::string Status;

  // Maps each field to its JSON key; the std::optional fields are the ones marked kNullable.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("email", &AccountView::Email),
        jsonField("planName", &AccountView::PlanName),
        jsonField("expiryKind", &AccountView::ExpiryKind),
        jsonField("expiresAt", &AccountView::ExpiresAt, kNullable),
        jsonField("quotaKind", &AccountView::QuotaKind),
        jsonField("usedBytes", &AccountView::UsedBytes, kNullable),
        jsonField("quotaBytes", &AccountView::QuotaBytes, kNullable),
        jsonField("observedAt", &AccountView::ObservedAt),
        jsonField("status", &AccountView::Status),
    };
  }
  // Memberwise comparison of every field.
  bool operator==(const AccountView&) const = default;
};

// One row of the node list, built by nodeViews.
struct NodeView {
  std::string ID;
  std::string Name;
  std::string Group;
  std::optional<std::string> Region;
  std::string Protocol;
  // False by default; nodeViews sets it only when the node is compatible, has TCP and UDP, and is
  // not disabled by the policy.
  bool Compatible = false;
  // The disabling text when the policy disables the node, otherwise the node's own incompatibility
  // reason.
  std::optional<std::string> Reason;
  std::optional<int64_t> Latency;
  // Stays "untested" until a stored probe matches the node's current fingerprint, then becomes
  // "healthy" or "timeout" from probeOutcome.
  std::string Probe = "untested";

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &NodeView::ID),
        jsonField("name", &NodeView::Name),
        jsonField("group", &NodeView::Group),
        jsonField("region", &NodeView::Region, kNullable),
        jsonField("protocol", &NodeView::Protocol),
        jsonField("compatible", &NodeView::Compatible),
        jsonField("reason", &NodeView::Reason, kNullable),
        jsonField("latency", &NodeView::Latency, kNullable),
        jsonField("probe", &NodeView::Probe),
    };
  }
  bool operator==(const NodeView&) const = default;
};

// Which links the page offers; all are off by default.
struct ViewLinks {
  bool Website = false;
  bool Renew = false;
  bool Help = false;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("website", &ViewLinks::Website),
        jsonField("renew", &ViewLinks::Renew),
        jsonField("help", &ViewLinks::Help),
    };
  }
  bool operator==(const ViewLinks&) const = default;
};

struct ReportView {
  std::string Status = "idle";  // "idle", "sending", "sent" or "failed"
  std::optional<std::string> Code;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("status", &ReportView::Status),
        jsonField("code", &ReportView::Code, kNullable),
    };
  }
  bool operator==(const ReportView&) const = default;
};

// Defaults describe a signed-out, disconnected, idle state: LoggedIn false, Connection
// "Disconnected" and Sync "Idle"; the tick test reads Connection as "Connected" once a node is
// connected.
struct AppView {
  std::string Brand;
  std::string Version;
  std::string Environment;
  bool Demo = false;
  bool LoggedIn = false;
  std::optional<AccountView> Account;
  std::string Connection = "Disconnected";
  std::optional<std::string> SelectedNode;
  std::optional<std::string> ActualNode;
  std::string Sync = "Idle";
  std::optional<int64_t> LastSync;
  std::optional<int64_t> UsableUntil;
  std::optional<std::string> Error;
  std::vector<NodeView> Nodes;
  kestrune::Preferences Preferences;
  std::string Storage;
  bool HelperReady = false;
  std::string Policy;
  std::optional<std::string> Announcement;
  std::string Update;
  bool ManualUpdate = false;
  bool PendingRenewal = false;
  DownloadView Download;
  std::string Rules;
  bool ShowTrafficSummary = true;
  ViewLinks Links;
  ReportView Report;
  bool ReportAvailable = false;
  int64_t Now = 0;

  // Each field has a camelCase JSON key; the std::optional fields are marked kNullable.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("brand", &AppView::Brand),
        jsonField("version", &AppView::Version),
        jsonField("environment", &AppView::Environment),
        jsonField("demo", &AppView::Demo),
        jsonField("loggedIn", &AppView::LoggedIn),
        jsonField("account", &AppView::Account, kNullable),
        jsonField("connection", &AppView::Connection),
        jsonField("selectedNode", &AppView::SelectedNode, kNullable),
        jsonField("actualNode", &AppView::ActualNode, kNullable),
        jsonField("sync", &AppView::Sync),
        jsonField("lastSync", &AppView::LastSync, kNullable),
        jsonField("usableUntil", &AppView::UsableUntil, kNullable),
        jsonField("error", &AppView::Error, kNullable),
        jsonField("nodes", &AppView::Nodes),
        jsonField("preferences", &AppView::Preferences),
        jsonField("storage", &AppView::Storage),
        jsonField("helperReady", &AppView::HelperReady),
        jsonField("policy", &AppView::Policy),
        jsonField("announcement", &AppView::Announcement, kNullable),
        jsonField("update", &AppView::Update),
        jsonField("manualUpdate", &AppView::ManualUpdate),
        jsonField("pendingRenewal", &AppView::PendingRenewal),
        jsonField("download", &AppView::Download),
        jsonField("rules", &AppView::Rules),
        jsonField("showTrafficSummary", &AppView::ShowTrafficSummary),
        jsonField("links", &AppView::Links),
        jsonField("report", &AppView::Report),
        jsonField("reportAvailable", &AppView::ReportAvailable),
        jsonField("now", &AppView::Now),
    };
  }
  // Memberwise, nested views included, so two records compare equal only when every field does.
  bool operator==(const AppView&) const = default;
};

// The answer to a command: whether it succeeded, together with the view after it.
struct CommandResult {
  bool OK = false;
  AppView State;
  std::optional<std::string> Error;  // absent on success

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("ok", &CommandResult::OK),
        jsonField("state", &CommandResult::State),
        jsonField("error", &CommandResult::Error, kOmitEmpty),
    };
  }
  bool operator==(const CommandResult&) const = default;
};

// A stored probe result; it counts only for the connection it was taken on.
struct savedProbe {
  // Compared with ProxyNode::ConnectionFingerprint in nodeViews; a mismatch hides the stored
  // result.
  std::string Fingerprint;
  std::optional<int64_t> Latency;
  // "healthy" or "timeout", as set by probeOutcome.
  std::string State;
};

// What a finished probe of the node leaves: "healthy" with its latency, else "timeout".
savedProbe probeOutcome(const ProxyNode& node, const Result<ProbeResult>& result);

// The policy's node operations by node id, the first entry of an id winning.
// Built once per accepted policy, so the view does not search the list per node.
class OperationIndex {
 public:
  // An empty index, for which Find returns null for every id.
  OperationIndex() = default;
  explicit OperationIndex(const std::vector<NodeOperation>& operations);
  // Returns null when the policy has no operation for the id; the index owns the pointed-to
  // operation.
  const NodeOperation* Find(const std::string& nodeID) const;
  // Counts distinct node ids, which is fewer than the list's length when ids repeat.
  size_t Size() const { return byNode.size(); }

 private:
  std::unordered_map<std::string, NodeOperation> byNode;
};

// The first two code points of the part before the first "@", "***@", then the rest.
std::string maskEmail(std::string_view email);

// The account line: the error message of a restriction, else whether service is allowed.
AccountView accountView(const Account& account, int64_t nowMs);

// The listed nodes in the snapshot's order: hidden ones left out unless in use.
std::vector<NodeView> nodeViews(const std::vector<ProxyNode>& nodes, const OperationIndex* operations,
                                const std::optional<std::string>& actualNode,
                                const std::map<std::string, savedProbe>& probes);

}  // namespace kestrune
