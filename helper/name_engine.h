// Many patterns matched in one pass over a name by the multi-pattern engine
// (vectorscan): the patterns and names in the alphabet of
// core/network/rule_bytes.h. A database is read-only once built and shared
// by every thread; each thread matches with scratch space of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace kestrune {

class ByteEngine {
 public:
  // Whether this processor can run the engine; the first answer "no" is
  // logged once for the process.
  static bool Usable();

  // The patterns, ids by their place. On a refusal, nothing, with the place
  // of the pattern refused in *refused, or -1 when the whole set was.
  static std::shared_ptr<const ByteEngine> Build(const std::vector<std::string>& patterns, int* refused);
  ~ByteEngine();
  ByteEngine(const ByteEngine&) = delete;
  ByteEngine& operator=(const ByteEngine&) = delete;

  size_t Bytes() const;

  // One thread's space for every engine it is sized for.
  class Scratch {
   public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Grows the space to serve engine; false when it cannot.
    bool Fit(const ByteEngine& engine);
    size_t Bytes() const;

   private:
    friend class ByteEngine;
    hs_scratch* s_ = nullptr;
  };

  // The smallest id among the patterns that find a match in text; nothing
  // when none does, or when the engine fails (*failed then true).
  std::optional<unsigned> First(std::string_view text, Scratch& scratch, bool* failed) const;

 private:
  explicit ByteEngine(hs_database* db) : db_(db) {}
  hs_database* db_;
};

}  // namespace kestrune
