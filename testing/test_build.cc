/*
 * Builds the baseline test policy for a build, with its validity window computed from nowMs.
 */
#include "testing/test_build.h"

#include "testing/signer.h"

namespace kestrune::testing {

Policy TestPolicy(const BuildConfig& build, int64_t nowMs, int64_t version) {
  constexpr int64_t kHour = 3'600'000;
  Policy p;
  p.SchemaVersion = 2;
  p.PolicyVersion = version;
  p.ProductID = build.ProductID;
  p.Environment = build.Environment;
  p.Channel = build.Channel;
  // kHour is in milliseconds. For example, nowMs 10,000,000 gives NotBefore 6,400,000 and
  // ExpiresAt 182,800,000, so the policy is already valid at nowMs.
  p.IssuedAt = p.NotBefore = RFC3339Ms(nowMs - kHour);
  p.ExpiresAt = RFC3339Ms(nowMs + 48 * kHour);
  for (const APIEndpoint& ep : build.APIEndpoints) p.Endpoints.OrderedIDs.push_back(ep.ID);
  p.Refresh = {3600, 600, 900, 86400};
  p.UI.ExpiryReminderDays = {7, 3, 1};
  const std::string web = build.TrustedWebOrigins.empty() ? std::string() : build.TrustedWebOrigins.front();
  p.Links = {web, web + "renew", web + "help"};
  p.Routing.TemplateID = "cn-direct-default-proxy-v1";
  p.Routing.DNSTemplateID = "real-dns-split-v1";
  p.Update.CheckIntervalSec = 21600;
  return p;
}

}  // namespace kestrune::testing
