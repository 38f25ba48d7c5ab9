#include "core/network/sharelink.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/json.h"

namespace kestrune {
namespace {

using namespace std::literals;

std::string base64(std::string_view bytes, bool urlSafe = false, bool pad = true) {
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// The node every line starts from (the parser's template at position 3).
constexpr int64_t kPosition = 3;

ProxyNode templateNode() {
  ProxyNode n;
  n.Group = "全部节点";
  n.Order = kPosition;
  n.Protocol = "unsupported";
  n.Transport = "tcp";
  n.Security = "none";
  n.TCP = n.UDP = true;
  n.IPv6 = "unknown";
  n.Source = "v2board-explicit-v1";
  return n;
}

std::string describe(const ShareLink& link) {
  std::string s = EncodeJSON(link.Node).value_or("<unwritable>");
  // The node's text writes an optional member set to the empty text, and
  // leaves out an absent one.
  s += " template=" + link.Template + " explicit=" + (link.ExplicitFingerprint ? "1" : "0");
  return s;
}

// One link and what its grammar must make of it: an edit of the kind's
// expected result, or nothing for a link that is set aside.
struct Case {
  std::string what;
  std::string link;
  std::optional<std::function<void(ShareLink&)>> edit;
};

std::optional<std::function<void(ShareLink&)>> same() {
  return [](ShareLink&) {};
}
constexpr std::nullopt_t kMalformed = std::nullopt;

using Reader = Status (*)(std::string_view, int64_t, ShareLink&);

// The grammar's reading of a link at position 3, or its error.
Result<ShareLink> read(Reader reader, std::string_view link) {
  ShareLink got;
  got.Node = templateNode();
  if (Status st = reader(link, kPosition, got); !st) return std::unexpected(st.error());
  return got;
}

void runCases(const std::vector<Case>& cases, const ShareLink& base, Reader reader) {
  for (const Case& c : cases) {
    Result<ShareLink> got = read(reader, c.link);
    if (!c.edit) {
      EXPECT_FALSE(got.has_value()) << c.what << ": " << c.link << "\n  read as " << describe(*got);
      if (!got) {
        EXPECT_EQ(CodeOf(got.error()), "SUBSCRIPTION_INVALID") << c.what;
      }
      continue;
    }
    ShareLink want = base;
    (*c.edit)(want);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << c.link;
    EXPECT_EQ(describe(*got), describe(want)) << c.what << ": " << c.link;
  }
}

// ---------------------------------------------------------------------------
// VMess.

using Members = std::vector<std::pair<std::string, std::string>>;  // key, JSON text

const Members kVMess = {
    {"v", R"("2")"},
    {"ps", R"("🇭🇰 香港 01 | \u0049EPL")"},
    {"add", R"("HK1.example.com")"},
    {"port", R"("443")"},
    {"id", R"("B831381D-6324-4D53-AD4F-8CDA48B30811")"},
    {"aid", R"("0")"},
    {"scy", R"("auto")"},
    {"net", R"("ws")"},
    {"type", R"("none")"},
    {"host", R"("cdn.example.com")"},
    {"path", R"("/ray?ed=2048")"},
    {"tls", R"("tls")"},
    {"sni", R"("hk1.example.com")"},
    {"alpn", R"("")"},
    {"fp", R"("chrome")"},
};

std::string vmessJSON(const Members& members) {
  std::string j = "{";
  for (const auto& [k, v] : members) {
    if (j.size() > 1) j += ',';
    j += "\"" + k + "\":" + v;
  }
  return j + "}";
}

std::string vmess(const Members& members) { return "vmess://" + base64(vmessJSON(members)); }

// The base object with one member set (or added), or removed when value is empty.
Members with(Members m, const std::string& key, std::string_view value = {}) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first == key) {
      if (value.empty()) {
        m.erase(it);
      } else {
        it->second = value;
      }
      return m;
    }
  }
  if (!value.empty()) m.emplace_back(key, value);
  return m;
}
Members without(const Members& m, const std::string& key) { return with(m, key); }

ShareLink vmessBase() {
  ShareLink l;
  l.Node = templateNode();
  l.Node.Protocol = "vmess";
  l.Node.Name = "🇭🇰 香港 01 | IEPL";
  l.Node.Host = "hk1.example.com";
  l.Node.Port = 443;
  l.Node.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
  l.Node.Method = "auto";
  l.Node.Transport = "ws";
  l.Node.Security = "tls";
  l.Node.SNI = "hk1.example.com";
  l.Node.WSHost = "cdn.example.com";
  l.Node.WSPath = "/ray?ed=2048";
  l.Node.Fingerprint = "chrome";
  l.Template = "vmess-ws-tls";
  return l;
}

auto incompatibleVMess() {
  return [](ShareLink& l) { l.Node.Incompatibility = std::string(kReasonVMessTemplate); };
}

TEST(VMessLink, ReadsTheTemplateAndJudgesEveryMember) {
  const std::vector<Case> cases = {
      {"a complete link", vmess(kVMess), same()},
      {"url-safe base64 without padding", "vmess://" + base64(vmessJSON(kVMess), true, false), same()},
      {"a byte order mark before the JSON", "vmess://" + base64("\xEF\xBB\xBF" + vmessJSON(kVMess)), same()},
      {"v of any kind", vmess(with(kVMess, "v", R"({"x":[1]})")), same()},
      {"no ps", vmess(without(kVMess, "ps")), [](ShareLink& l) { l.Node.Name = "VMess 4"; }},
      {"a numeric ps", vmess(with(kVMess, "ps", "42")), [](ShareLink& l) { l.Node.Name = "VMess 4"; }},
      {"an empty ps", vmess(with(kVMess, "ps", R"("")")), [](ShareLink& l) { l.Node.Name = "VMess 4"; }},
      {"numeric port in hex text", vmess(with(kVMess, "port", R"(" 0x1BB ")")), same()},
      {"port as a number", vmess(with(kVMess, "port", "8443")), [](ShareLink& l) { l.Node.Port = 8443; }},
      {"aid 0 as a number", vmess(with(kVMess, "aid", "0")), same()},
      {"aid missing", vmess(without(kVMess, "aid")), same()},
      {"aid null", vmess(with(kVMess, "aid", "null")), same()},
      {"aid [0]", vmess(with(kVMess, "aid", "[0]")), same()},
      {"aid 64", vmess(with(kVMess, "aid", "64")), incompatibleVMess()},
      {"aid \"1\"", vmess(with(kVMess, "aid", R"("1")")), incompatibleVMess()},
      {"aid false", vmess(with(kVMess, "aid", "false")), incompatibleVMess()},
      {"scy none", vmess(with(kVMess, "scy", R"("none")")),
       [](ShareLink& l) {
         l.Node.Incompatibility = std::string(kReasonVMessTemplate);
         l.Node.Method = "none";
       }},
      {"scy null", vmess(with(kVMess, "scy", "null")), incompatibleVMess()},
      {"scy empty", vmess(with(kVMess, "scy", R"("")")), same()},
      {"scy missing", vmess(without(kVMess, "scy")), same()},
      {"scy chacha20-poly1305", vmess(with(kVMess, "scy", R"("chacha20-poly1305")")),
       [](ShareLink& l) { l.Node.Method = "chacha20-poly1305"; }},
      {"scy aes-256-gcm", vmess(with(kVMess, "scy", R"("aes-256-gcm")")),
       [](ShareLink& l) {
         l.Node.Incompatibility = std::string(kReasonVMessTemplate);
         l.Node.Method = "aes-256-gcm";
       }},
      {"scy a number", vmess(with(kVMess, "scy", "1.50")),
       [](ShareLink& l) {
         l.Node.Incompatibility = std::string(kReasonVMessTemplate);
         l.Node.Method = "1.5";
       }},
      {"scy an empty list: truthy, written empty", vmess(with(kVMess, "scy", "[]")),
       [](ShareLink& l) {
         l.Node.Incompatibility = std::string(kReasonVMessTemplate);
         l.Node.Method = "";
       }},
      {"allowInsecure true", vmess(with(kVMess, "allowInsecure", "true")), incompatibleVMess()},
      {"allowInsecure \"1\"", vmess(with(kVMess, "allowInsecure", R"("1")")), incompatibleVMess()},
      {"allowInsecure \"false\"", vmess(with(kVMess, "allowInsecure", R"("false")")), incompatibleVMess()},
      {"allowInsecure null", vmess(with(kVMess, "allowInsecure", "null")), incompatibleVMess()},
      {"allowInsecure false", vmess(with(kVMess, "allowInsecure", "false")), same()},
      {"allowInsecure \"0\"", vmess(with(kVMess, "allowInsecure", R"("0")")), same()},
      {"allowInsecure 0", vmess(with(kVMess, "allowInsecure", "0")), same()},
      {"allowInsecure -0.0", vmess(with(kVMess, "allowInsecure", "-0.0")), same()},
      {"tls empty", vmess(with(kVMess, "tls", R"("")")), incompatibleVMess()},
      {"tls missing", vmess(without(kVMess, "tls")), incompatibleVMess()},
      {"net tcp", vmess(with(kVMess, "net", R"("tcp")")), incompatibleVMess()},
      {"net WS", vmess(with(kVMess, "net", R"("WS")")), incompatibleVMess()},
      {"type http", vmess(with(kVMess, "type", R"("http")")), incompatibleVMess()},
      {"type empty", vmess(with(kVMess, "type", R"("")")), same()},
      {"type 0", vmess(with(kVMess, "type", "0")), same()},
      {"alpn h2", vmess(with(kVMess, "alpn", R"("h2")")), incompatibleVMess()},
      {"alpn an empty list", vmess(with(kVMess, "alpn", "[]")), incompatibleVMess()},
      {"pcs set", vmess(with(kVMess, "pcs", R"("a1b2")")), incompatibleVMess()},
      {"pcs empty", vmess(with(kVMess, "pcs", R"("")")), same()},
      {"no sni: the host header", vmess(without(kVMess, "sni")),
       [](ShareLink& l) { l.Node.SNI = "cdn.example.com"; }},
      {"no sni, no host: the address as written", vmess(without(without(kVMess, "sni"), "host")),
       [](ShareLink& l) { l.Node.SNI = l.Node.WSHost = "HK1.example.com"; }},
      {"empty sni and host", vmess(with(with(kVMess, "sni", R"("")"), "host", R"("")")),
       [](ShareLink& l) { l.Node.SNI = l.Node.WSHost = "HK1.example.com"; }},
      {"no host header: the sni", vmess(without(kVMess, "host")),
       [](ShareLink& l) { l.Node.WSHost = "hk1.example.com"; }},
      {"no path", vmess(without(kVMess, "path")), [](ShareLink& l) { l.Node.WSPath = "/"; }},
      {"empty path", vmess(with(kVMess, "path", R"("")")), [](ShareLink& l) { l.Node.WSPath = "/"; }},
      {"no fp", vmess(without(kVMess, "fp")),
       [](ShareLink& l) {
         l.Node.Fingerprint.reset();
       }},
      {"empty fp", vmess(with(kVMess, "fp", R"("")")),
       [](ShareLink& l) {
         l.Node.Fingerprint.reset();
       }},
      {"an IPv6 address", vmess(without(without(with(kVMess, "add", R"("[2001:DB8::1]")"), "sni"), "host")),
       [](ShareLink& l) {
         l.Node.Host = "2001:db8::1";
         l.Node.SNI = l.Node.WSHost = "[2001:DB8::1]";
       }},
      {"aid 64 with a broken sni", vmess(with(with(kVMess, "aid", "64"), "sni", "5")), kMalformed},
      {"a key outside the seventeen", vmess(with(kVMess, "remark", R"("x")")), kMalformed},
      {"a remark after the base64", vmess(kVMess) + "#HK", kMalformed},
      {"a space inside the base64", "vmess://" + base64(vmessJSON(kVMess)).insert(10, " "), kMalformed},
      {"not an object", "vmess://" + base64("[1]"), kMalformed},
      {"not JSON", "vmess://" + base64("add=hk1.example.com"), kMalformed},
      {"a duplicate key", "vmess://" + base64(vmessJSON(kVMess).insert(1, R"("tls":"tls",)")), kMalformed},
      {"invalid UTF-8", "vmess://" + base64(vmessJSON(with(kVMess, "ps", "\"\xff\""))), kMalformed},
      {"port 0", vmess(with(kVMess, "port", "0")), kMalformed},
      {"port missing", vmess(without(kVMess, "port")), kMalformed},
      {"id not a UUID", vmess(with(kVMess, "id", R"("b831381d")")), kMalformed},
      {"add missing", vmess(without(kVMess, "add")), kMalformed},
      {"add not a host", vmess(with(kVMess, "add", R"("hk1 example")")), kMalformed},
      {"ps with a line break", vmess(with(kVMess, "ps", R"("HK\n01")")), kMalformed},
      {"ps of 257 units", vmess(with(kVMess, "ps", "\"" + std::string(257, 'p') + "\"")), kMalformed},
      {"sni a number", vmess(with(kVMess, "sni", "5")), kMalformed},
      {"path of 2049 units", vmess(with(kVMess, "path", "\"/" + std::string(2048, 'p') + "\"")), kMalformed},
      {"fp a list", vmess(with(kVMess, "fp", R"(["chrome"])")), kMalformed},
      {"JSON over 16384 bytes", vmess(with(kVMess, "v", "\"" + std::string(16300, 'v') + "\"")), kMalformed},
      {"an unsafe integer", vmess(with(kVMess, "v", "9007199254740992")), kMalformed},
  };
  runCases(cases, vmessBase(), readVMessLink);
  // Just under the JSON limit still reads.
  EXPECT_TRUE(read(readVMessLink, vmess(with(kVMess, "v", "\"" + std::string(15900, 'v') + "\""))));
}

// Each limit holds exactly: the last accepted size reads, one more is set aside.
TEST(VMessLink, LimitsAreInclusive) {
  // The JSON text is counted after the byte order mark is dropped.
  auto ofSize = [](size_t bytes, std::string_view prefix = "") {
    const size_t bare = vmessJSON(with(kVMess, "v", "\"\"")).size();
    return "vmess://" + base64(std::string(prefix) + vmessJSON(with(kVMess, "v", "\"" + std::string(bytes - bare, 'v') + "\"")));
  };
  EXPECT_TRUE(read(readVMessLink, ofSize(16384)));
  EXPECT_TRUE(read(readVMessLink, ofSize(16384, "\xEF\xBB\xBF")));
  EXPECT_FALSE(read(readVMessLink, ofSize(16385)));

  Result<ShareLink> path = read(readVMessLink, vmess(with(kVMess, "path", "\"/" + std::string(2047, 'p') + "\"")));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->Node.WSPath.value_or("").size(), 2048u);
  Result<ShareLink> name = read(readVMessLink, vmess(with(kVMess, "ps", "\"" + std::string(256, 'p') + "\"")));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->Node.Name, std::string(256, 'p'));
}

// String() writes numbers without exponent, so a short "scy" can stand for a
// huge method text ("5e-324" becomes 326 characters): such a link is set aside
// instead of carrying kilobytes into every stored snapshot.
TEST(VMessLink, BoundsTheMethodTextOfAnOddCipher) {
  std::string tiny = "[";
  for (int i = 0; i < 40; ++i) tiny += i ? ",5e-324" : "5e-324";
  tiny += "]";
  EXPECT_FALSE(read(readVMessLink, vmess(with(kVMess, "scy", tiny))));
  Result<ShareLink> odd = read(readVMessLink, vmess(with(kVMess, "scy", "\"" + std::string(256, 'c') + "\"")));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Node.Method, std::string(256, 'c'));
  EXPECT_TRUE(odd->Node.Incompatibility.has_value());
  EXPECT_FALSE(read(readVMessLink, vmess(with(kVMess, "scy", "\"" + std::string(257, 'c') + "\""))));
  Result<ShareLink> usual = read(readVMessLink, vmess(with(kVMess, "scy", "\"aes-128-gcm\"")));
  ASSERT_TRUE(usual.has_value());
  EXPECT_EQ(usual->Node.Method, "aes-128-gcm");
}

// ---------------------------------------------------------------------------
// VLESS and Trojan.

constexpr std::string_view kPBK = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
const std::string kReality =
    "vless://6B7C4A3E-0F1D-4E2A-9B8C-7D6E5F4A3B2C@JP.example.com:443?encryption=none&flow=xtls-rprx-vision"
    "&security=reality&sni=www.microsoft.com&fp=chrome&pbk=" + std::string(kPBK) +
    "&sid=6ba85179e30d4fc2&type=tcp&headerType=none#%F0%9F%87%AF%F0%9F%87%B5%20%E6%97%A5%E6%9C%AC%20REALITY";

ShareLink realityBase() {
  ShareLink l;
  l.Node = templateNode();
  l.Node.Protocol = "vless";
  l.Node.Name = "🇯🇵 日本 REALITY";
  l.Node.Host = "jp.example.com";
  l.Node.Port = 443;
  l.Node.Credential = "6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c";
  l.Node.Security = "reality";
  l.Node.SNI = "www.microsoft.com";
  l.Node.Flow = "xtls-rprx-vision";
  l.Node.Fingerprint = "chrome";
  l.Node.PublicKey = std::string(kPBK);
  l.Node.ShortID = "6ba85179e30d4fc2";
  l.Template = "vless-reality";
  l.ExplicitFingerprint = true;
  return l;
}

// A VLESS TLS link as panels write it, and what it reads as.
const std::string kVLESS =
    "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@V.Example.com:8443?security=tls&type=tcp#VLESS%20TLS";

ShareLink vlessBase() {
  ShareLink l;
  l.Node = templateNode();
  l.Node.Protocol = "vless";
  l.Node.Name = "VLESS TLS";
  l.Node.Host = "v.example.com";
  l.Node.Port = 8443;
  l.Node.Credential = "6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c";
  l.Node.Security = "tls";
  l.Node.SNI = "v.example.com";  // the host as read, in lower case
  l.Node.Flow = "";  // present although the link has no "flow"
  l.Template = "vless-tls";
  return l;
}

std::string vlessWith(std::string_view params) {
  std::string link = kVLESS;
  link.insert(link.find('#'), "&" + std::string(params));
  return link;
}

auto reason(std::string_view why) {
  return [why](ShareLink& l) { l.Node.Incompatibility = std::string(why); };
}

TEST(VLESSLink, ReadsRealityAndTLSLinks) {
  runCases({{"reality", kReality, same()},
            {"reality without sid", std::string(kReality).replace(kReality.find("&sid=6ba85179e30d4fc2"), 21, ""),
             [](ShareLink& l) { l.Node.ShortID = ""; }},
            {"reality with an upper-case sid", std::string(kReality).replace(kReality.find("6ba85179e30d4fc2"), 16, "6BA8"),
             [](ShareLink& l) { l.Node.ShortID = "6BA8"; }},
            {"reality without fp", std::string(kReality).replace(kReality.find("&fp=chrome"), 10, ""),
             [](ShareLink& l) {
               l.Node.Fingerprint.reset();
               l.ExplicitFingerprint = false;
             }},
            {"reality with a 42-character pbk", std::string(kReality).replace(kReality.find(kPBK), 43, kPBK.substr(1)),
             kMalformed},
            {"reality with an odd sid", std::string(kReality).replace(kReality.find("6ba85179e30d4fc2"), 16, "6ba"),
             kMalformed},
            {"reality with nine sid pairs", std::string(kReality).replace(kReality.find("6ba85179e30d4fc2"), 16, "6ba85179e30d4fc2aa"),
             kMalformed},
            {"reality without pbk", std::string(kReality).replace(kReality.find("&pbk="), 48, ""), kMalformed}},
           realityBase(), readURLLink);

  runCases(
      {
          {"tls", kVLESS, same()},
          {"an empty password part", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c:@v.example.com:8443?security=tls#VLESS%20TLS", same()},
          {"no security", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443#VLESS%20TLS",
           [](ShareLink& l) {
             l.Node.Security = "none";
             l.Node.Incompatibility = std::string(kReasonTransportSecurity);
           }},
          {"empty security", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=#VLESS%20TLS",
           [](ShareLink& l) {
             l.Node.Security = "none";
             l.Node.Incompatibility = std::string(kReasonTransportSecurity);
           }},
          {"type ws", vlessWith("path=%2F").replace(kVLESS.find("type=tcp"), 8, "type=ws"),
           reason(kReasonSecurityParameter)},
          {"type ws alone", std::string(kVLESS).replace(kVLESS.find("type=tcp"), 8, "type=ws"),
           reason(kReasonTransportSecurity)},
          {"empty type", std::string(kVLESS).replace(kVLESS.find("type=tcp"), 8, "type="), same()},
          {"encryption none", vlessWith("encryption=none"), same()},
          {"encryption empty", vlessWith("encryption="), reason(kReasonTransportSecurity)},
          {"encryption aes", vlessWith("encryption=aes-128-gcm"), reason(kReasonTransportSecurity)},
          {"headerType none", vlessWith("headerType=none"), same()},
          {"headerType http", vlessWith("headerType=http"), reason(kReasonSecurityParameter)},
          {"quicSecurity none", vlessWith("quicSecurity=none"), same()},
          {"allowInsecure 1", vlessWith("allowInsecure=1"), reason(kReasonSecurityParameter)},
          {"allowInsecure 0 and insecure false", vlessWith("allowInsecure=0&insecure=false"), same()},
          {"insecure true", vlessWith("insecure=true"), reason(kReasonSecurityParameter)},
          {"a host parameter", vlessWith("host=cdn.example.com"), reason(kReasonSecurityParameter)},
          {"an empty host parameter", vlessWith("host="), same()},
          {"serviceName", vlessWith("serviceName=grpc"), reason(kReasonSecurityParameter)},
          {"pcs", vlessWith("pcs=ab"), reason(kReasonSecurityParameter)},
          {"sni and peer alike", vlessWith("sni=a.example.com&peer=a.example.com"),
           [](ShareLink& l) { l.Node.SNI = "a.example.com"; }},
          {"sni and peer differ", vlessWith("sni=a.example.com&peer=b.example.com"),
           [](ShareLink& l) {
             l.Node.SNI = "a.example.com";
             l.Node.Incompatibility = std::string(kReasonServerNameConflict);
           }},
          {"sni and peer differ, then a parameter", vlessWith("sni=a.example.com&peer=b.example.com&path=%2Fx"),
           [](ShareLink& l) {
             l.Node.SNI = "a.example.com";
             l.Node.Incompatibility = std::string(kReasonSecurityParameter);
           }},
          {"peer alone", vlessWith("peer=P.example.com"), [](ShareLink& l) { l.Node.SNI = "P.example.com"; }},
          {"flow vision", vlessWith("flow=xtls-rprx-vision"), [](ShareLink& l) { l.Node.Flow = "xtls-rprx-vision"; }},
          {"flow direct", vlessWith("flow=xtls-rprx-direct"),
           [](ShareLink& l) {
             l.Node.Flow = "xtls-rprx-direct";
             l.Node.Incompatibility = std::string(kReasonFlow);
           }},
          {"fp chrome", vlessWith("fp=chrome"),
           [](ShareLink& l) {
             l.Node.Fingerprint = "chrome";
             l.ExplicitFingerprint = true;
           }},
          {"fp not on the allow list (judged later)", vlessWith("fp=qq"),
           [](ShareLink& l) {
             l.Node.Fingerprint = "qq";
             l.ExplicitFingerprint = true;
           }},
          {"parameters in another order", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?type=tcp&security=tls#VLESS%20TLS", same()},
          {"a bracketed IPv6 host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@[2001:DB8:0:0::1]:8443?security=tls#VLESS%20TLS",
           [](ShareLink& l) { l.Node.SNI = l.Node.Host = "2001:db8::1"; }},
          {"an IPv4-mapped host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@[::ffff:1.2.3.4]:8443?security=tls#VLESS%20TLS",
           [](ShareLink& l) { l.Node.SNI = l.Node.Host = "::ffff:102:304"; }},
          {"an escaped host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@%76.example.com:8443?security=tls#VLESS%20TLS", same()},
          {"a port with a leading zero", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:08443?security=tls#VLESS%20TLS", same()},
          {"a path of /", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443/?security=tls#VLESS%20TLS", same()},
          {"an escaped dot path", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443/%2e/?security=tls#VLESS%20TLS", same()},
          {"a tab and a carriage return inside", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?secu\trity=tls#VLESS%20\rTLS", same()},
          {"a raw Chinese fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls#香港 01",
           [](ShareLink& l) { l.Node.Name = "香港 01"; }},
          {"no fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls",
           [](ShareLink& l) { l.Node.Name = "节点 4"; }},
          {"an empty fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls#",
           [](ShareLink& l) { l.Node.Name = "节点 4"; }},
          {"alpn", vlessWith("alpn=h2"), kMalformed},
          {"a parameter in another case", vlessWith("SNI=a.example.com"), kMalformed},
          {"fp empty", vlessWith("fp="), kMalformed},
          {"sid without reality", vlessWith("sid="), kMalformed},
          {"pbk without reality", vlessWith("pbk=" + std::string(kPBK)), kMalformed},
          {"a repeated parameter", vlessWith("type=tcp"), kMalformed},
          {"a repeated parameter once decoded", vlessWith("%74ype=tcp"), kMalformed},
          {"a password part", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c:pw@v.example.com:8443?security=tls", kMalformed},
          {"not a UUID", "vless://6b7c4a3e0f1d4e2a9b8c7d6e5f4a3b2c@v.example.com:8443?security=tls", kMalformed},
          {"no user", "vless://v.example.com:8443?security=tls", kMalformed},
          {"an unbracketed IPv6 host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@2001:db8::1:8443?security=tls", kMalformed},
          {"an IPv6 zone", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@[fe80::1%25eth0]:8443?security=tls", kMalformed},
          {"a bracketed name", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@[v.example.com]:8443?security=tls", kMalformed},
          {"an escaped colon in the host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v%3A1:8443?security=tls", kMalformed},
          {"no port", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com?security=tls", kMalformed},
          {"an empty port", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:?security=tls", kMalformed},
          {"port 0", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:0?security=tls", kMalformed},
          {"port 65536", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:65536?security=tls", kMalformed},
          {"a port in hex", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:0x1BB?security=tls", kMalformed},
          {"an empty host", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@:8443?security=tls", kMalformed},
          {"a host with an underscore", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v_1.example.com:8443?security=tls", kMalformed},
          {"a path", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443/ws?security=tls", kMalformed},
          {"an escaped control in the fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls#HK%0A01", kMalformed},
          {"invalid UTF-8 in the fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls#%FF", kMalformed},
          {"a bare percent in the fragment", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls#100%", kMalformed},
          {"a control character", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls\x01", kMalformed},
          {"a bracket in the userinfo", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c[@v.example.com:8443?security=tls", kMalformed},
      },
      vlessBase(), readURLLink);
}

const std::string kTrojan = "trojan://p%40ss%3Aw0rd@T.example.com:443?sni=t.example.com#Trojan%20HK";

ShareLink trojanBase() {
  ShareLink l;
  l.Node = templateNode();
  l.Node.Protocol = "trojan";
  l.Node.Name = "Trojan HK";
  l.Node.Host = "t.example.com";
  l.Node.Port = 443;
  l.Node.Credential = "p@ss:w0rd";
  l.Node.Security = "tls";
  l.Node.SNI = "t.example.com";
  l.Node.Flow = "";
  l.Template = "trojan-tls";
  return l;
}

std::string trojanWith(std::string_view params) {
  std::string link = kTrojan;
  link.insert(link.find('#'), "&" + std::string(params));
  return link;
}

TEST(TrojanLink, IsTLSUnlessItSaysOtherwise) {
  runCases(
      {
          {"tls by default", kTrojan, same()},
          {"no sni: the host", "trojan://p%40ss%3Aw0rd@T.example.com:443#Trojan%20HK", same()},
          {"peer", "trojan://p%40ss%3Aw0rd@T.example.com:443?peer=p.example.com#Trojan%20HK",
           [](ShareLink& l) { l.Node.SNI = "p.example.com"; }},
          {"security tls with allowInsecure 0", trojanWith("security=tls&allowInsecure=0"), same()},
          {"fp firefox", trojanWith("fp=firefox"),
           [](ShareLink& l) {
             l.Node.Fingerprint = "firefox";
             l.ExplicitFingerprint = true;
           }},
          {"security none", trojanWith("security=none"),
           [](ShareLink& l) {
             l.Node.Security = "none";
             l.Node.Incompatibility = std::string(kReasonTransportSecurity);
           }},
          {"reality", trojanWith("security=reality&pbk=" + std::string(kPBK) + "&sid=ab"),
           [](ShareLink& l) {
             l.Node.Security = "reality";
             l.Node.PublicKey = std::string(kPBK);
             l.Node.ShortID = "ab";
             l.Template = "vless-reality";
             l.Node.Incompatibility = std::string(kReasonTransportSecurity);
           }},
          {"flow vision", trojanWith("flow=xtls-rprx-vision"),
           [](ShareLink& l) {
             l.Node.Flow = "xtls-rprx-vision";
             l.Node.Incompatibility = std::string(kReasonFlow);
           }},
          {"grpc: the parameter check names the reason", trojanWith("type=grpc&serviceName=x"),
           reason(kReasonSecurityParameter)},
          {"grpc, parameters, then flow: the flow check names it", trojanWith("type=grpc&serviceName=x&flow=x"),
           [](ShareLink& l) {
             l.Node.Flow = "x";
             l.Node.Incompatibility = std::string(kReasonFlow);
           }},
          {"a password part", "trojan://user:pass@t.example.com:443", kMalformed},
          {"an empty user", "trojan://@t.example.com:443", kMalformed},
          {"an unescaped at sign in the password", "trojan://p@ss@t.example.com:443", kMalformed},
          {"a credential of 1025 units", "trojan://" + std::string(1025, 'k') + "@t.example.com:443", kMalformed},
          {"a query parameter outside the seventeen", trojanWith("mux=1"), kMalformed},
      },
      trojanBase(), readURLLink);
  // 1024 units is the limit.
  EXPECT_TRUE(read(readURLLink, "trojan://" + std::string(1024, 'k') + "@t.example.com:443"));
}

ShareLink shadowsocksBase() {
  ShareLink l;
  l.Node = templateNode();
  l.Node.Protocol = "shadowsocks";
  l.Node.Name = "SS SG";
  l.Node.Host = "s.example.com";
  l.Node.Port = 8388;
  l.Node.Credential = "pass";
  l.Node.Method = "aes-256-gcm";
  l.Template = "shadowsocks-aead";
  return l;
}

std::string ss(std::string_view account, std::string_view tail = "@s.example.com:8388#SS%20SG") {
  return "ss://" + base64(account, true, false) + std::string(tail);
}

TEST(ShadowsocksLink, ReadsBothAccountForms) {
  runCases(
      {
          {"base64 account", ss("aes-256-gcm:pass"), same()},
          {"padded base64 account", "ss://YWVzLTI1Ni1nY206cGFzcw%3D%3D@s.example.com:8388#SS%20SG", same()},
          {"plain account", "ss://aes-256-gcm:pass@s.example.com:8388#SS%20SG", same()},
          {"escaped plain account", "ss://aes-256-gcm:p%61ss@s.example.com:8388#SS%20SG", same()},
          {"a path of / and an empty query", ss("aes-256-gcm:pass", "@s.example.com:8388/?#SS%20SG"), same()},
          {"colons in the password", ss("chacha20-ietf-poly1305:pa:ss"),
           [](ShareLink& l) {
             l.Node.Method = "chacha20-ietf-poly1305";
             l.Node.Credential = "pa:ss";
           }},
          {"aes-128-gcm", ss("aes-128-gcm:pass"), [](ShareLink& l) { l.Node.Method = "aes-128-gcm"; }},
          {"aes-256-cfb", ss("aes-256-cfb:pass"),
           [](ShareLink& l) {
             l.Node.Method = "aes-256-cfb";
             l.Node.Incompatibility = std::string(kReasonShadowsocksMethod);
           }},
          {"a 2022 method", ss("2022-blake3-aes-128-gcm:a2V5"),
           [](ShareLink& l) {
             l.Node.Method = "2022-blake3-aes-128-gcm";
             l.Node.Credential = "a2V5";
             l.Node.Incompatibility = std::string(kReasonShadowsocksMethod);
           }},
          {"a plugin", ss("aes-256-gcm:pass", "@s.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp#SS%20SG"), kMalformed},
          {"any query parameter", ss("aes-256-gcm:pass", "@s.example.com:8388?a#SS%20SG"), kMalformed},
          {"a path", ss("aes-256-gcm:pass", "@s.example.com:8388/x#SS%20SG"), kMalformed},
          {"an empty password", ss("aes-256-gcm:"), kMalformed},
          {"no colon", ss("aes-256-gcm"), kMalformed},
          {"an empty method", ss(":pass"), kMalformed},
          {"the whole link in base64", "ss://" + base64("aes-256-gcm:pass@s.example.com:8388") + "#SS", kMalformed},
          {"an account that is not base64", "ss://not*base64@s.example.com:8388", kMalformed},
          {"an account that is not UTF-8", ss("aes-256-gcm:\xff"), kMalformed},
          {"a password with a control character", ss("aes-256-gcm:pa\x01ss"), kMalformed},
          {"a password of 1025 units", ss("aes-256-gcm:" + std::string(1025, 'k')), kMalformed},
          {"a password of 1024 units", ss("aes-256-gcm:" + std::string(1024, 'k')),
           [](ShareLink& l) { l.Node.Credential = std::string(1024, 'k'); }},
      },
      shadowsocksBase(), readURLLink);
}

}  // namespace
}  // namespace kestrune
