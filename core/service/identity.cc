/*
 * Checks a build configuration before start-up and derives where the privileged helper is
 * installed. ValidateBuild runs the record's own Validate, then the identity text rules, the
 * environment and channel pairing, unique endpoint ids, the URL shape rules for each field, link
 * trust and key format, and, for production builds only, productionRules. Every step returns on
 * its first failure, so the order of steps decides which code a configuration with several faults
 * gets. The regular expressions are compiled once in a function-local static that kPatternsReady
 * builds during static initialisation.
 */
#include "core/service/identity.h"

#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "core/service/envelope.h"
#include "core/foundation/jstext.h"
#include "core/service/trust.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// The platform word HelperRoot uses when the caller passes none.
constexpr std::string_view kRunningPlatform = "linux";

struct Patterns {
  // A letter, then 1 to 38 of a-z 0-9 "-", then a letter or digit, so 3 to 40 characters in all.
  Pattern productID{R"(^[a-z][a-z0-9-]{1,38}[a-z0-9]$)"};
  // Only the first label must start with a letter; later labels may start or end with a digit or
  // "-", so "n.1" and "net.k-1.x-" match.
  Pattern appID{R"(^[a-z][a-z0-9-]*(?:\.[a-z0-9-]+)+$)"};
  // Reserved and documentation names, as the last labels of a host.
  Pattern placeholderHost{R"(^(?:.*\.)?(?:example\.(?:com|org|net)|localhost|invalid|test)$)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calling patterns() here builds the regular expressions at load time rather than during the first
// check.
[[maybe_unused]] const bool kPatternsReady = (patterns(), true);

std::unexpected<Error> invalid() { return Fail(kInvalidInput); }
std::unexpected<Error> required() { return Fail(kConfigurationRequired); }

// An https URL whose canonical form is scheme, host and port only.
bool isOrigin(std::string_view text) {
  Result<CanonicalURL> u = HTTPSURL(text);
  return u && u->Path == "/" && !u->HasQuery;
}

bool httpsWithoutQuery(std::string_view text) {
  Result<CanonicalURL> u = HTTPSURL(text);
  return u && !u->HasQuery;
}

// Only A to Z are changed; bytes of multi-byte UTF-8 characters are left as they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool placeholderHost(std::string_view url) {
  Result<CanonicalURL> u = HTTPSURL(url);
  if (!u) return true;  // cannot happen after the earlier rules; refuse rather than pass
  const std::string_view host = u->Hostname();
  return patterns().placeholderHost.FullMatch(host) || host.ends_with(".example") ||
         host.ends_with(".invalid");
}

Status productionRules(const BuildConfig& c) {
  if (c.AllowUnverifiedNodeTrials) return required();
  std::set<std::string_view> domains;
  // Counts distinct failure domains: two targets both in "operator-a" give one domain and fail,
  // while three targets over two domains pass.
  for (const HealthTarget& t : c.HealthTargets) domains.insert(t.FailureDomain);
  if (c.HealthTargets.size() < 2 || domains.size() < 2) return required();
  if (!c.DeploymentVerified || !c.NodeCapabilitiesConfirmed) return required();
  // This counts entries, not distinct values: five entries with a repeat pass, four or six fail.
  if (c.ProtocolCapabilities.size() != 5) return required();
  // Only the total over the four origin lists must be non-zero; any single list may be empty.
  const size_t origins = c.TrustedSubscriptionOrigins.size() + c.TrustedWebOrigins.size() +
                         c.TrustedResourceOrigins.size() + c.TrustedUpdateOrigins.size();
  if (c.APIEndpoints.empty() || c.PolicyURLs.empty() || c.UpdateFeedURLs.empty() || origins == 0) {
    return required();
  }
  if (c.PolicyKeys.empty() || c.UpdateKeys.empty()) return required();
  // The three texts are joined without a separator, so a word spanning a join is caught:
  // "kestrune-te" + "st.kestrune" contains "test".
  const std::string identity = asciiLower(c.ProductID + c.AppID + c.TenantID);
  for (std::string_view word : {"test", "example", "unconfigured"}) {
    if (identity.find(word) != std::string::npos) return required();
  }
  // Requiring every link here also makes the dereference of each link in the URL list below valid.
  for (const auto* link : {&c.Links.Website, &c.Links.Renew, &c.Links.Help}) {
    if (!link->has_value() || (*link)->empty()) return required();
  }
  std::vector<std::string_view> urls;
  for (const auto* list : {&c.TrustedSubscriptionOrigins, &c.TrustedWebOrigins, &c.TrustedResourceOrigins,
                           &c.TrustedUpdateOrigins, &c.PolicyURLs, &c.UpdateFeedURLs}) {
    urls.insert(urls.end(), list->begin(), list->end());
  }
  // Health-target URLs are not added, so a health target on localhost is accepted.
  for (const APIEndpoint& ep : c.APIEndpoints) urls.push_back(ep.BaseURL);
  for (const auto* link : {&c.Links.Website, &c.Links.Renew, &c.Links.Help}) urls.push_back(**link);
  for (std::string_view url : urls) {
    if (placeholderHost(url)) return required();
  }
  return Ok();
}

}  // namespace

bool ValidProductID(std::string_view text) { return patterns().productID.FullMatch(text); }

bool ValidAppID(std::string_view text) { return text.size() <= 120 && patterns().appID.FullMatch(text); }

// Length is counted in UTF-16 units: a four-byte UTF-8 character counts as 2 and a three-byte one
// as 1. Bytes of multi-byte characters are all 0x80 or above, so the byte loop only rejects ASCII
// controls and the listed signs; 0x7F passes.
bool ValidDisplayName(std::string_view text) {
  const size_t units = jsUTF16Length(text);
  if (units < 1 || units > 64) return false;
  for (unsigned char c : text) {
    if (c <= 0x1F) return false;
    switch (c) {
      case '"': case '\'': case '`': case '$': case '\\': case '<': case '>':
      case '&': case '/': case ':': case '*': case '?': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<BuildConfig> ValidateBuild(const BuildConfig& config) {
  // The record rules come first with their own code: an empty product ID fails here with
  // INVALID_INPUT, not CONFIGURATION_REQUIRED.
  if (Status st = config.Validate(); !st) return std::unexpected(st.error());
  if (!ValidProductID(config.ProductID) || !ValidAppID(config.AppID) || !ValidDisplayName(config.Name)) {
    return required();
  }
  // A production build needs the stable channel and the stable channel needs production; other
  // environments pass with any other channel.
  if ((config.Environment == "production") != (config.Channel == "stable")) return invalid();

  std::set<std::string_view> ids;
  for (const APIEndpoint& ep : config.APIEndpoints) {
    // Ids are compared byte for byte, so "primary" and "Primary" are both accepted.
    if (!ids.insert(ep.ID).second) return invalid();
  }
  for (const auto* list : {&config.TrustedSubscriptionOrigins, &config.TrustedWebOrigins,
                           &config.TrustedResourceOrigins, &config.TrustedUpdateOrigins}) {
    for (const std::string& origin : *list) {
      if (!isOrigin(origin)) return invalid();
    }
  }
  for (const APIEndpoint& ep : config.APIEndpoints) {
    if (!httpsWithoutQuery(ep.BaseURL)) return invalid();
  }
  for (const auto* list : {&config.PolicyURLs, &config.UpdateFeedURLs}) {
    for (const std::string& url : *list) {
      // Policy and feed URLs may carry a path and query; the canonicaliser's own error is
      // returned.
      if (Result<CanonicalURL> u = HTTPSURL(url); !u) return std::unexpected(u.error());
    }
  }
  for (const HealthTarget& t : config.HealthTargets) {
    if (!httpsWithoutQuery(t.URL)) return invalid();
  }
  for (const auto* link : {&config.Links.Website, &config.Links.Renew, &config.Links.Help}) {
    if (!link->has_value()) continue;
    // Absent links are skipped here; production builds require all three later.
    if (Result<std::string> u = TrustedURL(**link, config.TrustedWebOrigins); !u) {
      return std::unexpected(u.error());
    }
  }
  for (const auto* keys : {&config.PolicyKeys, &config.UpdateKeys}) {
    for (const auto& [id, pem] : *keys) {
      // Keys are checked in every environment and before the production rules, so a bad key hides
      // a production fault such as an unverified deployment.
      if (Status st = checkEd25519PublicKeyPEM(pem); !st) return invalid();
    }
  }
  if (config.Environment == "production") {
    if (Status st = productionRules(config); !st) return std::unexpected(st.error());
  }
  // The decoder already stands an empty list in for an absent one, so the copy
  // is the normalised configuration.
  return config;
}

std::string HelperLabel(const BuildConfig& config) { return config.AppID + ".helper"; }

std::string HelperRoot(const BuildConfig& config, std::string_view executablePath,
                       std::optional<std::string_view> platform) {
  const std::string_view os = platform.value_or(kRunningPlatform);
  // Platform words are compared exactly: "Darwin" falls through to the final branch.
  if (os == "darwin") return "/Library/PrivilegedHelperTools/" + HelperLabel(config);
  if (os == "win32" || os == "windows") {
    const std::string name = config.ProductID + "-service";
    // Trailing separators are stripped, the path is cut at its last separator of either kind and
    // the name joined with a backslash: "C:\Kestrune\bin/kestrune.exe" gives
    // "C:\Kestrune\bin\kestrune-network-service", and "C:\Kestrune\\/" gives
    // "C:\kestrune-network-service".
    if (executablePath.find('\\') != std::string_view::npos) {
      std::string_view p = executablePath;
      while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
      const size_t cut = p.find_last_of("\\/");
      if (cut == std::string_view::npos) return name;
      return std::string(p.substr(0, cut)) + "\\" + name;
    }
    // Beside the executable, joined the way this system joins paths.
    const std::filesystem::path dir = std::filesystem::path(executablePath).parent_path();
    if (dir.empty()) return name;
    return (dir / name).lexically_normal().string();
  }
  return "/usr/lib/" + config.ProductID;
}

}  // namespace kestrune
