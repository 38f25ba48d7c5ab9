// Debian's v2ray as a node server on 127.0.0.1, on a port that was free, with
// a freedom outbound: what a proxy node is to the client, on the loopback.
//
//   V2RayServer node("vless-tls");
//   node.Launch({.protocol = "vless", .settings = R"({"clients":[...],"decryption":"none"})",
//                .streamSettings = V2RayTLSStream(node, "tcp", ca.IssueServer())});
//   ASSERT_TRUE(node.AwaitReady()) << node.Log();  ... node.Port() ...
//
// Launch several, then await each: they start in parallel. Always stopped by
// the destructor (process group, SIGTERM, then SIGKILL).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "testing/child_process.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

inline constexpr std::string_view kV2RayPath = "/usr/bin/v2ray";

struct V2RayInbound {
  std::string protocol{};
  std::string settings{};        // JSON object text
  std::string streamSettings{};  // JSON object text; empty for plain TCP
  // Only inside a test's own network namespace may it listen beyond loopback.
  std::string listen = "127.0.0.1";
  int port = 0;  // 0: one that is free
};

class V2RayServer {
 public:
  explicit V2RayServer(std::string_view name);
  ~V2RayServer();
  V2RayServer(const V2RayServer&) = delete;
  V2RayServer& operator=(const V2RayServer&) = delete;

  // Starts v2ray listening on 127.0.0.1 at the inbound's port, else a free
  // one; does not wait.
  bool Launch(const V2RayInbound& inbound);
  // Waits until the port accepts connections. A port taken meanwhile by
  // someone else makes v2ray exit: it is started again, on another port
  // unless the inbound names one.
  [[nodiscard]] bool AwaitReady(std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool Start(const V2RayInbound& inbound) { return Launch(inbound) && AwaitReady(); }
  void Stop();

  int Port() const { return port_; }
  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  // A file in the server's own temporary directory, removed with it.
  std::string WriteFile(std::string_view name, std::string_view content) const;
  // The configuration and what v2ray wrote, for failure messages.
  std::string Log() const;

 private:
  std::string name_;
  std::filesystem::path dir_;
  V2RayInbound inbound_;
  std::string config_;
  int port_ = -1;
  std::unique_ptr<ChildProcess> child_;
};

// Stream settings for a TLS inbound with that certificate: its files go into
// the server's directory.
std::string V2RayTLSStream(const V2RayServer& server, std::string_view network, const CertKey& cert,
                           std::string_view wsPath = "");

}  // namespace kestrune::testing
