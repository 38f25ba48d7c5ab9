/*
 * Wraps the vectorscan block-mode API. Usable checks the processor once per process, and Build
 * compiles all patterns into one database that the returned ByteEngine owns and frees. A
 * per-thread Scratch is sized by calling Fit for each engine it will serve, and First scans a name
 * with it, keeping the lowest matching pattern id.
 */
#include "helper/name_engine.h"

#include <hs/hs.h>

#include <cstdio>

namespace kestrune {

bool ByteEngine::Usable() {
  // The check runs once, in a static initializer the language makes thread-safe, so the warning
  // prints at most once.
  static const bool usable = [] {
    const bool ok = hs_valid_platform() == HS_SUCCESS;
    if (!ok) {
      std::fprintf(stderr,
                   "helper: rule names: this processor cannot run the multi-pattern engine; each rule pattern is "
                   "matched by RE2 on its own\n");
    }
    return ok;
  }();
  return usable;
}

std::shared_ptr<const ByteEngine> ByteEngine::Build(const std::vector<std::string>& patterns, int* refused) {
  *refused = -1;
  if (patterns.empty()) return nullptr;
  std::vector<const char*> texts;
  std::vector<unsigned> flags, ids;
  texts.reserve(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    texts.push_back(patterns[i].c_str());
    // One report a pattern is all a verdict needs; a pattern that matches
    // the empty text matches every name, as with RE2.
    flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY);
    ids.push_back(unsigned(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(texts.data(), flags.data(), ids.data(), unsigned(texts.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    if (error) {
      *refused = error->expression;
      hs_free_compile_error(error);
    }
    return nullptr;
  }
  return std::shared_ptr<const ByteEngine>(new ByteEngine(db));
}

ByteEngine::~ByteEngine() { hs_free_database(db_); }

size_t ByteEngine::Bytes() const {
  size_t size = 0;
  return hs_database_size(db_, &size) == HS_SUCCESS ? size : 0;
}

ByteEngine::Scratch::~Scratch() {
  if (s_) hs_free_scratch(s_);
}

// hs_alloc_scratch allocates when s_ is null and otherwise grows the existing space. One Scratch
// can therefore serve several engines after a Fit for each.
bool ByteEngine::Scratch::Fit(const ByteEngine& engine) { return hs_alloc_scratch(engine.db_, &s_) == HS_SUCCESS; }

size_t ByteEngine::Scratch::Bytes() const {
  size_t size = 0;
  return s_ && hs_scratch_size(s_, &size) == HS_SUCCESS ? size : 0;
}

namespace {

int onMatch(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* first = static_cast<std::optional<unsigned>*>(context);
  // Reports need not come in id order, so the smallest id seen so far is kept.
  if (!*first || id < **first) *first = id;
  return id == 0 ? 1 : 0;  // nothing comes before the first pattern
}

}  // namespace

std::optional<unsigned> ByteEngine::First(std::string_view text, Scratch& scratch, bool* failed) const {
  std::optional<unsigned> first;
  const hs_error_t e = hs_scan(db_, text.data(), unsigned(text.size()), 0, scratch.s_, onMatch, &first);
  *failed = e != HS_SUCCESS && e != HS_SCAN_TERMINATED;
  return *failed ? std::nullopt : first;
}

}  // namespace kestrune
