/*
 * Maps uids of this machine to the user they count as, from a subuid file whose ranges are kept
 * only when no range can make one user look like another. ReadSubordinateRanges parses and filters
 * the file. UserOf looks a uid up in the result. OwnerCount and UserKeys turn the same ranges into
 * the nftables match text and set sizes that count per user. The ranges from ReadSubordinateRanges
 * do not overlap, so the other functions can take the first range that matches.
 */
#include "helper/machine_users.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

namespace kestrune {

namespace {

// Accepts only the whole text as a decimal number; empty text, a sign, stray characters or a value
// too large for T give nullopt. For example, "4294967296" overflows uint32_t and is refused.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The last uid of a range.
uint64_t last(const SubordinateRange& r) { return uint64_t(r.first) + r.count - 1; }

std::string uidText(uint64_t uid) { return std::to_string(uid); }

}  // namespace

std::optional<uid_t> UidNamed(std::string_view user) {
  if (user.empty()) return std::nullopt;
  // An all-digit name is read as a uid; anything else, "-1" included, is looked up as a login
  // name.
  if (std::ranges::all_of(user, [](char c) { return c >= '0' && c <= '9'; })) {
    const std::optional<uint32_t> uid = number<uint32_t>(user);
    // (uid_t)-1 is no one's: the kernel's "unchanged".
    if (!uid || *uid == std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uid_t(*uid);
  }
  const std::string name(user);
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  // An entry that does not fit the 4096-byte buffer makes getpwnam_r fail, and the name then
  // counts as unknown.
  if (::getpwnam_r(name.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return found->pw_uid;
}

std::vector<uid_t> KnownUids(std::span<const std::string> users) {
  std::vector<uid_t> out;
  for (const std::string& u : users) {
    const std::optional<uid_t> uid = UidNamed(u);
    if (uid && std::ranges::find(out, *uid) == out.end()) out.push_back(*uid);
  }
  return out;
}

std::vector<SubordinateRange> ReadSubordinateRanges(const std::string& path) {
  std::ifstream in(path);
  std::vector<SubordinateRange> read;
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':');
    // A line needs two colons; a comment, blank line or "nobody:5" is skipped here.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::optional<uid_t> owner = UidNamed(std::string_view(line).substr(0, a));
    const std::optional<uint32_t> first = number<uint32_t>(std::string_view(line).substr(a + 1, b - a - 1));
    const std::optional<uint32_t> count = number<uint32_t>(std::string_view(line).substr(b + 1));
    if (!owner || !first || !count || *count == 0) continue;
    const SubordinateRange r{.owner = *owner, .first = *first, .count = *count};
    // A range reaching uid 4294967295 is dropped: that uid is the kernel's "unchanged" value.
    if (last(r) >= std::numeric_limits<uint32_t>::max()) continue;
    read.push_back(r);
  }
  std::vector<SubordinateRange> kept;
  for (const SubordinateRange& r : read) {
    const auto holds = [&](uint64_t uid) { return uid >= r.first && uid <= last(r); };
    // Checked against every parsed range, not only the kept ones, so the owner of a dropped line
    // still keeps its uid out of others' ranges.
    if (std::ranges::any_of(read, [&](const SubordinateRange& o) { return holds(o.owner); })) continue;
    // Overlap is tested only against ranges already kept, so of two overlapping lines the earlier
    // one wins.
    if (std::ranges::any_of(kept, [&](const SubordinateRange& k) { return k.first <= last(r) && r.first <= last(k); })) continue;
    kept.push_back(r);
  }
  return kept;
}

uid_t UserOf(std::span<const SubordinateRange> ranges, uid_t uid) {
  for (const SubordinateRange& r : ranges) {
    // The kept ranges do not overlap, so at most one can match.
    if (uid >= r.first && uint64_t(uid) <= last(r)) return r.owner;
  }
  return uid;
}

size_t OwnerCount(std::span<const SubordinateRange> ranges) {
  std::vector<uid_t> owners;
  for (const SubordinateRange& r : ranges) {
    if (std::ranges::find(owners, r.owner) == owners.end()) owners.push_back(r.owner);
  }
  return owners.size();
}

std::vector<UserKey> UserKeys(std::span<const SubordinateRange> ranges) {
  // Each owner's uid and ranges, owners in the order the file gives them.
  std::vector<std::pair<uid_t, std::string>> owners;
  std::string all;
  for (const SubordinateRange& r : ranges) {
    auto it = std::ranges::find(owners, r.owner, &std::pair<uid_t, std::string>::first);
    if (it == owners.end()) {
      owners.emplace_back(r.owner, uidText(r.owner));
      it = owners.end() - 1;
      // all lists each owner once, followed by every span in file order, whichever owner it
      // belongs to.
      all += (all.empty() ? "" : ", ") + uidText(r.owner);
    }
    // For owner 65534 holding 100000 with count 65536, the span is "100000-165535", and its match
    // becomes "meta skuid { 65534, 100000-165535 } ".
    const std::string span = r.count == 1 ? uidText(r.first) : uidText(r.first) + "-" + uidText(last(r));
    it->second += ", " + span;
    all += ", " + span;
  }
  std::vector<UserKey> keys;
  for (const auto& [owner, elements] : owners) {
    keys.push_back({.match = "meta skuid { " + elements + " } ", .key = uidText(owner), .owner = true});
  }
  // With no ranges the one remaining key matches everything through an empty match string.
  keys.push_back({.match = all.empty() ? "" : "meta skuid != { " + all + " } ", .key = "meta skuid", .owner = false});
  return keys;
}

}  // namespace kestrune
