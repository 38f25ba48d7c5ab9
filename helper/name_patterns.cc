#include "helper/name_patterns.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <utility>

#include "core/network/rule_bytes.h"
#include "core/network/rule_cover.h"
#include "core/network/rule_regexps.h"
#include "helper/name_chains.h"
#include "helper/name_engine.h"
#include "helper/name_follows.h"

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
  std::shared_ptr<const ByteEngine> engine;  // ids are places in the group
  std::shared_ptr<const NameChains> chains;  // likewise
  std::shared_ptr<const NameFollows> follows;  // likewise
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
  ByteEngine::Scratch scratch;  // for every database
  bool scratchFits = true;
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
  limits_.engineEntries = std::max<size_t>(1, limits_.engineEntries);
  const bool engine = limits_.engine && ByteEngine::Usable();
  struct Rewritten {
    size_t entry;
    std::string pattern;
  };
  std::vector<Rewritten> forEngine;
  std::vector<size_t> forRe2;
  std::vector<std::optional<size_t>> sizes(entries.size());
  std::vector<std::optional<ByteRegexp>> rewritten(entries.size());
  // Patterns no earlier one lets decide a name, as the check counts them.
  std::vector<size_t> regexps;
  std::vector<std::string_view> texts;
  std::vector<const ByteRegexp*> regexpsRewritten;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // An entry the check would refuse on its text alone is RE2's to refuse.
    if (e.keyword) rewritten[i] = ByteKeywordOf(e.text);
    else if (validRuleRegexpText(e.pattern)) rewritten[i] = ByteRegexpOf(e.pattern);
    if (e.keyword) continue;
    regexps.push_back(i);
    texts.push_back(e.pattern);
    regexpsRewritten.push_back(rewritten[i] ? &*rewritten[i] : nullptr);
  }
  std::vector<bool> covered(entries.size(), false);
  if (limits_.chains) {
    const std::vector<bool> coveredRegexps = CoveredRegexps(texts, regexpsRewritten);
    for (size_t k = 0; k < regexps.size(); ++k) covered[regexps[k]] = coveredRegexps[k];
    covered_ = size_t(std::ranges::count(coveredRegexps, true));
  }
  std::vector<size_t> forChains, forFollows;
  // Runs while their places fit, then places while their work does, as the
  // check counts them; past both, RE2's.
  size_t chainPlaces = 0;
  FollowsLayout layout;
  const auto apart = [&](size_t i) {
    std::optional<ByteRegexp>& r = rewritten[i];
    if (!limits_.chains || !r) return false;
    if (r->chain && chainPlaces + r->chain->Places() <= limits_.chainPlaces) {
      chainPlaces += r->chain->Places();
      forChains.push_back(i);
      return true;
    }
    if (!r->follows && r->literal >= kByteEngineLiteral) r->follows = ByteFollowsOf(entries[i].pattern);
    if (r->follows && layout.WorkWith(*r->follows) <= limits_.followWork) {
      layout.Add(*r->follows);
      forFollows.push_back(i);
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (covered[i]) continue;
    sizes[i] = e.keyword ? std::optional<size_t>(e.text.size()) : RuleRegexpProgramSize(e.pattern);
    if (!sizes[i]) {
      forRe2.push_back(i);
      continue;
    }
    if (engine && ByteEngineTakes(rewritten[i], *sizes[i])) {
      forEngine.push_back({i, rewritten[i]->pattern});
    } else if (!apart(i)) {
      forRe2.push_back(i);
    }
  }
  // The engine's databases; a pattern it refuses after all is matched apart
  // where there is room, else by RE2.
  const auto refusedByEngine = [&](size_t i) {
    if (!apart(i)) forRe2.push_back(i);
  };
  for (size_t start = 0; start < forEngine.size();) {
    std::vector<Rewritten> chunk(forEngine.begin() + long(start),
                                 forEngine.begin() + long(std::min(forEngine.size(), start + limits_.engineEntries)));
    start += chunk.size();
    while (!chunk.empty()) {
      std::vector<std::string> patterns;
      for (const Rewritten& r : chunk) patterns.push_back(r.pattern);
      int refused = -1;
      std::shared_ptr<const ByteEngine> db = ByteEngine::Build(patterns, &refused);
      if (db) {
        Group g{.firstSection = entries[chunk.front().entry].section};
        for (const Rewritten& r : chunk) {
          g.sectionOf.push_back(entries[r.entry].section);
          g.patterns.push_back(entries[r.entry].pattern);
          g.program += *sizes[r.entry];
        }
        g.engine = std::move(db);
        groups_.push_back(std::move(g));
        break;
      }
      if (refused < 0 || size_t(refused) >= chunk.size()) {
        for (const Rewritten& r : chunk) refusedByEngine(r.entry);
        break;
      }
      refusedByEngine(chunk[size_t(refused)].entry);
      chunk.erase(chunk.begin() + refused);
    }
  }
  // In section order, as a group's first section must be its least.
  std::ranges::sort(forChains);
  std::ranges::sort(forFollows);
  if (!forChains.empty()) {
    Group g{.firstSection = entries[forChains.front()].section};
    std::vector<ByteChain> chains;
    for (size_t i : forChains) {
      g.sectionOf.push_back(entries[i].section);
      g.patterns.push_back(entries[i].pattern);
      g.program += *sizes[i];
      chains.push_back(*rewritten[i]->chain);
    }
    g.chains = std::make_shared<const NameChains>(chains);
    groups_.push_back(std::move(g));
  }
  if (!forFollows.empty()) {
    Group g{.firstSection = entries[forFollows.front()].section};
    std::vector<const ByteFollows*> follows;
    for (size_t i : forFollows) {
      g.sectionOf.push_back(entries[i].section);
      g.patterns.push_back(entries[i].pattern);
      g.program += *sizes[i];
      follows.push_back(&*rewritten[i]->follows);
    }
    g.follows = std::make_shared<const NameFollows>(follows);
    groups_.push_back(std::move(g));
  }
  std::ranges::sort(forRe2);
  Group current;
  const auto close = [&] {
    if (!current.patterns.empty()) groups_.push_back(std::move(current));
    current = {};
  };
  for (size_t i : forRe2) {
    const Entry& e = entries[i];
    const std::optional<size_t> size = sizes[i];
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
  std::ranges::stable_sort(groups_, {}, &Group::firstSection);
  slow_ = std::ranges::any_of(groups_, [](const Group& g) { return !g.refused && !g.engine && !g.chains && !g.follows; });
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
    if (group.engine) copy->scratchFits = copy->scratchFits && copy->scratch.Fit(*group.engine);
    if (group.refused || group.engine || group.chains || group.follows) continue;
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
    if (free_.empty() && made_ >= (slow_ ? limits_.copies : limits_.lightCopies)) freed_.wait(lock, [&] { return !free_.empty(); });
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

size_t NamePatterns::Databases() const {
  return size_t(std::ranges::count_if(groups_, [](const Group& g) { return g.engine != nullptr; }));
}

size_t NamePatterns::EngineEntries() const {
  size_t n = 0;
  for (const Group& g : groups_) n += g.engine ? g.patterns.size() : 0;
  return n;
}

size_t NamePatterns::EngineBytes() const {
  size_t n = 0;
  for (const Group& g : groups_) n += g.engine ? g.engine->Bytes() : 0;
  std::lock_guard lock(mu_);
  return n + (free_.empty() ? 0 : free_.front()->scratch.Bytes());
}

size_t NamePatterns::ChainPlaces() const {
  size_t n = 0;
  for (const Group& g : groups_) n += g.chains ? g.chains->Places() : 0;
  return n;
}

size_t NamePatterns::FollowWork() const {
  size_t n = 0;
  for (const Group& g : groups_) n += g.follows ? g.follows->Work() : 0;
  return n;
}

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
  std::string bytes;  // the name in the engine's alphabet, made once
  std::optional<size_t> answer = before;
  std::vector<int> hits;
  uint64_t runs = 0;
  // Each pattern of a group on its own, as the check compiled them: whatever
  // the limits, they compile; false when one does not, never a guess.
  const auto eachOnItsOwn = [&](const Group& group, Copy::Automaton& a) {
    if (a.each.empty()) {
      for (const std::string& p : group.patterns) a.each.push_back(std::make_unique<RE2>(p, optionsWith(kRulesRegexpMaxMemory)));
    }
    for (size_t i = 0; i < a.each.size(); ++i) {
      if (!a.each[i]->ok()) return false;
      if (RE2::PartialMatch(text, *a.each[i])) hits.push_back(int(i));
    }
    return true;
  };
  // Groups by first section: once one starts at or past the answer, no later
  // one holds an earlier section.
  for (size_t g = 0; g < groups_.size() && answer && groups_[g].firstSection < *answer; ++g) {
    const Group& group = groups_[g];
    if (group.refused) {
      answer = std::nullopt;
      break;
    }
    ++runs;
    Copy::Automaton& a = copy->automata[g];
    hits.clear();
    bool answered = false;
    if (group.chains) {
      if (bytes.empty() && !name.empty()) bytes = ByteNameText(name);
      group.chains->Matches(bytes, hits);
      answered = true;
    } else if (group.follows) {
      if (bytes.empty() && !name.empty()) bytes = ByteNameText(name);
      group.follows->Matches(bytes, hits);
      answered = true;
    } else if (group.engine && copy->scratchFits) {
      if (bytes.empty() && !name.empty()) bytes = ByteNameText(name);
      bool failed = false;
      if (const std::optional<unsigned> first = group.engine->First(bytes, copy->scratch, &failed)) {
        hits.push_back(int(*first));
      }
      answered = !failed;
    } else if (a.set) {
      RE2::Set::ErrorInfo error{};
      answered = a.set->Match(text, &hits, &error) || error.kind == RE2::Set::kNoError;
      // Out of match memory: from now on, each pattern on its own.
      if (!answered) a.set.reset();
    }
    // Each pattern on its own where the engine or the set could not answer.
    if (!answered) {
      hits.clear();
      if (!eachOnItsOwn(group, a)) {
        answer = std::nullopt;
        break;
      }
    }
    for (int h : hits) answer = std::min(*answer, group.sectionOf[size_t(h)]);
  }
  runs_ += runs;
  give(std::move(copy));
  return answer;
}

}  // namespace kestrune
