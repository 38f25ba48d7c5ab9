/*
 * Keeps one queue per source in a map ordered by source. Add drops one oldest query when the
 * source or the whole queue is full. Next serves sources in rotation from the one after told_.
 */
#include "helper/dns_turns.h"

#include <algorithm>
#include <utility>

namespace kestrune {

size_t DnsTurns::Add(DnsWaiting waiting) {
  size_t dropped = 0;
  std::deque<DnsWaiting>* own = nullptr;
  if (auto it = waiting_.find(waiting.source); it != waiting_.end()) own = &it->second;
  std::deque<DnsWaiting>* from = nullptr;
  // A source at its own limit loses its oldest even when the total has room.
  if (own && own->size() >= mostPerSource_) {
    from = own;
  } else if (size_ >= most_) {
    // The source that holds the most gives way, the newcomer's own where it
    // holds as many.
    auto largest = std::ranges::max_element(waiting_, {}, [](const auto& kv) { return kv.second.size(); });
    from = own && own->size() >= largest->second.size() ? own : &largest->second;
  }
  if (from) {
    from->pop_front();
    --size_;
    ++dropped;
    // The newcomer's queue is spared because it gets an entry next, so no empty queue stays.
    std::erase_if(waiting_, [&](const auto& kv) { return kv.second.empty() && !(kv.first == waiting.source); });
  }
  const DnsSource source = waiting.source;
  waiting_[source].push_back(std::move(waiting));
  ++size_;
  return dropped;
}

std::optional<DnsWaiting> DnsTurns::Next() {
  if (waiting_.empty()) return std::nullopt;
  // upper_bound still finds the next source after told_'s queue was erased; past the last source
  // it wraps to the first.
  auto it = told_ ? waiting_.upper_bound(*told_) : waiting_.begin();
  if (it == waiting_.end()) it = waiting_.begin();
  DnsWaiting out = std::move(it->second.front());
  it->second.pop_front();
  --size_;
  told_ = it->first;
  if (it->second.empty()) waiting_.erase(it);
  return out;
}

}  // namespace kestrune
