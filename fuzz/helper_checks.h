// What every fuzz input of the helper's own decoders must satisfy: the
// request line as the root daemon takes it, and the connection candidate.
// Shared by the fuzz targets and by the replay of fuzz/regressions and
// fuzz/seeds in the helper's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/json.h"
#include "core/network/native.h"
#include "helper/candidate.h"
#include "helper/daemon.h"
#include "helper/identity_key.h"
#include "helper/request.h"

namespace kestrune::fuzz {

inline constexpr std::string_view kFuzzHelperProduct = "kestrune-fuzz";

namespace detail {

// Steps that change nothing, so any request may run to its end.
struct InertSteps final : ConnectionSteps {
  Status Cleanup() override { return Ok(); }
  Status Protect(const HelperCandidate&) override { return Ok(); }
  Status Start(const HelperCandidate&) override { return Ok(); }
  Result<ConnectionProof> Probe() override { return ConnectionProof{}; }
  Status Stop() override { return Ok(); }
};

// The reply must be one line the client reads, echoing what it must echo.
inline const char* checkReply(const std::string& out, std::string_view id) {
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return "not one line";
  nativeReply r;
  if (!DecodeStrict(std::string_view(out).substr(0, out.size() - 1), &r, kNativeReplyMaxBytes)) {
    return "a reply the client refuses";
  }
  if (r.Protocol != kNativeProtocol || r.ProductID != kFuzzHelperProduct || r.ID != id) return "echo wrong";
  if (!r.OK && (!r.Error || !IsKnownCode(*r.Error))) return "a refusal without a known code";
  return nullptr;
}

}  // namespace detail

// A fresh daemon per input takes the line as handshake and as request: every
// reply is one readable line that answers the request's own id, and only a
// line within its action's cap is ever parsed.
inline const char* CheckHelperRequest(std::string_view input) {
  Result<HelperKey> key = HelperKey::Generate();
  if (!key) return "no key";
  HelperDaemon daemon(DaemonOptions{.productId = std::string(kFuzzHelperProduct), .buildId = std::string(64, 'b'),
                                    .version = "1"},
                      std::move(*key), std::make_unique<detail::InertSteps>(), nullptr);
  if (!daemon.Start()) return "no start";
  Result<HelperRequest> parsed = ParseRequest(input);
  if (parsed && input.size() > LineCap(input)) return "a line over its cap was parsed";
  if (!parsed && CodeOf(parsed.error()) != kInvalidInput) return "refusal code";
  const std::string id = parsed ? parsed->id : std::string();
  if (const char* broken = detail::checkReply(daemon.HandleHello(input), id)) return broken;
  if (const char* broken = detail::checkReply(daemon.Handle(input, Background(), 0), id)) return broken;
  daemon.Shutdown();
  return nullptr;
}

// What the decoder accepts writes back to itself, and every node of it
// converts for the compiler.
inline const char* CheckHelperCandidate(std::string_view input) {
  Result<HelperCandidate> candidate = DecodeCandidate(input, size_t(1) << 20);
  if (!candidate) return CodeOf(candidate.error()) == kInvalidInput ? nullptr : "refusal code";
  Result<std::string> written = EncodeJSON(*candidate);
  if (!written) return "an accepted candidate cannot be written";
  Result<HelperCandidate> back = DecodeCandidate(*written, written->size());
  if (!back || !(*back == *candidate)) return "a candidate does not read back";
  const ProxyNode node = ToProxyNode(candidate->Node);
  if (node.Host != candidate->Node.Host || node.Port != candidate->Node.Port) return "the node lost its server";
  for (const HelperNode& n : candidate->Pool) (void)ToProxyNode(n);
  return nullptr;
}

}  // namespace kestrune::fuzz
