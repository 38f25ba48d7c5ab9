// "regexp" entries that can never decide a name: an entry whose every match
// an earlier one also finds (the same pattern again, or a run of classes
// within an earlier run's classes, such as [^0123]{10} after [^0]{10}). The
// first matching entry decides, so the matcher leaves these out and the
// check does not count them. Both sides call this on the same patterns in
// the same order and get the same answer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/network/rule_bytes.h"

namespace kestrune {

// Comparisons of two runs tried for one pattern, and class comparisons for a
// whole set: past them a pattern is simply kept, so the work stays bounded
// whatever the set.
inline constexpr size_t kCoverTries = 64;
inline constexpr size_t kCoverWork = size_t{1} << 24;

// For each pattern (in order, with its rewriting where it has one, else
// null), whether an earlier pattern not itself left out matches every name
// it matches.
std::vector<bool> CoveredRegexps(const std::vector<std::string_view>& patterns,
                                 const std::vector<const ByteRegexp*>& rewritten);

}  // namespace kestrune
