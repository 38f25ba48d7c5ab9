#include "core/network/netevents.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/service/envelope.h"

namespace kestrune {
namespace {

// The tunnel's own interfaces: their addresses come and go with the connection.
constexpr std::string_view kTunnelInterfaces[] = {"utun50", "ProxyTun", "vbtun0"};

std::string text(int family, const void* bytes) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (::inet_ntop(family, bytes, buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

bool v4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

std::optional<NetworkAddress> readAddress(const ifaddrs& ifa, unsigned index) {
  if (ifa.ifa_addr == nullptr || ifa.ifa_netmask == nullptr) return std::nullopt;
  NetworkAddress a;
  a.Name = ifa.ifa_name;
  const bool loopbackInterface = (ifa.ifa_flags & IFF_LOOPBACK) != 0;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
    a.Family = "IPv4";
    a.Address = text(AF_INET, &addr->sin_addr);
    a.Netmask = text(AF_INET, &mask->sin_addr);
    a.Internal = loopbackInterface || (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
    if (v4Mapped(addr->sin6_addr)) {
      a.Family = "IPv4";
      a.Address = text(AF_INET, addr->sin6_addr.s6_addr + 12);
      a.Netmask = text(AF_INET, mask->sin6_addr.s6_addr + 12);
      a.Internal = loopbackInterface || addr->sin6_addr.s6_addr[12] == 127;
    } else {
      a.Family = "IPv6";
      a.Address = text(AF_INET6, &addr->sin6_addr);
      a.Netmask = text(AF_INET6, &mask->sin6_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&addr->sin6_addr)) a.ScopeID = index;
      a.Internal = loopbackInterface || IN6_IS_ADDR_LOOPBACK(&addr->sin6_addr);
    }
  } else {
    return std::nullopt;  // a link-layer entry, not an address
  }
  if (a.Address.empty() || a.Netmask.empty()) return std::nullopt;
  return a;
}

}  // namespace

Result<std::vector<NetworkAddress>> readNetworkAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::IO(errno, "getifaddrs"));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return Fail(Error::IO(errno, "if_nameindex"));
  std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> ownedNames(names, ::if_freenameindex);
  std::vector<NetworkAddress> out;
  for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
      if (std::optional<NetworkAddress> addr = readAddress(*a, n->if_index)) out.push_back(std::move(*addr));
    }
  }
  return out;
}

std::string networkAddressDigest(const std::vector<NetworkAddress>& addresses) {
  std::vector<std::string> lines;
  for (const NetworkAddress& a : addresses) {
    if (a.Internal) continue;
    if (std::find(std::begin(kTunnelInterfaces), std::end(kTunnelInterfaces), a.Name) != std::end(kTunnelInterfaces)) {
      continue;
    }
    lines.push_back(a.Name + "|" + a.Family + "|" + a.Address + "|" + a.Netmask + "|" + std::to_string(a.ScopeID));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return sha256Hex(joined).value_or(std::string());
}

NetworkEvents::NetworkEvents(NetworkAddressSource read, Clock& clock, std::function<Status(const Context&)> changed)
    : read_(std::move(read)), clock_(clock), changed_(std::move(changed)) {}

NetworkEvents::~NetworkEvents() { Stop(); }

bool NetworkEvents::Sample() {
  Result<std::vector<NetworkAddress>> addresses = read_();
  if (!addresses) return false;
  const std::string digest = networkAddressDigest(*addresses);
  if (digest.empty()) return false;
  std::lock_guard g(mu_);
  if (previous_.empty()) {
    previous_ = digest;  // the first sample is the baseline
    return false;
  }
  if (digest == previous_) {
    pending_.clear();
    return false;
  }
  if (digest != pending_) {
    pending_ = digest;
    pendingSince_ = clock_.Mono();
    return false;
  }
  if (clock_.Mono() - pendingSince_ < kNetworkSettle) return false;
  previous_ = digest;
  pending_.clear();
  return true;
}

void NetworkEvents::Start() {
  Context ctx = NewContext(Background());
  {
    std::lock_guard g(mu_);
    if (worker_) return;
    cancel_ = ctx;
    // Placeholder so a concurrent Start sees one running; replaced below.
    worker_ = std::make_unique<std::jthread>();
  }
  (void)Sample();
  auto worker = std::make_unique<std::jthread>([this, ctx] {
    Ticker tick(clock_, kNetworkSamplePeriod);
    while (tick.Wait(ctx)) {
      if (Sample() && changed_) (void)changed_(ctx);
    }
  });
  std::lock_guard g(mu_);
  worker_ = std::move(worker);
}

void NetworkEvents::Stop() {
  Context ctx;
  std::unique_ptr<std::jthread> worker;
  {
    std::lock_guard g(mu_);
    ctx = std::exchange(cancel_, Context());
    worker = std::move(worker_);
  }
  ctx.Cancel();
  if (worker && worker->joinable()) worker->join();
}

}  // namespace kestrune
