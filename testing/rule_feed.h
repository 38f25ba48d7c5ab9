// A loopback feed of signed rule resources: rule bodies served over TLS by the
// kit's HttpsServer, and policy envelopes signed with the test policy key that
// name them.
//
//   TestCA ca;
//   RuleFeed feed(ca);
//   ASSERT_TRUE(feed.Start());
//   feed.Configure(build);                               // origin trusted, test key "key-1"
//   Resource r = feed.Publish("/r.json", "cn", 3, RulesBody(TestRules(100, 50)), expiresAtMs);
//   std::string env = feed.PolicyEnvelope(build, r, clock.WallMs());
//
// Safe for concurrent use; the server answers on its own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/schema.h"
#include "core/network/rules.h"
#include "testing/https_server.h"
#include "testing/signer.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

// The signer of testing/keys/policy-test-key.pem, whose public half the
// embedded build configuration carries as "key-1".
Signer PolicyTestSigner();

// A valid rule set with that many domain and address entries (IPv4 and IPv6
// prefixes, a regexp in every hundred domains), over four sections. The seed
// changes every entry, so two seeds give two different bodies.
Rules TestRules(size_t domains, size_t addresses, int seed = 0);
// The canonical text of the rules, as a feed serves them.
std::string RulesBody(const Rules& rules);

class RuleFeed {
 public:
  explicit RuleFeed(const TestCA& ca, Signer signer = PolicyTestSigner());

  // On a free port or the one given.
  [[nodiscard]] Status Start(uint16_t port = 0);
  void Stop();
  HttpsServer& Server() { return server_; }

  // "https://<host>:<port>/".
  std::string Origin(std::string_view host = "127.0.0.1") const;
  // Serves body with GET at path; the descriptor names it on this feed with
  // its exact size and digest.
  Resource Publish(const std::string& path, std::string id, int64_t version, std::string body, int64_t expiresAtMs,
                   std::string_view host = "127.0.0.1");
  // Answers GET at path with any response (a wrong size, an error status...).
  void Serve(const std::string& path, Response response);
  // Requests that reached the path.
  std::vector<Request> Requests(std::string_view path) const;

  // Trusts this feed's origin for rule resources (in place of the others)
  // and puts the signer's public key in as "key-1".
  void Configure(BuildConfig& build) const;
  // A policy the build accepts, valid from an hour before nowMs for two days,
  // naming the resource or none, signed as "key-1".
  Policy PolicyFor(const BuildConfig& build, const std::optional<Resource>& resource, int64_t nowMs,
                   int64_t policyVersion = 1) const;
  std::string Sign(const Policy& policy) const;
  std::string PolicyEnvelope(const BuildConfig& build, const std::optional<Resource>& resource, int64_t nowMs,
                             int64_t policyVersion = 1) const {
    return Sign(PolicyFor(build, resource, nowMs, policyVersion));
  }

 private:
  Signer signer_;
  HttpsServer server_;
};

}  // namespace kestrune::testing
