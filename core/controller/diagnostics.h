// The diagnostics ring: the newest 200 lifecycle, sync and start-up events.
// Requires external synchronisation (the controller's diagnosticsMu).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/json.h"

namespace kestrune {

inline constexpr size_t kDiagnosticsCapacity = 200;
// The stage of the event that names a stored file set aside (its new name as
// the code) because it no longer read: its setting starts again from the default.
inline constexpr std::string_view kStageReset = "reset";
// The stage of the event that names a stored file that could not be read
// now (a read error, no permission): it stays, and is read again at its next
// use. Said once a run for each file.
inline constexpr std::string_view kStageUnreadable = "unreadable";

struct DiagnosticsEvent {
  std::string At;  // RFC 3339 in UTC
  std::string Stage;
  std::string Code;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("at", &DiagnosticsEvent::At),
        jsonField("stage", &DiagnosticsEvent::Stage),
        jsonField("code", &DiagnosticsEvent::Code),
    };
  }
  bool operator==(const DiagnosticsEvent&) const = default;
};

class DiagnosticsRing {
 public:
  void Append(DiagnosticsEvent event);
  // Oldest first.
  std::vector<DiagnosticsEvent> Events() const;

 private:
  std::deque<DiagnosticsEvent> events;
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z": trailing fraction zeros and an all-zero fraction left out.
std::string utcText(int64_t unixMs);

}  // namespace kestrune
