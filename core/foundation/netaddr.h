// IP address texts: strict parsing of IPv4 and IPv6 and the one IPv6 text the
// client writes. Hand-written because the system resolver's parsers accept
// notations (octal and hex IPv4 parts, short forms) that must be refused here,
// and its formatter writes a dotted tail for some addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;  // network byte order

// Exactly four decimal parts from 0 to 255 joined by ".", no leading zeros
// ("0" itself is fine), nothing before or after.
std::optional<IPv4Address> ParseIPv4(std::string_view text);

struct ParsedIPv6 {
  IPv6Address Address{};
  std::optional<std::string> Zone;  // the text after "%"; never empty when present

  bool operator==(const ParsedIPv6&) const = default;
};

// RFC 4291 text: up to eight groups of one to four hexadecimal digits (either
// case) joined by ":", at most one "::" standing for at least one zero group,
// and optionally a dotted IPv4 address (as ParseIPv4) in place of the last two
// groups. A "%" and a non-empty zone of any bytes may follow; callers that
// allow no zone, or only some, check Zone themselves. A plain IPv4 address is
// not an IPv6 address.
std::optional<ParsedIPv6> ParseIPv6(std::string_view text);

// RFC 5952 text without brackets: eight lower-case hexadecimal groups without
// leading zeros, the longest run of two or more zero groups (the first on a
// tie) written "::". Never a dotted IPv4 tail, so ::ffff:1.2.3.4 is written
// ::ffff:102:304.
std::string FormatIPv6(const IPv6Address& address);

}  // namespace kestrune
