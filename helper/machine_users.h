// Who a uid of this machine belongs to. A user may hold ranges of
// subordinate uids (/etc/subuid, 65536 each by login.defs) that its user
// namespaces (rootless containers) run as: whatever is counted per user
// counts them as that user, or one user would be counted as thousands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct SubordinateRange {
  uid_t owner = 0;
  uid_t first = 0;
  uint32_t count = 0;
  bool operator==(const SubordinateRange&) const = default;
};

// The ranges of a subuid file ("name-or-uid:first:count" lines) whose owner
// this machine knows; no file, none. A line that does not parse, a range that
// overlaps one before it or holds a uid that owns a range is left out: it
// would count one user as another.
std::vector<SubordinateRange> ReadSubordinateRanges(const std::string& path);

// The uid of a user named by name or by number; nothing when unknown.
std::optional<uid_t> UidNamed(std::string_view user);

// The uids of those of users this machine knows, each once.
std::vector<uid_t> KnownUids(std::span<const std::string> users);

// The user uid counts as: the owner of the range it lies in, else itself.
uid_t UserOf(std::span<const SubordinateRange> ranges, uid_t uid);

// How nftables rules key what they count per user: one match per owner of
// ranges (its own uid and its ranges) keyed by the owner's uid, counted in a
// set of the owners alone, which nobody can fill; then one for every other
// uid, keyed by `meta skuid`.
struct UserKey {
  std::string match;  // before the counting statement: "meta skuid { ... } " or ""
  std::string key;    // the set's key
  bool owner = false;  // keyed by an owner: counted in the owners' set
};
std::vector<UserKey> UserKeys(std::span<const SubordinateRange> ranges);

// How many owners the ranges have: what the owners' set must hold.
size_t OwnerCount(std::span<const SubordinateRange> ranges);

}  // namespace kestrune
