#include "helper/name_chains.h"

#include <algorithm>
#include <bit>

namespace kestrune {

NameChains::NameChains(const std::vector<ByteChain>& chains) {
  for (const ByteChain& c : chains) places_ += c.classes.size();
  words_ = std::max<size_t>(1, (places_ + 63) / 64);
  table_.assign(256 * words_, 0);
  for (auto* v : {&firsts_, &anywhere_, &atStart_, &lasts_, &atEnd_}) v->assign(words_, 0);
  const auto set = [&](std::vector<uint64_t>& v, size_t bit) { v[bit / 64] |= uint64_t{1} << (bit % 64); };
  size_t at = 0;
  for (size_t id = 0; id < chains.size(); ++id) {
    const ByteChain& c = chains[id];
    if (c.classes.empty()) {
      (c.begin && c.end ? emptyIds_ : alwaysIds_).push_back(int(id));
      continue;
    }
    starts_.push_back(at);
    ids_.push_back(int(id));
    set(firsts_, at);
    set(c.begin ? atStart_ : anywhere_, at);
    for (const auto& cls : c.classes) {
      for (unsigned b = 0; b < 256; ++b) {
        if (cls.test(b)) table_[b * words_ + at / 64] |= uint64_t{1} << (at % 64);
      }
      ++at;
    }
    set(c.end ? atEnd_ : lasts_, at - 1);
  }
}

size_t NameChains::Bytes() const {
  return (table_.size() + 5 * words_) * sizeof(uint64_t) + starts_.size() * (sizeof(size_t) + sizeof(int));
}

void NameChains::Matches(std::string_view text, std::vector<int>& hits) const {
  hits.insert(hits.end(), alwaysIds_.begin(), alwaysIds_.end());
  if (text.empty()) hits.insert(hits.end(), emptyIds_.begin(), emptyIds_.end());
  if (ids_.empty() || text.empty()) return;
  // Small sets keep their state on the stack.
  uint64_t local[2 * 32];
  std::vector<uint64_t> heap;
  uint64_t* d = local;
  if (words_ > 32) {
    heap.assign(2 * words_, 0);
    d = heap.data();
  } else {
    std::fill_n(local, 2 * words_, 0);
  }
  uint64_t* found = d + words_;
  for (size_t t = 0; t < text.size(); ++t) {
    const uint64_t* row = &table_[static_cast<unsigned char>(text[t]) * words_];
    const std::vector<uint64_t>& start = t == 0 ? atStart_ : anywhere_;
    uint64_t carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t x = d[w];
      uint64_t next = ((x << 1) | carry) & ~firsts_[w];
      carry = x >> 63;
      next |= anywhere_[w] | start[w];
      next &= row[w];
      d[w] = next;
      found[w] |= next & lasts_[w];
    }
  }
  for (size_t w = 0; w < words_; ++w) found[w] |= d[w] & atEnd_[w];
  for (size_t w = 0; w < words_; ++w) {
    for (uint64_t bits = found[w]; bits; bits &= bits - 1) {
      const size_t place = w * 64 + size_t(std::countr_zero(bits));
      const size_t k = size_t(std::upper_bound(starts_.begin(), starts_.end(), place) - starts_.begin()) - 1;
      hits.push_back(ids_[k]);
    }
  }
}

}  // namespace kestrune
