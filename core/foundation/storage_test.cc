/*
 * Exercises the storage layer through its public calls: AtomicWrite, which replaces a file by way
 * of a temporary sibling; readBounded, which reads at most a cap of bytes from a regular file; a
 * JSONStore holding one validated Preferences record; and UUID generation. Each fixture test gets
 * its own directory from TempDirTest. After each call the test inspects that directory with Names
 * and ModeOf, so a leftover temporary file or a wrong permission shows up as a changed listing or
 * mode. Errors are judged by kind, by errno through ErrnoOf, and by the application code AppCode
 * finds. Several tests race threads or forked children on one path and require that readers only
 * ever see a whole file.
 */
#include "core/foundation/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/schema.h"
#include "core/foundation/validation.h"

#include "testing/fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template must be a mutable string
    // whose data() is passed, and root_ takes the finished name only after the call succeeded.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  // Joins with a slash, so Path("a/b") names a nested entry under root_.
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
};

using fixtures::ReadFile;

using fixtures::WriteFile;

// Lists only the direct entries of dir, without recursing, as a set so order does not matter;
// tests compare it to an exact set to prove no temporary file was left behind.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// lstat reports a symlink's own mode rather than its target's; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits, so results compare directly with 0600 or 0700; a
// missing path gives -1.
int ModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A default ErrorCode comes back when the error carries no AppError, so a plain IO error never
// equals kCancelled or kStorageFailed.
ErrorCode AppCode(const Error& err) {
  const AppError* app = err.FindApp();
  return app ? app->Code : ErrorCode();
}

// ---------------------------------------------------------------------------

using StoreAtomicWrite = TempDirTest;

// Missing parents are created with mode 0700, the file with mode 0600, and only the target is left
// in its directory.
TEST_F(StoreAtomicWrite, CreatesPrivateDirectoriesAndFiles) {
  const std::string target = Path("a/b/state.json");
  ASSERT_TRUE(AtomicWrite(target, "first"));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ModeOf(Path("a")), 0700);
  EXPECT_EQ(ModeOf(Path("a/b")), 0700);
  EXPECT_EQ(Names(Path("a/b")), std::set<std::string>{"state.json"});

  // A file someone else left readable becomes private with the new content.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // Empty content is still a full replacement: the file that had been made 0644 ends up empty and
  // back at 0600.
  ASSERT_TRUE(AtomicWrite(target, ""));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(Names(Path("a/b")), std::set<std::string>{"state.json"});
}

// The check callback runs once per write, after the temporary file is complete and before it
// replaces the target. It sees exactly two names: the target, still reading "old", and one
// temporary file holding the full new content with mode 0600. Returning false yields kCancelled
// and keeps "old"; returning true lets the new content land.
TEST_F(StoreAtomicWrite, CheckSeesTheFinishedTemporaryFileAndDecides) {
  const std::string target = Path("state.json");
  WriteFile(target, "old");
  // Temporary names are the target's name, a dot, a decimal number and ".tmp".
  const Pattern tmpName(R"(state\.json\.[0-9]+\.tmp)");
  for (bool valid : {false, true}) {
    SCOPED_TRACE(valid);
    int calls = 0;
    Status st = AtomicWrite(target, "new content", [&] {
      ++calls;
      std::set<std::string> names = Names(root_);
      EXPECT_EQ(names.size(), 2u);
      for (const std::string& n : names) {
        if (n == "state.json") continue;
        EXPECT_TRUE(tmpName.FullMatch(n)) << n;
        EXPECT_EQ(ReadFile(Path(n)), "new content");
        EXPECT_EQ(ModeOf(Path(n)), 0600);
      }
      EXPECT_EQ(ReadFile(target), "old");
      return valid;
    });
    EXPECT_EQ(calls, 1);
    // Whether the write committed or was cancelled, the temporary file is gone afterwards.
    EXPECT_EQ(Names(root_), std::set<std::string>{"state.json"});
    if (valid) {
      EXPECT_TRUE(st);
      EXPECT_EQ(ReadFile(target), "new content");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(AppCode(st.error()), kCancelled);
      EXPECT_EQ(ReadFile(target), "old");
    }
  }
}

TEST_F(StoreAtomicWrite, FileSystemFailuresComeBackAsTheyAre) {
  WriteFile(Path("plain"), "x");
  ASSERT_TRUE(fs::create_directories(Path("taken/inside")));
  struct Case {
    const char* name;
    std::string target;
    std::string dir;  // must hold no temporary file afterwards
    int errnoWant;
    bool asked;  // whether the failure comes after the check
  } cases[] = {
      {"directory under a regular file", Path("plain/sub/state.json"), root_, ENOTDIR, false},
      {"target is a directory", Path("taken"), root_, EISDIR, true},
  };
  // The first case fails while creating the parent under a regular file, before any temporary file
  // exists, so the check never runs. The second case gets through the check and then fails
  // replacing a directory, which gives EISDIR.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    // The assignment yields true, so the check always lets the write go on.
    Status st = AtomicWrite(c.target, "bytes", [&] { return asked = true; });
    ASSERT_FALSE(st);
    EXPECT_EQ(asked, c.asked);
    // Raw file-system failures keep the IO kind and their errno, carry no application code, and
    // are not reported as not-found.
    EXPECT_EQ(st.error().Kind(), ErrorKind::IO);
    EXPECT_EQ(st.error().FindApp(), nullptr);
    EXPECT_EQ(ErrnoOf(st.error()), c.errnoWant) << st.error().Text();
    EXPECT_FALSE(IsNotFound(st.error()));
    // Neither case leaves a temporary file or a new entry in root_.
    EXPECT_EQ(Names(c.dir), (std::set<std::string>{"plain", "taken"}));
  }
  EXPECT_EQ(ReadFile(Path("plain")), "x");
  EXPECT_TRUE(fs::is_directory(Path("taken/inside")));
}

// A file size limit makes the write itself fail part-way, after the
// temporary file exists.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored first so that going past the limit makes write() fail with EFBIG instead of
  // killing the process. Only the soft limit is lowered. The destructor restores the limit and
  // then the handler.
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

// A 5000-byte write under a 1000-byte limit fails part-way through the temporary file. The check
// is never asked, the target keeps "old" and the temporary file is removed.
TEST_F(StoreAtomicWrite, FailedWriteStopsBeforeTheCheckAndLeavesNoTemporaryFile) {
  const std::string target = Path("state.json");
  WriteFile(target, "old");
  bool asked = false;
  Status st;
  {
    // The inner scope restores the size limit before the assertions and teardown touch any files.
    FileSizeLimit limit(1000);
    st = AtomicWrite(target, std::string(5000, 'x'), [&] { return asked = true; });
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EFBIG) << st.error().Text();
  EXPECT_EQ(st.error().FindApp(), nullptr);
  EXPECT_FALSE(asked);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(root_), std::set<std::string>{"state.json"});
}

// A symlink at the target is replaced, not followed. The victim keeps "keep", the dangling link's
// target "nowhere" is never created, and both names become regular 0600 files.
TEST_F(StoreAtomicWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  WriteFile(Path("victim"), "keep");
  fs::create_symlink(Path("victim"), Path("state.json"));
  fs::create_symlink(Path("nowhere"), Path("dangling.json"));
  ASSERT_TRUE(AtomicWrite(Path("state.json"), "new"));
  ASSERT_TRUE(AtomicWrite(Path("dangling.json"), "new"));
  EXPECT_EQ(ReadFile(Path("victim")), "keep");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  for (const char* name : {"state.json", "dangling.json"}) {
    // symlink_status looks at the name itself, so a regular file here proves the link is gone.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path(name)))) << name;
    EXPECT_EQ(ReadFile(Path(name)), "new") << name;
    EXPECT_EQ(ModeOf(Path(name)), 0600) << name;
  }
}

// Watches which directories are flushed, and can fail those flushes.
class DirectoryFlushes : public ForwardingFileSystem {
 public:
  // Only descriptors opened with O_DIRECTORY are recorded, mapped to their path, so Fsync can tell
  // a directory flush from a file flush.
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = ForwardingFileSystem::Open(path, flags, mode);
    std::lock_guard lock(mu_);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0) dirs_[fd] = path;
    return fd;
  }
  // The mapping is dropped before the real close, so a descriptor number reused by a later open
  // cannot be taken for the old directory.
  int Close(int fd) override {
    {
      std::lock_guard lock(mu_);
      dirs_.erase(fd);
    }
    return ForwardingFileSystem::Close(fd);
  }
  // Each flush of a recorded directory is appended in call order, even the one made to fail. A
  // directory equal to failFor_ gets EIO without reaching the real fsync.
  int Fsync(int fd) override {
    {
      std::lock_guard lock(mu_);
      auto it = dirs_.find(fd);
      if (it != dirs_.end()) {
        flushed_.push_back(it->second);
        if (it->second == failFor_) {
          errno = EIO;
          return -1;
        }
      }
    }
    return ForwardingFileSystem::Fsync(fd);
  }
  void FailFor(std::string dir) {
    std::lock_guard lock(mu_);
    failFor_ = std::move(dir);
  }
  // Returns and clears the log, so each expectation sees only the flushes since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(flushed_, {});
  }

 private:
  std::mutex mu_;
  // Open directory descriptors and the paths they were opened with, guarded by mu_.
  std::map<int, std::string> dirs_;
  std::vector<std::string> flushed_;
  std::string failFor_;
};

// The first write creates a, a/b and a/b/c. Each new entry must be flushed in its parent, which
// gives root_, a and a/b, and the final rename is flushed in a/b/c. Later writes flush only the
// directories whose entries changed.
TEST_F(StoreAtomicWrite, FlushesTheParentOfEveryDirectoryItCreates) {
  DirectoryFlushes fs;
  ASSERT_TRUE(AtomicWrite(Path("a/b/c/state.json"), "one", {}, fs));
  // Each new directory's entry lives in its parent; the rename in the last.
  EXPECT_EQ(fs.Take(), (std::vector<std::string>{root_, Path("a"), Path("a/b"), Path("a/b/c")}));
  ASSERT_TRUE(AtomicWrite(Path("a/b/c/state.json"), "two", {}, fs));
  EXPECT_EQ(fs.Take(), std::vector<std::string>{Path("a/b/c")});
  ASSERT_TRUE(AtomicWrite(Path("a/d/state.json"), "three", {}, fs));
  EXPECT_EQ(fs.Take(), (std::vector<std::string>{Path("a"), Path("a/d")}));

  // A parent that cannot be flushed fails the write before anything is in it.
  fs.FailFor(Path("a"));
  // a/e is created, but flushing its parent a fails with EIO, so the write stops with a/e existing
  // and empty.
  Status st = AtomicWrite(Path("a/e/state.json"), "four", {}, fs);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EIO) << st.error().Text();
  EXPECT_EQ(Names(Path("a/e")), std::set<std::string>{});
}

// The parent draws a temporary name before forking. Four children then each report the temporary
// name they chose, and all four must differ, so a child must not repeat a sequence it inherited
// from the parent.
TEST_F(StoreAtomicWrite, ForkedChildrenPickTheirOwnTemporaryNames) {
  const std::string target = Path("state.json");
  ASSERT_TRUE(AtomicWrite(target, "parent"));  // the parent has drawn names before
  const Pattern tmpName(R"(state\.json\.[0-9]+\.tmp)");
  std::set<std::string> names;
  constexpr int kChildren = 4;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child reports its temporary file's name and cancels the write.
      ::close(out[0]);
      // Children run one at a time, because the parent waits before forking again, so the only
      // name besides the target is this child's temporary file. The check cancels the write, exit
      // status 0 means the cancelled write failed as required, and _exit skips the test
      // framework's exit handlers in the child.
      Status st = AtomicWrite(target, "child", [&] {
        for (const auto& e : fs::directory_iterator(root_)) {
          const std::string n = e.path().filename().string();
          if (n != "state.json" && ::write(out[1], n.data(), n.size()) < 0) ::_exit(3);
        }
        return false;
      });
      ::_exit(st ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    // The parent's copy of the write end is closed before reading; otherwise read would never see
    // end-of-file once the child exits.
    std::string name;
    char buf[256];
    // Reads until end-of-file, retrying on EINTR.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      name.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(tmpName.FullMatch(name)) << name;
    names.insert(name);
  }
  // Four distinct names from four children, while the cancelled writes left "parent" in place.
  EXPECT_EQ(names.size(), size_t(kChildren));
  EXPECT_EQ(ReadFile(target), "parent");
}

// Two threads each write 40 times, one 262144 bytes of 'a' and the other 262144 bytes of 'b'. A
// reader keeps reading with the cap equal to that size, and each read must equal one whole
// content.
TEST_F(StoreAtomicWrite, ReadersNeverSeeAMixture) {
  // Large enough that a write in place would be seen half done.
  const std::string target = Path("big.json");
  const std::string a(1 << 18, 'a'), b(1 << 18, 'b');
  ASSERT_TRUE(AtomicWrite(target, a));
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (const std::string* content : {&a, &b}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(AtomicWrite(target, *content));
    });
  }
  std::jthread reader([&] {
    int reads = 0;
    // The reader keeps going until the writers finish and it has made at least 10 reads, so it
    // checks something even if the writers end first.
    while (!done.load() || reads < 10) {
      Result<std::string> got = readBounded(target, b.size());
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_TRUE(*got == a || *got == b) << "mixed content after " << reads << " reads";
      ++reads;
    }
  });
  // Destroying the jthreads joins the writers, so done is set only after the last write.
  writers.clear();
  done = true;
  reader.join();
  EXPECT_EQ(Names(root_), std::set<std::string>{"big.json"});
}

// ---------------------------------------------------------------------------

using StoreReadBounded = TempDirTest;

// The cap is inclusive: a file exactly at the cap reads back, and one byte more fails with
// kStorageFailed. A cap of 0 admits only an empty file.
TEST_F(StoreReadBounded, ReadsUpToTheCap) {
  struct Case {
    size_t size;
    size_t cap;
    bool ok;
  } cases[] = {
      {0, 0, true},           {5, 5, true},           {6, 5, false},          {1, 0, false},
      {200000, 200000, true}, {200001, 200000, false}, {200000, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap);
    std::string content(c.size, '\0');
    // i*7 wraps modulo 256 when cast, for example 37*7=259 becomes byte 3. The content therefore
    // holds NUL and other non-text bytes that must come back unchanged.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    WriteFile(Path("f"), content);
    Result<std::string> got = readBounded(Path("f"), c.cap);
    if (c.ok) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(AppCode(got.error()), kStorageFailed);
    }
  }
}

// Only a missing file counts as not-found. A path through a regular file keeps ENOTDIR, and a
// directory opens but fails on read with kStorageFailed and no errno attached.
TEST_F(StoreReadBounded, OpeningErrorsTellAMissingFileApart) {
  WriteFile(Path("plain"), "x");
  Result<std::string> missing = readBounded(Path("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrorKind::IO);
  EXPECT_TRUE(IsNotFound(missing.error()));

  Result<std::string> underFile = readBounded(Path("plain/child"), 10);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(ErrnoOf(underFile.error()), ENOTDIR);
  EXPECT_FALSE(IsNotFound(underFile.error()));

  // Opens, but reading fails.
  Result<std::string> dir = readBounded(root_, 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(AppCode(dir.error()), kStorageFailed);
  EXPECT_FALSE(IsNotFound(dir.error()));
  EXPECT_EQ(ErrnoOf(dir.error()), 0);
}

// A fifo, a symlink to /dev/null and a directory are each refused with kStorageFailed and not
// reported as not-found. Each attempt runs inside fixtures::ExpectNoBlockOnFIFO, which is given
// the fifo's path.
TEST_F(StoreReadBounded, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", Path("null"));
  ASSERT_TRUE(fs::create_directories(Path("dir")));
  for (const char* name : {"fifo", "null", "dir"}) {
    SCOPED_TRACE(name);
    fixtures::ExpectNoBlockOnFIFO(Path("fifo"), [&] {
      Result<std::string> got = readBounded(Path(name), 100);
      ASSERT_FALSE(got);
      EXPECT_EQ(AppCode(got.error()), kStorageFailed);
      EXPECT_FALSE(IsNotFound(got.error()));
    });
  }
}

// ---------------------------------------------------------------------------

Preferences Prefs(std::string mode, std::optional<std::string> node, std::string theme = "system") {
  // Builds a record from a mode, an optional node and a theme, with the remaining fields fixed at
  // true, false and "tray".
  return Preferences{std::move(mode), std::move(node), true, false, "tray", std::move(theme)};
}

class StoreJSONStore : public TempDirTest {
 protected:
  // Every store test uses data/preferences.json, so the data directory does not exist until
  // something creates it.
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = Path("data/preferences.json");
  }
  // The default cap of 16384 bytes is far above any record here; tests pass smaller caps to probe
  // the limit.
  std::unique_ptr<JSONStore<Preferences>> Store(size_t cap = 16384) {
    return NewJSONStore<Preferences>(file_, cap);
  }
  // The canonical text a save is expected to write; if encoding fails, the test is marked failed
  // and an empty string is returned.
  std::string Encoded(const Preferences& p) {
    Result<std::string> e = EncodeJSON(p);
    EXPECT_TRUE(e);
    return e.value_or("");
  }

  // The record's text with a member no record has.
  static std::string WithUnknownMember(std::string text) {
    // Inserting at index 1 assumes the text begins with an opening brace, so {...} becomes
    // {"extra":1,...}.
    text.insert(1, R"("extra":1,)");
    return text;
  }
  // The record's text with a mode no record may have.
  static std::string WithBrokenRule(std::string text) {
    // Swaps the first quoted "rule" (6 characters with its quotes) for "auto", which has the same
    // length. find must succeed, because replacing at npos throws out_of_range.
    text.replace(text.find("\"rule\""), 6, "\"auto\"");
    return text;
  }

  std::string file_;
};

// A missing file loads as success with no record, and loading does not create the directory.
TEST_F(StoreJSONStore, MissingFileIsNoRecordAndNoError) {
  Result<std::optional<Preferences>> got = Store()->Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(Path("data")));
}

// The saved bytes equal EncodeJSON's output exactly, with modes 0600 and 0700, and a second store
// built on the same path loads the same record.
TEST_F(StoreJSONStore, SavesCanonicalPrivateFileAndLoadsItBack) {
  auto store = Store();
  const Preferences p = Prefs("global", "node-1", "dark");
  ASSERT_TRUE(store->Save(p));
  EXPECT_EQ(ReadFile(file_), Encoded(p));
  EXPECT_EQ(ModeOf(file_), 0600);
  EXPECT_EQ(ModeOf(Path("data")), 0700);
  Result<std::optional<Preferences>> got = store->Load();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, p);
  // A second store on the same file shares nothing but the file.
  Result<std::optional<Preferences>> other = Store()->Load();
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ(**other, p);
}

TEST_F(StoreJSONStore, BadFilesFailEveryLoadAndStayAsTheyAre) {
  const std::string good = Encoded(Prefs("rule", std::nullopt));
  // The cap is four bytes over the encoding, so appending four spaces lands exactly on it and
  // still loads. For a 100-byte encoding the cap is 104: 104 bytes load and 105 fail.
  const size_t cap = good.size() + 4;
  const std::string unknown = WithUnknownMember(good);
  const std::string badRule = WithBrokenRule(good);
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"exactly the cap", good + "    ", true},
      {"cap + 1 bytes", good + "     ", false},
      {"empty", "", false},
      {"unknown member", unknown, false},
      {"rule broken", badRule, false},
      {"trailing text", good + "x", false},
  };
  ASSERT_TRUE(fs::create_directories(Path("data")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file_, c.content);
    auto store = Store(cap);
    // Two loads per store show that a failure repeats and a success stays a success.
    for (int i = 0; i < 2; ++i) {
      Result<std::optional<Preferences>> got = store->Load();
      if (c.ok) {
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, Prefs("rule", std::nullopt));
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(AppCode(got.error()), kStorageFailed);
      }
    }
    // Loading never rewrites or removes a bad file.
    EXPECT_EQ(ReadFile(file_), c.content);
  }
}

// A file that could not be read may still hold what the user had: no save
// replaces it until a load succeeds.
TEST_F(StoreJSONStore, FailedLoadRefusesSavesUntilALoadSucceeds) {
  // After any failed load, including one where the path is a directory, Save returns
  // kStorageFailed and leaves the file alone. Once the file is removed and a load succeeds with no
  // record, the same store saves again.
  const std::string good = Encoded(Prefs("rule", std::nullopt));
  const std::string unknown = WithUnknownMember(good);
  const std::string badRule = WithBrokenRule(good);
  struct Case {
    const char* name;
    std::string content;
    bool directory;  // the path names a directory: the read itself fails
  } cases[] = {
      {"not JSON", "{", false},
      {"empty", "", false},
      {"over the cap", good + std::string(20000, ' '), false},
      {"unknown member", unknown, false},
      {"rule broken", badRule, false},
      {"unreadable", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh data directory so the previous case's saved file is gone.
    fs::remove_all(Path("data"));
    ASSERT_TRUE(fs::create_directories(Path("data")));
    if (c.directory) {
      ASSERT_TRUE(fs::create_directory(file_));
    } else {
      WriteFile(file_, c.content);
    }
    auto store = Store();
    ASSERT_FALSE(store->Load());
    Status st = store->Save(Prefs("global", "node-1"));
    ASSERT_FALSE(st);
    EXPECT_EQ(AppCode(st.error()), kStorageFailed);
    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(file_));
      fs::remove(file_);
    } else {
      EXPECT_EQ(ReadFile(file_), c.content);
      fs::remove(file_);
    }
    // Gone (or mended) and read again: saving works.
    Result<std::optional<Preferences>> again = store->Load();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    ASSERT_TRUE(store->Save(Prefs("global", "node-1")));
    EXPECT_EQ(ReadFile(file_), Encoded(Prefs("global", "node-1")));
  }
  // A store never loaded saves as before.
  fs::remove_all(Path("data"));
  // A store that never called Load is not held back by the refusals above.
  EXPECT_TRUE(Store()->Save(Prefs("rule", std::nullopt)));
}

// size is the exact encoded length of next. A cap one byte short refuses the save with
// kStorageFailed, leaving the old file and no temporary file, while a cap of exactly size accepts
// it.
TEST_F(StoreJSONStore, CapBoundsTheEncodingAndAFailedSaveKeepsTheOldFile) {
  const Preferences old = Prefs("rule", std::nullopt);
  const Preferences next = Prefs("global", std::string(200, 'n'));
  const size_t size = Encoded(next).size();
  ASSERT_TRUE(Store()->Save(old));

  // The check would allow the write, so the refusal can only come from the cap.
  Status tooLong = Store(size - 1)->Save(next, [] { return true; });
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(AppCode(tooLong.error()), kStorageFailed);
  EXPECT_EQ(ReadFile(file_), Encoded(old));
  EXPECT_EQ(Names(Path("data")), std::set<std::string>{"preferences.json"});

  ASSERT_TRUE(Store(size)->Save(next));
  EXPECT_EQ(ReadFile(file_), Encoded(next));
}

// Three records each break a rule: mode "auto", an empty node string and theme "blue". Each save
// fails with kStorageFailed before the check is asked. With no file beforehand none is created,
// and an earlier file is left as it was.
TEST_F(StoreJSONStore, RecordBreakingItsRulesIsNeverWritten) {
  const Preferences bad[] = {
      Prefs("auto", std::nullopt),
      Prefs("rule", std::string()),
      Prefs("rule", std::nullopt, "blue"),
  };
  for (bool fileBefore : {false, true}) {
    if (fileBefore) {
      ASSERT_TRUE(Store()->Save(Prefs("rule", "keep")));
    }
    for (const Preferences& p : bad) {
      SCOPED_TRACE(Encoded(p));
      bool asked = false;
      Status st = Store()->Save(p, [&] { return asked = true; });
      ASSERT_FALSE(st);
      EXPECT_EQ(AppCode(st.error()), kStorageFailed);
      EXPECT_FALSE(asked);
      if (fileBefore) {
        EXPECT_EQ(ReadFile(file_), Encoded(Prefs("rule", "keep")));
      } else {
        EXPECT_FALSE(fs::exists(file_));
      }
    }
  }
}

// A cancelled save returns kCancelled, keeps the old file, leaves no temporary file, and does not
// stop the same store from loading the old record.
TEST_F(StoreJSONStore, CancelledSaveKeepsTheOldFileAndNoTemporaryFile) {
  auto store = Store();
  const Preferences old = Prefs("rule", "a");
  ASSERT_TRUE(store->Save(old));
  Status st = store->Save(Prefs("global", "b"), [] { return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(AppCode(st.error()), kCancelled);
  EXPECT_EQ(ReadFile(file_), Encoded(old));
  EXPECT_EQ(Names(Path("data")), std::set<std::string>{"preferences.json"});
  Result<std::optional<Preferences>> got = store->Load();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, old);
}

// Failures that AtomicWrite returns as raw IO errors, a path under a regular file and a directory
// at the target, come back from the store as kStorageFailed for both Load and Save, and neither
// call changes anything on disk.
TEST_F(StoreJSONStore, FileSystemFailuresAreStorageFailed) {
  WriteFile(Path("plain"), "x");
  ASSERT_TRUE(fs::create_directories(Path("taken/inside")));
  for (const std::string& path : {Path("plain/sub/preferences.json"), Path("taken")}) {
    SCOPED_TRACE(path);
    auto store = NewJSONStore<Preferences>(path, 16384);
    Result<std::optional<Preferences>> got = store->Load();
    ASSERT_FALSE(got);
    EXPECT_EQ(AppCode(got.error()), kStorageFailed);
    Status st = store->Save(Prefs("rule", std::nullopt));
    ASSERT_FALSE(st);
    EXPECT_EQ(AppCode(st.error()), kStorageFailed);
  }
  EXPECT_EQ(Names(root_), (std::set<std::string>{"plain", "taken"}));
  EXPECT_EQ(Names(Path("taken")), std::set<std::string>{"inside"});
}

// Two threads save through one store and a third saves through a second store, while a reader
// loads through the first. Every load must succeed and return exactly a or b.
TEST_F(StoreJSONStore, ConcurrentSavesLeaveOneRecordInFull) {
  const Preferences a = Prefs("rule", std::string(256, 'a'), "light");
  const Preferences b = Prefs("global", std::string(256, 'b'), "dark");
  auto shared = Store();
  auto other = Store();  // its own lock: only the rename keeps the file whole
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> writers;
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(shared->Save(a));
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(shared->Save(b));
    });
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(other->Save(i % 2 ? a : b));
    });
    std::jthread reader([&] {
      while (!done.load()) {
        Result<std::optional<Preferences>> got = shared->Load();
        ASSERT_TRUE(got) << got.error().Text();
        if (got->has_value()) {
          ASSERT_TRUE(**got == a || **got == b);
        }
      }
    });
    // The writers are joined before done is set so the reader overlaps every save. The reader,
    // declared later, is destroyed and joined first when the scope ends.
    for (auto& w : writers) w.join();
    done = true;
  }
  Result<std::optional<Preferences>> last = shared->Load();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_TRUE(**last == a || **last == b);
  EXPECT_TRUE(ReadFile(file_) == Encoded(a) || ReadFile(file_) == Encoded(b));
  EXPECT_EQ(Names(Path("data")), std::set<std::string>{"preferences.json"});
}

// Creating a store and loading from it both remove stale temporary files. These are regular files
// directly in the store's directory, named after its file, a decimal number and ".tmp", and not
// locked by a writer. Names without a pure number, other suffixes, another store's files, files in
// nested directories, a symlink and a directory are all kept, and the long-number name is removed.
TEST_F(StoreJSONStore, RemovesOnlyItsOwnStaleTemporaryFiles) {
  ASSERT_TRUE(fs::create_directories(Path("data/nested")));
  WriteFile(Path("elsewhere.json.5.tmp"), "not in the store's directory");
  // Written while the store is created, and again before it loads.
  const auto stage = [&] {
    WriteFile(file_, "{}");
    WriteFile(Path("data/preferences.json.123.tmp"), "stale");
    WriteFile(Path("data/preferences.json.18446744073709551615.tmp"), "stale");
    WriteFile(Path("data/preferences.json.tmp"), "no number");
    WriteFile(Path("data/preferences.json.12a.tmp"), "not a number");
    WriteFile(Path("data/preferences.json.1.tmp.bak"), "other suffix");
    WriteFile(Path("data/policy.json.7.tmp"), "another store's");
    WriteFile(Path("data/nested/preferences.json.9.tmp"), "below the directory");
    WriteFile(Path("victim"), "keep");
    std::error_code ec;
    // The symlink name is removed first because create_symlink fails when the name already exists
    // on the second run of stage; the error_code ignores its absence on the first run.
    fs::remove(Path("data/preferences.json.77.tmp"), ec);
    fs::create_symlink(Path("victim"), Path("data/preferences.json.77.tmp"));
    fs::create_directories(Path("data/preferences.json.78.tmp"));
  };
  const std::set<std::string> kept = {"preferences.json",        "preferences.json.tmp",
                                      "preferences.json.12a.tmp", "preferences.json.1.tmp.bak",
                                      "policy.json.7.tmp",        "nested",
                                      "preferences.json.77.tmp",  "preferences.json.78.tmp",
                                      "preferences.json.55.tmp"};
  // One that a writer still holds is not stale.
  WriteFile(Path("data/preferences.json.55.tmp"), "being written");
  // An exclusive flock stands for a writer still working; flock locks on separate opens conflict
  // even within one process, so the store's clean-up sees it as held.
  const int live = ::open(Path("data/preferences.json.55.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  stage();
  auto store = Store();
  EXPECT_EQ(Names(Path("data")), kept);
  stage();
  // "{}" is not a valid record, yet the clean-up still ran during this failed load.
  ASSERT_FALSE(store->Load());  // "{}" is no record; the clean-up happens all the same
  EXPECT_EQ(Names(Path("data")), kept);
  EXPECT_EQ(ReadFile(Path("victim")), "keep");
  EXPECT_EQ(ReadFile(Path("data/preferences.json.55.tmp")), "being written");
  EXPECT_EQ(Names(Path("data/nested")), std::set<std::string>{"preferences.json.9.tmp"});
  EXPECT_TRUE(fs::exists(Path("elsewhere.json.5.tmp")));
  ::close(live);

  // Without its lock the last one goes at the next load.
  ASSERT_FALSE(store->Load());
  // Closing the descriptor released the lock, so the next load removes that file too.
  EXPECT_FALSE(fs::exists(Path("data/preferences.json.55.tmp")));
}

TEST_F(StoreJSONStore, KilledSavesLeaveTheOldOrTheNewRecordAndNoTemporaryFile) {
  const auto record = [](int n) { return Prefs(n % 2 ? "global" : "rule", "node-" + std::to_string(n)); };
  // Later rounds need a committed record on disk to compare against.
  ASSERT_TRUE(Store()->Save(record(0)));
  // Kill points spread over the time a save takes here.
  const auto start = std::chrono::steady_clock::now();
  // The average time of five saves sets the scale for the kill delays.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Store()->Save(record(0)));
  const auto saveTime = (std::chrono::steady_clock::now() - start) / 5;
  std::mt19937 gen(std::random_device{}());
  // Delays fall between zero and 1.25 times a save, so a 2 ms save gives kill points up to 2.5 ms,
  // most of them during the save.
  std::uniform_int_distribution<int64_t> delay(0, std::chrono::nanoseconds(saveTime).count() * 5 / 4);

  int current = 0;
  int killed = 0;
  constexpr int kRounds = fixtures::kKillRounds;
  for (int round = 1; round <= kRounds; ++round) {
    auto store = Store();
    // The killed child cannot remove its own temporary file, so only the fresh store's clean-up
    // can leave the directory with nothing but preferences.json afterwards.
    const fixtures::ChildEnd end = fixtures::KillDuring([&] { return bool(store->Save(record(round))); },
                                                        std::chrono::nanoseconds(delay(gen)));
    ASSERT_NE(end, fixtures::ChildEnd::Failed);
    killed += end == fixtures::ChildEnd::Killed;
    Result<std::optional<Preferences>> got = Store()->Load();
    ASSERT_TRUE(got && got->has_value()) << "round " << round;
    ASSERT_TRUE(**got == record(current) || **got == record(round)) << "round " << round;
    // current tracks the record known to be on disk; record(n) alternates mode with parity, so
    // consecutive records always differ.
    if (**got == record(round)) current = round;
    ASSERT_EQ(Names(Path("data")), std::set<std::string>{"preferences.json"}) << "round " << round;
  }
  // More than a tenth of rounds must end in a kill, or the delays mostly landed after the save
  // finished.
  EXPECT_GT(killed, kRounds / 10);
}

// ---------------------------------------------------------------------------

TEST(StoreUUID, VersionFourShapeAndNoRepeats) {
  // Lowercase hex in 8-4-4-4-12 groups; the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const Pattern shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kDraws = 20000;
  std::set<std::string> seen;
  std::vector<std::set<char>> perPosition(36);
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(shape.FullMatch(id)) << id;
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
    for (size_t p = 0; p < id.size(); ++p) perPosition[p].insert(id[p]);
  }
  // 20000 draws with no repeat.
  EXPECT_EQ(seen.size(), size_t(kDraws));
  // Every random digit takes all its values: no byte is fixed or left out.
  for (size_t p = 0; p < 36; ++p) {
    SCOPED_TRACE(p);
    // Positions 8, 13, 18 and 23 hold hyphens, position 14 is fixed at 4, and position 19 keeps
    // two random bits and so four values. The chance that one of 16 values never appears in 20000
    // draws is about (15/16)^20000, which is negligible.
    if (p == 8 || p == 13 || p == 18 || p == 23) continue;
    const size_t want = p == 14 ? 1 : p == 19 ? 4 : 16;
    EXPECT_EQ(perPosition[p].size(), want);
  }
  EXPECT_EQ(perPosition[19], (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(StoreUUID, SetsVersionAndVariantBits) {
  struct Case {
    int (*source)(unsigned char*, int);
    const char* want;
  } cases[] = {
      {[](unsigned char* b, int n) {
         // With bytes 0 to 15, byte 6 (0x06) prints as 46, its high nibble forced to 4, and byte 8
         // (0x08) prints as 88, its top bits forced to binary 10. The all-0xff case gives 4f and
         // bf, and the all-zero case gives 40 and 80, so only those bits change.
         for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i);
         return 1;
       },
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {[](unsigned char* b, int n) {
         for (int i = 0; i < n; ++i) b[i] = 0xff;
         return 1;
       },
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {[](unsigned char* b, int n) {
         for (int i = 0; i < n; ++i) b[i] = 0;
         return 1;
       },
       "00000000-0000-4000-8000-000000000000"},
  };
  // newUUIDFrom takes the byte source as a function given a buffer and a count; these sources fill
  // it and return 1.
  for (const Case& c : cases) EXPECT_EQ(detail::newUUIDFrom(c.source), c.want);
}

TEST(StoreUUIDDeathTest, FailingRandomSourceStopsTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary; the
  // source returning 0 must end the process with that message.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(detail::newUUIDFrom([](unsigned char*, int) { return 0; }),
               "secure random source failed");
}

}  // namespace
}  // namespace kestrune
