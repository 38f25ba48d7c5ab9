// The order in which the panel's API endpoints are tried: by priority or the
// active policy's order, the endpoint that last worked in front for a while,
// and endpoints that keep failing left out for a growing time. Kept in memory
// only; the pool never contacts an endpoint itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/schema.h"

namespace kestrune {

class EndpointPool {
 public:
  // Milliseconds since the Unix epoch.
  using NowFunc = std::function<int64_t()>;

  static constexpr int kFailuresPerBlock = 3;
  static constexpr int64_t kFirstBlockMs = 60000;
  static constexpr int64_t kLongestBlockMs = 300000;
  static constexpr int kMaxOpens = 3;
  static constexpr int64_t kStickyMs = 600000;

  // Without a clock the pool reads the system's wall clock.
  explicit EndpointPool(std::vector<APIEndpoint> endpoints, NowFunc now = {});
  EndpointPool(const EndpointPool&) = delete;
  EndpointPool& operator=(const EndpointPool&) = delete;

  // The endpoints to try now, in order; may be empty. Changes nothing.
  std::vector<APIEndpoint> Candidates(const std::optional<Policy>& policy) const;
  // The endpoint answered correctly: its health is reset and it goes first.
  void Success(std::string_view id);
  // A failure that counts against the endpoint (the caller decides which do).
  void Failure(std::string_view id);

 private:
  struct endpointHealth {
    int failures = 0;          // since the last block or success
    int64_t blockedUntil = 0;  // left out before this time
    int opens = 0;             // blocks since the last success, at most kMaxOpens
  };

  mutable std::mutex mu;
  const std::vector<APIEndpoint> endpoints;
  const NowFunc now;
  std::map<std::string, endpointHealth, std::less<>> health;  // no entry: healthy
  std::string stickyID;
  int64_t stickyUntil = 0;
};

std::shared_ptr<EndpointPool> NewEndpointPool(std::vector<APIEndpoint> endpoints,
                                              EndpointPool::NowFunc now = {});

}  // namespace kestrune
