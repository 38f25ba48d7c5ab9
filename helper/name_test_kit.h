// Random names for the matchers' differential tests: pieces of every kind of
// byte RE2 reads differently: ASCII of both cases, line feeds, characters
// that fold to ASCII letters, overlong and out-of-range sequences,
// surrogates, stray and cut-off bytes.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace kestrune::testing {

inline const std::vector<std::string>& NamePieces() {
  static const std::vector<std::string> pieces = {
      "a", "b", "k", "s", "x", "z", "0", "1", "9", "-", ".", "_", "\n", " ", "\t", "#", "{", "]", "\\",
      "\xe2\x84\xaa",      // U+212A, folds with k
      "\xc5\xbf",          // U+017F, folds with s
      "\xc3\xa9",          // é
      "\xe4\xb8\xad",      // 中
      "\xf0\x9f\x98\x80",  // U+1F600
      "\xe0\x80\x80",      // overlong
      "\xf0\x80\x80\x80",  // overlong
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xed\xa0\x80",      // a surrogate
      "\x80", "\xbf", "\xff", "\xc0\xaf", "\xc3", "\xe2\x84", std::string(1, '\0'),
  };
  return pieces;
}

// Up to most pieces.
inline std::string RandomName(std::mt19937& rng, size_t most) {
  std::string name;
  const size_t pieces = rng() % (most + 1);
  for (size_t i = 0; i < pieces; ++i) name += NamePieces()[rng() % NamePieces().size()];
  return name;
}

}  // namespace kestrune::testing
