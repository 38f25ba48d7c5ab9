/*
 * Orders the endpoints for one attempt and keeps per-endpoint failure state between attempts, all
 * under one mutex. Candidates builds a base order, drops excluded and blocked endpoints, then
 * moves the sticky endpoint to the front. Success and Failure are the only writers. Success clears
 * an endpoint's health and makes it sticky. Every third failure opens a block that doubles each
 * time up to a cap.
 */
#include "core/service/endpoints.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/foundation/runtime.h"

namespace kestrune {

EndpointPool::EndpointPool(std::vector<APIEndpoint> endpoints, NowFunc now)
    : endpoints(std::move(endpoints)),
      now(now ? std::move(now) : NowFunc([] { return SystemClock().WallMs(); })) {}

std::vector<APIEndpoint> EndpointPool::Candidates(const std::optional<Policy>& policy) const {
  std::lock_guard lock(mu);
  // Read once, so every block and stickiness test in this call uses the same instant.
  const int64_t t = now();

  // Pointers into the const endpoints vector; copies are made only for the result.
  std::vector<const APIEndpoint*> order;
  std::set<std::string_view> excluded;
  if (policy) {
    // Only listed ids the pool holds are kept, in the listed order; pool endpoints the policy does
    // not list are left out.
    for (const std::string& id : policy->Endpoints.OrderedIDs) {
      auto it = std::find_if(endpoints.begin(), endpoints.end(),
                             [&](const APIEndpoint& ep) { return ep.ID == id; });
      if (it != endpoints.end()) order.push_back(&*it);
    }
    excluded.insert(policy->Endpoints.TemporarilyDisabledIDs.begin(),
                    policy->Endpoints.TemporarilyDisabledIDs.end());
  } else {
    for (const APIEndpoint& ep : endpoints) order.push_back(&ep);
    // Stable, so endpoints of equal priority keep their configuration order: priorities 20, 10, 10
    // for A, B, C give B, C, A.
    std::stable_sort(order.begin(), order.end(),
                     [](const APIEndpoint* a, const APIEndpoint* b) { return a->Priority < b->Priority; });
  }

  std::vector<APIEndpoint> out;
  for (const APIEndpoint* ep : order) {
    if (excluded.contains(ep->ID)) continue;
    // Strict comparison: at exactly blockedUntil the endpoint is back.
    if (auto h = health.find(ep->ID); h != health.end() && h->second.blockedUntil > t) continue;
    out.push_back(*ep);
  }
  if (stickyUntil > t) {
    auto it = std::find_if(out.begin(), out.end(), [&](const APIEndpoint& ep) { return ep.ID == stickyID; });
    // Moves the sticky endpoint to the front and keeps the others' order: B, C, A with A sticky
    // gives A, B, C. An excluded or blocked sticky endpoint stays out.
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

void EndpointPool::Success(std::string_view id) {
  std::lock_guard lock(mu);
  // Erasing resets opens too, so the next block is the first length again.
  if (auto h = health.find(id); h != health.end()) health.erase(h);
  stickyID = std::string(id);
  stickyUntil = now() + kStickyMs;
}

void EndpointPool::Failure(std::string_view id) {
  std::lock_guard lock(mu);
  auto [h, _] = health.try_emplace(std::string(id));
  endpointHealth& e = h->second;
  e.failures += 1;
  if (e.failures >= kFailuresPerBlock) {
    // opens 0, 1, 2, 3 give 60000, 120000, 240000, then min(480000, 300000) = 300000. Capping
    // opens at kMaxOpens keeps the shift small. A new block replaces the end time from this
    // moment, even during a block.
    e.blockedUntil = now() + std::min(kFirstBlockMs << e.opens, kLongestBlockMs);
    e.opens = std::min(e.opens + 1, kMaxOpens);
    e.failures = 0;
  }
  // Any counted failure of the sticky endpoint ends its stickiness at once, even without a block;
  // failures of other endpoints leave it.
  if (id == stickyID) {
    stickyID.clear();
    stickyUntil = 0;
  }
}

std::shared_ptr<EndpointPool> NewEndpointPool(std::vector<APIEndpoint> endpoints, EndpointPool::NowFunc now) {
  return std::make_shared<EndpointPool>(std::move(endpoints), std::move(now));
}

}  // namespace kestrune
