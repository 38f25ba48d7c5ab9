/*
 * Drives ArtifactDownload end to end against a local UpdateHost over HTTPS. It scripts server
 * faults per request, then checks the manager's View together with the files left in the updates
 * directory ("pending.part", "pending.bin", "pending.json"). The fixture builds a manager in SetUp
 * and again whenever a test calls Build, so a rebuild over the same directory acts as a restart in
 * which only the files carry state. WatchingFS sits under the manager, counting opens, closes and
 * truncations and failing partial-file opens on demand. The free-space callback reads an atomic
 * that tests lower to simulate a full disk.
 */
#include "core/service/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service/download_transport.h"
#include "testing/test_ca.h"
#include "testing/update_host.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::UpdateFault;
using testing::UpdateHost;

// Three times 2^20, that is 3,145,728 bytes: large enough that a mid-body drop leaves a non-empty
// partial file, and 48 blocks of 65,536 bytes for the pacing test.
constexpr size_t kPackageBytes = 3 << 20;
// 2^40 bytes reported as free space, far above any artifact's need, so space checks pass unless a
// test lowers the value.
constexpr uint64_t kPlenty = uint64_t{1} << 40;

// Reads the whole file as bytes; a missing file gives an empty string, because the unopened stream
// yields an empty iterator range.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Watches every descriptor it hands out: a close of one that is not open
// (a second close) is counted and refused; "pending.part" opens can be failed.
class WatchingFS final : public ForwardingFileSystem {
 public:
  // While failPartOpen is non-zero, any path ending in "/pending.part" is refused with that errno
  // before the real open, so no descriptor is created; otherwise each returned descriptor is
  // recorded with whether it is the partial file.
  int Open(const std::string& path, int flags, mode_t mode) override {
    const bool part = path.ends_with("/pending.part");
    if (part && failPartOpen.load() != 0) {
      errno = failPartOpen.load();
      return -1;
    }
    const int fd = ForwardingFileSystem::Open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard g(mu);
      // A reused descriptor number cannot collide here, because Close erased the earlier entry
      // before the number was freed.
      open[fd] = part;
      if (part) ++partOpens;
    }
    return fd;
  }
  // A descriptor missing from the map was never handed out or is already closed; it is counted and
  // refused with EBADF without reaching the real close, so a second close cannot hit a descriptor
  // reused by another open.
  int Close(int fd) override {
    {
      std::lock_guard g(mu);
      auto it = open.find(fd);
      if (it == open.end()) {
        ++strayCloses;
        errno = EBADF;
        return -1;
      }
      if (it->second) ++partCloses;
      open.erase(it);
    }
    // Forwarded outside the lock, after the bookkeeping has already been updated.
    return ForwardingFileSystem::Close(fd);
  }
  // Every truncation is counted; tests read any increase as a restart from zero, and a true resume
  // must leave the count unchanged.
  int Ftruncate(int fd, off_t length) override {
    truncations.fetch_add(1);
    return ForwardingFileSystem::Ftruncate(fd, length);
  }
  // An errno value to fail partial-file opens with; zero lets them through.
  std::atomic<int> failPartOpen{0};
  std::atomic<int> truncations{0};
  std::mutex mu;
  std::map<int, bool> open;  // descriptor -> whether it is "pending.part"
  // The three counters are plain ints guarded by mu, so readers must take mu as well.
  int partOpens = 0;
  int partCloses = 0;
  int strayCloses = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  testing::TestCA ca;
  // Serves a package of kPackageBytes under the test CA, which is the only root bundle the
  // transport built in Build is given.
  UpdateHost host{ca, UpdateHost::Package(kPackageBytes)};
  BuildConfig build;
  // Per-process directory under the temp directory; TearDown removes its parent, so "record.json"
  // and "elsewhere", written beside "updates", are removed too.
  fs::path dir = fs::temp_directory_path() / ("download-test-" + std::to_string(::getpid())) / "updates";
  std::shared_ptr<WatchingFS> files = std::make_shared<WatchingFS>();
  // Read on every call of the free-space callback, so a test can change it between Starts.
  std::atomic<uint64_t> free{kPlenty};
  // Counts OnChange notifications for the pacing and unchanged-selection checks.
  std::atomic<int> changes{0};
  DownloadLimits limits{};
  std::unique_ptr<ArtifactDownload> manager;
  Artifact artifact;

  void SetUp() override {
    ASSERT_TRUE(host.Start());
    host.Configure(build);
    artifact = host.PackageArtifact();
    // A short idle limit makes stalled slow bodies fail quickly; the concurrency test raises it
    // and must rebuild for it to take effect.
    limits.idle = std::chrono::milliseconds(300);
    Build();
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }

  // Replaces the manager with a new one over the same directory, file system and counters, reading
  // the current limits; nothing from the old manager survives but the files, so this acts as a
  // restart.
  void Build() {
    manager = std::make_unique<ArtifactDownload>(
        dir.string(), build, std::make_shared<HTTPSDownloadTransport>(ca.BundlePath(), limits),
        [] { return SystemClock().WallMs(); }, [this](const std::string&) { return Result<uint64_t>(free.load()); },
        "idle", SystemClock(), files);
    manager->OnChange([this] { changes.fetch_add(1); });
  }

  // Start returns only after the transfer has ended, and it returns OK even when the view ends
  // "failed"; outcomes are therefore read from View.
  void StartAndFinish() { ASSERT_TRUE(manager->Start(Background())); }
  // symlink_status makes a planted or dangling link count as existing rather than following it.
  bool Exists(const char* name) const { return fs::exists(fs::symlink_status(dir / name)); }
  // -1 when the file is absent, which tells a missing partial file apart from an empty one.
  int64_t PartSize() const { return Exists("pending.part") ? static_cast<int64_t>(fs::file_size(dir / "pending.part")) : -1; }
  // nullopt when the record is missing, over kDownloadRecordMaxBytes, or fails strict decoding.
  std::optional<DownloadRecord> Record() const {
    DownloadRecord r;
    if (!DecodeStrict(readFile(dir / "pending.json"), &r, kDownloadRecordMaxBytes)) return std::nullopt;
    return r;
  }
};

// Three mid-body drops each leave a longer partial file; the fourth attempt resumes with Range and
// If-Range and ends with pending.part gone and pending.bin holding the verified package.
TEST_F(DownloadTest, InterruptedThreeTimesResumesAndEndsVerified) {
  ASSERT_TRUE(manager->Select(artifact));
  EXPECT_EQ(manager->View().Status, "available");
  host.Script({UpdateFault::kDropMidBody, UpdateFault::kDropMidBody, UpdateFault::kDropMidBody});
  std::vector<int64_t> sizes;
  for (int i = 0; i < 3; ++i) {
    StartAndFinish();
    const DownloadView v = manager->View();
    EXPECT_EQ(v.Status, "failed");
    EXPECT_EQ(v.Error, std::string(kDownloadFailedText));
    EXPECT_EQ(v.Received, PartSize()) << "the view shows what the file holds";
    sizes.push_back(PartSize());
  }
  EXPECT_LT(0, sizes[0]);
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
  StartAndFinish();
  const DownloadView v = manager->View();
  EXPECT_EQ(v.Status, "ready");
  EXPECT_EQ(v.Received, static_cast<int64_t>(kPackageBytes));
  EXPECT_EQ(v.Error, std::nullopt);
  EXPECT_FALSE(Exists("pending.part"));
  EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes());
  EXPECT_TRUE(VerifyArtifact((dir / "pending.bin").string(), artifact));
  Result<std::string> path = manager->VerifiedPath(artifact);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "pending.bin").string());
  ASSERT_TRUE(Record());
  EXPECT_TRUE(Record()->Complete);

  const std::vector<testing::Request> reqs = host.PackageRequests();
  // One full request plus three resumptions; a fifth would mean a ready download was fetched
  // again.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Value("range"), std::nullopt);
  EXPECT_EQ(reqs[0].Value("user-agent"), std::string(kUpdaterUserAgent));
  EXPECT_EQ(reqs[0].Value("accept-encoding"), "identity");
  for (size_t i = 1; i < 4; ++i) {
    // Each resumption asks from the size the previous attempt left, e.g. the second request starts
    // at sizes[0], and carries the stored tag as If-Range.
    EXPECT_EQ(reqs[i].Value("range"), "bytes=" + std::to_string(sizes[i - 1]) + "-");
    EXPECT_EQ(reqs[i].Value("if-range"), host.ETag());
  }
  // Ready: a further Start asks nothing.
  StartAndFinish();
  EXPECT_EQ(host.PackageRequests().size(), 4u);
}

// The resumption sends the old tag as If-Range; the host answers with a new tag and the whole
// body, so the manager must truncate the part and store the new tag.
TEST_F(DownloadTest, ChangedEntityTagRestartsFromZero) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  const std::string oldTag = host.ETag();
  ASSERT_GT(PartSize(), 0);
  ASSERT_EQ(Record()->ETag, oldTag);
  host.Script({UpdateFault::kChangedETag});
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
  const std::vector<testing::Request> reqs = host.PackageRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Value("if-range"), oldTag);
  EXPECT_EQ(Record()->ETag, host.ETag());
  EXPECT_NE(host.ETag(), oldTag);
  EXPECT_GE(files->truncations.load(), 1) << "the whole new package replaced the old bytes";
  EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes());
}

// Tags are bytes (obs-text 0x80-0xFF included): after a restart the resume
// must send exactly what the server gave, or the server answers with the whole
// file and the partial download is thrown away.
TEST_F(DownloadTest, EntityTagSurvivesARestartByteForByte) {
  struct Case {
    std::string name;
    std::string stem;
    std::optional<std::string> fileHex;  // "etagHex" as a second tool (xxd -p) wrote it; none: kept in "etag"
  };
  // Cases with fileHex expect the tag stored hex-encoded with "etag" null; the others expect plain
  // text in "etag" and no "etagHex" member.
  const std::vector<Case> cases = {
      {"ascii", "pkg-", std::nullopt},
      {"utf-8", "pkg-\xC3\xA9-", std::nullopt},
      {"obs-text", "pkg-\xE9\xFF\x80-", "22706b672de9ff802d3122"},
      {"encoded surrogate", "\xED\xA0\x80", "22eda0803122"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory and a fresh manager, so no record from an earlier
    // case is found.
    fs::remove_all(dir);
    host.SetETagStem(c.stem);
    Build();
    ASSERT_TRUE(manager->Select(artifact)) << c.name;
    host.Script({UpdateFault::kDropMidBody});
    StartAndFinish();
    const int64_t partial = PartSize();
    ASSERT_GT(partial, 0) << c.name;
    const std::string stored = readFile(dir / "pending.json");
    if (c.fileHex) {
      EXPECT_NE(stored.find("\"etag\":null"), std::string::npos) << c.name << ": " << stored;
      EXPECT_NE(stored.find("\"etagHex\":\"" + *c.fileHex + "\""), std::string::npos) << c.name << ": " << stored;
    } else {
      // Earlier builds read this file as it is.
      EXPECT_EQ(stored.find("etagHex"), std::string::npos) << c.name << ": " << stored;
    }

    Build();  // a restart: only the files remain
    ASSERT_TRUE(manager->Select(artifact)) << c.name;
    // A partial download found at Select shows as paused, not failed.
    ASSERT_EQ(manager->View().Status, "paused") << c.name;
    const size_t before = host.PackageRequests().size();
    // Truncation count before the resume; it must not grow.
    const int truncations = files->truncations.load();
    StartAndFinish();
    EXPECT_EQ(manager->View().Status, "ready") << c.name;
    const std::vector<testing::Request> reqs = host.PackageRequests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back().Value("range"), "bytes=" + std::to_string(partial) + "-") << c.name;
    EXPECT_EQ(reqs.back().Value("if-range"), host.ETag()) << c.name;
    EXPECT_EQ(files->truncations.load(), truncations) << c.name << ": resumed, not restarted from zero";
    EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes()) << c.name;
    EXPECT_TRUE(manager->VerifiedPath(artifact)) << c.name;
  }
}

// "pending.json" as earlier builds wrote it: the tag as text in "etag".
TEST_F(DownloadTest, RecordsOfEarlierBuildsStillResume) {
  struct Case {
    std::string name;
    std::string stem;
    std::string etagMember;  // the JSON value of "etag"
    bool sendsTag;
  };
  const std::vector<Case> cases = {
      {"ascii tag", "pkg-", "\"\\\"pkg-1\\\"\"", true},
      {"utf-8 tag", "pkg-\xC3\xA9-", "\"\\\"pkg-\xC3\xA9-1\\\"\"", true},
      {"utf-8 tag escaped", "pkg-\xC3\xA9-", "\"\\\"pkg-\\u00e9-1\\\"\"", true},
      {"no tag", "pkg-", "null", false},
  };
  Result<std::string> artifactJSON = EncodeJSON(artifact);
  ASSERT_TRUE(artifactJSON);
  // Half the package, 1,572,864 bytes, written straight into pending.part as if an earlier build
  // had stopped there.
  const int64_t half = static_cast<int64_t>(kPackageBytes / 2);
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    host.SetETagStem(c.stem);
    {
      std::ofstream part(dir / "pending.part", std::ios::binary);
      part << host.Bytes().substr(0, static_cast<size_t>(half));
      std::ofstream record(dir / "pending.json", std::ios::binary);
      // Hand-written record in the earlier form, with no "etagHex" member.
      record << "{\"schemaVersion\":1,\"artifact\":" << *artifactJSON
             << ",\"createdAt\":" << SystemClock().WallMs() << ",\"etag\":" << c.etagMember << ",\"complete\":false}";
    }
    Build();
    ASSERT_TRUE(manager->Select(artifact)) << c.name;
    EXPECT_EQ(manager->View().Status, "paused") << c.name;
    EXPECT_EQ(manager->View().Received, half) << c.name;
    const size_t before = host.PackageRequests().size();
    StartAndFinish();
    EXPECT_EQ(manager->View().Status, "ready") << c.name;
    const std::vector<testing::Request> reqs = host.PackageRequests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back().Value("range"), "bytes=" + std::to_string(half) + "-") << c.name;
    // A null tag resumes with Range alone and sends no If-Range header.
    EXPECT_EQ(reqs.back().Value("if-range"), c.sendsTag ? std::optional(host.ETag()) : std::nullopt) << c.name;
    // Zero truncations shows that every case resumed instead of restarting.
    EXPECT_EQ(files->truncations.load(), 0) << c.name;
    EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes()) << c.name;
  }
}

TEST_F(DownloadTest, RecordEntityTagMembers) {
  struct Case {
    std::string name;
    std::string members;  // "etag" and "etagHex" as they appear in the file
    bool valid;
    std::optional<std::string> tag;  // what resumption sends
  };
  // Hex must be non-empty, lower-case, of even length and at most 1,024 digits (512 bytes), and
  // may not appear alongside a text "etag"; an explicit null "etagHex" counts the same as its
  // absence.
  const std::vector<Case> cases = {
      {"text", R"("etag":"\"a\"")", true, "\"a\""},
      {"hex", R"("etag":null,"etagHex":"22e922")", true, "\"\xE9\""},
      {"neither", R"("etag":null)", true, std::nullopt},
      {"hex null", R"("etag":null,"etagHex":null)", true, std::nullopt},
      {"hex of 512 bytes", R"("etag":null,"etagHex":")" + std::string(1024, 'a') + "\"", true, std::string(512, '\xAA')},
      {"hex of 513 bytes", R"("etag":null,"etagHex":")" + std::string(1026, 'a') + "\"", false, std::nullopt},
      {"odd hex", R"("etag":null,"etagHex":"22e92")", false, std::nullopt},
      {"not hex", R"("etag":null,"etagHex":"22zz22")", false, std::nullopt},
      {"upper-case hex", R"("etag":null,"etagHex":"22E922")", false, std::nullopt},
      {"empty hex", R"("etag":null,"etagHex":"")", false, std::nullopt},
      {"both", R"("etag":"\"a\"","etagHex":"22e922")", false, std::nullopt},
  };
  // A record without a tag encodes as "etag":null, which each case's members replace in place.
  const DownloadRecord proto{.SchemaVersion = 1, .Artifact = artifact, .CreatedAt = 1};
  Result<std::string> base = EncodeJSON(proto);
  ASSERT_TRUE(base);
  const std::string_view none = R"("etag":null)";
  const size_t at = base->find(none);
  ASSERT_NE(at, std::string::npos) << *base;
  for (const Case& c : cases) {
    std::string text = *base;
    text.replace(at, none.size(), c.members);
    DownloadRecord r;
    const Status st = DecodeStrict(text, &r, kDownloadRecordMaxBytes);
    if (!c.valid) {
      // Rejected records must report kInvalidInput specifically, not another failure.
      EXPECT_EQ(CodeOf(st), kInvalidInput) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(r.EntityTag(), c.tag) << c.name;
  }
}

// Round-trips tags that are valid and invalid as UTF-8, plus a 502-byte one, through SetEntityTag,
// a JSONStore file and Load; both the tag and the whole record must compare equal afterwards.
TEST_F(DownloadTest, RecordKeepsEveryEntityTagByteThroughItsFile) {
  const std::vector<std::string> tags = {
      "\"v1\"",         "\"\xC3\xA9\"",          "\"\xEF\xBF\xBD\"",  // U+FFFD as the server sent it
      "\"\x80\xFF\"", "\"\xED\xA0\x80\"",     "\"\xC0\xAF\"",       // overlong
      "\"\xF4\x90\x80\x80\"",                   "\"" + std::string(500, '\xFE') + "\"",
  };
  JSONStore<DownloadRecord> store((dir.parent_path() / "record.json").string(), kDownloadRecordMaxBytes);
  // The store file sits beside the updates directory, so the parent is created first; the
  // fixture's manager never touches this file.
  fs::create_directories(dir.parent_path());
  for (const std::string& tag : tags) {
    DownloadRecord r{.SchemaVersion = 1, .Artifact = artifact, .CreatedAt = 1};
    r.SetEntityTag(tag);
    EXPECT_EQ(r.EntityTag(), tag);
    ASSERT_TRUE(store.Save(r));
    Result<std::optional<DownloadRecord>> loaded = store.Load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->EntityTag(), tag);
    EXPECT_EQ(**loaded, r);
  }
}

// A digest mismatch must remove all three files, leave nothing VerifyArtifact or VerifiedPath
// accepts, and drop Received to 0.
TEST_F(DownloadTest, WrongDigestNeverLeavesAnAcceptedFile) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kWrongDigest});
  StartAndFinish();
  const DownloadView v = manager->View();
  EXPECT_EQ(v.Status, "failed");
  EXPECT_EQ(v.Received, 0);
  for (const char* name : {"pending.part", "pending.bin", "pending.json"}) {
    EXPECT_FALSE(Exists(name)) << name;
    EXPECT_FALSE(VerifyArtifact((dir / name).string(), artifact)) << name;
  }
  EXPECT_FALSE(manager->VerifiedPath(artifact));
  // The retry starts over and succeeds.
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
}

TEST_F(DownloadTest, ServerFaultsKeepThePartialFile) {
  struct Case {
    std::string name;
    UpdateFault fault;
  };
  // Each fault answers the resumption in a way the manager must refuse while still keeping the
  // partial file and record.
  const std::vector<Case> cases = {
      {"416", UpdateFault::kRange416},
      {"wrong length on a resumption", UpdateFault::kWrongLength},
      {"200 with a wrong length", UpdateFault::kBad200},
      {"redirect", UpdateFault::kRedirect},
      {"slow body", UpdateFault::kSlowBody},
  };
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  int64_t partial = PartSize();
  ASSERT_GT(partial, 0);
  for (const Case& c : cases) {
    host.Script({c.fault});
    const size_t before = host.PackageRequests().size();
    StartAndFinish();
    const DownloadView v = manager->View();
    EXPECT_EQ(v.Status, "failed") << c.name;
    // Only the slow body delivers bytes before it stalls.
    if (c.fault != UpdateFault::kSlowBody) {
      EXPECT_EQ(PartSize(), partial) << c.name;
    }
    EXPECT_GE(PartSize(), partial) << c.name;
    // Carry the size forward, since the slow body may have grown it, so each case compares against
    // the one before.
    partial = PartSize();
    EXPECT_EQ(v.Received, partial) << c.name;
    EXPECT_TRUE(Exists("pending.json")) << c.name;
    EXPECT_EQ(host.PackageRequests().size(), before + 1) << c.name;
  }
  // No case truncates: a refused resumption keeps its bytes.
  EXPECT_EQ(files->truncations.load(), 0);
  EXPECT_EQ(host.Mirror().Requests().size(), 0u) << "an answer, even a redirect, ends the attempt";
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
}

// The host ignores Range and sends the whole package; exactly one truncation shows the part was
// restarted from zero, and the final file still matches.
TEST_F(DownloadTest, ServerIgnoringTheRangeRestartsFromZero) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody, UpdateFault::kIgnoreRange});
  StartAndFinish();
  ASSERT_GT(PartSize(), 0);
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
  EXPECT_EQ(files->truncations.load(), 1);
  EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes());
}

// With the primary stopped no answer comes, so a single request goes to the mirror, unlike the
// redirect case, which leaves the mirror unasked.
TEST_F(DownloadTest, MirrorOnlyWhenThePrimaryGivesNoAnswer) {
  ASSERT_TRUE(manager->Select(artifact));
  host.StopPrimary();
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
  ASSERT_EQ(host.Mirror().Requests().size(), 1u);
  EXPECT_EQ(host.Mirror().Requests()[0].Path(), testing::kUpdatePackagePath);
  EXPECT_TRUE(readFile(dir / "pending.bin") == host.Bytes());
}

TEST_F(DownloadTest, DiskFullRefusesBeforeAnyByte) {
  // Space needed is the package, unpacked and backup bytes plus kDownloadSpareBytes; one byte less
  // must fail before any request, file or record exists.
  const uint64_t need = static_cast<uint64_t>(artifact.Bytes + artifact.UnpackedBytes + artifact.BackupBytes) +
                        kDownloadSpareBytes;
  free = need - 1;
  ASSERT_TRUE(manager->Select(artifact));
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "failed");
  EXPECT_EQ(manager->View().Received, 0);
  EXPECT_TRUE(host.PackageRequests().empty());
  EXPECT_FALSE(Exists("pending.part"));
  EXPECT_FALSE(Exists("pending.json"));
  free = need;
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready") << "exactly the room needed is enough";
}

TEST_F(DownloadTest, OpenFailureOfThePartialFileKeepsTheDownload) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  const int64_t partial = PartSize();
  ASSERT_GT(partial, 0);
  // EMFILE is a transient descriptor shortage; the next Start must fail without deleting the part
  // or the record.
  files->failPartOpen = EMFILE;
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "failed");
  EXPECT_EQ(manager->View().Received, partial);
  EXPECT_EQ(PartSize(), partial) << "a passing failure must not cost the bytes";
  EXPECT_TRUE(Exists("pending.json"));
  files->failPartOpen = 0;
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
}

// Two attempts open the part at least twice; every open must be matched by exactly one close, and
// no close may hit an unknown descriptor.
TEST_F(DownloadTest, PartialFileClosedExactlyOnce) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  StartAndFinish();
  ASSERT_EQ(manager->View().Status, "ready");
  // Locks mu because the counters are plain ints written under it.
  std::lock_guard g(files->mu);
  EXPECT_GE(files->partOpens, 2);
  EXPECT_EQ(files->partCloses, files->partOpens);
  EXPECT_EQ(files->strayCloses, 0);
}

// The partial file is swapped for a link to a file outside the directory; the manager must discard
// both part and record instead of appending through the link, leaving the target intact, and a
// later Start downloads afresh.
TEST_F(DownloadTest, LinkedPartialFileIsDiscarded) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  ASSERT_GT(PartSize(), 0);
  const fs::path target = dir.parent_path() / "elsewhere";
  std::ofstream(target) << "keep me";
  fs::remove(dir / "pending.part");
  fs::create_symlink(target, dir / "pending.part");
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "failed");
  EXPECT_EQ(manager->View().Received, 0);
  EXPECT_FALSE(Exists("pending.part"));
  EXPECT_FALSE(Exists("pending.json"));
  EXPECT_EQ(readFile(target), "keep me") << "a link is never written through";
  StartAndFinish();
  EXPECT_EQ(manager->View().Status, "ready");
}

TEST_F(DownloadTest, ProgressIsPacedNotPerChunk) {
  ASSERT_TRUE(manager->Select(artifact));
  const int before = changes.load();
  const auto t0 = std::chrono::steady_clock::now();
  StartAndFinish();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(manager->View().Status, "ready");
  // "downloading", "verifying" and "ready", plus at most one per interval;
  // the package is 48 chunks.
  const int paced = static_cast<int>(elapsed / kProgressInterval) + 1;
  EXPECT_LE(changes.load() - before, 3 + paced);
  // A bound independent of timing: fewer notifications than 48 blocks of 65,536 bytes shows they
  // are not sent per chunk.
  EXPECT_LT(changes.load() - before, static_cast<int>(kPackageBytes / 65536));
}

// A transfer stalled by a slow body, stopped from another thread.
TEST_F(DownloadTest, ConcurrentPauseAndCancelLeaveViewAndFilesConsistent) {
  // A long idle limit, so the 20-second slow body stalls without timing out and only Pause or
  // Cancel ends it.
  limits.idle = std::chrono::seconds(10);
  Build();
  ASSERT_TRUE(manager->Select(artifact));
  host.slowPause = std::chrono::seconds(20);
  host.Script({UpdateFault::kSlowBody});
  std::thread worker([&] { EXPECT_TRUE(manager->Start(Background())); });
  // Waits until the transfer has reached the host, so the join, Pause and Cancel below act on a
  // running download.
  ASSERT_TRUE(host.Primary().AwaitRequests(1));
  // A second Start joins the running transfer instead of starting another;
  // its own scope bounds its wait, not the transfer.
  Context joinScope = NewContext(Background());
  std::thread joiner([&] { EXPECT_EQ(CodeOf(manager->Start(joinScope)), kCancelled); });
  joinScope.Cancel();
  joiner.join();
  EXPECT_EQ(manager->View().Status, "downloading");
  // Pause ends the worker's Start, which still returns OK, and leaves status "paused" with no
  // error.
  ASSERT_TRUE(manager->Pause());
  worker.join();
  DownloadView v = manager->View();
  EXPECT_EQ(v.Status, "paused");
  EXPECT_EQ(v.Error, std::nullopt);
  EXPECT_EQ(v.Received, PartSize());
  EXPECT_TRUE(Exists("pending.json"));
  EXPECT_EQ(host.PackageRequests().size(), 1u);

  // Resumed at the partial size, then cancelled mid-way.
  host.Script({UpdateFault::kSlowBody});
  std::thread again([&] { EXPECT_TRUE(manager->Start(Background())); });
  ASSERT_TRUE(host.Primary().AwaitRequests(2));
  // Cancel, unlike Pause, removes every file and returns to "available" with the artifact's
  // version and size but nothing received.
  ASSERT_TRUE(manager->Cancel());
  again.join();
  v = manager->View();
  EXPECT_EQ(v.Status, "available");
  EXPECT_EQ(v.Version, artifact.Version);
  EXPECT_EQ(v.Total, artifact.Bytes);
  EXPECT_EQ(v.Received, 0);
  for (const char* name : {"pending.part", "pending.bin", "pending.json"}) EXPECT_FALSE(Exists(name)) << name;
  EXPECT_FALSE(manager->VerifiedPath(artifact));
}

TEST_F(DownloadTest, SelectKeepsOnlyWhatBelongsToTheArtifact) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  const int64_t partial = PartSize();

  // A new manager over the same files finds the partial download.
  Build();
  ASSERT_TRUE(manager->Select(artifact));
  EXPECT_EQ(manager->View().Status, "paused");
  EXPECT_EQ(manager->View().Received, partial);
  // A paused download has no verified file, so VerifiedPath fails with kUpdateVerifyFailed.
  EXPECT_EQ(CodeOf(manager->VerifiedPath(artifact)), kUpdateVerifyFailed);
  // The same selection again changes nothing.
  const int before = changes.load();
  ASSERT_TRUE(manager->Select(artifact));
  EXPECT_EQ(changes.load(), before);

  // Another artifact: every file goes.
  Artifact other = artifact;
  // Changing only the backup size is enough to make the artifact count as a different one.
  other.BackupBytes += 1;
  ASSERT_TRUE(manager->Select(other));
  EXPECT_EQ(manager->View().Status, "available");
  for (const char* name : {"pending.part", "pending.json"}) EXPECT_FALSE(Exists(name)) << name;

  // A complete download whose file changed since is discarded.
  ASSERT_TRUE(manager->Select(artifact));
  StartAndFinish();
  ASSERT_EQ(manager->View().Status, "ready");
  {
    std::fstream f(dir / "pending.bin", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the byte at offset 10 so the complete file no longer matches its digest when a
    // new manager selects it.
    f.seekp(10);
    f.put('\x7f');
  }
  Build();
  ASSERT_TRUE(manager->Select(artifact));
  EXPECT_EQ(manager->View().Status, "available");
  EXPECT_FALSE(Exists("pending.bin"));

  // Nothing selected: idle, no files.
  ASSERT_TRUE(manager->Select(std::nullopt));
  EXPECT_EQ(manager->View(), DownloadView{});
  // With nothing selected, Start fails with kUpdateVerifyFailed.
  EXPECT_EQ(CodeOf(manager->Start(Background())), kUpdateVerifyFailed);
}

TEST_F(DownloadTest, RecordFromTheFutureIsDiscarded) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kDropMidBody});
  StartAndFinish();
  DownloadRecord r = *Record();
  // Three minutes ahead of the wall clock; Prune must treat a record created in the future as
  // invalid and remove both part and record.
  r.CreatedAt = SystemClock().WallMs() + 3 * 60000;
  ASSERT_TRUE(JSONStore<DownloadRecord>((dir / "pending.json").string(), kDownloadRecordMaxBytes).Save(r));
  ASSERT_TRUE(manager->Prune());
  EXPECT_EQ(manager->View().Status, "available");
  EXPECT_FALSE(Exists("pending.part"));
  EXPECT_FALSE(Exists("pending.json"));
}

// After a digest failure no record remains, yet Prune still returns the failed view to
// "available".
TEST_F(DownloadTest, PruneResetsAFailedViewWithoutRecord) {
  ASSERT_TRUE(manager->Select(artifact));
  host.Script({UpdateFault::kWrongDigest});
  StartAndFinish();
  ASSERT_EQ(manager->View().Status, "failed");
  ASSERT_TRUE(manager->Prune());
  EXPECT_EQ(manager->View().Status, "available");
}

}  // namespace
}  // namespace kestrune
