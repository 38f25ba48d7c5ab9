// The demo's problem-report collector: it keeps every report it receives as a
// file of its own in a directory and answers with the report's reference code,
// as the operator's collector does.
//
//   ReportCollector reports(configHome + "/reports", uid, gid);
//   feed.Server().Route("POST", "/v1/report", reports.Handler());
//
// Safe for concurrent use (the server answers on several threads).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "testing/https_server.h"

namespace kestrune::demo {

inline constexpr char kReportPath[] = "/v1/report";

class ReportCollector {
 public:
  // Files are made owned by uid:gid, the user who runs the window.
  ReportCollector(std::string dir, uid_t uid, gid_t gid);

  // Stores the body as <dir>/<code>.json and answers {"code":"<code>"}; a
  // body that is not a JSON object is refused with 400 and not kept.
  testing::Response Receive(const testing::Request& request);
  testing::HttpsServer::Handler Handler() {
    return [this](const testing::Request& r) { return Receive(r); };
  }

 private:
  std::mutex mu_;
  const std::string dir_;
  const uid_t uid_;
  const gid_t gid_;
};

}  // namespace kestrune::demo
