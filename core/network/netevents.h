// Notices that the machine's network addresses changed: samples them every
// second and reports a new set once it has held for 2 seconds, so a flap
// reports nothing. Loopback and the tunnel's own interfaces are left out.
//
//   NetworkEvents events(readNetworkAddresses, SystemClock(),
//                        [&](const Context& ctx) { return recoverAfterChange(ctx); });
//   events.Start();   // baseline now, then a sample every second
//   events.Stop();    // waits for the worker
//
// Safe for concurrent use; the callback runs on the sampling worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"

namespace kestrune {

struct NetworkAddress {
  std::string Name;     // interface name
  std::string Family;   // "IPv4" or "IPv6"
  std::string Address;  // usual text form
  std::string Netmask;  // as an address of the family
  int64_t ScopeID = 0;  // the interface index for IPv6 link-local unicast, else 0
  bool Internal = false;  // loopback interface or loopback address
  bool operator==(const NetworkAddress&) const = default;
};

using NetworkAddressSource = std::function<Result<std::vector<NetworkAddress>>()>;

// Every address of every interface, interfaces in the system's order.
[[nodiscard]] Result<std::vector<NetworkAddress>> readNetworkAddresses();

// The digest of the addresses that count: lines sorted, SHA-256 in hex.
std::string networkAddressDigest(const std::vector<NetworkAddress>& addresses);

inline constexpr std::chrono::seconds kNetworkSamplePeriod{1};
inline constexpr std::chrono::seconds kNetworkSettle{2};

class NetworkEvents {
 public:
  NetworkEvents(NetworkAddressSource read, Clock& clock = SystemClock(),
                std::function<Status(const Context&)> changed = {});
  ~NetworkEvents();
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // One sample; true when it accepts a change.
  bool Sample();
  // Does nothing when already started.
  void Start();
  // Waits until the worker has ended; does nothing when not started.
  void Stop();

 private:
  const NetworkAddressSource read_;
  Clock& clock_;
  const std::function<Status(const Context&)> changed_;

  std::mutex mu_;
  std::string previous_;
  std::string pending_;
  MonoTime pendingSince_{};
  Context cancel_;
  uint64_t starts_ = 0;  // moved by every Start and Stop
  std::unique_ptr<std::jthread> worker_;
};

}  // namespace kestrune
