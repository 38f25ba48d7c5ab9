// What the gateway's tests share: a command target that records what reaches
// it, and runtime call requests as the page sends them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gateway/bridge.h"
#include "shell/gateway/security.h"

namespace kestrune::gatewaytest {

// Stands in for the controller: answers every command with ok and the brand
// "answered"; its current view has the brand "current".
class RecordingTarget final : public CommandTarget {
 public:
  CommandResult Command(const Context&, std::string_view raw) override {
    std::lock_guard lk(mu_);
    seen_.emplace_back(raw);
    CommandResult r;
    r.OK = true;
    r.State.Brand = "answered";
    return r;
  }
  AppView View() override {
    AppView v;
    v.Brand = "current";
    return v;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A POST to the runtime call path on the app's host.
inline GatewayRequest runtimePost(std::string body, std::vector<Header> headers = {}) {
  GatewayRequest r;
  r.method = "POST";
  r.host = std::string(kAppHost);
  r.path = std::string(kRuntimeCallPath);
  r.headers = std::move(headers);
  r.body = bodyOf(std::move(body));
  return r;
}

// The body of a Bridge.Command call.
inline std::string bridgeCall(std::string_view callID, std::string_view command) {
  return R"({"object":0,"method":0,"args":{"call-id":")" + std::string(callID) + R"(","methodName":")" +
         std::string(kBridgeCommandName) + R"(","args":[)" + std::string(command) + "]}}";
}

// The policy the page must carry, directive for directive, and the header
// every response of the page must carry with it.
inline constexpr std::string_view kRequiredPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kRequiredHeaderPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace kestrune::gatewaytest
