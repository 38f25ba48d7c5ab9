/*
 * Tests for machine_users on the machine it runs on. They assume root is uid 0 and nobody is
 * 65534, and that no user is named no-such-user-k. Name lookup, the filtering of subuid lines and
 * the mapping of uids to their counted user are checked through tables. Each table row is written
 * to a temporary file and parsed back. A missing file must give no ranges.
 */
#include "helper/machine_users.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(MachineUsers, UsersAreNamedByNameOrNumber) {
  const struct {
    const char* user;
    std::optional<uid_t> uid;
  } cases[] = {{"root", 0},           {"nobody", 65534},   {"100000", 100000}, {"0", 0},
               {"no-such-user-k", {}}, {"4294967295", {}}, {"4294967296", {}}, {"12a", {}},
               {"", {}},               {"-1", {}}};
  for (const auto& c : cases) EXPECT_EQ(UidNamed(c.user), c.uid) << c.user;
  const std::vector<std::string> users = {"nobody", "no-such-user-k", "65534", "root"};
  // Order follows the input, and "65534" repeats nobody, so it is left out.
  EXPECT_EQ(KnownUids(users), (std::vector<uid_t>{65534, 0})) << "unknown ones left out, each once";
}

TEST(MachineUsers, SubordinateRangesAreTheirOwnersAndNeverAnotherUsers) {
  // The pid in the name keeps parallel runs from sharing one file.
  const std::string file = "/tmp/kestrune-subuid-" + std::to_string(::getpid());
  using R = SubordinateRange;
  const struct {
    const char* name;
    const char* text;
    std::vector<R> ranges;
  } cases[] = {
      {"by name and by number", "nobody:100000:65536\n1000:165536:65536\n",
       {{65534, 100000, 65536}, {1000, 165536, 65536}}},
      {"a user with two ranges", "nobody:100000:10\nnobody:300000:5\n", {{65534, 100000, 10}, {65534, 300000, 5}}},
      {"unknown owner, bad numbers and empty ranges left out",
       "no-such-user-k:100000:65536\nnobody:x:5\nnobody:5\nnobody:200000:0\nnobody:300000:-1\n\n#c\nnobody:400000:7",
       {{65534, 400000, 7}}},
      {"past the last uid", "nobody:4294967290:6\nnobody:4294967290:5\n", {{65534, 4294967290u, 5}}},
      {"overlapping an earlier range", "nobody:100000:100\n1000:100099:10\n1000:100100:10\n",
       {{65534, 100000, 100}, {1000, 100100, 10}}},
      // Root's or any owner's uid inside a range would count that user as
      // another.
      {"holding an owner's uid", "nobody:0:65536\n1000:65000:1000\nroot:200000:1\n", {{0, 200000, 1}}},
  };
  for (const auto& c : cases) {
    // ofstream truncates, so each case sees only its own text.
    std::ofstream(file) << c.text;
    EXPECT_EQ(ReadSubordinateRanges(file), c.ranges) << c.name;
  }
  std::remove(file.c_str());
  EXPECT_TRUE(ReadSubordinateRanges(file).empty()) << "no file";

  const std::vector<R> ranges = {{65534, 100000, 65536}, {1000, 300000, 1}};
  const struct {
    uid_t uid, user;
  } users[] = {{100000, 65534}, {165535, 65534}, {165536, 165536}, {99999, 99999},
               {300000, 1000},  {300001, 300001}, {65534, 65534},  {0, 0}};
  // 165535 is the last uid of 100000 plus 65536, so it maps to 65534; 165536 lies just past that
  // range and counts as itself.
  for (const auto& u : users) EXPECT_EQ(UserOf(ranges, u.uid), u.user) << u.uid;
}

}  // namespace
}  // namespace kestrune
