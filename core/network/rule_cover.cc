#include "core/network/rule_cover.h"

#include <string>
#include <unordered_set>

namespace kestrune {
namespace {

// Whether q finds a match in every name p finds one in: q's classes hold
// p's, at some place of p that q's anchors allow. *work counts the classes
// compared.
bool covers(const ByteChain& q, const ByteChain& p, size_t* work) {
  const size_t m = q.classes.size(), n = p.classes.size();
  if (m > n || (q.begin && !p.begin) || (q.end && !p.end) || !q.Fixed() || !p.Fixed()) return false;
  const size_t first = q.end ? n - m : 0;
  const size_t last = q.begin ? 0 : n - m;
  for (size_t at = first; at <= last; ++at) {
    size_t j = 0;
    while (j < m && (p.classes[at + j] & ~q.classes[j]).none()) ++j;
    *work += j + 1;
    if (j == m) return true;
  }
  return false;
}

}  // namespace

std::vector<bool> CoveredRegexps(const std::vector<std::string_view>& patterns,
                                 const std::vector<const ByteRegexp*>& rewritten) {
  std::vector<bool> covered(patterns.size(), false);
  std::unordered_set<std::string> seen;
  std::vector<const ByteChain*> chains;  // of the patterns kept, in order
  size_t work = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const ByteRegexp* r = i < rewritten.size() ? rewritten[i] : nullptr;
    // The same pattern twice, as written or as rewritten.
    std::string key = r ? "b" + r->pattern : "t" + std::string(patterns[i]);
    if (!seen.insert(std::move(key)).second) {
      covered[i] = true;
      continue;
    }
    if (!r || !r->chain) continue;
    for (size_t k = 0; k < chains.size() && k < kCoverTries && work < kCoverWork; ++k) {
      if (covers(*chains[k], *r->chain, &work)) {
        covered[i] = true;
        break;
      }
    }
    if (!covered[i]) chains.push_back(&*r->chain);
  }
  return covered;
}

}  // namespace kestrune
