// A loopback update host: the release feed with a signed index and one
// package served with byte ranges and entity tags, on a primary origin and a
// mirror origin, with faults scripted per package request.
//
//   TestCA ca;
//   UpdateHost host(ca, UpdateHost::Package(3 << 20));     // a few MiB, fixed pseudo-random bytes
//   ASSERT_TRUE(host.Start());
//   host.Configure(build);                                  // update keys, origins, feed URL
//   host.Script({UpdateFault::kDropMidBody, UpdateFault::kChangedETag});
//   std::string envelope = host.SignedIndex(host.Index(7)); // also what the feed serves
//   ... HTTPSDownloadTransport(ca.BundlePath()) against host.PackageURL() ...
//   host.PackageRequests();                                 // what reached either origin
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/schema.h"
#include "core/service/release.h"
#include "testing/https_server.h"
#include "testing/signer.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

inline constexpr std::string_view kUpdatePackagePath = "/pkg/kestrune-network_1.5.0_amd64.deb";
inline constexpr std::string_view kUpdateFeedPath = "/releases.json";

// How the next package request is answered; each scripted fault serves one
// request, then the host answers correctly again.
enum class UpdateFault : uint8_t {
  kDropMidBody,   // the connection ends (cleanly) halfway through the body
  kWrongLength,   // Content-Length one byte short, and the body with it
  kWrongDigest,   // one byte of the body flipped
  kRange416,      // 416 Range Not Satisfiable
  kChangedETag,   // the package is republished under a new tag first
  kSlowBody,      // the body stalls after 64 KiB for slowPause
  kIgnoreRange,   // 200 with the whole body, whatever the Range
  kBad200,        // 200 whatever the Range, the whole body but its last byte
  kRedirect,      // 302 to the same path on the mirror
};

class UpdateHost {
 public:
  UpdateHost(const TestCA& ca, std::string package);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // size bytes of a fixed pseudo-random sequence.
  static std::string Package(size_t size);

  // Both origins listen when it returns.
  [[nodiscard]] Status Start();
  // The primary stops answering: connections to it are refused.
  void StopPrimary();

  std::string PrimaryOrigin() const;  // "https://127.0.0.1:<port>/"
  std::string MirrorOrigin() const;   // "https://localhost:<port>/"
  std::string PackageURL() const;     // on the primary
  std::string FeedURL() const;

  const std::string& Bytes() const { return package_; }
  std::string SHA256() const;
  // The package's current entity tag: the stem and a generation, quoted.
  std::string ETag() const;
  // Tags are "<stem><generation>" in quotes; the stem may hold any byte a
  // header value can (0x80-0xFF included). "pkg-" unless set.
  void SetETagStem(std::string stem);

  // The signer's public key as update key "key-1", both origins as the
  // trusted update origins, the feed URL.
  void Configure(BuildConfig& build) const;

  // The package of this host as the index lists it.
  Artifact PackageArtifact(std::string version = "1.5.0") const;
  // A valid index for the "test" build around the package, issued an hour
  // before nowMs and expiring a day after.
  ReleaseIndex Index(int64_t sequence, int64_t nowMs) const;
  // The envelope of the index, signed with the test update key; the feed
  // serves the last one made.
  std::string SignedIndex(const ReleaseIndex& index);
  const Signer& IndexSigner() const { return signer_; }

  void Script(std::vector<UpdateFault> faults);
  std::chrono::milliseconds slowPause{5000};

  // Package requests on either origin, in arrival order.
  std::vector<Request> PackageRequests() const;
  HttpsServer& Primary() { return *primary_; }
  HttpsServer& Mirror() { return *mirror_; }

 private:
  Response Answer(const Request& req);
  std::string tagLocked() const;

  const std::string package_;
  const std::string sha256_;
  Signer signer_;
  mutable std::mutex mu_;
  std::deque<UpdateFault> faults_;
  int etagGeneration_ = 1;
  std::string etagStem_ = "pkg-";
  std::string feed_;
  std::vector<Request> requests_;
  std::unique_ptr<HttpsServer> primary_;
  std::unique_ptr<HttpsServer> mirror_;
};

}  // namespace kestrune::testing
