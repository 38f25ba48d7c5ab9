// What every fuzz input must satisfy. Shared by the fuzz targets (which crash on
// a broken property) and by the test that replays fuzz/regressions and fuzz/seeds.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/foundation/command.h"
#include "core/foundation/general_json.h"
#include "core/foundation/json.h"
#include "core/service/release.h"
#include "core/service/trust.h"
#include "core/foundation/persisted.h"
#include "core/network/compiler.h"
#include "core/network/rules.h"
#include "core/network/native.h"
#include "core/service/envelope.h"
#include "core/network/sharelink_text.h"
#include "core/network/subscription.h"

namespace kestrune::fuzz {

// Anything the reader accepts, the writer writes; what it writes, the reader
// accepts; and writing that again changes nothing. Returns the broken property.
inline const char* CheckStrictJSON(std::string_view input) {
  Result<JSONValue> tree = StrictJSON(input, 1 << 20);
  if (!tree) return CodeOf(tree.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  Result<std::string> out = EncodeJSON(*tree);
  if (!out) return "writer refuses what the reader accepted";
  Result<JSONValue> again = StrictJSON(*out, out->size());
  if (!again) return "reader refuses the writer's output";
  Result<std::string> twice = EncodeJSON(*again);
  if (!twice || *twice != *out) return "canonical output is not stable";
  return nullptr;
}

// The lenient reader refuses only with INVALID_INPUT; what it accepts the
// writer writes, reading that gives the same value, and writing it again gives
// the same text.
inline const char* CheckGeneralJSON(std::string_view input) {
  Result<GeneralValue> tree = GeneralJSON(input);
  if (!tree) return CodeOf(tree.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  Result<std::string> out = EncodeGeneral(*tree);
  if (!out) return "writer refuses what the reader accepted";
  Result<GeneralValue> again = GeneralJSON(*out);
  if (!again) return "reader refuses the writer's output";
  if (!(*again == *tree)) return "the written value reads back different";
  Result<std::string> twice = EncodeGeneral(*again);
  if (!twice || *twice != *out) return "written text is not stable";
  return nullptr;
}

// Commands are accepted or refused with INVALID_INPUT; an accepted one holds
// only what its type takes, and can be written.
inline const char* CheckCommand(std::string_view input) {
  Result<Command> cmd = ParseCommand(input);
  if (!cmd) return CodeOf(cmd.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  if (!IsCommandType(cmd->Type)) return "unknown type accepted";
  if (cmd->Type != "login" && !(cmd->Email.empty() && cmd->Password.empty())) return "login members";
  if (cmd->Type != "probe-nodes" && !cmd->NodeIDs.empty()) return "probe members";
  if (cmd->Type != "preferences" && cmd->Preferences.has_value()) return "preference members";
  if (!EncodeJSON(*cmd)) return "an accepted command cannot be written";
  return nullptr;
}

// A subscription body is refused whole with SUBSCRIPTION_INVALID, or gives
// nodes that every later step can rely on: each passes the record rule and
// survives the store's write and strict read, ids are unique and are the
// connection fingerprint, positions are in range and apart, and a usable node
// gives the same proxy-core outbound before and after the store. The first byte
// chooses the options (confirmed, authoritative-empty, VMess template verified).
inline const char* CheckSubscription(std::string_view input) {
  const unsigned flags = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  const std::string_view body = input.empty() ? input : input.substr(1);
  SubscriptionOptions options;
  options.ProtocolCapabilities = {"vless-tls", "vless-reality", "trojan-tls", "shadowsocks-aead"};
  if (!(flags & 4)) options.ProtocolCapabilities.push_back("vmess-ws-tls");
  options.Confirmed = (flags & 1) != 0;
  options.AuthoritativeEmpty = (flags & 2) != 0;
  options.Source = "fuzz";

  Result<ParsedNodes> parsed = ParseSubscription(body, options);
  if (!parsed) return CodeOf(parsed.error()) == "SUBSCRIPTION_INVALID" ? nullptr : "refusal code";
  if (parsed->AuthoritativeEmpty) {
    if (!options.AuthoritativeEmpty || !jsTrim(body).empty()) return "authoritative empty without cause";
    return parsed->Nodes.empty() && parsed->Quarantined.empty() ? nullptr : "authoritative empty with content";
  }
  if (parsed->Nodes.empty()) return "no node accepted";
  if (parsed->Nodes.size() + parsed->Quarantined.size() > kSubscriptionMaxLinks) return "too many links";

  std::unordered_set<std::string> ids;
  std::unordered_set<int64_t> positions;
  int64_t last = -1;
  for (const ProxyNode& node : parsed->Nodes) {
    if (!node.Validate()) return "a node breaks the record rule";
    if (!ids.insert(node.ID).second) return "duplicate id";
    if (node.ConnectionFingerprint != node.ID) return "fingerprint differs from id";
    if (node.Compatible != !node.Incompatibility.has_value()) return "compatible and reason disagree";
    if (node.TCP != options.Confirmed || node.UDP != options.Confirmed) return "capability flags";
    if (node.Source != options.Source || node.Group != "全部节点" || node.Region) return "template fields";
    if (node.Order <= last || node.Order >= int64_t(kSubscriptionMaxLinks)) return "node order";
    last = node.Order;
    positions.insert(node.Order);
    Result<std::string> written = EncodeJSON(node);
    if (!written) return "a node cannot be written";
    ProxyNode back;
    if (!DecodeStrict(*written, &back, written->size()) || !(back == node)) return "a node does not read back";
    Result<JSONObject> outbound = CompileOutbound(node);
    if (outbound.has_value() != (node.Compatible && node.TCP && node.UDP)) return "outbound refusal";
    if (outbound) {
      Result<std::string> text = EncodeJSON(*outbound);
      if (!text || !StrictJSON(*text, text->size())) return "an outbound cannot be written";
      Result<JSONObject> stored = CompileOutbound(back);
      if (!stored || EncodeJSON(*stored).value_or("") != *text) return "the stored node gives another outbound";
    }
  }
  last = -1;
  for (const QuarantinedNode& q : parsed->Quarantined) {
    if (q.Index <= last || q.Index >= int64_t(kSubscriptionMaxLinks)) return "quarantine order";
    if (positions.contains(q.Index)) return "a position both kept and set aside";
    if (q.Reason != kQuarantineReason) return "quarantine reason";
    last = q.Index;
  }
  Result<ParsedNodes> again = ParseSubscription(body, options);
  if (!again || !(*again == *parsed)) return "not deterministic";
  return nullptr;
}

// A canonical URL is a fixed point: canonicalising it again gives it back, and
// it is trusted by the origin made of its own scheme, host and port.
inline const char* CheckURL(std::string_view input) {
  Result<CanonicalURL> url = HTTPSURL(input);
  if (!url) return CodeOf(url.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  Result<CanonicalURL> again = HTTPSURL(url->Text);
  if (!again || again->Text != url->Text) return "canonical form is not stable";
  const std::vector<std::string> origins{"https://" + url->HostPort() + "/"};
  Result<std::string> trusted = TrustedURL(input, origins);
  if (!trusted || *trusted != url->Text) return "not trusted by its own origin";
  return nullptr;
}

// A rule set is refused with INVALID_INPUT or accepted whole: then it passes
// its own check, is written, and reads back as the same set in the same text.
// The raw input, taken as one entry, never passes with a shape the rules forbid.
inline const char* CheckRules(std::string_view input) {
  if (validRuleAddress(input) && (input.size() > 64 || input.find('%') != std::string_view::npos)) {
    return "address entry too long or zoned";
  }
  if (validRuleDomain(input)) {
    const std::string_view kind = input.substr(0, input.find(':'));
    if (kind != "domain" && kind != "full" && kind != "keyword" && kind != "regexp") return "unknown kind";
  }
  Rules rules;
  Status st = DecodeStrict(input, &rules, 1 << 20);
  if (!st) return CodeOf(st.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  if (!rules.Validate()) return "accepted set fails its own check";
  if (rules.Sections.size() > kRulesMaxSections) return "too many sections";
  Result<std::string> out = EncodeJSON(rules);
  if (!out) return "an accepted set cannot be written";
  Rules back;
  if (!DecodeStrict(*out, &back, out->size()) || !(back == rules)) return "a written set does not read back";
  Result<std::string> twice = EncodeJSON(back);
  if (!twice || *twice != *out) return "canonical output is not stable";
  return nullptr;
}

// A helper reply line, read as the reply to a fixed request of a fixed build:
// refused with INVALID_INPUT, or a reply that echoes the request, reads back
// unchanged once written, and maps "ok" false to a known code. A handshake it
// accepts carries "ok" true and a signature in the one strict text of its 64
// bytes. The fixed key's private half signed the "hello" seed and is kept nowhere.
inline constexpr std::string_view kFuzzNativeID = "000102030405060708090a0b0c0d0e0f1011121314151617";
inline constexpr std::string_view kFuzzNativeProduct = "kestrune-test";
inline constexpr std::string_view kFuzzNativeBuild =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr std::string_view kFuzzNativeChallenge = "cccccccccccccccccccccccccccccccccccccccccccccccc";
inline constexpr unsigned char kFuzzNativeKey[32] = {
    0x33, 0xb7, 0xaa, 0x89, 0x8d, 0x2e, 0x17, 0x35, 0x4b, 0x7b, 0x3f, 0x1a, 0x75, 0x34, 0x9b, 0xc8,
    0x44, 0x06, 0x09, 0xc2, 0x66, 0x8d, 0x0e, 0xee, 0x72, 0x8c, 0x3e, 0xcd, 0x00, 0xc3, 0x91, 0xdf};

inline const char* CheckNativeReply(std::string_view input) {
  Result<nativeReply> reply = decodeNativeReply(input, kFuzzNativeID, kFuzzNativeProduct, kFuzzNativeBuild);
  if (!reply) return CodeOf(reply.error()) == "INVALID_INPUT" ? nullptr : "refusal code";
  if (input.size() > kNativeReplyMaxBytes) return "over the cap";
  if (reply->Protocol != kNativeProtocol || reply->ID != kFuzzNativeID || reply->ProductID != kFuzzNativeProduct ||
      reply->BuildID != kFuzzNativeBuild) {
    return "echo not checked";
  }
  Result<std::string> written = EncodeJSON(*reply);
  if (!written) return "an accepted reply cannot be written";
  Result<nativeReply> back = decodeNativeReply(*written, kFuzzNativeID, kFuzzNativeProduct, kFuzzNativeBuild);
  if (!back || !(*back == *reply)) return "a reply does not read back";

  Status st = nativeReplyStatus(*reply);
  if (reply->OK != st.has_value()) return "ok and status disagree";
  if (!st) {
    const ErrorCode code = CodeOf(st.error());
    if (!IsKnownCode(code)) return "unknown code returned";
    const bool passed = reply->Error && *reply->Error == code;
    if (!passed && code != "COMPONENTS_UNAVAILABLE") return "code not from the reply";
  }

  const std::string_view key(reinterpret_cast<const char*>(kFuzzNativeKey), sizeof kFuzzNativeKey);
  if (nativeHandshakeValid(*reply, key, kFuzzNativeChallenge, kFuzzNativeProduct, kFuzzNativeBuild)) {
    if (!reply->OK || !reply->Signature) return "handshake accepted without ok or signature";
    std::optional<std::string> sig = decodeBase64URL(*reply->Signature);
    if (!sig || sig->size() != 64) return "handshake accepted a signature that is not 64 bytes";
    for (char c : *reply->Signature) {
      if (c == '=' || c == '+' || c == '/') return "handshake accepted a non-url signature text";
    }
  }
  return nullptr;
}

namespace detail {

inline std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    for (int s = 18; s >= 6; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  return out;
}

// One Ed25519 key for the whole run, and the build that trusts it.
struct ReleaseSigner {
  std::shared_ptr<EVP_PKEY> key;
  BuildConfig build;

  ReleaseSigner() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key.reset(k, EVP_PKEY_free);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    build.UpdateKeys = {{"key-1", std::string(data, static_cast<size_t>(n))}};
    BIO_free(bio);
    build.ProductID = "kestrune-network";
    build.Environment = "test";
    build.Channel = "test";
    build.TrustedUpdateOrigins = {"https://updates.kestrune.net/", "https://mirror.kestrune.net:8443/"};
  }

  std::string Envelope(std::string_view payload) const {
    std::string message(kReleaseDomain);
    message += '\n';
    message.append(payload);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return "{\"keyId\":\"key-1\",\"payload\":\"" + base64URL(payload) + "\",\"signature\":\"" +
           base64URL(std::string_view(reinterpret_cast<const char*>(sig), len)) + "\"}";
  }
};

}  // namespace detail

// A release index is refused with UPDATE_VERIFY_FAILED and nothing else, or
// accepted with every rule of the index holding: unique, trusted artifacts of
// allowed kinds, its sequence as the watermark, the same index again
// unchanged, a lower floor fine and a higher one refused; and the offer for
// any running version is newer, listed and not withdrawn. The first byte
// chooses whether the rest is an envelope text or a payload signed here.
inline const char* CheckRelease(std::string_view input) {
  static const detail::ReleaseSigner signer;
  constexpr int64_t kNow = 1'700'000'000'000;
  const bool sign = !input.empty() && (static_cast<unsigned char>(input[0]) & 1) != 0;
  const std::string_view rest = input.empty() ? input : input.substr(1);
  const std::string envelope = sign ? signer.Envelope(rest) : std::string(rest);
  Result<VerifiedRelease> r = VerifyRelease(envelope, signer.build, std::nullopt, kNow);
  if (!r) return CodeOf(r.error()) == kUpdateVerifyFailed ? nullptr : "refusal code";
  const ReleaseIndex& index = r->Index;
  if (!index.Validate()) return "accepted index fails its own check";
  if (r->Watermark.Version != index.ReleaseSequence || r->Unchanged) return "watermark";
  std::unordered_set<std::string> ids;
  for (const Artifact& a : index.Artifacts) {
    if (!ids.insert(a.ID).second) return "duplicate artifact id";
    if (!TrustedURL(a.URL, signer.build.TrustedUpdateOrigins)) return "untrusted artifact url";
    if (!allowedCombination(a.Platform, a.Arch, a.Format)) return "forbidden combination";
    if (!parseReleaseVersion(a.Version)) return "artifact version does not parse";
  }
  Result<VerifiedRelease> again = VerifyRelease(envelope, signer.build, r->Watermark, kNow);
  if (!again || !again->Unchanged) return "the same index is not unchanged";
  if (index.ReleaseSequence > 1 &&
      !VerifyRelease(envelope, signer.build, Watermark{index.ReleaseSequence - 1, "x"}, kNow)) {
    return "a lower floor refused";
  }
  if (VerifyRelease(envelope, signer.build, Watermark{index.ReleaseSequence + 1, r->Watermark.Hash}, kNow)) {
    return "rollback accepted";
  }
  Result<std::string> written = EncodeJSON(index);
  ReleaseIndex back;
  if (!written || !DecodeStrict(*written, &back, kEnvelopeMaxBytes) || !(back == index)) {
    return "an accepted index does not read back";
  }
  for (const char* running : {"0.0.1", "1.0.0-rc.1", "1.5.0", "v2.0.0+build"}) {
    for (std::string_view platform : {"linux", "darwin", "win32"}) {
      std::optional<Artifact> offer =
          SelectUpdate(platform, "x64", running, [](std::string_view) { return true; }, index);
      if (!offer) continue;
      if (offer->Platform != platform) return "offer for another platform";
      if (std::find(index.WithdrawnIDs.begin(), index.WithdrawnIDs.end(), offer->ID) != index.WithdrawnIDs.end()) {
        return "withdrawn artifact offered";
      }
      if (compareReleaseVersion(*parseReleaseVersion(offer->Version), *parseReleaseVersion(running)) <= 0) {
        return "offer is not newer";
      }
      for (const Artifact& a : index.Artifacts) {
        const auto v = parseReleaseVersion(a.Version);
        if (a.Platform == platform && a.Arch == "x64" && (platform != "darwin" || a.Format == "zip") &&
            std::find(index.WithdrawnIDs.begin(), index.WithdrawnIDs.end(), a.ID) == index.WithdrawnIDs.end() &&
            compareReleaseVersion(*v, *parseReleaseVersion(offer->Version)) > 0) {
          return "a newer candidate was passed over";
        }
      }
    }
  }
  return nullptr;
}

}  // namespace kestrune::fuzz
