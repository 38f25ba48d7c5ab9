#include "core/network/nodes.h"

#include <array>
#include <optional>

#include "core/network/selection.h"

namespace kestrune {

namespace {

// The letter of a regional indicator symbol (U+1F1E6 to U+1F1FF, UTF-8
// F0 9F 87 A6 to F0 9F 87 BF) at the start of the text.
std::optional<char> indicator(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 3) != "\xF0\x9F\x87") return std::nullopt;
  const auto last = static_cast<unsigned char>(text[3]);
  if (last < 0xA6 || last > 0xBF) return std::nullopt;
  return char('A' + (last - 0xA6));
}

// The panel's information lines (website, backup, remaining, expiry, plan,
// reset, address), matched anywhere in the name.
constexpr std::array<std::string_view, 8> kPseudoNodeWords = {"官网", "备用", "剩余", "到期",
                                                              "过期", "套餐", "重置", "网址"};

bool openRegion(const std::optional<std::string>& region) {
  return region && !region->empty() && *region != "CN" && *region != "HK" && *region != "MO";
}

}  // namespace

std::string NodeRegion(std::string_view name) {
  const std::optional<char> first = indicator(name);
  if (!first) return {};
  const std::optional<char> second = indicator(name.substr(4));
  if (!second) return {};
  return std::string{*first, *second};
}

ParsedNodes UsableNodes(const ParsedNodes& parsed) {
  ParsedNodes out;
  out.Quarantined = parsed.Quarantined;
  out.AuthoritativeEmpty = parsed.AuthoritativeEmpty;
  for (const ProxyNode& node : parsed.Nodes) {
    const std::string region = NodeRegion(node.Name);
    bool pseudo = false;
    for (std::string_view word : kPseudoNodeWords) pseudo = pseudo || node.Name.find(word) != std::string::npos;
    if (pseudo || region == "CN") continue;
    ProxyNode kept = node;
    if (!region.empty()) kept.Region = region;
    out.Nodes.push_back(std::move(kept));
  }
  return out;
}

std::vector<ProxyNode> ConnectionPool(std::span<const ProxyNode> nodes, const ProxyNode& chosen, bool automatic,
                                      const Policy* policy) {
  std::vector<ProxyNode> pool;
  if (!automatic && openRegion(chosen.Region)) return pool;
  for (const ProxyNode& node : nodes) {
    if (pool.size() >= kPoolLimit) break;
    if (node.ID == chosen.ID || !Eligible(node, policy, true)) continue;
    if (!automatic && !openRegion(node.Region)) continue;
    pool.push_back(node);
  }
  return pool;
}

}  // namespace kestrune
