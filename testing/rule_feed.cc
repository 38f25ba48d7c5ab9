/*
 * Builds fixtures for signed rule resources: deterministic rule sets and their JSON text, a
 * loopback HTTPS feed that serves rule bodies, and policy envelopes signed with the test policy
 * key that point at them. Publish turns a body into a Resource descriptor and a route on the
 * server in one step. Configure, PolicyFor and Sign then give a build that trusts this feed and a
 * signed policy naming the resource. Request history comes from the server's own record, filtered
 * by path.
 */
#include "testing/rule_feed.h"

#include <array>
#include <charconv>
#include <utility>

#include "core/foundation/json.h"
#include "core/service/envelope.h"
#include "testing/test_build.h"

namespace kestrune::testing {

Signer PolicyTestSigner() {
  // KESTRUNE_SOURCE_DIR is a compile-time path, so the key is read from the source tree whatever
  // the working directory; FromFile aborts if the file cannot be read.
  return Signer::FromFile(std::string(KESTRUNE_SOURCE_DIR) + "/testing/keys/policy-test-key.pem");
}

namespace {

// One group of an IPv6 address: the low 16 bits in hex.
std::string hex16(unsigned v) {
  // Eight bytes hold the at most four hex digits the mask leaves; to_chars writes no leading
  // zeros, so 10 gives "a".
  char buf[8];
  auto end = std::to_chars(buf, buf + sizeof buf, v & 0xffffu, 16).ptr;
  return std::string(buf, end);
}

}  // namespace

Rules TestRules(size_t domains, size_t addresses, int seed) {
  // Four sections, with "direct" used twice; section k takes entries k, k+4, k+8 and so on, so
  // entry i lands in section i % 4.
  static constexpr std::array<const char*, 4> kTargets = {"direct", "proxy", "block", "direct"};
  Rules rules;
  rules.SchemaVersion = kRulesSchemaVersion;
  const std::string s = std::to_string(seed);
  for (size_t k = 0; k < kTargets.size(); ++k) {
    RuleSection section{kTargets[k], {}, {}};
    for (size_t i = k; i < domains; i += kTargets.size()) {
      const std::string n = "n" + s + "x" + std::to_string(i);
      // Every hundredth domain (i = 0, 100, ...) is a regexp; the others use full: for odd i and
      // domain: for even i. With seed 0 and i = 3: "full:n0x3.example.com".
      section.Domains.push_back(i % 100 == 0 ? "regexp:^(.+\\.)?" + n + "\\.example\\.(com|net)$"
                                             : (i % 2 ? "full:" : "domain:") + n + ".example.com");
    }
    for (size_t i = k; i < addresses; i += kTargets.size()) {
      section.IPs.push_back(i % 3 == 0 ? "2001:db8:" + hex16(static_cast<unsigned>(seed)) + ":" + hex16(static_cast<unsigned>(i)) + "::/64"
                                       : "10." + std::to_string(i / 65536 % 256) + "." +
                                             std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
    }
    rules.Sections.push_back(std::move(section));
  }
  return rules;
}

std::string RulesBody(const Rules& rules) {
  Result<std::string> text = EncodeJSON(rules);
  // If encoding fails, the body is empty rather than an error.
  return text ? *text : std::string();
}

RuleFeed::RuleFeed(const TestCA& ca, Signer signer) : signer_(std::move(signer)), server_(ca.IssueServer()) {}

Status RuleFeed::Start(uint16_t port) { return server_.Start(port); }
void RuleFeed::Stop() { server_.Stop(); }

std::string RuleFeed::Origin(std::string_view host) const { return server_.URL("/", host); }

Resource RuleFeed::Publish(const std::string& path, std::string id, int64_t version, std::string body,
                           int64_t expiresAtMs, std::string_view host) {
  Resource r;
  r.ID = std::move(id);
  r.Version = version;
  r.URL = server_.URL(path, host);
  r.SHA256 = sha256Hex(body).value_or("");
  r.Bytes = static_cast<int64_t>(body.size());
  r.ExpiresAt = RFC3339Ms(expiresAtMs);
  // The route serves the same body the digest and size were taken from, so the descriptor matches
  // what a GET returns.
  Serve(path, Response{.body = std::move(body)});
  return r;
}

void RuleFeed::Serve(const std::string& path, Response response) { server_.Route("GET", path, std::move(response)); }

std::vector<Request> RuleFeed::Requests(std::string_view path) const {
  std::vector<Request> out;
  for (Request& r : server_.Requests()) {
    // Compares Path(), so requests with a query string still count.
    if (r.Path() == path) out.push_back(std::move(r));
  }
  return out;
}

void RuleFeed::Configure(BuildConfig& build) const {
  build.TrustedResourceOrigins = {Origin()};
  // Sign uses the same "key-1" id, so envelopes from this feed verify against the key put in here.
  build.PolicyKeys["key-1"] = signer_.PublicKeyPEM();
}

Policy RuleFeed::PolicyFor(const BuildConfig& build, const std::optional<Resource>& resource, int64_t nowMs,
                           int64_t policyVersion) const {
  Policy p = TestPolicy(build, nowMs, policyVersion);
  // An empty optional gives a policy that names no resource.
  p.Routing.Resource = resource;
  return p;
}

std::string RuleFeed::Sign(const Policy& policy) const {
  Result<std::string> payload = EncodeJSON(policy);
  return signer_.Envelope("key-1", kPolicyDomain, payload ? *payload : std::string());
}

}  // namespace kestrune::testing
