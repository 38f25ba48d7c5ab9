// The controller's Installer on this build: hands a verified update to the
// helper and, once it is staged, asks the application to quit (the quit gate
// decides when). Safe for concurrent use.
//
//   TaskGroup shellWorkers(root);
//   auto installer = shellInstaller::ForDriver(driver, [&] { app.RequestQuit(); }, shellWorkers);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/controller/deps.h"
#include "core/foundation/runtime.h"
#include "core/network/native_driver.h"
#include "core/service/release.h"

namespace kestrune {

class shellInstaller final : public Installer {
 public:
  using Stage = std::function<Status(const Context&, const Artifact&, const std::string& path,
                                     const std::string& releaseEnvelope)>;

  // `stage` and `verified` stand for the helper driver; `quit` is made on a
  // new worker of `workers`, which must outlive the installer's calls.
  shellInstaller(Stage stage, std::function<bool()> verified, std::function<void()> quit, TaskGroup& workers);
  static std::shared_ptr<shellInstaller> ForDriver(std::shared_ptr<NativeDriver> native, std::function<void()> quit,
                                                   TaskGroup& workers);

  [[nodiscard]] Status Install(const Context& ctx, const Artifact& artifact, const std::string& path,
                               const std::string& envelope) override;
  bool Verified() override;

 private:
  const Stage stage_;
  const std::function<bool()> verified_;
  const std::function<void()> quit_;
  TaskGroup& workers_;
};

}  // namespace kestrune
