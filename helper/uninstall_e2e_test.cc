// What a killed helper leaves of a connection in the kernel (the policy rule
// and the local route of each family, with or without the table), and the
// two removals that must take it all: the helper's uninstall and the
// package's plain clean-up. As root, in a namespace of the test's own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helper/ruleset.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

using testing::NetworkNamespace;

// A product of this test process, as the installed tests name theirs.
std::string productId() {
  std::random_device rd;
  return "kestrune-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000000);
}

// The rules and routes of kRouteTable the namespace holds, both families.
std::string leftInKernel(const NetworkNamespace& ns) {
  std::string all;
  for (const char* family : {"-4", "-6"}) {
    for (std::vector<std::string> what : {std::vector<std::string>{"rule", "show"},
                                          std::vector<std::string>{"route", "show", "table", "all"}}) {
      std::string out;
      what.insert(what.begin(), {"ip", family});
      EXPECT_TRUE(ns.Run(what, &out)) << out;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(std::to_string(kRouteTable)) != std::string::npos) all += std::string(family) + " " + line + "\n";
      }
    }
  }
  return all;
}

// As a start leaves them.
void leaveConnection(const NetworkNamespace& ns, const std::string& product, bool table) {
  for (const char* family : {"-4", "-6"}) {
    const std::string file = "/tmp/" + product + family;
    std::ofstream(file) << PolicyRoutes(family, true);
    std::string out;
    EXPECT_TRUE(ns.Run({"ip", family, "-batch", file}, &out)) << out;
    std::remove(file.c_str());
  }
  if (table) {
    EXPECT_TRUE(ns.Run({"nft", "add", "table", "inet", product}));
  }
}

struct Removal {
  const char* name;
  std::vector<std::string> (*command)(const std::string& product, const std::string& script);
};

const Removal kRemovals[] = {
    {"helper uninstall",
     [](const std::string& product, const std::string&) {
       return std::vector<std::string>{"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", KESTRUNE_HELPER, "uninstall",
                                       "--product-id", product};
     }},
    // With no helper left to run, as after a crash that took the files too.
    {"postrm purge", [](const std::string&, const std::string& script) { return std::vector<std::string>{"sh", script, "purge"}; }},
};

TEST(UninstallE2E, RemovesTheRulesAndRoutesAKilledHelperLeftWithOrWithoutItsTable) {
  testing::RemoveStaleNamespaces();
  for (const Removal& removal : kRemovals) {
    for (bool table : {true, false}) {
      SCOPED_TRACE(std::string(removal.name) + (table ? ", table there" : ", table gone"));
      NetworkNamespace ns("uninstall");
      ASSERT_TRUE(ns.Create()) << ns.Error();
      const std::string product = productId();
      // The package's script for a product of the test's own, so that
      // nothing it removes is the machine's.
      const std::string script = "/tmp/" + product + ".postrm";
      std::string out;
      ASSERT_TRUE(testing::RunCommand({"sh", "-c", "sed 's/^product=kestrune-network$/product=" + product + "/' \"$0\" > \"$1\"",
                                       KESTRUNE_POSTRM, script}, &out)) << out;
      leaveConnection(ns, product, table);
      ASSERT_NE(leftInKernel(ns), "");
      EXPECT_TRUE(ns.Run(removal.command(product, script), &out)) << out;
      EXPECT_EQ(leftInKernel(ns), "");
      ASSERT_TRUE(ns.Run({"nft", "list", "tables"}, &out));
      EXPECT_EQ(out.find(product), std::string::npos) << out;
      std::remove(script.c_str());
    }
  }
}

}  // namespace
}  // namespace kestrune
