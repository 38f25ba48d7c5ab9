// The transport update downloads use: straight to the update hosts over
// HTTPS, one fresh connection per request, the body streamed through a small
// buffer so a package never sits in memory whole.
//
//   HTTPSDownloadTransport transport;                 // system trust store
//   Result<DownloadResponse> r = transport.Open(ctx, url, 4096, "\"v1\"");
//   while (Result<size_t> n = r->Body->Read(buf, sizeof buf); n && *n > 0) { ... }
//
// Holds no mutable state: any number of threads may call Open at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/download.h"

namespace kestrune {

inline constexpr std::string_view kUpdaterUserAgent = "v2board-client-updater/0.1";

struct DownloadLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds handshake{15000};
  // From the request's start to the end of the response head.
  std::chrono::milliseconds head{15000};
  // The longest silence of the connection, either way.
  std::chrono::milliseconds idle{15000};
};

class HTTPSDownloadTransport final : public DownloadTransport {
 public:
  // roots: a PEM file of trusted roots in place of the system store.
  explicit HTTPSDownloadTransport(std::optional<std::string> roots = std::nullopt, DownloadLimits limits = {});

  // INVALID_INPUT for a URL that is not https; CANCELLED when ctx has ended;
  // UPDATE_DOWNLOAD_FAILED when no complete response head arrived. A redirect
  // comes back as it is, with an empty body.
  [[nodiscard]] Result<DownloadResponse> Open(const Context& ctx, std::string_view url, int64_t offset,
                                              const std::optional<std::string>& etag) override;

 private:
  const std::optional<std::string> roots_;
  const DownloadLimits limits_;
};

}  // namespace kestrune
