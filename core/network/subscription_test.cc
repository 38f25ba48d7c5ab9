#include "core/network/subscription.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/network/sharelink.h"
#include "core/network/sharelink_text.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace std::literals;

std::string base64(std::string_view bytes) { return testing::Base64Std(bytes, true); }

// Base64 wrapped at 76 columns with CRLF, as panels send it.
std::string wrapped(std::string_view text) {
  const std::string b = base64(text);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string joined(const std::vector<std::string>& lines, std::string_view sep = "\n") {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

const std::vector<std::string> kAllTemplates = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls",
                                                "shadowsocks-aead"};

SubscriptionOptions options(bool confirmed = true, std::vector<std::string> caps = kAllTemplates) {
  return {std::move(caps), confirmed, false, "v2board-explicit-v1"};
}

bool refused(const Result<ParsedNodes>& r) {
  return !r.has_value() && CodeOf(r.error()) == "SUBSCRIPTION_INVALID";
}

std::string vmess(std::string_view extra = R"(,"fp":"chrome")") {
  return "vmess://" +
         base64(R"({"ps":"🇭🇰 香港 01","add":"hk1.example.com","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","scy":"auto","net":"ws","type":"none","host":"cdn.example.com","path":"/ray","tls":"tls","sni":"hk1.example.com")" +
                std::string(extra) + "}");
}

constexpr std::string_view kPBK = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
const std::string kRealityNoFP = "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@jp.example.com:443?encryption=none"
                                 "&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&pbk=" +
                                 std::string(kPBK) + "&sid=6ba85179e30d4fc2&type=tcp#JP";
const std::string kVLESSTLS = "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls&type=tcp#V";
const std::string kTrojan = "trojan://p%40ss%3Aw0rd@T.example.com:443?sni=t.example.com#Trojan";
const std::string kSS = "ss://YWVzLTI1Ni1nY206cGFzcw@s.example.com:8388#SS";
const std::string kHysteria = "hysteria2://letmein@hy.example.com:443?sni=hy.example.com&obfs=salamander#香港-Hy2";

// The link with more query parameters, placed before its fragment.
std::string with(const std::string& link, std::string_view params) {
  std::string out = link;
  const size_t hash = out.find('#');
  out.insert(hash == std::string::npos ? out.size() : hash, "&" + std::string(params));
  return out;
}

Result<ProxyNode> line(std::string_view text, const SubscriptionOptions& o = options()) {
  return parseSubscriptionLine(text, 0, o);
}

// The digests were computed by Node.js over JSON.stringify of the record each
// comment shows (members in that order), and agree with Python's hashlib; the
// links of one row differ only in what the record leaves out.
TEST(ParseSubscriptionLine, IdentifiesNodesByTheirConnectionRecord) {
  struct Case {
    std::string what;
    std::vector<std::string> links;
    std::string_view id;
  } cases[] = {
      // {"protocol":"vmess","host":"hk1.example.com","port":443,"credential":"b831381d-...",
      //  "transport":"ws","security":"tls","tcp":true,"udp":true,"ipv6":"unknown","method":"auto",
      //  "sni":"hk1.example.com","wsHost":"cdn.example.com","wsPath":"/ray","fingerprint":"chrome"}
      {"vmess", {vmess(), vmess(R"(,"fp":"chrome","v":"1")")},
       "8ab312fcbe0e7317dcff93240f73d33bf50b475df1fea561b2f4bd4d8238b541"},
      // ... "fingerprint":"hellochrome_120"}
      {"vmess, default fingerprint", {vmess(""), vmess(R"(,"fp":"")")},
       "f35fc1630efe51f4f17881239f9e4f0436ac5018b37dfbc7e92671c677d556ce"},
      // {..."protocol":"vless","host":"jp.example.com","port":443,...,"security":"reality",...,
      //  "sni":"www.microsoft.com","flow":"xtls-rprx-vision","fingerprint":"hellochrome_120",
      //  "publicKey":"SbVK...","shortId":"6ba85179e30d4fc2"}
      {"reality naming its fingerprint", {with(kRealityNoFP, "fp=hellochrome_120")},
       "3448bf9c5ee2a2cc6906e05558cd258c48caf12a91a9ff3c89402b0d664b0e21"},
      // ... "publicKey":"SbVK...","shortId":"6ba85179e30d4fc2","fingerprint":"hellochrome_120"}
      {"reality given the default", {kRealityNoFP, kRealityNoFP.substr(0, kRealityNoFP.find('#'))},
       "c0ea96ebf83b90a256d884a3cb4b051234eef96439620beb4fbe61155db73104"},
      // {"protocol":"vless","host":"v.example.com","port":8443,...,"security":"tls",...,
      //  "sni":"v.example.com","flow":"","fingerprint":"hellochrome_120"}
      {"vless tls with and without the fingerprint, parameters in any order",
       {kVLESSTLS, with(kVLESSTLS, "fp=hellochrome_120"),
        "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@V.EXAMPLE.COM:8443?type=tcp&security=tls#Other",
        "vless://6B7C4A3E-0F1D-4E2A-9B8C-7D6E5F4A3B2C@v.example.com:8443?security=tls&flow=&sni=v.example.com"},
       "86e926021223d6f5c8d709e3d5a0b36294fd9d77325a06d40ac9105594e1b54f"},
      // ... "security":"none",...,"sni":"v.example.com","flow":""}
      {"vless without security", {"vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443"},
       "2ae6eb18bc9269070a03804da7ce6df9dfcf64be095b3087eb648465eecccf4b"},
      // {"protocol":"trojan","host":"t.example.com","port":443,"credential":"p@ss:w0rd",...,
      //  "sni":"t.example.com","flow":"","fingerprint":"hellochrome_120"}
      {"trojan", {kTrojan, "trojan://p%40ss%3Aw0rd@t.example.com:0443/"},
       "547eafbbe76656313ce2ed3225e2c5f9db516abd32811d7b9af805911c17e28e"},
      // {"protocol":"shadowsocks","host":"s.example.com","port":8388,"credential":"pass",
      //  "transport":"tcp","security":"none","tcp":true,"udp":true,"ipv6":"unknown","method":"aes-256-gcm"}
      {"shadowsocks in both account forms", {kSS, "ss://aes-256-gcm:pass@s.example.com:8388#Plain"},
       "a5464c6181f4c2d070083c8a70112b859dc913abe4462e452260f2d39bfb7555"},
      // JSON.stringify of the line itself
      {"a known unsupported kind", {kHysteria}, "ad77baaf2f4b13a373891c9fc2de47ac3f3c1478db2cbb17245b3b4557453137"},
      {"a line needing escapes", {"socks5://user:p%22w@s.example.com:1080#a\"b\\c\x7f"},
       "a383de275fa26deae1c8b26773ff6c5d09541077bfd40e667e2dbd6338eb2013"},
  };
  for (const auto& c : cases) {
    for (const auto& link : c.links) {
      Result<ProxyNode> node = line(link);
      ASSERT_TRUE(node.has_value()) << c.what << ": " << link;
      EXPECT_EQ(node->ID, c.id) << c.what << ": " << link;
      EXPECT_EQ(node->ConnectionFingerprint, c.id) << c.what << ": " << link;
    }
  }
  // Unconfirmed capability is part of the record: ... "tcp":false,"udp":false ...
  EXPECT_EQ(line(vmess(), options(false)).value_or(ProxyNode{}).ID, "7b94b1e5c8b4be439ce393b944807d28b6dd6bfaaf2ba5180fb95b6caf7214f8");
}

TEST(ParseSubscriptionLine, StartsEveryNodeFromTheTemplate) {
  SubscriptionOptions o = options();
  o.Source = "panel-a";
  Result<ProxyNode> n = parseSubscriptionLine(kTrojan, 41, o);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Name, "Trojan");
  EXPECT_EQ(n->Group, "全部节点");
  EXPECT_EQ(n->Region, std::nullopt);
  EXPECT_EQ(n->Order, 41);
  EXPECT_EQ(n->Source, "panel-a");
  EXPECT_EQ(n->IPv6, "unknown");
  EXPECT_TRUE(n->TCP && n->UDP && n->Compatible);
  EXPECT_EQ(n->Incompatibility, std::nullopt);
  EXPECT_EQ(n->Fingerprint, "hellochrome_120");

  Result<ProxyNode> u = parseSubscriptionLine(kHysteria, 41, o);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Name, "不兼容节点 42");
  EXPECT_EQ(u->Protocol, "unsupported");
  EXPECT_EQ(u->Incompatibility, "协议不在首版支持范围");
  EXPECT_FALSE(u->Compatible);
  EXPECT_EQ(u->Host, "");
  EXPECT_EQ(u->Port, 0);
  EXPECT_EQ(u->Order, 41);
  EXPECT_EQ(u->Source, "panel-a");
  EXPECT_TRUE(u->Validate());

  const std::string unnamedVLESS = "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:1";
  const std::string unnamedVMess =
      "vmess://" + base64(R"({"add":"a.example.com","port":1,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","ps":""})");
  EXPECT_EQ(parseSubscriptionLine(unnamedVLESS, 6, o).value_or(ProxyNode{}).Name, "节点 7");
  EXPECT_EQ(parseSubscriptionLine(unnamedVMess, 6, o).value_or(ProxyNode{}).Name, "VMess 7");
}

// The reason a node carries, strongest first: template not verified, then
// fingerprint not allowed, then the grammar's own, then capability unconfirmed.
TEST(ParseSubscriptionLine, FinishesEveryNodeInOrder) {
  const std::vector<std::string> noVMess = {"vless-tls", "vless-reality", "trojan-tls", "shadowsocks-aead"};
  struct Case {
    std::string what;
    std::string link;
    SubscriptionOptions options;
    std::optional<std::string_view> reason;
    std::optional<std::string_view> fingerprint;  // nothing: no fingerprint at all
  } cases[] = {
      {"vless tls without fp gets the default", kVLESSTLS, options(), std::nullopt, "hellochrome_120"},
      {"vless without security gets none", "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443",
       options(), kReasonTransportSecurity, std::nullopt},
      {"fp chrome", with(kVLESSTLS, "fp=chrome"), options(), std::nullopt, "chrome"},
      {"fp qq", with(kVLESSTLS, "fp=qq"), options(), kReasonFingerprint, "qq"},
      {"fp Chrome: the list is case-sensitive", with(kVLESSTLS, "fp=Chrome"), options(), kReasonFingerprint, "Chrome"},
      {"fp qq replaces the grammar's reason",
       "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?security=tls&fp=qq&type=ws", options(), kReasonFingerprint, "qq"},
      {"vmess fp qq", vmess(R"(,"fp":"qq")"), options(), kReasonFingerprint, "qq"},
      {"vmess without its template", vmess(), options(true, noVMess), kReasonTemplateUnverified, "chrome"},
      {"vmess without its template and fp qq", vmess(R"(,"fp":"qq")"), options(true, noVMess),
       kReasonTemplateUnverified, "qq"},
      {"vmess without its template, unconfirmed", vmess(), options(false, noVMess), kReasonTemplateUnverified,
       "chrome"},
      {"no templates at all", kSS, options(true, {}), kReasonTemplateUnverified, std::nullopt},
      {"templates compared exactly", kSS, options(true, {"Shadowsocks-AEAD"}), kReasonTemplateUnverified, std::nullopt},
      {"trojan reality checks the reality template", with(kTrojan, "security=reality&pbk=" + std::string(kPBK)),
       options(true, {"trojan-tls"}), kReasonTemplateUnverified, "hellochrome_120"},
      {"unconfirmed and otherwise compatible", kSS, options(false), kReasonCapabilityUnconfirmed, std::nullopt},
      {"unconfirmed keeps the grammar's reason", vmess(R"(,"fp":"chrome","aid":64)"), options(false),
       kReasonVMessTemplate, "chrome"},
      {"unconfirmed keeps the fingerprint reason", with(kVLESSTLS, "fp=qq"), options(false), kReasonFingerprint, "qq"},
  };
  for (const auto& c : cases) {
    Result<ProxyNode> n = parseSubscriptionLine(c.link, 0, c.options);
    ASSERT_TRUE(n.has_value()) << c.what;
    EXPECT_EQ(n->Incompatibility, c.reason) << c.what;
    EXPECT_EQ(n->Compatible, !c.reason.has_value()) << c.what;
    EXPECT_EQ(n->Fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(n->TCP, c.options.Confirmed) << c.what;
    EXPECT_EQ(n->UDP, c.options.Confirmed) << c.what;
    EXPECT_TRUE(n->Validate()) << c.what;
  }
}

TEST(ParseSubscriptionLine, KeepsKnownUnsupportedKinds) {
  struct Case {
    std::string link;
    bool node;
  } cases[] = {
      {"hysteria2://x", true},      {"hysteria://auth@h.example.com:443", true},
      {"hy2://x", true},            {"tuic://uuid:pw@t.example.com:443", true},
      {"wireguard://key@w.example.com:51820", true}, {"ssr://c3NyOi8v", true},
      {"socks://x", true},          {"socks5://x", true},
      {"http://x", true},           {"https://x", true},
      {"HYSTERIA2://x", true},      {"WireGuard://x", true},
      {"Https://x#香港", true},     {"hysteria2://", false},
      {"hysteria2://a b", false},   {"hysteria2://a\u3000b", false},
      {"hysteria2://a\u00a0", false}, {"hysteria3://x", false},
      {"hysteria2://x#香港 01", false},
      {"hysteria2:/x", false},      {"VMESS://x", false},
      {"Vless://x", false},         {"SS://x", false},
      {"foo://bar", false},         {"vmess://", false},
      {"socks4://x", false},
      // RE2's (?i) folds "ſ" (U+017F) onto s and the Kelvin sign (U+212A) onto k.
      {"httpſ://x", true},          {"HTTPſ://x", true},
      {"ſocks5://x", true},         {"ſſr://x", true},
      {"\u212Aey://x", false},     {"vleſs://x", false},
      {"http\u00df://x", false},
  };
  for (const auto& c : cases) {
    Result<ProxyNode> n = line(c.link);
    EXPECT_EQ(n.has_value(), c.node) << c.link;
    if (n) {
      EXPECT_EQ(n->Protocol, "unsupported") << c.link;
      EXPECT_EQ(n->ID, subscriptionHash(JSString(c.link))) << c.link;
    }
  }
}

// The scheme checks against RE2 itself over every BMP character (no
// character beyond it folds onto an ASCII letter): a character that RE2's
// (?i) takes as a letter makes a link line, one that folds onto "s" or "k"
// completes a known unsupported kind.
TEST(ParseSubscription, SchemeLettersFoldAsRE2Does) {
  RE2 scheme("(?i)^[a-z][a-z0-9+.-]*://");
  RE2 unsupported("(?i)^(?:hysteria2?|hy2|tuic|wireguard|ssr|socks5?|https?)://");
  ASSERT_TRUE(scheme.ok() && unsupported.ok());
  size_t letters = 0;
  for (char32_t c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    appendUTF8(ch, c);
    letters += RE2::PartialMatch(ch + "://", scheme);
    for (const std::string& link : {ch + "://x", "a" + ch + "://x"}) {
      const bool isLink = RE2::PartialMatch(link, scheme);
      // Another line keeps the body whole when this one is only set aside.
      const Result<ParsedNodes> r = ParseSubscription(link + "\nhttp://x", options());
      ASSERT_EQ(!refused(r), isLink) << "U+" << std::hex << uint32_t(c);
    }
    for (const std::string& link : {"http" + ch + "://x", "soc" + ch + "s://x"}) {
      ASSERT_EQ(line(link).has_value(), RE2::PartialMatch(link, unsupported)) << "U+" << std::hex << uint32_t(c);
    }
  }
  EXPECT_EQ(letters, 54u);  // A-Z, a-z, U+017F, U+212A
}

TEST(ParseSubscriptionLine, CountsLineLengthInUTF16Units) {
  // "hysteria2://" (12 units) and then the unit text until the line is that long.
  auto of = [](std::string_view unit, size_t units) {
    const size_t each = unit.size() == 4 ? 2 : 1;
    std::string s = "hysteria2://";
    for (size_t n = 12; n < units; n += each) s += unit;
    return s;
  };
  EXPECT_TRUE(line(of("a", 16384)));
  EXPECT_FALSE(line(of("a", 16385)));
  EXPECT_TRUE(line(of("中", 16384)));  // 3 bytes, one unit each
  EXPECT_FALSE(line(of("中", 16385)));
  EXPECT_EQ(jsUTF16Length(of("😀", 16384)), 16384u);  // 12 + 2 * 8186
  EXPECT_TRUE(line(of("😀", 16384)));
  EXPECT_FALSE(line(of("😀", 16384) + "a"));
}

// The record rule allows hosts of 253 code points; an IPv6 zone could make a
// valid-looking host longer, and such a node would spoil the whole snapshot.
TEST(ParseSubscriptionLine, SetsAsideWhatTheNodeRuleRefuses) {
  auto vmessAt = [](std::string_view host) {
    return "vmess://" + base64(R"({"add":")" + std::string(host) +
                               R"(","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"ws","tls":"tls","sni":"s.example.com","host":"s.example.com"})");
  };
  Result<ProxyNode> fits = line(vmessAt("fe80::1%" + std::string(245, 'z')));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->Host.size(), 253u);
  EXPECT_FALSE(line(vmessAt("fe80::1%" + std::string(246, 'z'))).has_value());
}

TEST(ParseSubscription, ReadsPlainAndBase64Bodies) {
  const std::vector<std::string> links = {vmess(), kRealityNoFP, kVLESSTLS, kTrojan, kSS, kHysteria};
  const std::string plain = joined(links);
  Result<ParsedNodes> p = ParseSubscription(plain, options());
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Nodes.size(), links.size());
  EXPECT_TRUE(p->Quarantined.empty());
  EXPECT_FALSE(p->AuthoritativeEmpty);
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(p->Nodes[i], parseSubscriptionLine(links[i], int64_t(i), options()).value_or(ProxyNode{})) << links[i];
    EXPECT_TRUE(p->Nodes[i].Validate()) << links[i];
  }

  for (const std::string& body :
       {wrapped(plain), base64(plain), "\r\n  " + wrapped(plain) + "\r\n", wrapped("\xEF\xBB\xBF" + plain),
        joined(links, "\r\n"), "\xEF\xBB\xBF" + plain + "\n\n", wrapped("\n" + joined(links, "\n \n\t\n"))}) {
    Result<ParsedNodes> again = ParseSubscription(body, options());
    ASSERT_TRUE(again.has_value()) << body;
    EXPECT_EQ(*again, *p) << body;
  }

  // One link alone is a plain body: "://" decides.
  Result<ParsedNodes> one = ParseSubscription(kSS, options());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Nodes.size(), 1u);
}

TEST(ParseSubscription, RefusesBrokenBodies) {
  const std::string plain = joined({kVLESSTLS, kSS});
  struct Case {
    std::string what;
    std::string body;
  } cases[] = {
      {"empty, not authoritative", ""},
      {"only whitespace, not authoritative", " \r\n\t\u3000\n"},
      {"a space inside the base64", wrapped(plain).insert(40, " ")},
      {"base64 of something that is not UTF-8", base64("vless://\xff")},
      {"not UTF-8", plain + "\xff"},
      {"an encoded surrogate", plain + "#\xed\xa0\x80"},
      {"an HTML page", "<!DOCTYPE html><html><a href=\"https://example.com\">x</a></html>"},
      {"an HTML page in base64", base64(" \n<html>" + plain)},
      {"a comment line among links", kVLESSTLS + "\n# updated daily\n" + kSS},
      {"a line without a scheme", kVLESSTLS + "\nexample.com:443"},
      {"a scheme that starts with a digit", "1ss://x\n" + kSS},
      {"only blank lines once decoded", base64("\n \n\t\n")},
      {"every link broken", "vless://broken\nss://broken\ntrojan://@:0"},
      {"one link, set aside", "VMESS://x"},
  };
  for (const auto& c : cases) EXPECT_TRUE(refused(ParseSubscription(c.body, options()))) << c.what;
}

TEST(ParseSubscription, KeepsAuthoritativeEmptyBodies) {
  SubscriptionOptions o = options();
  o.AuthoritativeEmpty = true;
  for (std::string_view body : {""sv, " \r\n\t\u3000\n\ufeff"sv}) {
    Result<ParsedNodes> r = ParseSubscription(body, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Nodes.empty());
    EXPECT_TRUE(r->Quarantined.empty());
    EXPECT_TRUE(r->AuthoritativeEmpty);
  }
  // A non-empty body under the option is read as usual.
  Result<ParsedNodes> r = ParseSubscription(kSS, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->AuthoritativeEmpty);
  // An empty list of links is no empty body.
  EXPECT_TRUE(refused(ParseSubscription(base64("\n\n"), o)));
}

TEST(ParseSubscription, QuarantinesBrokenLinksByTheirPosition) {
  const std::vector<std::string> body = {
      "vless://not-a-uuid@v.example.com:443",  // 0
      "",
      kVLESSTLS,                               // 1
      "  ",
      "ss://YWVz@s.example.com:8388",          // 2: no password
      "vmess://eyJ9",                          // 3: not JSON
      "\t",
      "trojan://pw@t.example.com:443?alpn=h2", // 4: parameter outside the set
      "VMESS://x",                             // 5
      "hysteria2://",                          // 6
      "foo://bar",                             // 7
      "vless://6b7c4a3e-0f1d-4e2a-9b8c-7d6e5f4a3b2c@v.example.com:8443?fp=", // 8
      "ss://aes-256-gcm:pass@s.example.com:8388/?plugin=x",                  // 9
  };
  Result<ParsedNodes> r = ParseSubscription(joined(body), options());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Nodes.size(), 1u);
  EXPECT_EQ(r->Nodes[0].Order, 1);
  std::vector<QuarantinedNode> want;
  for (int64_t i : {0, 2, 3, 4, 5, 6, 7, 8, 9}) want.push_back({i, "节点字段不符合冻结格式"});
  EXPECT_EQ(r->Quarantined, want);
}

TEST(ParseSubscription, KeepsTheFirstOfNodesWithOneConnection) {
  const std::vector<std::string> body = {
      kSS,                                              // 0, named SS
      kTrojan,                                          // 1
      "ss://aes-256-gcm:pass@s.example.com:8388#Copy",  // 2: the same connection
      "",
      with(kVLESSTLS, "fp=hellochrome_120"),            // 3: the default, named
      kVLESSTLS,                                        // 4: the same record
      kHysteria,                                        // 5
      "HYSTERIA2" + kHysteria.substr(9),                // 6: another line, another node
      kHysteria,                                        // 7
  };
  Result<ParsedNodes> r = ParseSubscription(joined(body), options());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Quarantined.empty());
  std::vector<int64_t> orders;
  std::vector<std::string> ids;
  for (const ProxyNode& n : r->Nodes) {
    orders.push_back(n.Order);
    ids.push_back(n.ID);
  }
  EXPECT_EQ(orders, (std::vector<int64_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(r->Nodes[0].Name, "SS");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(ParseSubscription, BoundsTheNumberOfLinks) {
  auto body = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "trojan://pw@h" + std::to_string(i) + ".example.com:443\n";
    return s;
  };
  Result<ParsedNodes> max = ParseSubscription(wrapped(body(5000)), options());
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->Nodes.size(), 5000u);
  EXPECT_EQ(max->Nodes.back().Order, 4999);
  EXPECT_TRUE(refused(ParseSubscription(body(5001), options())));
  // Blank lines do not count.
  EXPECT_TRUE(ParseSubscription(body(5000) + "\n\n\n", options()).has_value());
}

TEST(ParseSubscription, BoundsTheBodySize) {
  // A link and one long line that is set aside, exactly n bytes in all.
  auto text = [](size_t n) {
    std::string s = kSS + "\nhysteria2://";
    s.resize(n, 'x');
    return s;
  };
  EXPECT_TRUE(ParseSubscription(text(10485760), options()).has_value());
  EXPECT_TRUE(refused(ParseSubscription(text(10485761), options())));
  EXPECT_TRUE(ParseSubscription(base64(text(10485760)), options()).has_value());
  EXPECT_TRUE(refused(ParseSubscription(base64(text(10485761)), options())));
  // The body limit counts the whitespace around it too.
  std::string body = kSS;
  body.resize(14680064, ' ');
  EXPECT_TRUE(ParseSubscription(body, options()).has_value());
  body.push_back(' ');
  EXPECT_TRUE(refused(ParseSubscription(body, options())));
}

}  // namespace
}  // namespace kestrune
