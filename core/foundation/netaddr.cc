/*
 * Hand-written parsing of dotted-decimal IPv4 and RFC 4291 IPv6 text, and writing of RFC 5952 IPv6
 * text. ParseIPv6 splits off a zone at the first "%", then parseGroups reads up to eight 16-bit
 * groups, notes where a single "::" stood, and hands any dotted tail to ParseIPv4. The groups are
 * spread out around the ellipsis and stored big-endian. FormatIPv6 rebuilds the eight groups from
 * the bytes and compresses the longest zero run.
 */
#include "core/foundation/netaddr.h"

#include <array>
#include <charconv>

namespace kestrune {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit in either case, or -1, which both ends a digit run and marks
// a non-digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the address part of an IPv6 text (no zone) into eight groups.
std::optional<std::array<uint16_t, 8>> parseGroups(std::string_view s) {
  std::array<uint16_t, 8> groups{};
  size_t count = 0;
  int ellipsis = -1;  // index in groups where "::" stands
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    const size_t start = i;
    uint32_t value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 5) value = value * 16 + hexValue(s[i++]);
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 tail fills the last two groups and ends the text.
      if (count > 6) return std::nullopt;
      // ParseIPv4 rereads the text from the group's start, so the digits already read as hex are
      // read again as decimal. A hex letter, or any text after the fourth part, makes it fail,
      // which keeps the tail last.
      auto v4 = ParseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    const size_t digits = i - start;
    // count == 8 refuses a ninth group before it would be written past the array.
    if (digits == 0 || digits > 4 || count == 8) return std::nullopt;
    groups[count++] = static_cast<uint16_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    // A second colon right after the separator is the ellipsis. ellipsis records how many groups
    // came before it, so "1:2::3" stores 2.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(count);
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  if (ellipsis < 0) {
    if (count != 8) return std::nullopt;
    return groups;
  }
  // "::" must stand for at least one group.
  if (count > 7) return std::nullopt;
  // Example: "1:2::7" gives count 3 and ellipsis 2, so zeros is 5. Groups 0 and 1 stay in place,
  // group 2 moves to index 7, and indexes 2 to 6 stay zero from out's initializer.
  const size_t zeros = 8 - count;
  std::array<uint16_t, 8> out{};
  for (size_t k = 0; k < static_cast<size_t>(ellipsis); ++k) out[k] = groups[k];
  for (size_t k = static_cast<size_t>(ellipsis); k < count; ++k) out[k + zeros] = groups[k];
  return out;
}

}  // namespace

std::optional<IPv4Address> ParseIPv4(std::string_view text) {
  IPv4Address out{};
  size_t part = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < text.size() && isDigit(text[i]) && i - start < 4) ++i;
    const size_t digits = i - start;
    if (digits == 0 || digits > 3) return std::nullopt;
    // A multi-digit part starting with '0' is refused, while a lone "0" passes.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    unsigned value = 0;
    // There are at most three decimal digits, so from_chars cannot overflow, but values up to 999
    // still need the 255 check.
    std::from_chars(text.data() + start, text.data() + i, value);
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    // After the fourth part the loop ends. Any text left over, even a fifth part, fails the size
    // check below.
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<ParsedIPv6> ParseIPv6(std::string_view text) {
  ParsedIPv6 out;
  std::string_view addr = text;
  // The zone starts at the first '%', so any later '%' stays in the zone. "%eth0" leaves an empty
  // address, which parseGroups refuses.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size()) return std::nullopt;
    out.Zone = std::string(text.substr(pct + 1));
    addr = text.substr(0, pct);
  }
  auto groups = parseGroups(addr);
  if (!groups) return std::nullopt;
  for (size_t k = 0; k < 8; ++k) {
    out.Address[2 * k] = static_cast<uint8_t>((*groups)[k] >> 8);
    out.Address[2 * k + 1] = static_cast<uint8_t>((*groups)[k] & 0xFF);
  }
  return out;
}

std::string FormatIPv6(const IPv6Address& address) {
  std::array<uint16_t, 8> groups{};
  for (size_t k = 0; k < 8; ++k) {
    groups[k] = static_cast<uint16_t>(address[2 * k] << 8 | address[2 * k + 1]);
  }
  // Longest run of zero groups; a strictly longer run replaces an earlier one.
  size_t bestStart = 8, bestLen = 0;
  // k jumps past each zero run once its end is found, so the scan visits each group a constant
  // number of times.
  for (size_t k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - k > bestLen) {
      bestStart = k;
      bestLen = end - k;
    }
    k = end;
  }
  // A single zero group is never compressed. bestStart 8 matches no index, so the loop below then
  // writes every group.
  if (bestLen < 2) bestStart = 8;

  std::string out;
  out.reserve(39);
  for (size_t k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's ++k then lands on the group after it.
      k += bestLen - 1;
      continue;
    }
    // A colon goes before each group except the first and the one right after "::", whose text
    // already ends with a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[4];
    // Base-16 to_chars writes lower-case digits with no leading zeros, and a 16-bit group needs at
    // most four, so buf is large enough.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, groups[k], 16);
    out.append(buf, end);
  }
  return out;
}

}  // namespace kestrune
