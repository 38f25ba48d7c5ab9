/*
 * Checks the node rules on hand-built nodes: flag letters read from the start of a name,
 * information lines and CN-flagged nodes dropped from a parsed subscription, and the failover pool
 * after automatic and manual choices. The helpers build policy operations and nodes so that each
 * case states only what differs from a fully usable node.
 */
#include "core/network/nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// A policy entry for one node: autoOK says whether automatic choice may take it, disabled whether
// it may be connected at all.
NodeOperation op(std::string id, bool autoOK, bool disabled = false, std::optional<int64_t> order = std::nullopt) {
  NodeOperation o;
  o.NodeID = std::move(id);
  o.EligibleForAuto = autoOK;
  o.DisabledForConnection = disabled;
  o.Order = order;
  return o;
}

// Every node starts compatible with both TCP and UDP, so only the fields a case changes decide
// whether it is eligible.
ProxyNode node(std::string id, std::string name = "", std::optional<std::string> region = std::nullopt) {
  ProxyNode n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Region = std::move(region);
  n.Compatible = n.TCP = n.UDP = true;
  return n;
}

// The IDs in input order, so the expectations check the order as well as the membership.
std::vector<std::string> ids(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const ProxyNode& n : nodes) out.push_back(n.ID);
  return out;
}

TEST(NodeRegion, ReadsTheFlagThatOpensTheName) {
  // Expected letters from python3: chr(0x1F1E6 + ord(c) - ord('A')).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"🇯🇵 Tokyo 01", "JP"},
      {"🇦🇿", "AZ"},
      {"🇿🇦x", "ZA"},
      {"🇭🇰香港", "HK"},
      {" 🇯🇵 Tokyo", ""},
      {"Tokyo 🇯🇵", ""},
      {"🇯P Tokyo", ""},
      {"🇯", ""},
      {"", ""},
      {"J", ""},
      {"🏴󠁧󠁢󠁳󠁣󠁴󠁿 Scotland", ""},
      {"\xF0\x9F\x87\xA5\xF0\x9F\x87\xA6", ""},  // U+1F1E5 is not an indicator
      {"\xF0\x9F\x87\xA6\xF0\x9F\x87", ""},      // cut inside the second
  };
  // The name is streamed with each failure to identify the case. The last two cases show that a
  // region needs two complete indicators, each with its final byte in range.
  for (const auto& [name, region] : cases) EXPECT_EQ(NodeRegion(name), region) << name;
}

TEST(UsableNodes, DropsInformationLinesAndMainlandNodes) {
  ProxyNode incompatibleInfo = node("f", "套餐到期：2026-01-01");
  incompatibleInfo.Compatible = false;
  ProxyNode plain = node("h", "Plain");
  plain.Compatible = false;
  ParsedNodes in;
  // a and e carry information words and b is flagged CN. g has a JP flag but also an information
  // word, and the word wins. f is dropped for its words, not for being incompatible, and h,
  // incompatible with no words, is kept.
  in.Nodes = {node("a", "剩余流量：10 GB"), node("b", "🇨🇳 Shanghai"), node("c", "🇭🇰 HK 01"), node("d", "Osaka"),
              node("e", "官网 kestrune.net"), incompatibleInfo, node("g", "🇯🇵 备用"), plain};
  in.Quarantined = {{3, "reason"}};
  in.AuthoritativeEmpty = false;
  ParsedNodes out = UsableNodes(in);
  // Survivors keep their input order.
  EXPECT_EQ(ids(out.Nodes), (std::vector<std::string>{"c", "d", "h"}));
  EXPECT_EQ(out.Nodes[0].Region, "HK");
  // d has no flag, so its region stays as it came instead of becoming empty text.
  EXPECT_EQ(out.Nodes[1].Region, std::nullopt);
  EXPECT_FALSE(out.Nodes[2].Compatible);  // kept as it came
  EXPECT_EQ(out.Quarantined, in.Quarantined);

  // A subscription of only information lines yields no nodes, yet its quarantined lines and its
  // authoritative-empty flag still pass through.
  ParsedNodes onlyInfo;
  onlyInfo.Nodes = {node("a", "剩余流量：10 GB"), node("b", "重置日：1")};
  onlyInfo.Quarantined = {{0, "reason"}};
  onlyInfo.AuthoritativeEmpty = true;
  ParsedNodes none = UsableNodes(onlyInfo);
  EXPECT_TRUE(none.Nodes.empty());
  EXPECT_EQ(none.Quarantined, onlyInfo.Quarantined);
  EXPECT_TRUE(none.AuthoritativeEmpty);
}

TEST(ConnectionPool, AutomaticTakesEveryOtherAutoEligibleNodeUpTo63) {
  std::vector<ProxyNode> nodes;
  // Of these 100 nodes, n5 to n7 fail on compatibility or a missing protocol, n8 is not
  // auto-eligible and n9 is disabled. n10 has two operations, and the first one allows it.
  for (int i = 0; i < 100; ++i) nodes.push_back(node("n" + std::to_string(i)));
  nodes[5].Compatible = false;
  nodes[6].UDP = false;
  nodes[7].TCP = false;
  Policy policy;
  policy.NodeOperations = {op("n8", false),
                           op("n9", true, true),
                           op("n10", true),
                           op("n10", false)};  // the first decides
  std::vector<ProxyNode> pool = ConnectionPool(nodes, nodes[0], true, &policy);
  std::vector<std::string> want;
  // The chosen n0 is skipped, as are n5 to n9, so the 63 names run from n1 to n4 and then from n10
  // to n68.
  for (int i = 1; i < 100 && want.size() < 63; ++i) {
    if (i < 5 || i > 9) want.push_back("n" + std::to_string(i));
  }
  EXPECT_EQ(ids(pool), want);
  // Without a policy the operations do not apply.
  EXPECT_EQ(ConnectionPool(nodes, nodes[0], true, nullptr).size(), 63u);
  // With no policy, n8 and n9 come back. The fifth entry is therefore n8, after n1 to n4; n5 to n7
  // still fail on their own fields.
  EXPECT_EQ(ids(ConnectionPool(nodes, nodes[0], true, nullptr))[4], "n8");
}

TEST(ConnectionPool, ManualChoiceLimitsThePoolByRegion) {
  // jp, us and sg are open regions; cn, hk and mo are not. none has no region and empty has empty
  // text, and neither counts as open. sg is open but not auto-eligible, so it enters no pool.
  const std::vector<ProxyNode> nodes = {node("jp", "", "JP"), node("us", "", "US"), node("cn", "", "CN"),
                                        node("hk", "", "HK"), node("mo", "", "MO"), node("none"),
                                        node("empty", "", ""), node("sg", "", "SG")};
  Policy policy;
  policy.NodeOperations = {op("sg", false)};
  struct Case {
    std::string chosen;
    std::vector<std::string> pool;
  };
  // A manual choice in an open region gets no pool at all. Any other manual choice gets only the
  // eligible open-region nodes, which here are jp and us.
  const std::vector<Case> cases = {
      {"jp", {}},
      {"us", {}},
      {"hk", {"jp", "us"}},
      {"cn", {"jp", "us"}},
      {"mo", {"jp", "us"}},
      {"none", {"jp", "us"}},
      {"empty", {"jp", "us"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const ProxyNode* chosen = nullptr;
    for (const ProxyNode& n : nodes) {
      if (n.ID == c.chosen) chosen = &n;
    }
    // chosen points into nodes and is found by ID; every case names an ID that exists.
    EXPECT_EQ(ids(ConnectionPool(nodes, *chosen, false, &policy)), c.pool);
  }
  // The same chosen node after an automatic choice: every other eligible node.
  EXPECT_EQ(ids(ConnectionPool(nodes, nodes[0], true, &policy)),
            (std::vector<std::string>{"us", "cn", "hk", "mo", "none", "empty"}));
}

}  // namespace
}  // namespace kestrune
