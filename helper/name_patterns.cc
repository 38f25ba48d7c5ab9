#include "helper/name_patterns.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <utility>

#include "core/network/rule_regexps.h"

namespace kestrune {

// Entries of consecutive sections that run together: packed into one set, or
// one entry on its own, or one the check refuses (no answer past it).
struct NamePatterns::Group {
  size_t firstSection = 0;
  std::vector<size_t> sectionOf;  // by index in the group
  std::vector<std::string> patterns;
  size_t program = 0;
  bool alone = false;
  bool refused = false;
};

// One thread's automata at a time, by group.
struct NamePatterns::Copy {
  struct Automaton {
    std::unique_ptr<RE2::Set> set;
    // Each pattern on its own: an entry too large to share a set, or a set
    // whose match cache cannot hold a name's states (RE2 then runs the slower
    // automaton that needs no cache, and still answers).
    std::vector<std::unique_ptr<RE2>> each;
  };
  std::vector<Automaton> automata;
};

namespace {

RE2::Options optionsWith(int64_t memory) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(memory);
  return options;
}

}  // namespace

NamePatterns::NamePatterns(const std::vector<Entry>& entries, const NamePatternLimits& limits) : limits_(limits) {
  limits_.setProgram = std::max<size_t>(1, limits_.setProgram);
  limits_.copies = std::max<size_t>(1, limits_.copies);
  Group current;
  const auto close = [&] {
    if (!current.patterns.empty()) groups_.push_back(std::move(current));
    current = {};
  };
  for (const Entry& e : entries) {
    const std::optional<size_t> size = RuleRegexpProgramSize(e.pattern);
    if (!size || *size > limits_.setProgram) {
      close();
      groups_.push_back({.firstSection = e.section, .sectionOf = {e.section}, .patterns = {e.pattern},
                         .program = size.value_or(0), .alone = true, .refused = !size});
      continue;
    }
    if (current.program + *size > limits_.setProgram) close();
    if (current.patterns.empty()) current.firstSection = e.section;
    current.sectionOf.push_back(e.section);
    current.patterns.push_back(e.pattern);
    current.program += *size;
  }
  close();
  made_ = 1;
  // The first copy now, rather than in the first name's time.
  give(build());
}

NamePatterns::~NamePatterns() = default;

std::unique_ptr<NamePatterns::Copy> NamePatterns::build() const {
  auto copy = std::make_unique<Copy>();
  copy->automata.resize(groups_.size());
  for (size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    if (group.refused) continue;
    // As much memory per instruction as a full set has.
    const int64_t memory =
        std::max<int64_t>(limits_.setMemory, limits_.setMemory * int64_t(group.program) / int64_t(limits_.setProgram));
    if (group.alone) {
      copy->automata[g].each.push_back(
          std::make_unique<RE2>(group.patterns[0], optionsWith(std::max(memory, kRulesRegexpMaxMemory))));
      continue;
    }
    auto set = std::make_unique<RE2::Set>(optionsWith(memory), RE2::UNANCHORED);
    bool added = true;
    for (const std::string& p : group.patterns) added = added && set->Add(p, nullptr) >= 0;
    if (added && set->Compile()) {
      // The automaton and its first states are built on the first match:
      // here rather than in the first name's time.
      (void)set->Match("www.example.com", nullptr);
      copy->automata[g].set = std::move(set);
    }
  }
  return copy;
}

std::unique_ptr<NamePatterns::Copy> NamePatterns::take() const {
  {
    std::unique_lock lock(mu_);
    if (free_.empty() && made_ >= limits_.copies) freed_.wait(lock, [&] { return !free_.empty(); });
    if (!free_.empty()) {
      std::unique_ptr<Copy> copy = std::move(free_.back());
      free_.pop_back();
      return copy;
    }
    ++made_;
  }
  return build();
}

void NamePatterns::give(std::unique_ptr<Copy> copy) const {
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(copy));
  }
  freed_.notify_one();
}

size_t NamePatterns::Automata() const { return groups_.size() - Refused(); }

size_t NamePatterns::Alone() const {
  return size_t(std::ranges::count_if(groups_, [](const Group& g) { return g.alone && !g.refused; }));
}

size_t NamePatterns::Refused() const {
  return size_t(std::ranges::count_if(groups_, [](const Group& g) { return g.refused; }));
}

size_t NamePatterns::Copies() const {
  std::lock_guard lock(mu_);
  return made_;
}

uint64_t NamePatterns::Runs() const { return runs_.load(); }

std::optional<size_t> NamePatterns::FirstMatch(std::string_view name, size_t before) const {
  if (groups_.empty() || groups_.front().firstSection >= before) return before;
  std::unique_ptr<Copy> copy = take();
  const re2::StringPiece text(name.data(), name.size());
  std::optional<size_t> answer = before;
  std::vector<int> hits;
  uint64_t runs = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    if (group.firstSection >= before) break;
    if (group.refused) {
      answer = std::nullopt;
      break;
    }
    ++runs;
    Copy::Automaton& a = copy->automata[g];
    hits.clear();
    if (a.set) {
      RE2::Set::ErrorInfo error{};
      if (!a.set->Match(text, &hits, &error) && error.kind != RE2::Set::kNoError) {
        // Out of match memory: from now on, each pattern on its own.
        a.set.reset();
      }
    }
    if (!a.set) {
      if (a.each.empty()) {
        // As the check compiled them: whatever the limits, they compile.
      for (const std::string& p : group.patterns) a.each.push_back(std::make_unique<RE2>(p, optionsWith(kRulesRegexpMaxMemory)));
      }
      for (size_t i = 0; i < a.each.size() && answer; ++i) {
        if (!a.each[i]->ok()) answer = std::nullopt;  // never a guess
        else if (RE2::PartialMatch(text, *a.each[i])) hits.push_back(int(i));
      }
      if (!answer) break;
    }
    if (hits.empty()) continue;
    size_t first = before;
    for (int h : hits) first = std::min(first, group.sectionOf[size_t(h)]);
    // Later groups hold no earlier section.
    answer = first;
    break;
  }
  runs_ += runs;
  give(std::move(copy));
  return answer;
}

}  // namespace kestrune
