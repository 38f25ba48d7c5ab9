#include "core/service/earlier_floor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_faults.h"

namespace kestrune {
namespace {

// An earlier build's record as the upgrade finds it: its version, nothing
// (no file), 0 for a file that bars nothing, or an error while it cannot be
// read; removed only when asked.
TEST(EarlierFloor, GivesTheVersionOfWhatAnEarlierBuildWrote) {
  char tmpl[] = "/tmp/kestrune-earlier-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto files = std::make_shared<testing::ReadFaults>();
  const std::string hash(64, 'a');
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    int err;                             // the read fails with it
    std::optional<int64_t> version;      // what Load gives when it reads
  };
  const std::vector<Case> cases = {
      {"a record", R"({"hash":")" + hash + R"(","version":5})", 0, 5},
      {"no file", std::nullopt, 0, std::nullopt},
      {"cut short", R"({"hash":")" + hash + R"(","vers)", 0, 0},
      {"a version of 0", R"({"hash":")" + hash + R"(","version":0})", 0, 0},
      {"upper-case hex", R"({"hash":")" + std::string(64, 'A') + R"(","version":5})", 0, 0},
      {"no permission", R"({"hash":")" + hash + R"(","version":5})", EACCES, std::nullopt},
      {"a read error", R"({"hash":")" + hash + R"(","version":5})", EIO, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<EarlierFloor> earlier = NewEarlierReleaseFloor(dir, files);
    ASSERT_EQ(earlier->Path(), dir + "/release-index-floor.json");
    std::filesystem::remove(earlier->Path());
    if (c.content) {
      ASSERT_TRUE(AtomicWrite(earlier->Path(), *c.content));
    }
    files->Fail(earlier->Path(), c.err, c.err != 0 ? 1 : 0);
    Result<std::optional<int64_t>> got = earlier->Load();
    if (c.err != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), "STORAGE_FAILED");
      EXPECT_EQ(earlier->Unread(), earlier->Path());
      EXPECT_TRUE(std::filesystem::exists(earlier->Path())) << "left where it is";
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.version);
    EXPECT_EQ(std::filesystem::exists(earlier->Path()), c.content.has_value()) << "a load moves nothing";
    EXPECT_TRUE(earlier->Remove());
    EXPECT_FALSE(std::filesystem::exists(earlier->Path()));
    EXPECT_TRUE(earlier->Remove()) << "gone already";
  }
  EXPECT_EQ(NewEarlierPolicyFloor(dir)->Path(), dir + "/policy-floor.json");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
