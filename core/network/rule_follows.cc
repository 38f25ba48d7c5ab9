#include "core/network/rule_follows.h"

#include <algorithm>
#include <set>

namespace kestrune {
namespace {

using bytes::Node;

// \A and \z are conditions on the paths that cross them: a place entered
// past \A may be the match's first only at the name's start, one left past
// \z its last only at the name's end; a path crossing either between two
// places is no path.
constexpr uint8_t kAtStart = 1;
constexpr uint8_t kAtEnd = 2;

struct Edge {
  uint16_t place;
  uint8_t when;  // conditions
  auto operator<=>(const Edge&) const = default;
};

// What a part of the pattern offers the parts around it: the places it may
// begin and end with, and the conditions under which it may match nothing
// (bit c for conditions c).
struct Fragment {
  std::vector<Edge> first, last;
  uint8_t nullable = 0;
};

// A part that takes no byte, under these conditions.
Fragment none(uint8_t nullable) {
  Fragment f;
  f.nullable = nullable;
  return f;
}

// Every union of one condition set from each.
uint8_t combined(uint8_t a, uint8_t b) {
  uint8_t out = 0;
  for (unsigned x = 0; x < 4; ++x) {
    for (unsigned y = 0; y < 4; ++y) {
      if ((a >> x & 1) && (b >> y & 1)) out |= uint8_t(1u << (x | y));
    }
  }
  return out;
}

// A place under no condition needs no other entry.
void tidy(std::vector<Edge>& edges) {
  std::ranges::sort(edges);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::erase_if(edges, [&](const Edge& e) {
    return e.when != 0 && std::ranges::binary_search(edges, Edge{e.place, 0});
  });
}

// Nodes built at most: a repetition of one that takes no byte builds no
// place, and RE2 refuses nested counts past a thousand, but a pattern read
// before RE2 has seen it may nest them further.
constexpr size_t kMostNodes = size_t{1} << 16;

class Builder {
 public:
  std::optional<Fragment> Add(const Node& n) {
    if (++nodes_ > kMostNodes) return std::nullopt;
    switch (n.kind) {
      case Node::kSet: {
        if (out.classes.size() >= kByteFollowsMax) return std::nullopt;
        const auto place = uint16_t(out.classes.size());
        out.classes.push_back(n.set);
        out.next.emplace_back();
        return Fragment{.first = {{place, 0}}, .last = {{place, 0}}};
      }
      case Node::kEmpty: return none(1);
      case Node::kBegin: return none(1 << kAtStart);
      case Node::kEnd: return none(1 << kAtEnd);
      case Node::kWord: return std::nullopt;
      case Node::kConcat: {
        Fragment acc = none(1);
        for (const Node& k : n.kids) {
          std::optional<Fragment> f = Add(k);
          if (!f) return std::nullopt;
          acc = cat(acc, *f);
        }
        return acc;
      }
      case Node::kAlt: {
        Fragment acc;
        for (const Node& k : n.kids) {
          std::optional<Fragment> f = Add(k);
          if (!f) return std::nullopt;
          acc.first.insert(acc.first.end(), f->first.begin(), f->first.end());
          acc.last.insert(acc.last.end(), f->last.begin(), f->last.end());
          acc.nullable |= f->nullable;
        }
        tidy(acc.first);
        tidy(acc.last);
        return acc;
      }
      case Node::kRepeat: return repeat(n);
    }
    return std::nullopt;
  }

  ByteFollows out;

 private:
  size_t nodes_ = 0;

  // Each copy its own places, in the order of the text.
  std::optional<Fragment> repeat(const Node& n) {
    if (n.max == 0) return none(1);
    Fragment acc = none(1);
    const int fixed = n.max < 0 ? std::max(0, n.min - 1) : n.min;
    for (int i = 0; i < fixed; ++i) {
      std::optional<Fragment> f = Add(n.kids[0]);
      if (!f) return std::nullopt;
      acc = cat(acc, *f);
    }
    if (n.max < 0) {
      std::optional<Fragment> f = Add(n.kids[0]);
      if (!f) return std::nullopt;
      // Again and again: its end leads back to its start.
      link(f->last, f->first);
      uint8_t again = f->nullable;
      for (uint8_t more = combined(again, again); more != again; more = combined(again, again)) again |= more;
      f->nullable = again | (n.min == 0 ? 1 : 0);
      return cat(acc, *f);
    }
    // The optional copies, each only after the one before it.
    std::vector<Fragment> copies;
    for (int i = n.min; i < n.max; ++i) {
      std::optional<Fragment> f = Add(n.kids[0]);
      if (!f) return std::nullopt;
      copies.push_back(std::move(*f));
    }
    Fragment tail = none(1);
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
      tail = cat(*it, tail);
      tail.nullable |= 1;
    }
    return cat(acc, tail);
  }

  void link(const std::vector<Edge>& from, const std::vector<Edge>& to) {
    for (const Edge& p : from) {
      if (p.when != 0) continue;
      for (const Edge& q : to) {
        if (q.when == 0) out.next[p.place].push_back(q.place);
      }
    }
  }

  Fragment cat(const Fragment& a, const Fragment& b) {
    link(a.last, b.first);
    Fragment f{.first = a.first, .last = b.last, .nullable = combined(a.nullable, b.nullable)};
    for (unsigned c = 0; c < 4; ++c) {
      // Past \z nothing is taken; past \A, only at the name's start.
      if ((a.nullable >> c & 1) && !(c & kAtEnd)) {
        for (const Edge& q : b.first) f.first.push_back({q.place, uint8_t(q.when | c)});
      }
      if ((b.nullable >> c & 1) && !(c & kAtStart)) {
        for (const Edge& p : a.last) f.last.push_back({p.place, uint8_t(p.when | c)});
      }
    }
    tidy(f.first);
    tidy(f.last);
    return f;
  }
};

}  // namespace

std::optional<ByteFollows> FollowsOf(const bytes::Node& tree) {
  Builder b;
  const std::optional<Fragment> top = b.Add(tree);
  if (!top) return std::nullopt;
  ByteFollows& f = b.out;
  for (std::vector<uint16_t>& n : f.next) {
    std::ranges::sort(n);
    n.erase(std::unique(n.begin(), n.end()), n.end());
  }
  for (const Edge& e : top->first) (e.when == 0 ? f.first : f.firstAtStart).push_back(e.place);
  for (const Edge& e : top->last) (e.when == 0 ? f.last : f.lastAtEnd).push_back(e.place);
  // An empty match at the start, at the end or anywhere is in every name.
  f.always = (top->nullable & 0b0111) != 0;
  f.empty = (top->nullable & 0b1000) != 0;
  return std::move(b.out);
}

void FollowsLayout::Add(const ByteFollows& f) {
  const size_t start = places_;
  starts_.push_back(start);
  for (size_t p = 0; p < f.next.size(); ++p) {
    const size_t from = start + p;
    for (uint16_t q : f.next[p]) jumps_[int(q) - int(p)][uint32_t(from / 64)] |= uint64_t{1} << (from % 64);
  }
  places_ += f.classes.size();
}

size_t FollowsLayout::WorkWith(const ByteFollows& f) const {
  std::set<int> fresh;
  for (size_t p = 0; p < f.next.size(); ++p) {
    for (uint16_t q : f.next[p]) {
      const int distance = int(q) - int(p);
      if (!jumps_.contains(distance)) fresh.insert(distance);
    }
  }
  return workOf(wordsFor(places_ + f.classes.size()), jumps_.size() + fresh.size());
}

std::vector<FollowsLayout::Jump> FollowsLayout::Jumps() const {
  std::vector<Jump> out;
  for (const auto& [distance, from] : jumps_) out.push_back({.distance = distance, .from = {from.begin(), from.end()}});
  return out;
}

}  // namespace kestrune
