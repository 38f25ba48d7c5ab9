/*
 * Checks and prepares what the core is started with: the fixed argument list, the UDP datagram
 * size each outbound can carry, a bounded read of standard input, and a JSON configuration checked
 * against a list of allowed settings. PrepareCoreConfig parses the input strictly, refuses text
 * v2ray would read changed, walks the tree with Checker, then writes it out again in canonical
 * form. Checker keeps state between its checks: the outbound's protocol chooses how users and
 * servers are checked, and a transparent inbound widens what routing rules may hold. The TLS
 * fingerprints it marks are left out by the writer, and each is reported in the returned notes.
 */
#include "helper/launcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <set>

#include "core/foundation/json.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/jstext.h"

namespace kestrune {

// Compares element by element and by count, so an extra, missing or reordered word fails; only the
// exact five words run, -format, json, -config, stdin: in that order pass.
bool ValidLauncherArgs(std::span<const std::string_view> args) {
  static constexpr std::string_view kArgs[] = {"run", "-format", "json", "-config", "stdin:"};
  return std::ranges::equal(args, kArgs);
}

// The core's own argv: its path as argv[0], the configuration read from standard input, JSON
// format.
std::vector<std::string> CoreArgs(std::string_view corePath) {
  return {std::string(corePath), "-config", "stdin:", "-format", "json"};
}

namespace {

// One row of the table below; method is empty for protocols that take none.
struct OutboundLimit {
  std::string_view protocol;
  std::string_view method;
  DatagramLimit limit;
};

// Measured through v2ray 4.34 itself, both ends. Each datagram passes one
// 2048-byte buffer on the way out, which must also hold what the protocol
// adds: the Shadowsocks salt (16 or 32 bytes), target address (7 bytes for
// IPv4, 19 for IPv6) and tag (16); Trojan's target address, length and CRLF;
// the 2-byte length of VLESS and of VMess without security. VMess with
// security adds the length, a 16-byte tag and up to 63 bytes of random
// padding: 1967 always passes, 1968 fails once in 64, from 2031 nothing
// passes. VMess "zero" keeps no datagram boundaries at all; it gets the
// padded limit, the smallest.
constexpr OutboundLimit kOutboundLimits[] = {
    {"shadowsocks", "aes-128-gcm", {2009, 1997}},
    {"shadowsocks", "aes-256-gcm", {1993, 1981}},
    {"shadowsocks", "chacha20-poly1305", {1993, 1981}},
    {"shadowsocks", "chacha20-ietf-poly1305", {1993, 1981}},
    {"vmess", "auto", {1967, 1967}},
    {"vmess", "aes-128-gcm", {1967, 1967}},
    {"vmess", "chacha20-poly1305", {1967, 1967}},
    {"vmess", "zero", {1967, 1967}},
    {"vmess", "none", {2046, 2046}},
    {"vless", "", {2046, 2046}},
    {"trojan", "", {2037, 2025}},
};

}  // namespace

// Normalizes the method, then searches the table row by row. Examples: ("trojan", "x") becomes
// ("trojan", "") and gives {2037, 2025}; ("vmess", "") becomes "auto" and gives 1967;
// ("shadowsocks", "rc4") or an unknown protocol gives nullopt.
std::optional<DatagramLimit> CoreDatagramLimit(std::string_view protocol, std::string_view method) {
  // Only these two take a method; the compiler leaves it out of the others.
  if (protocol != "shadowsocks" && protocol != "vmess") method = "";
  // The checker lets a VMess user leave out "security", so an absent method is looked up as
  // "auto".
  if (protocol == "vmess" && method.empty()) method = "auto";
  for (const OutboundLimit& o : kOutboundLimits) {
    if (o.protocol == protocol && o.method == method) return o.limit;
  }
  return std::nullopt;
}

// Takes the minimum of each field separately over every row; row 0 only seeds the values. With
// this table both come out 1967, from the VMess rows.
DatagramLimit SmallestDatagramLimit() {
  DatagramLimit out = kOutboundLimits[0].limit;
  for (const OutboundLimit& o : kOutboundLimits) {
    out.ipv4 = std::min(out.ipv4, o.limit.ipv4);
    out.ipv6 = std::min(out.ipv6, o.limit.ipv6);
  }
  return out;
}

// Reads in 64 KiB chunks until end of file and retries on EINTR. Empty input returns an empty
// string. Exactly max bytes is accepted, but any chunk that would push the total past max is
// refused before it is appended. For example, with max 10, reads of 6 and then 5 bytes fail on the
// second read.
Result<std::string> ReadAllBounded(int fd, size_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::IO(errno, "read standard input"));
    if (n == 0) return out;
    if (out.size() + size_t(n) > max) {
      return std::unexpected(Error::Wrap("input over " + std::to_string(max) + " bytes", NewAppError(kInvalidInput)));
    }
    out.append(buf, size_t(n));
  }
}

namespace {

using Words = std::initializer_list<std::string_view>;

// Builds "path: why" as an invalid-input error. The unexpected converts into both Status and
// Result, so every check can return it.
std::unexpected<Error> refuse(const std::string& path, std::string_view why) {
  return std::unexpected(Error::Wrap(path + ": " + std::string(why), NewAppError(kInvalidInput)));
}

// An exact, case-sensitive match; v2ray's own matching ignores case, so the whitelist is stricter
// than v2ray.
bool among(std::string_view s, Words words) { return std::ranges::find(words, s) != words.end(); }

// A value as it may be shown on standard error: always one escaped line.
std::string shown(const JSONValue& v) { return v.IsString() ? JSString(v.Text()) : std::string(v.Text()); }

// Walks the configuration. Every object's members must be among those listed
// for it: v2ray matches keys without regard to case and ignores unknown ones,
// so a key we do not know is a setting that might be silently lost.
class Checker {
 public:
  // Order matters: inbounds are checked before routing because Rule reads transparent_, which
  // Inbound sets. log, policy and routing may be absent; inbounds and outbounds must be non-empty
  // lists.
  Status Root(const JSONValue& v) {
    if (Status s = members(v, "configuration", {"inbounds", "log", "outbounds", "policy", "routing"}); !s) return s;
    if (auto log = v.Find("log")) {
      if (Status s = Log(*log); !s) return s;
    }
    if (auto policy = v.Find("policy")) {
      if (Status s = Policy(*policy); !s) return s;
    }
    if (Status s = list(v, "inbounds", "", &Checker::Inbound); !s) return s;
    if (Status s = list(v, "outbounds", "", &Checker::Outbound); !s) return s;
    if (auto routing = v.Find("routing")) return Routing(*routing);
    return {};
  }

  // Index() of each tlsSettings object whose "fingerprint" member write will omit.
  std::set<uint32_t> dropped;  // values whose members are left out
  // One readable line per dropped setting, handed back with the prepared configuration.
  std::vector<std::string> notes;

 private:
  using Part = Status (Checker::*)(const JSONValue&, const std::string&);

  // Only refuses keys outside allowed; required keys are checked by the callers. An empty list, as
  // Local passes, means the object must be empty.
  static Status members(const JSONValue& v, const std::string& path, Words allowed) {
    if (!v.IsObject()) return refuse(path, "must be an object");
    for (size_t i = 0; i < v.Size(); ++i) {
      if (!among(v.KeyAt(i), allowed)) {
        return refuse(path + "." + JSString(v.KeyAt(i)), "setting not supported by v2ray 4.34 in this launcher");
      }
    }
    return {};
  }

  // A non-empty list under key, each element checked by part.
  Status list(const JSONValue& obj, std::string_view key, const std::string& at, Part part) {
    // Example: at "outbounds[0].settings" with key "vnext" gives "outbounds[0].settings.vnext"; at
    // the root, where at is empty, the key alone.
    const std::string path = at.empty() ? std::string(key) : at + "." + std::string(key);
    auto v = obj.Find(key);
    if (!v) return refuse(path, "missing");
    if (!v->IsArray() || v->Size() == 0) return refuse(path, "must be a non-empty list");
    for (size_t i = 0; i < v->Size(); ++i) {
      // Calls the member function through the pointer, giving each element its path with an index,
      // such as "inbounds[1]".
      if (Status s = (this->*part)(v->At(i), path + "[" + std::to_string(i) + "]"); !s) return s;
    }
    return {};
  }

  // When optional and absent it returns an empty view, so a caller cannot tell absent from ""
  // unless nonEmpty is set.
  static Result<std::string_view> text(const JSONValue& obj, std::string_view key, const std::string& path,
                                       bool required, bool nonEmpty) {
    auto v = obj.Find(key);
    const std::string at = path + "." + std::string(key);
    if (!v) {
      if (required) return refuse(at, "missing");
      return std::string_view();
    }
    if (!v->IsString()) return refuse(at, "must be a text");
    if (nonEmpty && v->Text().empty()) return refuse(at, "must not be empty");
    return v->Text();
  }

  // The value under key, when present, must be one of words.
  static Status word(const JSONValue& obj, std::string_view key, const std::string& path, bool required, Words words,
                     std::string_view why) {
    auto v = obj.Find(key);
    const std::string at = path + "." + std::string(key);
    // An absent optional value passes; a present one that is not a string fails, with its value
    // shown in the message.
    if (!v) return required ? Status(refuse(at, "missing")) : Status();
    if (!v->IsString() || !among(v->Text(), words)) return refuse(at + " " + shown(*v), why);
    return {};
  }

  // Uses the number's source text, so "443" quoted as a string leaves t empty and is refused. A
  // leading '0' refuses "0"; a trailing part such as "443.5" or "4e2" stops from_chars early; "-1"
  // is caught by the range check.
  static Status port(const JSONValue& obj, const std::string& path) {
    auto v = obj.Find("port");
    if (!v) return refuse(path + ".port", "missing");
    const std::string_view t = v->IsNumber() ? v->Text() : std::string_view();
    int p = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), p);
    if (t.empty() || t[0] == '0' || ec != std::errc() || end != t.data() + t.size() || p < 1 || p > 65535) {
      return refuse(path + ".port " + shown(*v), "must be a whole number from 1 to 65535");
    }
    return {};
  }

  // Access and error logs are only "none"; loglevel is optional, but if present it must be one of
  // the five words.
  Status Log(const JSONValue& v) {
    if (Status s = members(v, "log", {"access", "error", "loglevel"}); !s) return s;
    if (Status s = word(v, "loglevel", "log", false, {"debug", "info", "warning", "error", "none"},
                        "not a log level of v2ray 4.34");
        !s) {
      return s;
    }
    // Anything but "none" is a file that v2ray would write in its directory.
    if (Status s = word(v, "access", "log", false, {"none"}, "only \"none\" is supported"); !s) return s;
    return word(v, "error", "log", false, {"none"}, "only \"none\" is supported");
  }

  // Only the idle time of the default level, in whole seconds.
  static Status Policy(const JSONValue& v) {
    // The only form allowed is policy.levels."0".connIdle, and each level of it is required once
    // the key above it is present.
    if (Status s = members(v, "policy", {"levels"}); !s) return s;
    auto levels = v.Find("levels");
    if (!levels) return refuse("policy.levels", "missing");
    if (Status s = members(*levels, "policy.levels", {"0"}); !s) return s;
    auto level = levels->Find("0");
    if (!level) return refuse("policy.levels.0", "missing");
    if (Status s = members(*level, "policy.levels.0", {"connIdle"}); !s) return s;
    auto idle = level->Find("connIdle");
    const std::string_view t = idle && idle->IsNumber() ? idle->Text() : std::string_view();
    int seconds = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    // Same number rules as port: "300" passes, "0300", "0", "3601" and "1.5" are refused.
    if (t.empty() || t[0] == '0' || ec != std::errc() || end != t.data() + t.size() || seconds < 1 || seconds > 3600) {
      return refuse("policy.levels.0.connIdle", "must be a whole number of seconds from 1 to 3600");
    }
    return {};
  }

  // The tag is optional but must be text when given. The listen rule depends on the protocol, read
  // here before the protocol itself is checked, so the lookup guards against a missing or
  // non-string value.
  Status Inbound(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"listen", "port", "protocol", "settings", "sniffing", "streamSettings", "tag"}); !s) {
      return s;
    }
    if (auto t = text(v, "tag", path, false, false); !t) return std::unexpected(t.error());
    const bool transparent = v.Find("protocol") && v.Find("protocol")->IsString() && v.Find("protocol")->Text() == "dokodemo-door";
    if (Status s = transparent ? word(v, "listen", path, true, {"127.0.0.1", "::1"}, "a transparent inbound listens on a loopback address")
                               : word(v, "listen", path, true, {"127.0.0.1"}, "the local listener must be on 127.0.0.1");
        !s) {
      return s;
    }
    if (Status s = port(v, path); !s) return s;
    if (Status s = word(v, "protocol", path, true, {"socks", "dokodemo-door"}, "only SOCKS and transparent inbounds are supported");
        !s) {
      return s;
    }
    auto settings = v.Find("settings");
    const std::string at = path + ".settings";
    if (!settings) return refuse(at, "missing");
    // Safe to dereference: the check of protocol above requires it to be a string.
    if (v.Find("protocol")->Text() == "dokodemo-door") {
      // Stays set for the rest of the walk once any transparent inbound is seen, which allows
      // destination conditions in routing rules.
      transparent_ = true;
      return Transparent(v, *settings, path);
    }
    if (v.Find("sniffing")) return refuse(path + ".sniffing", "only for a transparent inbound");
    if (v.Find("streamSettings")) return refuse(path + ".streamSettings", "only for a transparent inbound");
    // From here on, the inbound is SOCKS: it must have password authentication, an optional
    // boolean for udp, and a non-empty list of accounts.
    if (Status s = members(*settings, at, {"accounts", "auth", "udp"}); !s) return s;
    // v2ray 4.34 reads any other word, even "PASSWORD", as no authentication.
    if (Status s = word(*settings, "auth", at, true, {"password"}, "v2ray 4.34 would accept anyone"); !s) return s;
    // udp may be absent; when present it must be a JSON boolean, not a string.
    if (auto udp = settings->Find("udp"); udp && !udp->IsBool()) return refuse(at + ".udp", "must be true or false");
    return list(*settings, "accounts", at, &Checker::Account);
  }

  // The helper's inbounds: TCP and UDP diverted here by TPROXY, TCP sent by
  // a redirect (the original destination read back), or DNS relayed to one
  // resolver.
  static Status Transparent(const JSONValue& v, const JSONValue& settings, const std::string& path) {
    const std::string at = path + ".settings";
    if (Status s = members(settings, at, {"address", "followRedirect", "network", "port"}); !s) return s;
    if (Status s = word(settings, "network", at, true, {"tcp", "udp", "tcp,udp"}, "not a transparent inbound's network"); !s) {
      return s;
    }
    // "tcp,udp" is the TPROXY inbound; only it may listen on ::1.
    const bool both = settings.Find("network")->Text() == "tcp,udp";
    if (!both && v.Find("listen")->Text() != "127.0.0.1") return refuse(path + ".listen", "only TPROXY listens on ::1");
    // TCP, alone or with UDP, must read back the original destination: followRedirect true, no
    // fixed address or port, and a tproxy mode, "tproxy" for "tcp,udp" and "redirect" for "tcp".
    if (settings.Find("network")->Text() != "udp") {
      auto follow = settings.Find("followRedirect");
      if (!follow || !follow->IsBool() || !follow->Bool()) return refuse(at + ".followRedirect", "must be true");
      if (settings.Find("address") || settings.Find("port")) return refuse(at, "a redirected inbound takes no address");
      auto stream = v.Find("streamSettings");
      if (!stream) return refuse(path + ".streamSettings", "missing");
      if (Status s = members(*stream, path + ".streamSettings", {"sockopt"}); !s) return s;
      auto sockopt = stream->Find("sockopt");
      if (!sockopt) return refuse(path + ".streamSettings.sockopt", "missing");
      if (Status s = members(*sockopt, path + ".streamSettings.sockopt", {"tproxy"}); !s) return s;
      // UDP keeps its destination only through TPROXY.
      if (Status s = word(*sockopt, "tproxy", path + ".streamSettings.sockopt", true, {both ? "tproxy" : "redirect"},
                          both ? "\"tcp,udp\" takes \"tproxy\"" : "\"tcp\" takes \"redirect\"");
          !s) {
        return s;
      }
    } else {
      // A UDP-only inbound is a DNS relay to one fixed resolver: it needs a non-empty address and
      // a port, and takes no redirect or stream settings.
      if (settings.Find("followRedirect")) return refuse(at + ".followRedirect", "not supported for UDP (needs TPROXY)");
      if (auto t = text(settings, "address", at, true, true); !t) return std::unexpected(t.error());
      if (Status s = port(settings, at); !s) return s;
      if (v.Find("streamSettings")) return refuse(path + ".streamSettings", "not supported for UDP");
    }
    // Sniffing is optional; when present it needs a boolean "enabled" and a "destOverride" list,
    // which may be empty.
    auto sniffing = v.Find("sniffing");
    if (!sniffing) return {};
    const std::string sn = path + ".sniffing";
    if (Status s = members(*sniffing, sn, {"destOverride", "enabled"}); !s) return s;
    if (auto e = sniffing->Find("enabled"); !e || !e->IsBool()) return refuse(sn + ".enabled", "must be true or false");
    auto over = sniffing->Find("destOverride");
    if (!over || !over->IsArray()) return refuse(sn + ".destOverride", "must be a list");
    for (size_t i = 0; i < over->Size(); ++i) {
      if (!over->At(i).IsString() || !among(over->At(i).Text(), {"http", "tls"})) {
        return refuse(sn + ".destOverride", "only \"http\" and \"tls\" are supported");
      }
    }
    return {};
  }

  // Both the user name and the password must be present, non-empty texts.
  Status Account(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"pass", "user"}); !s) return s;
    if (auto t = text(v, "user", path, true, true); !t) return std::unexpected(t.error());
    if (auto t = text(v, "pass", path, true, true); !t) return std::unexpected(t.error());
    return {};
  }

  // Checks the stream before settings, and records the protocol before the server or vnext list is
  // walked, since VNext and Server read it.
  Status Outbound(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"protocol", "settings", "streamSettings", "tag"}); !s) return s;
    if (auto t = text(v, "tag", path, false, false); !t) return std::unexpected(t.error());
    if (Status s = word(v, "protocol", path, true, {"vless", "vmess", "trojan", "shadowsocks", "freedom", "blackhole"},
                        "protocol not supported by v2ray 4.34 in this launcher");
        !s) {
      return s;
    }
    const std::string_view protocol = v.Find("protocol")->Text();
    // Direct and block outbounds need no streamSettings and no servers.
    if (protocol == "freedom" || protocol == "blackhole") return Local(v, path);
    // The stream first: REALITY is the graver fault when a node has both.
    auto stream = v.Find("streamSettings");
    if (!stream) return refuse(path + ".streamSettings", "missing");
    if (Status s = Stream(*stream, path + ".streamSettings"); !s) return s;
    auto settings = v.Find("settings");
    const std::string at = path + ".settings";
    if (!settings) return refuse(at, "missing");
    // A view into the tree's text; it is valid while the tree passed to Root lives.
    protocol_ = protocol;
    Status s;
    if (protocol == "vless" || protocol == "vmess") {
      s = members(*settings, at, {"vnext"});
      // The list is walked only if the settings have no other keys.
      if (s) s = list(*settings, "vnext", at, &Checker::VNext);
    } else {
      s = members(*settings, at, {"servers"});
      if (s) s = list(*settings, "servers", at, &Checker::Server);
    }
    return s;
  }

  // "direct" and "block": no settings, at most the mark that keeps the core's
  // own connections out of the redirect.
  static Status Local(const JSONValue& v, const std::string& path) {
    // Settings are optional; when present, members with an empty list only allows {}.
    if (auto settings = v.Find("settings")) {
      if (Status s = members(*settings, path + ".settings", {}); !s) return s;
    }
    auto stream = v.Find("streamSettings");
    if (!stream) return {};
    if (Status s = members(*stream, path + ".streamSettings", {"sockopt"}); !s) return s;
    // On a local outbound, the socket option may only carry the mark.
    if (auto sockopt = stream->Find("sockopt")) return Sockopt(*sockopt, path + ".streamSettings.sockopt");
    return {};
  }

  // The mark is parsed into int64_t, so values past the int range still parse and are refused by
  // the range check, as is "0" by the leading-zero test.
  static Status Sockopt(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"mark"}); !s) return s;
    auto mark = v.Find("mark");
    if (!mark) return refuse(path + ".mark", "missing");
    const std::string_view t = mark->IsNumber() ? mark->Text() : std::string_view();
    int64_t m = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), m);
    if (t.empty() || t[0] == '0' || ec != std::errc() || end != t.data() + t.size() || m < 1 || m > 2147483647) {
      return refuse(path + ".mark " + shown(*mark), "must be a whole number from 1 to 2147483647");
    }
    return {};
  }

  // Each user is checked by the VLESS or VMess rules, as chosen by the protocol that Outbound
  // recorded.
  Status VNext(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"address", "port", "users"}); !s) return s;
    if (auto t = text(v, "address", path, true, true); !t) return std::unexpected(t.error());
    if (Status s = port(v, path); !s) return s;
    return list(v, "users", path, protocol_ == "vless" ? &Checker::VLESSUser : &Checker::VMessUser);
  }

  Status VLESSUser(const JSONValue& v, const std::string& path) {
    // Checked before members so that a non-empty flow gets its own message; an empty flow passes
    // and is then checked as text.
    if (auto flow = v.Find("flow"); flow && flow->IsString() && !flow->Text().empty()) {
      return refuse(path + ".flow " + shown(*flow), "flow is not supported: v2ray 4.34 would ignore it");
    }
    if (Status s = members(v, path, {"encryption", "flow", "id"}); !s) return s;
    if (auto t = text(v, "id", path, true, true); !t) return std::unexpected(t.error());
    if (auto t = text(v, "flow", path, false, false); !t) return std::unexpected(t.error());
    return word(v, "encryption", path, true, {"none"}, "VLESS takes only \"none\"");
  }

  Status VMessUser(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"alterId", "id", "security"}); !s) return s;
    if (auto t = text(v, "id", path, true, true); !t) return std::unexpected(t.error());
    // Only the literal number text "0" passes; "0.0", "-0" or a string "0" are refused. An absent
    // alterId passes.
    if (auto a = v.Find("alterId"); a && !(a->IsNumber() && a->Text() == "0")) {
      return refuse(path + ".alterId " + shown(*a), "only 0 (the AEAD header) is supported");
    }
    // Optional; absent security is read as "auto" by CoreDatagramLimit too.
    return word(v, "security", path, false, {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"},
                "v2ray 4.34 would read an unknown method as \"auto\"");
  }

  // Shadowsocks servers also need a method; Trojan ones stop after address, port and password.
  Status Server(const JSONValue& v, const std::string& path) {
    const bool ss = protocol_ == "shadowsocks";
    if (Status s = ss ? members(v, path, {"address", "method", "password", "port"})
                      : members(v, path, {"address", "password", "port"});
        !s) {
      return s;
    }
    if (auto t = text(v, "address", path, true, true); !t) return std::unexpected(t.error());
    if (Status s = port(v, path); !s) return s;
    if (auto t = text(v, "password", path, true, true); !t) return std::unexpected(t.error());
    if (!ss) return {};
    return word(v, "method", path, true, {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305"},
                "method not supported by v2ray 4.34");
  }

  // The REALITY checks come before members, so "security": "reality" or realitySettings get their
  // own message rather than the generic one about an unsupported setting.
  Status Stream(const JSONValue& v, const std::string& path) {
    if (!v.IsObject()) return refuse(path, "must be an object");
    // v2ray 4.34 has no REALITY: it would connect with no security at all.
    auto security = v.Find("security");
    if (security && security->IsString() && security->Text() == "reality") {
      return refuse(path + ".security \"reality\"", "REALITY is not supported: v2ray 4.34 would send it without any security");
    }
    if (v.Find("realitySettings")) {
      return refuse(path + ".realitySettings", "REALITY is not supported: v2ray 4.34 would send it without any security");
    }
    if (Status s = members(v, path, {"network", "security", "sockopt", "tlsSettings", "wsSettings"}); !s) return s;
    if (auto sockopt = v.Find("sockopt")) {
      if (Status s = Sockopt(*sockopt, path + ".sockopt"); !s) return s;
    }
    // Both network and security are required, so neither relies on v2ray's default.
    if (Status s = word(v, "network", path, true, {"tcp", "ws"}, "transport not supported by v2ray 4.34 in this launcher");
        !s) {
      return s;
    }
    // An unknown security word reads as "none" in v2ray 4.34.
    if (Status s = word(v, "security", path, true, {"tls", "none"}, "v2ray 4.34 would connect without any security"); !s) {
      return s;
    }
    const bool tls = v.Find("security")->Text() == "tls";
    const bool ws = v.Find("network")->Text() == "ws";
    // tlsSettings is refused unless security is "tls", and wsSettings unless the network is "ws",
    // since v2ray would ignore either of them.
    if (auto t = v.Find("tlsSettings")) {
      if (!tls) return refuse(path + ".tlsSettings", "ignored without \"security\": \"tls\"");
      if (Status s = TLS(*t, path + ".tlsSettings"); !s) return s;
    }
    if (auto w = v.Find("wsSettings")) {
      if (!ws) return refuse(path + ".wsSettings", "ignored without \"network\": \"ws\"");
      // Nothing follows wsSettings, so its result is the stream's result.
      return WS(*w, path + ".wsSettings");
    }
    return {};
  }

  // allowInsecure may be absent or false; true or a non-boolean is refused.
  Status TLS(const JSONValue& v, const std::string& path) {
    if (Status s = members(v, path, {"allowInsecure", "fingerprint", "serverName"}); !s) return s;
    if (auto a = v.Find("allowInsecure"); a && !(a->IsBool() && !a->Bool())) {
      return refuse(path + ".allowInsecure", "must be false");
    }
    if (auto t = text(v, "serverName", path, false, false); !t) return std::unexpected(t.error());
    if (auto f = v.Find("fingerprint")) {
      if (!f->IsString()) return refuse(path + ".fingerprint", "must be a text");
      // The fingerprint is accepted as any text and then marked, so write leaves it out of this
      // tlsSettings object.
      dropped.insert(v.Index());
      notes.push_back(path + ".fingerprint " + shown(*f) +
                      " dropped: v2ray 4.34 has no client-hello fingerprints (the server's certificate is still verified)");
    }
    return {};
  }

  static Status WS(const JSONValue& v, const std::string& path) {
    // The path is optional text; of the headers only Host is allowed, also optional text.
    if (Status s = members(v, path, {"headers", "path"}); !s) return s;
    if (auto t = text(v, "path", path, false, false); !t) return std::unexpected(t.error());
    auto headers = v.Find("headers");
    if (!headers) return {};
    if (Status s = members(*headers, path + ".headers", {"Host"}); !s) return s;
    if (auto t = text(*headers, "Host", path + ".headers", false, false); !t) return std::unexpected(t.error());
    return {};
  }

  // domainStrategy may only be absent or "AsIs". Rules may be absent, but if present they must be
  // a non-empty list.
  Status Routing(const JSONValue& v) {
    if (Status s = members(v, "routing", {"domainStrategy", "rules"}); !s) return s;
    if (Status s = word(v, "domainStrategy", "routing", false, {"AsIs"}, "only \"AsIs\" is supported"); !s) return s;
    if (!v.Find("rules")) return {};
    return list(v, "rules", "routing", &Checker::Rule);
  }

  // Without a transparent inbound, only inboundTag, outboundTag and type are allowed.
  Status Rule(const JSONValue& v, const std::string& path) {
    // Conditions on the destination belong to the helper's connection; a
    // probe routes by its inbound alone.
    if (Status s = transparent_ ? members(v, path, {"domain", "inboundTag", "ip", "outboundTag", "port", "type"})
                                : members(v, path, {"inboundTag", "outboundTag", "type"});
        !s) {
      return s;
    }
    if (Status s = word(v, "type", path, true, {"field"}, "only \"field\" rules are supported"); !s) return s;
    if (auto t = text(v, "outboundTag", path, true, true); !t) return std::unexpected(t.error());
    // A rule without a condition would match everything.
    bool condition = false;
    // Each condition that is present must be a non-empty list of non-empty strings; one present
    // list is enough to satisfy the rule.
    for (std::string_view key : {"inboundTag", "domain", "ip"}) {
      auto list = v.Find(key);
      if (!list) continue;
      const std::string at = path + "." + std::string(key);
      if (!list->IsArray() || list->Size() == 0) return refuse(at, "must be a non-empty list");
      for (size_t i = 0; i < list->Size(); ++i) {
        if (!list->At(i).IsString() || list->At(i).Text().empty()) return refuse(at, "must hold non-empty texts");
      }
      condition = true;
    }
    if (!condition) return refuse(path, "a rule needs \"inboundTag\", \"domain\" or \"ip\"");
    // A port is allowed only when members permitted it, which is with a transparent inbound, and
    // it must be a single number from 1 to 65535.
    if (v.Find("port")) return port(v, path);
    return {};
  }

  // Set by Outbound for each proxied outbound; read by VNext and Server.
  std::string_view protocol_;
  // Set by Inbound and read by Rule; it is never reset, since one Checker walks one tree.
  bool transparent_ = false;
};

// Go replaces a lone surrogate with U+FFFD, so a text holding one would reach
// the node changed.
Status allValidText(const JSONValue& v, const std::string& path) {
  // Recurses through arrays and objects, naming the path of the first bad string. Numbers,
  // booleans and null pass.
  switch (v.Kind()) {
    case JSONKind::String:
      if (!validUTF8(v.Text())) return refuse(path, "text that v2ray would read changed (lone surrogate)");
      return {};
    case JSONKind::Array:
      for (size_t i = 0; i < v.Size(); ++i) {
        if (Status s = allValidText(v.At(i), path + "[" + std::to_string(i) + "]"); !s) return s;
      }
      return {};
    case JSONKind::Object:
      for (size_t i = 0; i < v.Size(); ++i) {
        const std::string at = path + "." + JSString(v.KeyAt(i));
        // The key is checked before its value, so a bad key is reported at its own path.
        if (!validUTF8(v.KeyAt(i))) return refuse(at, "key that v2ray would read changed (lone surrogate)");
        if (Status s = allValidText(v.ValueAt(i), at); !s) return s;
      }
      return {};
    default:
      return {};
  }
}

// The canonical text of the tree, leaving out the "fingerprint" member of the
// objects in drop.
Status write(std::string& out, const JSONValue& v, const std::set<uint32_t>& drop) {
  // Writes with no whitespace, keeping the tree's order of elements and members; scalars go
  // through encodeJSONValue.
  if (v.IsArray()) {
    out += '[';
    for (size_t i = 0; i < v.Size(); ++i) {
      if (i > 0) out += ',';
      if (Status s = write(out, v.At(i), drop); !s) return s;
    }
    out += ']';
    return {};
  }
  if (!v.IsObject()) return encodeJSONValue(out, v);
  // Only objects whose index Checker recorded are affected, and in them only the "fingerprint" key
  // is skipped.
  const bool dropping = drop.contains(v.Index());
  out += '{';
  bool first = true;
  for (size_t i = 0; i < v.Size(); ++i) {
    if (dropping && v.KeyAt(i) == "fingerprint") continue;
    // The first flag, not i, places commas, so skipping the first member leaves no leading comma.
    if (!first) out += ',';
    first = false;
    appendJSString(out, v.KeyAt(i));
    out += ':';
    if (Status s = write(out, v.ValueAt(i), drop); !s) return s;
  }
  out += '}';
  return {};
}

}  // namespace

// Steps in order: empty input, strict parse bounded by kCoreConfigMaxBytes, text validity, the
// whitelist walk, then writing. The first failure is returned.
Result<CoreConfig> PrepareCoreConfig(std::string_view input) {
  // Refused here with its own message rather than as a parse failure.
  if (input.empty()) return refuse("configuration", "empty input");
  Result<JSONValue> tree = StrictJSON(input, kCoreConfigMaxBytes);
  if (!tree) return std::unexpected(Error::Wrap("configuration: not strict JSON", tree.error()));
  if (Status s = allValidText(*tree, "configuration"); !s) return std::unexpected(s.error());
  Checker checker;
  if (Status s = checker.Root(*tree); !s) return std::unexpected(s.error());
  CoreConfig config;
  // Written only after every check has passed; the notes explain each member that was left out.
  if (Status s = write(config.text, *tree, checker.dropped); !s) return std::unexpected(s.error());
  config.notes = std::move(checker.notes);
  return config;
}

}  // namespace kestrune
