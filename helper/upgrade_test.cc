#include "helper/upgrade.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// dpkg-query as a table: its answer to each command line, exit status 1
// (what it says of a path or package it does not know) for any other.
struct Answers {
  std::map<std::vector<std::string>, std::pair<int, std::string>> answers;
  std::vector<std::vector<std::string>> asked;

  PackageQuery query() {
    return [this](const std::vector<std::string>& args, std::string* out) -> Result<int> {
      asked.push_back(args);
      auto it = answers.find(args);
      if (it == answers.end()) {
        *out = "dpkg-query: no path found matching pattern " + args.back() + "\n";
        return 1;
      }
      *out = it->second.second;
      return it->second.first;
    };
  }
};

std::vector<std::string> search(const std::string& path) { return {"--search", "--", path}; }
std::vector<std::string> want(const std::string& package) {
  return {"--show", "--showformat=${db:Status-Want}", "--", package};
}

class PackageGoingAwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("upgrade-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    program = (dir / "helper").string();
    std::ofstream(program) << "#!/bin/sh\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string program;
};

// What dpkg says while a package is installed, upgraded, removed or purged
// (its prerm and postrm see "deinstall" or "purge"), in the shapes it
// prints: one owner, an architecture-qualified one, several, a diversion.
TEST_F(PackageGoingAwayTest, ThePackageGoesAwayOnlyWhileDpkgRemovesIt) {
  struct Case {
    std::string name;
    std::map<std::vector<std::string>, std::pair<int, std::string>> answers;
    bool away;
  };
  const std::string owned = "kestrune-network: " + program + "\n";
  const Case cases[] = {
      {"installed", {{search(program), {0, owned}}, {want("kestrune-network"), {0, "install"}}}, false},
      {"held", {{search(program), {0, owned}}, {want("kestrune-network"), {0, "hold"}}}, false},
      {"being removed", {{search(program), {0, owned}}, {want("kestrune-network"), {0, "deinstall"}}}, true},
      {"being purged", {{search(program), {0, owned}}, {want("kestrune-network"), {0, "purge"}}}, true},
      {"an architecture-qualified owner being purged",
       {{search(program), {0, "kestrune-network:amd64: " + program + "\n"}}, {want("kestrune-network:amd64"), {0, "purge"}}},
       true},
      {"the second of two owners being removed",
       {{search(program), {0, "other, kestrune-network: " + program + "\n"}},
        {want("other"), {0, "install"}},
        {want("kestrune-network"), {0, "deinstall"}}},
       true},
      {"a diversion names another package",
       {{search(program), {0, "diversion by other from: " + program + "\nkestrune-network: " + program + "\n"}},
        {want("other"), {0, "purge"}},
        {want("kestrune-network"), {0, "install"}}},
       false},
      {"a longer path that ends alike", {{search(program), {0, "kestrune-network: /x" + program + "\n"}}}, false},
      {"no package holds it (a test's or a copy's app root)", {}, false},
      {"dpkg cannot tell", {{search(program), {2, "dpkg-query: error: parsing file\n"}}}, false},
      {"the owner's state does not read",
       {{search(program), {0, owned}}, {want("kestrune-network"), {1, "dpkg-query: no packages found\n"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers dpkg{.answers = c.answers, .asked = {}};
    EXPECT_EQ(PackageGoingAway(program, dpkg.query()), c.away);
    ASSERT_FALSE(dpkg.asked.empty());
    EXPECT_EQ(dpkg.asked.front(), search(program));
  }
}

// Once dpkg has removed the program, nobody needs to be asked.
TEST_F(PackageGoingAwayTest, AProgramGoneFromItsPathIsGoingAway) {
  Answers dpkg;
  fs::remove(program);
  EXPECT_TRUE(PackageGoingAway(program, dpkg.query()));
  EXPECT_TRUE(dpkg.asked.empty());
  // A dangling link is still there: dpkg would have removed it too.
  fs::create_symlink(dir / "gone", program);
  EXPECT_FALSE(PackageGoingAway(program, dpkg.query()));
}

// The real dpkg-query: a program of an installed package stays, one no
// package holds goes nowhere.
TEST_F(PackageGoingAwayTest, TheMachinesDpkgSaysItsInstalledPackagesStay) {
  ASSERT_TRUE(fs::exists("/usr/bin/dpkg"));
  EXPECT_FALSE(PackageGoingAway("/usr/bin/dpkg", DpkgQuery()));
  EXPECT_FALSE(PackageGoingAway(program, DpkgQuery()));
}

}  // namespace
}  // namespace kestrune
