/*
 * Verifies a signed release index, chooses an update artifact from it and checks a downloaded
 * artifact file. VerifyRelease checks the envelope signature first, then decodes the index and
 * checks its product, environment and channel against the build. It then checks the issue and
 * expiry times and each artifact's id, host and platform combination, and compares the index with
 * the previous watermark last. SelectUpdate picks the highest strictly newer compatible artifact,
 * using semantic-version style ordering from parseReleaseVersion and compareReleaseVersion.
 * VerifyArtifact checks a file's size and SHA-256 against the chosen artifact, and
 * InstallationGate re-checks expiry, withdrawal and listing just before install.
 */
#include "core/service/release.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

#include "core/foundation/jstext.h"
#include "core/foundation/validation.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

// Carries no cause string, unlike the refused lambdas below, so record-level failures all look
// alike to the caller.
std::unexpected<Error> verifyFailed() { return Fail(kUpdateVerifyFailed); }

Status verifyUnless(bool condition) {
  if (condition) return Ok();
  return verifyFailed();
}

const Pattern& artifactIDPattern() {
  // The 160-character cap matches the length bound applied to withdrawn ids in
  // ReleaseIndex::Validate.
  static const Pattern p("[a-zA-Z0-9._-]{1,160}");
  return p;
}

const Pattern& releaseVersionPattern() {
  // Accepts an optional leading v, three numeric parts without leading zeros, an optional
  // prerelease after '-' and optional build metadata after '+', e.g. "v1.2.3-rc.1+build.5".
  static const Pattern p(
      "v?(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
      "(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?"
      "(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?");
  return p;
}

const Pattern& osVersionPattern() {
  // One to four dot-separated digit runs, e.g. "10.15.7"; leading zeros are allowed here.
  static const Pattern p("[0-9]+(?:\\.[0-9]+){0,3}");
  return p;
}

// An empty string is not all digits, so an empty identifier compares as text.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts: "a..b" gives "a", "", "b"; "" gives one empty part; a string with no
// separator comes back whole.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A digit run as a double, as the web platform's Number() reads it. Runs of
// any length are fine: beyond 309 digits the value is infinite.
double digitsValue(std::string_view digits) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Callers pass only digit runs, so overflow is the one failure to handle, and the unused end
  // pointer needs no check.
  if (ec == std::errc::result_out_of_range) return HUGE_VAL;
  (void)ptr;
  return v;
}

int threeWay(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers compare by value and rank below alphanumeric ones; others compare as bytes.
// For example "2" < "10", "10" < "a", and "alpha" < "beta".
int compareIdentifiers(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const bool da = allDigits(a);
  const bool db = allDigits(b);
  if (da && db) return threeWay(digitsValue(a), digitsValue(b));
  if (da) return -1;
  if (db) return 1;
  return a < b ? -1 : 1;  // string_view compares bytes as unsigned
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Lowercase hex, two characters per byte, so a 32-byte digest gives 64 characters; the exact
// comparison in VerifyArtifact therefore needs a lowercase SHA256 field.
std::string hexOf(const unsigned char* md, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- records

Status Artifact::Validate() const {
  // Checks run in order and the first failure returns; every failure gives the same error.
  if (!artifactIDPattern().FullMatch(ID)) return verifyFailed();
  if (!parseReleaseVersion(Version)) return verifyFailed();
  if (!oneOf(Platform, {"win32", "darwin", "linux"})) return verifyFailed();
  if (!oneOf(Arch, {"x64", "arm64"})) return verifyFailed();
  if (!oneOf(Format, {"nsis", "dmg", "zip", "deb"})) return verifyFailed();
  if (!boundedText(MinimumOS, 1, 100)) return verifyFailed();
  if (!validURL(URL)) return verifyFailed();
  if (!inRange<int64_t>(Bytes, 1, kMaxArtifactBytes)) return verifyFailed();
  if (!validDigest(SHA256)) return verifyFailed();
  // UnpackedBytes must be at least 1, but BackupBytes may be 0.
  if (!inRange<int64_t>(UnpackedBytes, 1, kMaxSafeInt)) return verifyFailed();
  if (!inRange<int64_t>(BackupBytes, 0, kMaxSafeInt)) return verifyFailed();
  if (!boundedText(CoreVersion, 1, 64)) return verifyFailed();
  if (!validDigest(CoreSHA256)) return verifyFailed();
  if (HelperProtocol != 1) return verifyFailed();
  return verifyUnless(boundedText(SignatureIdentity, 1, 256));
}

Status ReleaseIndex::Validate() const {
  // The count limits are checked before any artifact is validated, so an oversized list is refused
  // without walking it.
  if (SchemaVersion != 1) return verifyFailed();
  if (!oneOf(Environment, {"test", "production"})) return verifyFailed();
  if (!oneOf(Channel, {"test", "stable"})) return verifyFailed();
  if (!validUTC(IssuedAt) || !validUTC(ExpiresAt)) return verifyFailed();
  if (!inRange<int64_t>(ReleaseSequence, 1, kMaxSafeInt)) return verifyFailed();
  if (Artifacts.size() > kMaxReleaseArtifacts) return verifyFailed();
  if (WithdrawnIDs.size() > kMaxWithdrawnIDs) return verifyFailed();
  for (const Artifact& a : Artifacts) {
    if (Status st = a.Validate(); !st) return st;
  }
  for (const std::string& id : WithdrawnIDs) {
    // Withdrawn ids are only bounded in length, not matched against the artifact-id pattern or
    // against Artifacts.
    if (stringLength(id) > 160) return verifyFailed();
  }
  return Ok();
}

// Win32 allows only x64 with nsis, linux only x64 with deb, and darwin x64 or arm64 with dmg or
// zip; any other platform is refused.
bool allowedCombination(std::string_view platform, std::string_view arch, std::string_view format) {
  if (platform == "win32") return arch == "x64" && format == "nsis";
  if (platform == "linux") return arch == "x64" && format == "deb";
  if (platform == "darwin") return oneOf(arch, {"x64", "arm64"}) && oneOf(format, {"dmg", "zip"});
  return false;
}

// ---------------------------------------------------------------- verification

Result<VerifiedRelease> VerifyRelease(std::string_view envelope, const BuildConfig& build,
                                      const std::optional<Watermark>& previous, int64_t nowMs) {
  // Each refusal names its check: the helper's journal says why an update was refused.
  auto refused = [](std::string cause) {
    return std::unexpected(RefusedBecause(kUpdateVerifyFailed, std::move(cause)));
  };
  // The signature is checked before anything in the payload is decoded or trusted.
  Result<VerifiedEnvelope> env = VerifyEnvelope(envelope, build.UpdateKeys, kReleaseDomain, kUpdateVerifyFailed);
  if (!env) return std::unexpected(env.error());
  ReleaseIndex index;
  if (!DecodeStrict(env->Payload, &index, kEnvelopeMaxBytes)) {
    return refused("the payload is not a release index within the record's rules");
  }
  if (index.ProductID != build.ProductID || index.Environment != build.Environment ||
      index.Channel != build.Channel) {
    return refused("made for " + JSString(index.ProductID) + " " + index.Environment + "/" + index.Channel +
                   ", not this build's " + JSString(build.ProductID) + " " + build.Environment + "/" + build.Channel);
  }
  const std::optional<int64_t> issuedAt = signedTime(index.IssuedAt);
  const std::optional<int64_t> expiresAt = signedTime(index.ExpiresAt);
  if (!issuedAt || !expiresAt) return refused("its issue or expiry time does not read");
  // An index issued up to kReleaseClockSkewMs ahead of nowMs is still accepted, which allows for
  // clock drift.
  if (*issuedAt > nowMs + kReleaseClockSkewMs) return refused("issued " + index.IssuedAt + ", ahead of the clock");
  if (*expiresAt <= *issuedAt) return refused("it expires before it was issued");
  // An expiry equal to nowMs already counts as expired.
  if (*expiresAt <= nowMs) return refused("expired " + index.ExpiresAt);
  // The views point into index.Artifacts, which is valid because index is not moved until the
  // return, after this loop.
  std::set<std::string_view> ids;
  for (const Artifact& a : index.Artifacts) {
    // Artifact ids are plain names (checked with the record).
    if (!ids.insert(a.ID).second) return refused("artifact " + a.ID + " is listed twice");
    if (!TrustedURL(a.URL, build.TrustedUpdateOrigins)) {
      return refused("artifact " + a.ID + " is not on a trusted host");
    }
    if (!allowedCombination(a.Platform, a.Arch, a.Format)) {
      return refused("artifact " + a.ID + " is " + a.Platform + "/" + a.Arch + "/" + a.Format +
                     ", not an allowed combination");
    }
  }
  // The watermark check runs last, after every content check has passed, and pairs the sequence
  // number with the envelope hash.
  Watermark mark{.Version = index.ReleaseSequence, .Hash = env->Hash};
  Result<bool> unchanged = CheckWatermark(previous, mark, kUpdateVerifyFailed, "sequence");
  if (!unchanged) return std::unexpected(unchanged.error());
  return VerifiedRelease{.Index = std::move(index), .Watermark = std::move(mark), .Unchanged = *unchanged};
}

// ---------------------------------------------------------------- versions

std::optional<releaseVersion> parseReleaseVersion(std::string_view text) {
  // The 256 bound applies to the untrimmed text; trimming comes after.
  if (!boundedText(text, 1, 256)) return std::nullopt;
  std::string_view s = jsTrim(text);
  if (!releaseVersionPattern().FullMatch(s)) return std::nullopt;
  // After a full match a 'v' can only be the first character.
  if (s.front() == 'v') s.remove_prefix(1);
  const size_t plus = s.find('+');
  // Build metadata is dropped, so it never affects comparison.
  if (plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  // The main numbers contain no '-', so the first dash starts the prerelease, which may itself
  // contain dashes: "1.2.3-rc-1.x" gives pre "rc-1.x".
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  releaseVersion v;
  const std::vector<std::string_view> numbers = split(s, '.');
  // The pattern guarantees exactly three numeric parts, so indices 0 to 2 exist.
  for (size_t i = 0; i < 3; ++i) {
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), n);
    // from_chars fails on values beyond int64_t; values above kMaxSafeInt are refused too.
    if (ec != std::errc() || ptr != numbers[i].data() + numbers[i].size() || n > kMaxSafeInt) {
      return std::nullopt;
    }
    v.main[i] = n;
  }
  if (!pre.empty()) {
    for (std::string_view id : split(pre, '.')) {
      // A numeric identifier with a leading zero, such as "01", is refused; "0" and "0a" pass.
      if (allDigits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compareReleaseVersion(const releaseVersion& a, const releaseVersion& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.main[i] != b.main[i]) return threeWay(a.main[i], b.main[i]);
  }
  // A release ranks above its prereleases.
  if (a.pre.empty() || b.pre.empty()) return threeWay(a.pre.empty(), b.pre.empty());
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.pre[i] == b.pre[i]) continue;
    const bool da = allDigits(a.pre[i]);
    const bool db = allDigits(b.pre[i]);
    // Numeric identifiers equal in value (as doubles) make the versions equal.
    if (da && db && digitsValue(a.pre[i]) == digitsValue(b.pre[i])) return 0;
    return compareIdentifiers(a.pre[i], b.pre[i]);
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-a < 1.0.0-a.1.
  return threeWay(a.pre.size(), b.pre.size());
}

// ---------------------------------------------------------------- selection

std::optional<Artifact> SelectUpdate(std::string_view platform, std::string_view arch,
                                     std::string_view runningVersion, const CompatibilityTest& compatible,
                                     const ReleaseIndex& index) {
  const std::optional<releaseVersion> running = parseReleaseVersion(runningVersion);
  // An unparseable running version or an empty compatibility test yields no update.
  if (!running || !compatible) return std::nullopt;
  const std::set<std::string_view> withdrawn(index.WithdrawnIDs.begin(), index.WithdrawnIDs.end());
  struct Candidate {
    releaseVersion version;
    const Artifact* artifact;
  };
  std::vector<Candidate> candidates;
  for (const Artifact& a : index.Artifacts) {
    std::optional<releaseVersion> v = parseReleaseVersion(a.Version);
    if (!v || a.Platform != platform || a.Arch != arch) continue;
    // On darwin only zip artifacts are offered, even though dmg passes allowedCombination.
    if (platform == "darwin" && a.Format != "zip") continue;
    if (withdrawn.contains(a.ID)) continue;
    // Only strictly newer versions qualify; an equal version is skipped.
    if (compareReleaseVersion(*v, *running) <= 0) continue;
    if (!compatible(a.MinimumOS)) continue;
    candidates.push_back({std::move(*v), &a});
  }
  if (candidates.empty()) return std::nullopt;
  // Sorts newest first; the stable sort keeps index order among equal versions, so the first one
  // listed wins a tie.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    return compareReleaseVersion(x.version, y.version) > 0;
  });
  // Returns a copy, so the result does not depend on index staying alive.
  return *candidates.front().artifact;
}

bool OSVersionAtLeast(std::string_view current, std::string_view minimum) {
  // Either side failing the pattern gives false, so an unreadable OS version never passes.
  if (!osVersionPattern().FullMatch(current) || !osVersionPattern().FullMatch(minimum)) return false;
  const std::vector<std::string_view> c = split(current, '.');
  const std::vector<std::string_view> m = split(minimum, '.');
  // A missing part counts as zero: "10.15" vs "10.15.0" is equal and passes; "11" vs "10.15.7"
  // passes at the first part.
  for (size_t i = 0; i < std::max(c.size(), m.size()); ++i) {
    const double a = i < c.size() ? digitsValue(c[i]) : 0;
    const double b = i < m.size() ? digitsValue(m[i]) : 0;
    if (a != b) return a > b;
  }
  return true;
}

std::optional<std::string> osReleaseVersionID(std::string_view text) {
  // The first VERSION_ID line decides; later ones are ignored.
  for (std::string_view line : split(text, '\n')) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    std::string_view v = line.substr(11);
    // Strips matching single or double quotes only; a value with mismatched quotes is kept as is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // An empty value, including a quoted "", gives nullopt instead of searching later lines.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> ReadOSVersion(const std::string& path, FileSystem& fs) {
  const int fd = fs.Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf{};
  // os-release is a few hundred bytes; anything far larger is not one.
  while (text.size() < 65536) {
    const ssize_t n = fs.Read(fd, buf.data(), buf.size());
    // An interrupted read is retried; other errors and end of file stop reading, and whatever was
    // read is still parsed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The cap is checked before each read, so text may end up to one buffer beyond 64 KiB.
    text.append(buf.data(), static_cast<size_t>(n));
  }
  fs.Close(fd);
  return osReleaseVersionID(text);
}

// ---------------------------------------------------------------- files

Status VerifyArtifact(const std::string& path, const Artifact& artifact, FileSystem& fs) {
  // Rechecked here so the read limit below stays bounded even for an artifact that was never
  // validated.
  if (!inRange<int64_t>(artifact.Bytes, 1, kMaxArtifactBytes)) return verifyFailed();
  // O_NOFOLLOW refuses a symlink as the final path component.
  const int fd = fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return verifyFailed();
  struct FdCloser {
    FileSystem& fs;
    int fd;
    // Closes the descriptor on every return path below.
    ~FdCloser() { fs.Close(fd); }
  } closer{fs, fd};
  struct stat st{};
  // Only regular files are hashed.
  if (fs.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return verifyFailed();

  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return verifyFailed();
  }
  // Reading up to one byte past the expected size catches a longer file without reading all of it:
  // with Bytes = 100 the loop reads at most 101, and 101 then fails the size check.
  const auto limit = static_cast<uint64_t>(artifact.Bytes) + 1;
  uint64_t total = 0;
  std::vector<char> buf(65536);
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    const ssize_t n = fs.Read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return verifyFailed();
    // A short file ends the loop early and then fails the exact size check.
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      ERR_clear_error();
      return verifyFailed();
    }
    total += static_cast<uint64_t>(n);
  }
  if (total != static_cast<uint64_t>(artifact.Bytes)) return verifyFailed();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 must yield 32 bytes; any other length is refused.
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return verifyFailed();
  }
  return verifyUnless(hexOf(digest.data(), len) == artifact.SHA256);
}

// These checks run again at install time, since the index may have expired or changed since
// selection.
Status InstallationGate(const Artifact& artifact, const ReleaseIndex& index, int64_t nowMs, bool networkReady) {
  auto refused = [](std::string cause) {
    return std::unexpected(RefusedBecause(kUpdateVerifyFailed, std::move(cause)));
  };
  const std::optional<int64_t> expiresAt = signedTime(index.ExpiresAt);
  if (!expiresAt || *expiresAt <= nowMs) return refused("the index expired " + index.ExpiresAt);
  if (std::find(index.WithdrawnIDs.begin(), index.WithdrawnIDs.end(), artifact.ID) != index.WithdrawnIDs.end()) {
    return refused("artifact " + artifact.ID + " is withdrawn by the index");
  }
  // The artifact must appear with both the same id and the same digest, so a differing entry with
  // a reused id does not count.
  const bool listed = std::any_of(index.Artifacts.begin(), index.Artifacts.end(), [&](const Artifact& a) {
    return a.ID == artifact.ID && a.SHA256 == artifact.SHA256;
  });
  if (!listed) return refused("artifact " + artifact.ID + " is not in the index with this digest");
  // A network problem is reported with its own error, and only after every trust check has passed,
  // so trust failures take precedence.
  if (!networkReady) return Fail(kNetworkRecoveryRequired);
  return Ok();
}

}  // namespace kestrune
