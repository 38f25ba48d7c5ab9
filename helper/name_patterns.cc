#include "helper/name_patterns.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <time.h>

#include <algorithm>

#include "core/network/rule_regexps.h"

namespace kestrune {

namespace {

// This thread's processor time: a loaded machine does not spend a name's time.
std::chrono::nanoseconds threadTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

struct NamePatterns::Set {
  size_t firstSection = 0;
  std::vector<size_t> sectionOf;     // by index in the set
  std::unique_ptr<RE2::Set> set{};   // none: could not be built
};

NamePatterns::NamePatterns(const std::vector<Entry>& entries, const NamePatternLimits& limits) : limits_(limits) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(limits.setMemory);
  const auto room = size_t(std::max<int64_t>(0, limits.memory / std::max<int64_t>(1, limits.setMemory)));
  std::vector<std::string_view> pending;
  Set current;
  size_t program = 0;
  // Closes the set being filled; past the memory every later entry goes
  // into one unbuilt set.
  const auto close = [&] {
    if (current.sectionOf.empty()) return;
    if (Built() < room) {
      auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
      bool added = true;
      for (std::string_view p : pending) added = added && set->Add(re2::StringPiece(p.data(), p.size()), nullptr) >= 0;
      if (added && set->Compile()) {
        // The automaton and its first states are built on the first match:
        // here rather than in the first name's time.
        (void)set->Match("www.example.com", nullptr);
        current.set = std::move(set);
      }
    }
    sets_.push_back(std::move(current));
    current = {};
    pending.clear();
    program = 0;
  };
  for (const Entry& e : entries) {
    if (!sets_.empty() && !sets_.back().set && Built() >= room) break;  // the unbuilt rest
    const std::optional<size_t> size = RuleRegexpProgramSize(e.pattern);
    if (!size || *size > limits.setProgram) {
      // Too costly to run in a name's time, or refused: no answer past it.
      close();
      sets_.push_back({.firstSection = e.section, .sectionOf = {e.section}, .set = nullptr});
      continue;
    }
    if (program + *size > limits.setProgram) close();
    if (current.sectionOf.empty()) current.firstSection = e.section;
    current.sectionOf.push_back(e.section);
    pending.push_back(e.pattern);
    program += *size;
  }
  close();
}

NamePatterns::~NamePatterns() = default;

size_t NamePatterns::Built() const {
  return size_t(std::ranges::count_if(sets_, [](const Set& s) { return s.set != nullptr; }));
}

size_t NamePatterns::Unbuilt() const { return sets_.size() - Built(); }

std::optional<size_t> NamePatterns::FirstMatch(std::string_view name, size_t before) const {
  const std::chrono::nanoseconds start = threadTime();
  std::vector<int> hits;
  for (const Set& s : sets_) {
    if (s.firstSection >= before) break;
    if (!s.set || threadTime() - start >= limits_.perName) return std::nullopt;
    hits.clear();
    RE2::Set::ErrorInfo error{};
    if (!s.set->Match(re2::StringPiece(name.data(), name.size()), &hits, &error)) {
      if (error.kind != RE2::Set::kNoError) return std::nullopt;
      continue;
    }
    size_t first = before;
    for (int h : hits) first = std::min(first, s.sectionOf[size_t(h)]);
    // Later sets hold no earlier section.
    return first;
  }
  return before;
}

}  // namespace kestrune
