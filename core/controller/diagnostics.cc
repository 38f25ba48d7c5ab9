/*
 * Keeps a bounded log of diagnostics events and renders Unix milliseconds as the UTC text used for
 * their timestamps.
 */
#include "core/controller/diagnostics.h"

#include <chrono>
#include <cstdio>

namespace kestrune {

void DiagnosticsRing::Append(DiagnosticsEvent event) {
  // Append then trim from the front, so at most kDiagnosticsCapacity events remain and the oldest
  // go first: the 201st append drops the first.
  events.push_back(std::move(event));
  while (events.size() > kDiagnosticsCapacity) events.pop_front();
}

std::vector<DiagnosticsEvent> DiagnosticsRing::Events() const { return {events.begin(), events.end()}; }

std::string utcText(int64_t unixMs) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unixMs)};
  // floor<days> rounds toward the past, so a time before 1970 still gets a time of day from 0 to
  // 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out(buf);
  int64_t frac = hms.subseconds().count();
  // The fraction is 0 to 999 ms: 120 gives ".120", trimmed to ".12", and 0 adds nothing.
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

}  // namespace kestrune
