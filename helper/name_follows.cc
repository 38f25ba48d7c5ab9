#include "helper/name_follows.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace kestrune {
namespace {

// Words on each side of the follows: a jump of up to kByteFollowsMax places
// from the first or last word lands in them.
constexpr size_t kPad = kByteFollowsMax / 64 + 1;

}  // namespace

NameFollows::NameFollows(const std::vector<const ByteFollows*>& patterns) {
  FollowsLayout layout;
  for (const ByteFollows* f : patterns) layout.Add(*f);
  places_ = layout.Places();
  words_ = layout.Words();
  work_ = layout.Work();
  starts_ = layout.Starts();
  // A jump back by d is one forward by d from d places earlier: landing in
  // word w + floor(d / 64), shifted by d mod 64, and spilling into the next.
  for (const FollowsLayout::Jump& j : layout.Jumps()) {
    Jump& mine = jumps_.emplace_back();
    const ptrdiff_t d = j.distance;
    mine.skip = d >= 0 ? d / 64 : -((-d + 63) / 64);
    mine.shift = unsigned(d - mine.skip * 64);
    mine.own.assign(words_, 0);
    mine.spilled.assign(words_, 0);
    for (const auto& [w, places] : j.from) {
      const ptrdiff_t to = ptrdiff_t(w) + mine.skip;
      if (to >= 0 && size_t(to) < words_) mine.own[size_t(to)] = places;
      if (mine.shift != 0 && to + 1 >= 0 && size_t(to + 1) < words_) mine.spilled[size_t(to + 1)] = places;
    }
  }
  const size_t words = words_;
  table_.assign(256 * words, 0);
  for (auto* v : {&first_, &firstAtStart_, &last_, &lastAtEnd_}) v->assign(words, 0);
  const auto set = [](std::vector<uint64_t>& v, size_t bit) { v[bit / 64] |= uint64_t{1} << (bit % 64); };
  for (size_t id = 0; id < patterns.size(); ++id) {
    const ByteFollows& f = *patterns[id];
    const size_t start = starts_[id];
    if (f.always) {
      alwaysIds_.push_back(int(id));
      continue;
    }
    if (f.empty) emptyIds_.push_back(int(id));
    for (size_t p = 0; p < f.classes.size(); ++p) {
      for (unsigned b = 0; b < 256; ++b) {
        if (f.classes[p].test(b)) table_[b * words + (start + p) / 64] |= uint64_t{1} << ((start + p) % 64);
      }
    }
    for (uint16_t p : f.first) set(first_, start + p);
    for (uint16_t p : f.firstAtStart) set(firstAtStart_, start + p);
    for (uint16_t p : f.last) set(last_, start + p);
    for (uint16_t p : f.lastAtEnd) set(lastAtEnd_, start + p);
  }
}

size_t NameFollows::Bytes() const {
  size_t n = (table_.size() + 4 * words_) * sizeof(uint64_t) + starts_.size() * sizeof(size_t);
  for (const Jump& j : jumps_) n += (j.own.size() + j.spilled.size()) * sizeof(uint64_t);
  return n;
}

void NameFollows::Matches(std::string_view text, std::vector<int>& hits) const {
  hits.insert(hits.end(), alwaysIds_.begin(), alwaysIds_.end());
  if (text.empty()) {
    hits.insert(hits.end(), emptyIds_.begin(), emptyIds_.end());
    return;
  }
  const size_t words = words_;
  // The places standing after the last byte, where the next byte may lead,
  // and the last places reached.
  std::vector<uint64_t> state(3 * words + 2 * kPad, 0);
  uint64_t* d = state.data() + kPad;  // kPad words on each side, never set
  uint64_t* lead = d + words + kPad;
  uint64_t* found = lead + words;
  for (size_t t = 0; t < text.size(); ++t) {
    for (const Jump& j : jumps_) {
      const uint64_t* own = j.own.data();
      const uint64_t* spilled = j.spilled.data();
      const uint64_t* from = d - j.skip;
      const unsigned up = j.shift, down = (64 - j.shift) % 64;
      if (up == 0) {
        for (size_t w = 0; w < words; ++w) lead[w] |= from[w] & own[w];
        continue;
      }
      for (size_t w = 0; w < words; ++w) lead[w] |= ((from[w] & own[w]) << up) | ((from[w - 1] & spilled[w]) >> down);
    }
    const uint64_t* row = &table_[static_cast<unsigned char>(text[t]) * words];
    const uint64_t* atStart = t == 0 ? firstAtStart_.data() : nullptr;
    // The padding is never read, so only the words read are cleared.
    for (size_t w = 0; w < words; ++w) {
      d[w] = (lead[w] | first_[w] | (atStart ? atStart[w] : 0)) & row[w];
      lead[w] = 0;
      found[w] |= d[w] & last_[w];
    }
  }
  for (size_t w = 0; w < words; ++w) found[w] |= d[w] & lastAtEnd_[w];
  int previous = -1;  // a pattern's places lie together
  for (size_t w = 0; w < words; ++w) {
    for (uint64_t bits = found[w]; bits; bits &= bits - 1) {
      const size_t place = w * 64 + size_t(std::countr_zero(bits));
      const auto k = size_t(std::upper_bound(starts_.begin(), starts_.end(), place) - starts_.begin()) - 1;
      if (int(k) != previous) hits.push_back(previous = int(k));
    }
  }
}

}  // namespace kestrune
