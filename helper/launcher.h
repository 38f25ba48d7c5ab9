// The proxy-core launcher: takes the client's probe configuration on standard
// input and runs Debian's v2ray 4.34 with it, but only when v2ray would honour
// every setting in it. v2ray reads JSON loosely (unknown and case-different
// keys, unknown security or auth words are quietly ignored or read as "none"),
// so the check accepts exactly the shape the client writes, with the values
// v2ray 4.34 was seen to honour, and refuses the rest by name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/network/rules.h"

namespace kestrune {

// The rules' share (checked where any copy of them is) and 2 MiB for the rest:
// the nodes, inbounds and fixed rules.
inline constexpr size_t kCoreConfigMaxBytes = kRulesCoreMaxBytes + (size_t{2} << 20);
inline constexpr std::string_view kDefaultCorePath = "/usr/bin/v2ray";

// Whether the arguments after the program name are exactly
// "run", "-format", "json", "-config", "stdin:".
bool ValidLauncherArgs(std::span<const std::string_view> args);

// v2ray's own command line for a configuration on its standard input.
std::vector<std::string> CoreArgs(std::string_view corePath);

struct CoreConfig {
  std::string text;                // what v2ray gets: canonical JSON
  std::vector<std::string> notes;  // settings dropped, one line each
};

// Checks a configuration against what v2ray 4.34 honours. A refusal is
// INVALID_INPUT wrapped in one line that names the setting (Error::Text()).
Result<CoreConfig> PrepareCoreConfig(std::string_view input);

// The largest UDP payload v2ray 4.34 carries intact through a transparent
// inbound and an outbound, for a destination of each family. One byte more is
// cut short, lost, or (Shadowsocks) ends the core.
struct DatagramLimit {
  int ipv4 = 0;
  int ipv6 = 0;
  bool operator==(const DatagramLimit&) const = default;
};

// The limit of an outbound this launcher accepts: protocol and its method
// (the Shadowsocks cipher or the VMess security; empty for VMess is "auto").
// Nothing for what it refuses.
std::optional<DatagramLimit> CoreDatagramLimit(std::string_view protocol, std::string_view method);

// The smallest limit of all the launcher accepts.
DatagramLimit SmallestDatagramLimit();

// Reads the whole of fd up to max bytes; more than max is INVALID_INPUT.
Result<std::string> ReadAllBounded(int fd, size_t max);

}  // namespace kestrune
