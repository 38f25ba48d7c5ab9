// Pieces shared by the tests of the helper driver and the connection
// controller: a candidate that the helper accepts, and a recorder of the
// driver's failure callback that a test can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/persisted.h"
#include "core/network/network_driver.h"

namespace kestrune::testing {

inline ProxyNode SampleNode(std::string host = "node.example.com", std::optional<std::string> region = "JP") {
  ProxyNode n;
  n.ID = std::string(64, 'a');
  n.Name = "Tokyo";
  n.Region = std::move(region);
  n.Protocol = "vless";
  n.Host = std::move(host);
  n.Port = 443;
  n.Credential = "0a5b1c2d-0000-4000-8000-000000000001";
  n.Transport = "tcp";
  n.Security = "tls";
  n.SNI = "node.example.com";
  n.Compatible = true;
  n.TCP = true;
  n.UDP = true;
  n.IPv6 = "unknown";
  return n;
}

inline Candidate SampleCandidate() {
  Candidate c;
  c.Node = SampleNode();
  c.Mode = "rule";
  c.Rules.SchemaVersion = 2;
  c.Rules.Sections = {{"direct", {"domain:example.cn"}, {"10.0.0.0/8"}}};
  c.AuthorizedUntil = 1'900'000'000'000;
  return c;
}

// Safe for concurrent use: the callback runs on the heartbeat's worker.
class FailureRecorder {
 public:
  void operator()(std::string_view code) {
    std::lock_guard g(mu_);
    codes_.emplace_back(code);
    cv_.notify_all();
  }
  std::vector<std::string> Codes() const {
    std::lock_guard g(mu_);
    return codes_;
  }
  // Waits in real time, at most `bound`, for n reports.
  bool Await(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return codes_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> codes_;
};

}  // namespace kestrune::testing
