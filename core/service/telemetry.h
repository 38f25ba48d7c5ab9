// Operation telemetry and problem reports: a bounded queue of small events kept
// in "telemetry.json", uploaded in batches to the hosts of the update feeds,
// and the one-shot problem report.
//
//   auto telemetry = NewTelemetry(dataDir + "/telemetry.json", NewDirectHTTPSTransportTimeout(30s),
//                                 build, [] { return TelemetryInfo{.Version = "1.0"}; });
//   telemetry->Record("connect", GeneralObject().Set("ok", true), /*urgent=*/false);
//   workers.Go([&](const Context& ctx) { telemetry->Run(ctx); });   // until the scope ends
//   Result<std::string> code = telemetry->Report(ctx, note, events, checks);
//
// Delivery is at least once: an upload whose answer arrived but whose removal
// never reached the file (a crash in between) is sent again by the next run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/general_json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/service/http.h"

namespace kestrune {

// The identity members of every post body. Plain data.
struct TelemetryInfo {
  std::string Email{};
  std::string Version{};
  std::string Platform{"linux"};
  std::string Arch{"x64"};
  std::string OS{};
};

// The content of "telemetry.json". Plain data.
struct TelemetryQueue {
  std::string Install{};
  std::vector<GeneralObject> Events{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("install", &TelemetryQueue::Install),
        jsonField("events", &TelemetryQueue::Events),
    };
  }
  // INVALID_INPUT for an install id over 64 code points, more than 1000
  // events, or an event that is not valid.
  [[nodiscard]] Status Validate() const;
};

inline constexpr size_t kTelemetryMaxEvents = 1000;
inline constexpr size_t kTelemetryMaxMembers = 40;
inline constexpr size_t kTelemetryMaxText = 512;
inline constexpr size_t kTelemetryBatch = 200;
inline constexpr size_t kTelemetryFileCap = 4194304;
inline constexpr int64_t kTelemetryReplyCap = 4096;
inline constexpr std::chrono::seconds kTelemetrySaveEvery{15};
inline constexpr std::chrono::seconds kTelemetryTick{15};
inline constexpr int kTelemetryUploadTicks = 12;
inline constexpr std::chrono::seconds kTelemetryUrgentPause{5};
inline constexpr std::chrono::seconds kTelemetryUploadLimit{20};

// 1 to 40 members, names of a letter and up to 31 letters, digits or "_",
// values null, booleans, finite numbers or UTF-8 texts of at most 512 bytes.
bool validTelemetryEvent(const GeneralObject& event);

// A copy in which texts over 512 bytes lose whole characters from their end
// (an invalid byte counts as one) until they fit. Names are not checked.
GeneralObject normalizeEvent(const GeneralObject& fields);

// The event queue and its uploads. Safe for concurrent use: any thread may
// call every operation; Run is one worker.
class Telemetry {
 public:
  using InfoHook = std::function<TelemetryInfo()>;

  // Use NewTelemetry.
  Telemetry(std::string path, std::shared_ptr<Transport> http, std::vector<std::string> urls,
            InfoHook info, Clock& clock, std::shared_ptr<FileSystem> fs);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // At least one upload base.
  bool Enabled() const { return !urls_.empty(); }
  // "https://" + host (with port), one per https update feed URL, in order.
  const std::vector<std::string>& URLs() const { return urls_; }
  std::string Install() const;

  // Adds one event of the type with "type" and "at" set; an event that is not
  // valid is dropped. Urgent events are written at once and wake Run.
  void Record(std::string_view type, const GeneralObject& fields, bool urgent);
  // Writes the queue file when the queue changed. Writes run one at a time, so
  // an older copy never replaces a newer one.
  void Persist();
  // The newest n events, oldest first.
  std::vector<GeneralObject> Recent(size_t n) const;
  // Uploads until the queue is empty or a post fails (its error; the queue
  // keeps what was not accepted). Ok at once when an upload already runs or
  // there is no base.
  [[nodiscard]] Status Flush(const Context& ctx);
  // The upload loop: persists every tick, uploads every 12th tick and 5
  // seconds after an urgent event. Returns when ctx ends.
  void Run(const Context& ctx);
  // Posts one problem report; the collector's six-character reference code.
  [[nodiscard]] Result<std::string> Report(const Context& ctx, std::string_view note,
                                           const std::vector<GeneralObject>& events,
                                           const std::vector<GeneralObject>& checks);

 private:
  friend std::shared_ptr<Telemetry> NewTelemetry(std::string, std::shared_ptr<Transport>, const BuildConfig&,
                                                 InfoHook, Clock&, std::shared_ptr<FileSystem>);
  struct Queued {
    uint64_t seq;  // in memory only: tells an event apart from an equal one
    std::shared_ptr<const GeneralObject> event;
  };
  struct Loop;

  void load();
  void wake();
  [[nodiscard]] Result<std::string> post(const Context& ctx, std::string_view path, const GeneralObject& own);

  const std::string path_;
  const std::shared_ptr<Transport> http_;
  const std::vector<std::string> urls_;
  const InfoHook info_;
  Clock& clock_;
  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<Loop> loop_;  // the one-slot wake signal and the tick

  // Taken before mu_, held across one whole write.
  std::mutex writeMu_;
  mutable std::mutex mu_;
  std::string install_;
  std::deque<Queued> queue_;
  uint64_t nextSeq_ = 1;
  bool flushing_ = false;
  bool dirty_ = false;
  std::optional<MonoTime> saved_;
};

// Loads the queue from path (any failure leaves it empty with a new install
// id) and takes the upload bases from the build's update feed URLs. Never
// fails. A null file system is the real one.
std::shared_ptr<Telemetry> NewTelemetry(std::string path, std::shared_ptr<Transport> http,
                                        const BuildConfig& build, Telemetry::InfoHook info,
                                        Clock& clock = SystemClock(), std::shared_ptr<FileSystem> fs = nullptr);

// A Transport that records the health of each host it reaches as "api" events:
// the first request to a host, every failure and the first success after one.
// Safe for concurrent use.
class ObservedTransport final : public Transport {
 public:
  // A null telemetry records nothing.
  ObservedTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Telemetry> telemetry,
                    Clock& clock = SystemClock());

  [[nodiscard]] Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& req) override;

 private:
  const std::shared_ptr<Transport> inner_;
  const std::shared_ptr<Telemetry> telemetry_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, bool> healthy_;
};

}  // namespace kestrune
