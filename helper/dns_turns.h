// Queries waiting for the DNS splitter's serving thread, told one source at
// a time in turn. What a name costs to tell (the rules' patterns) is paid by
// the source that asks it: a source whose names cost much waits behind its
// own, and every other source's next query is told after at most one of its.
// Each source may keep a bounded number waiting, and all of them together
// another; past either, the oldest of the source that holds the most goes.
// Used by one thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "helper/dns_sources.h"

namespace kestrune {

struct DnsWaiting {
  std::string query;
  sockaddr_storage client{};  // who sent it
  sockaddr_storage asked{};   // the resolver it was sent to
  DnsSource source{};
  std::chrono::steady_clock::time_point since{};
};

class DnsTurns {
 public:
  DnsTurns(size_t most, size_t mostPerSource) : most_(most), mostPerSource_(mostPerSource) {}

  // Returns how many waiting queries made room for it (0 or 1).
  size_t Add(DnsWaiting waiting);
  // The oldest query of the source after the one told last, in the sources'
  // order, going round; nothing when none waits.
  std::optional<DnsWaiting> Next();
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

 private:
  size_t most_;
  size_t mostPerSource_;
  std::map<DnsSource, std::deque<DnsWaiting>> waiting_;  // no empty queue kept
  std::optional<DnsSource> told_;                        // the source told last
  size_t size_ = 0;
};

}  // namespace kestrune
