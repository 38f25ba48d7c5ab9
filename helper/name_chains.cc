#include "helper/name_chains.h"

#include <algorithm>
#include <bit>

namespace kestrune {

NameChains::NameChains(const std::vector<ByteChain>& chains) {
  for (const ByteChain& c : chains) places_ += c.Places();
  words_ = std::max<size_t>(1, (places_ + 63) / 64);
  table_.assign(256 * words_, 0);
  for (auto* v : {&repeated_, &skip_, &before_, &last_, &anywhere_, &atStart_, &lasts_, &atEnd_}) v->assign(words_, 0);
  const auto set = [&](std::vector<uint64_t>& v, size_t bit) { v[bit / 64] |= uint64_t{1} << (bit % 64); };
  size_t at = 0;
  for (size_t id = 0; id < chains.size(); ++id) {
    const ByteChain& c = chains[id];
    const size_t start = at++;
    starts_.push_back(start);
    ids_.push_back(int(id));
    // The start and the optional places right after it: where a match may
    // already stand before its first byte.
    std::vector<uint64_t>& begin = c.begin ? atStart_ : anywhere_;
    set(begin, start);
    bool leading = true, nullable = true;
    for (size_t k = 0; k < c.classes.size(); ++k, ++at) {
      for (unsigned b = 0; b < 256; ++b) {
        if (c.classes[k].test(b)) table_[b * words_ + at / 64] |= uint64_t{1} << (at % 64);
      }
      if (c.repeated[k]) set(repeated_, at);
      if (!c.optional[k]) {
        leading = nullable = false;
        continue;
      }
      optional_ = true;
      set(skip_, at);
      if (leading) set(begin, at);
      if (k == 0 || !c.optional[k - 1]) set(before_, at - 1);
      if (k + 1 == c.classes.size() || !c.optional[k + 1]) set(last_, at);
    }
    if (nullable && !(c.begin && c.end)) {
      alwaysIds_.push_back(int(id));  // an empty match at one end or the other
      continue;
    }
    if (nullable) emptyIds_.push_back(int(id));
    if (!c.classes.empty()) set(c.end ? atEnd_ : lasts_, at - 1);
  }
}

size_t NameChains::Bytes() const {
  return (table_.size() + 8 * words_) * sizeof(uint64_t) + starts_.size() * (sizeof(size_t) + sizeof(int));
}

// Carries each bit through the run of optional places after it:
// D |= skip & ((~(Df - before)) ^ Df), Df = D | last, the subtraction
// borrowing across words; the last place of each run stops the borrow.
void NameChains::carry(uint64_t* d) const {
  uint64_t borrow = 0;
  for (size_t w = 0; w < words_; ++w) {
    const uint64_t df = d[w] | last_[w];
    const uint64_t minus = before_[w] + borrow;
    const uint64_t diff = df - minus;
    borrow = (df < minus || (borrow && minus == 0)) ? 1 : 0;
    d[w] |= skip_[w] & (~diff ^ df);
  }
}

void NameChains::Matches(std::string_view text, std::vector<int>& hits) const {
  hits.insert(hits.end(), alwaysIds_.begin(), alwaysIds_.end());
  if (text.empty()) {
    hits.insert(hits.end(), emptyIds_.begin(), emptyIds_.end());
    return;
  }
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
    uint64_t shifted = 0;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t x = d[w] | anywhere_[w] | (t == 0 ? atStart_[w] : 0);
      d[w] = ((x << 1) | shifted | (x & repeated_[w])) & row[w];
      shifted = x >> 63;
    }
    if (optional_) carry(d);
    for (size_t w = 0; w < words_; ++w) found[w] |= d[w] & lasts_[w];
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
