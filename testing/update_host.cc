/*
 * Serves one package and a release feed from two HttpsServer instances, a primary and a mirror,
 * with the same routes on both. Package requests go through Answer, which records the request and
 * takes the next scripted fault from a queue under mu_, then builds a full, ranged or deliberately
 * broken response. The feed route returns whatever SignedIndex last stored. The package digest and
 * signer are fixed at construction; Start brings up the primary and then the mirror.
 */
#include "testing/update_host.h"

#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/foundation/ascii.h"
#include "core/foundation/json.h"
#include "core/service/envelope.h"

namespace kestrune::testing {
namespace {

// UTC from milliseconds since the epoch: 0 gives "1970-01-01T00:00:00.000Z". Flooring to days
// keeps the time of day non-negative for earlier instants.
std::string isoTime(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()), int(time.subseconds().count()));
  return buf;
}

// The offset of "bytes=N-"; nullopt for no or another form of Range.
std::optional<size_t> rangeStart(const Request& req) {
  // Only "bytes=N-" with decimal N: "bytes=100-" gives 100, while "bytes=0-99", "bytes=-5" and
  // "bytes=-" give nullopt.
  const std::optional<std::string> range = req.Value("range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  size_t v = 0;
  const char* first = range->data() + 6;
  const char* last = range->data() + range->size() - 1;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

}  // namespace

UpdateHost::UpdateHost(const TestCA& ca, std::string package)
    : package_(std::move(package)),
      sha256_([&] {
        unsigned char md[SHA256_DIGEST_LENGTH];
        ::SHA256(reinterpret_cast<const unsigned char*>(package_.data()), package_.size(), md);
        return lowerHex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
      }()),
      signer_(Signer::FromFile(std::string(KESTRUNE_SOURCE_DIR) + "/testing/keys/update-test-key.pem")),
      primary_(std::make_unique<HttpsServer>(ca.IssueServer())),
      mirror_(std::make_unique<HttpsServer>(ca.IssueServer())) {
  // Identical routes on both servers, so a request redirected to the mirror is recorded and
  // answered like one on the primary.
  for (HttpsServer* s : {primary_.get(), mirror_.get()}) {
    s->Route("GET", std::string(kUpdatePackagePath), [this](const Request& req) { return Answer(req); });
    s->Route("GET", std::string(kUpdateFeedPath), [this](const Request&) {
      std::lock_guard g(mu_);
      return Response{.headers = {{"Content-Type", "application/json"}}, .body = feed_};
    });
  }
}

// Both servers stop before any member is destroyed, so no handler runs while the state it uses
// goes away.
UpdateHost::~UpdateHost() {
  primary_->Stop();
  mirror_->Stop();
}

// A xorshift sequence from a fixed seed, keeping the top byte of each state: the same size always
// gives the same bytes, and a shorter package is a prefix of a longer one.
std::string UpdateHost::Package(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

Status UpdateHost::Start() {
  // If the primary fails, the mirror is not started.
  if (Status st = primary_->Start(); !st) return st;
  return mirror_->Start();
}

void UpdateHost::StopPrimary() { primary_->Stop(); }

std::string UpdateHost::PrimaryOrigin() const { return primary_->URL("/"); }
std::string UpdateHost::MirrorOrigin() const { return mirror_->URL("/", "localhost"); }
std::string UpdateHost::PackageURL() const { return primary_->URL(kUpdatePackagePath); }
std::string UpdateHost::FeedURL() const { return primary_->URL(kUpdateFeedPath); }
std::string UpdateHost::SHA256() const { return sha256_; }

std::string UpdateHost::ETag() const {
  std::lock_guard g(mu_);
  return tagLocked();
}

void UpdateHost::SetETagStem(std::string stem) {
  std::lock_guard g(mu_);
  etagStem_ = std::move(stem);
}

// The stem "pkg-" at generation 1 gives "\"pkg-1\"".
std::string UpdateHost::tagLocked() const { return "\"" + etagStem_ + std::to_string(etagGeneration_) + "\""; }

void UpdateHost::Configure(BuildConfig& build) const {
  build.UpdateKeys = {{"key-1", signer_.PublicKeyPEM()}};
  build.TrustedUpdateOrigins = {PrimaryOrigin(), MirrorOrigin()};
  build.UpdateFeedURLs = {FeedURL()};
}

Artifact UpdateHost::PackageArtifact(std::string version) const {
  return Artifact{.ID = "kestrune-network-linux-x64-" + version,
                  .Version = version,
                  .Platform = "linux",
                  .Arch = "x64",
                  .Format = "deb",
                  .MinimumOS = "12",
                  .URL = PackageURL(),
                  .Bytes = static_cast<int64_t>(package_.size()),
                  .SHA256 = sha256_,
                  .UnpackedBytes = static_cast<int64_t>(package_.size()) * 3,
                  .BackupBytes = 1 << 20,
                  .CoreVersion = "4.34.0",
                  .CoreSHA256 = std::string(64, 'c'),
                  .HelperProtocol = 1,
                  .SignatureIdentity = "Kestrune Test Packaging"};
}

ReleaseIndex UpdateHost::Index(int64_t sequence, int64_t nowMs) const {
  return ReleaseIndex{.SchemaVersion = 1,
                      .ProductID = "kestrune-network",
                      .Environment = "test",
                      .Channel = "test",
                      .IssuedAt = isoTime(nowMs - 3600000),
                      .ExpiresAt = isoTime(nowMs + 86400000),
                      .ReleaseSequence = sequence,
                      .Artifacts = {PackageArtifact()},
                      .WithdrawnIDs = {}};
}

std::string UpdateHost::SignedIndex(const ReleaseIndex& index) {
  Result<std::string> payload = EncodeJSON(index);
  // An encoding failure signs an empty payload.
  std::string envelope = signer_.Envelope("key-1", kReleaseDomain, payload ? *payload : std::string());
  std::lock_guard g(mu_);
  feed_ = envelope;
  return envelope;
}

void UpdateHost::Script(std::vector<UpdateFault> faults) {
  std::lock_guard g(mu_);
  // Appended to the queue; each package request consumes one fault.
  faults_.insert(faults_.end(), faults.begin(), faults.end());
}

std::vector<Request> UpdateHost::PackageRequests() const {
  std::lock_guard g(mu_);
  return requests_;
}

Response UpdateHost::Answer(const Request& req) {
  std::optional<UpdateFault> fault;
  std::string etag;
  {
    std::lock_guard g(mu_);
    requests_.push_back(req);
    if (!faults_.empty()) {
      fault = faults_.front();
      faults_.pop_front();
    }
    // The generation is bumped under the lock before the tag is read, so this response already
    // carries the new tag and older If-Range values no longer match.
    if (fault == UpdateFault::kChangedETag) ++etagGeneration_;
    etag = tagLocked();
  }
  if (fault == UpdateFault::kRedirect) {
    // The redirect carries no body and ignores any Range.
    return Response{.status = 302, .headers = {{"Location", mirror_->URL(kUpdatePackagePath, "localhost")}}};
  }
  const size_t size = package_.size();
  std::optional<size_t> from = rangeStart(req);
  // A tag that no longer matches asks for the whole new package.
  if (std::optional<std::string> ifRange = req.Value("if-range"); ifRange && *ifRange != etag) from.reset();
  if (fault == UpdateFault::kIgnoreRange || fault == UpdateFault::kBad200) from.reset();
  const size_t start = from.value_or(0);
  if (fault == UpdateFault::kRange416 || (from.has_value() && start >= size)) {
    return Response{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
  }
  Response r;
  r.headers = {{"ETag", etag}, {"Accept-Ranges", "bytes"}, {"Content-Type", "application/vnd.debian.binary-package"}};
  // "bytes=400-" on 1000 bytes gives 206, "bytes 400-999/1000" and a 600-byte body.
  if (from.has_value()) {
    r.status = 206;
    r.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)});
  }
  r.body = package_.substr(start);
  // With no fault, value_or picks kChangedETag, which falls to default like the faults already
  // handled above.
  switch (fault.value_or(UpdateFault::kChangedETag)) {
    case UpdateFault::kDropMidBody:
      // The server ends the connection after half of the body.
      r.closeInBody = r.body.size() / 2;
      break;
    case UpdateFault::kWrongLength:
    case UpdateFault::kBad200:
      r.body.pop_back();
      break;
    case UpdateFault::kWrongDigest:
      r.body[r.body.size() / 2] = static_cast<char>(r.body[r.body.size() / 2] ^ 0x55);
      break;
    case UpdateFault::kSlowBody:
      // The stall begins after at most 64 KiB, sooner for bodies under 128 KiB.
      r.pauseAfter = std::min<size_t>(65536, r.body.size() / 2);
      r.bodyPause = slowPause;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace kestrune::testing
