// Which URLs the client may fetch or open: one canonical form for https URLs,
// the check against a list of trusted origins, and the mirror sources of a
// download. All pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/netaddr.h"

namespace kestrune {

// An https URL in its one canonical form: never user information or a
// fragment; two spellings of the same resource give the same Text.
struct CanonicalURL {
  std::string Scheme;  // always "https"
  std::string Host;    // lower case; an IPv6 address in canonical text inside brackets
  std::string Port;    // decimal without leading zeros; empty when none or 443
  std::string Path;    // escaped, never empty
  std::string Query;   // byte for byte as given
  bool HasQuery = false;  // a "?" was given, even with nothing after it
  std::string Text;

  // Host, or host ":" port.
  std::string HostPort() const;
  // The host without the brackets of an IPv6 address.
  std::string_view Hostname() const;

  bool operator==(const CanonicalURL&) const = default;
};

// Accepts an absolute https URL and rewrites it into its canonical form, or
// fails with INVALID_INPUT.
Result<CanonicalURL> HTTPSURL(std::string_view text);

// The canonical text of the URL when its scheme, host and port are those of
// one of the origins; INVALID_INPUT otherwise, and as soon as an origin
// consulted before a match is not an https URL.
Result<std::string> TrustedURL(std::string_view text, std::span<const std::string> origins);

// The primary unchanged, then the primary on the host and port of each https
// origin that differs from the primary's, in list order. Never fails: what does
// not parse yields no mirror.
std::vector<std::string> MirrorURLs(std::string_view primary, std::span<const std::string> origins);

// The download sources of a URL from one of the origins: TrustedURL's
// canonical text first, then MirrorURLs of it over the canonical origins, so
// that no spelling of the primary's own host is taken for a mirror. The error
// of TrustedURL otherwise. Every download with mirrors goes through here.
Result<std::vector<std::string>> TrustedMirrors(std::string_view url, std::span<const std::string> origins);

// The host text of an IPv6 address in a URL, without brackets.
std::string ipv6URLHost(const IPv6Address& address);

}  // namespace kestrune
