#include "core/network/netevents.h"

#include <algorithm>
#include <utility>

#include "core/service/envelope.h"

namespace kestrune {
namespace {

// The tunnel's own interfaces: their addresses come and go with the connection.
constexpr std::string_view kTunnelInterfaces[] = {"utun50", "ProxyTun", "vbtun0"};

}  // namespace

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
  uint64_t mine = 0;
  {
    std::lock_guard g(mu_);
    if (worker_) return;
    cancel_ = ctx;
    mine = ++starts_;
    // Placeholder so a concurrent Start sees one running; replaced below.
    worker_ = std::make_unique<std::jthread>();
  }
  (void)Sample();
  std::lock_guard g(mu_);
  // A Stop during the first sample took the slot (and a later Start may hold
  // it now): this start is over.
  if (starts_ != mine) return;
  worker_ = std::make_unique<std::jthread>([this, ctx] {
    Ticker tick(clock_, kNetworkSamplePeriod);
    while (tick.Wait(ctx)) {
      if (Sample() && changed_) (void)changed_(ctx);
    }
  });
}

void NetworkEvents::Stop() {
  Context ctx;
  std::unique_ptr<std::jthread> worker;
  {
    std::lock_guard g(mu_);
    ++starts_;
    ctx = std::exchange(cancel_, Context());
    worker = std::move(worker_);
  }
  ctx.Cancel();
  if (worker && worker->joinable()) worker->join();
}

}  // namespace kestrune
