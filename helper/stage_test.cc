/*
 * Tests update staging and the release floor. StageUpdate should copy an artifact and an envelope
 * under an id into a staging directory. LoadReleaseWatermark and StoreReleaseWatermark should keep
 * a version and hash in a state directory. Each test runs in its own fresh directory holding a
 * small pkg.deb, and that directory is removed afterwards. Table rows check that every refusal
 * carries the expected error code.
 */
#include "helper/stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/foundation/storage.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-stage-XXXXXX";
    // mkdtemp replaces the XXXXXX inside tmpl itself, so dir takes the unique name. A failed
    // ASSERT here stops the test before it runs.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::ofstream(dir + "/pkg.deb") << "package bytes";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(StageTest, CopiesTheArtifactAndEnvelopeIntoAClosedDirectory) {
  // The id becomes the base name of both staged files: the artifact keeps the .deb suffix and the
  // envelope gets .envelope.
  ASSERT_TRUE(StageUpdate(dir + "/staging", "kestrune-1.2.3-linux-x64", dir + "/pkg.deb", "{\"envelope\":1}"));
  EXPECT_EQ(readBounded(dir + "/staging/kestrune-1.2.3-linux-x64.deb", 1024).value_or(""), "package bytes");
  EXPECT_EQ(readBounded(dir + "/staging/kestrune-1.2.3-linux-x64.envelope", 1024).value_or(""), "{\"envelope\":1}");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/staging").c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so the directory must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StageTest, RefusesWhatIsNotAPlainArtifact) {
  fs::create_symlink(dir + "/pkg.deb", dir + "/link.deb");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::ofstream(dir + "/empty.deb");
  struct Row {
    std::string id, path, envelope, code;
    // Most rows keep the default limit. The row with 5 sets it below the 13 bytes of "package
    // bytes", so an otherwise good artifact is refused for its size.
    int64_t max = kStageMaxBytes;
  } rows[] = {
      {"a", dir + "/link.deb", "e", "UPDATE_VERIFY_FAILED"},
      {"a", dir + "/fifo", "e", "UPDATE_VERIFY_FAILED"},
      {"a", dir, "e", "UPDATE_VERIFY_FAILED"},
      {"a", dir + "/empty.deb", "e", "UPDATE_VERIFY_FAILED"},
      {"a", dir + "/pkg.deb", "e", "UPDATE_VERIFY_FAILED", 5},
      {"a", dir + "/missing.deb", "e", "UPDATE_VERIFY_FAILED"},
      {"../a", dir + "/pkg.deb", "e", "INVALID_INPUT"},
      {".a", dir + "/pkg.deb", "e", "INVALID_INPUT"},
      {"a", "pkg.deb", "e", "INVALID_INPUT"},
      {"a", dir + "/pkg.deb", "", "INVALID_INPUT"},
  };
  for (const Row& row : rows) {
    Status st = StageUpdate(dir + "/staging", row.id, row.path, row.envelope, row.max);
    ASSERT_FALSE(st) << row.path;
    EXPECT_EQ(CodeOf(st.error()), row.code) << row.id << " " << row.path;
  }
  // No row, refused at any step, may leave an artifact staged under its id.
  EXPECT_FALSE(fs::exists(dir + "/staging/a.deb"));
}

TEST_F(StageTest, TheReleaseFloorReadsBackOnlyFromAFileOfOurs) {
  const std::string state = dir + "/state";
  // The state directory does not exist yet. That must read as success with no floor, not as a
  // storage error.
  Result<std::optional<Watermark>> none = LoadReleaseWatermark(state);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "no index accepted yet";
  const Watermark w{.Version = 9, .Hash = std::string(64, 'a')};
  ASSERT_TRUE(StoreReleaseWatermark(state, w));
  Result<std::optional<Watermark>> back = LoadReleaseWatermark(state);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, w);

  const std::string file = state + "/" + std::string(kReleaseWatermarkFile);
  // Each of these leaves the floor unknown: staging must stop, not start over.
  struct Row {
    const char* name;
    std::function<void()> spoil;
  } rows[] = {
      {"a link to a good copy", [&] {
         fs::copy_file(file, dir + "/copy");
         fs::remove(file);
         fs::create_symlink(dir + "/copy", file);
       }},
      {"writable by others", [&] { ::chmod(file.c_str(), 0666); }},
      {"not JSON", [&] { std::ofstream(file) << "seven"; }},
      {"a sequence of 0", [&] { std::ofstream(file) << R"({"version":0,"hash":"x"})"; }},
      {"a directory", [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row may have left a link, a directory or bad content at the file's name.
    // Removing it first lets every spoil start from a freshly stored good file.
    fs::remove_all(file);
    ASSERT_TRUE(StoreReleaseWatermark(state, w));
    row.spoil();
    Result<std::optional<Watermark>> r = LoadReleaseWatermark(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "STORAGE_FAILED");
  }
}

}  // namespace
}  // namespace kestrune
