/*
 * Adapts a staging function and a verification check to the controller's Installer. Install stages
 * first and queues quit on a worker only when staging succeeds.
 */
#include "shell/hooks/installer.h"

#include <utility>

namespace kestrune {

shellInstaller::shellInstaller(Stage stage, std::function<bool()> verified, std::function<void()> quit,
                               TaskGroup& workers)
    : stage_(std::move(stage)), verified_(std::move(verified)), quit_(std::move(quit)), workers_(workers) {}

std::shared_ptr<shellInstaller> shellInstaller::ForDriver(std::shared_ptr<NativeDriver> native,
                                                          std::function<void()> quit, TaskGroup& workers) {
  // The lambdas hold native by shared_ptr, and a null driver makes staging unavailable and
  // Verified false.
  Stage stage = [native](const Context& ctx, const Artifact& artifact, const std::string& path,
                         const std::string& envelope) {
    if (!native) return Status(Fail(kComponentsUnavailable));
    return native->Install(ctx, artifact, path, envelope);
  };
  return std::make_shared<shellInstaller>(
      std::move(stage), [native] { return native && native->Verified(); }, std::move(quit), workers);
}

Status shellInstaller::Install(const Context& ctx, const Artifact& artifact, const std::string& path,
                               const std::string& envelope) {
  if (!stage_) return Fail(kComponentsUnavailable);
  // A staging failure is returned as it is, and no quit is queued.
  if (Status st = stage_(ctx, artifact, path, envelope); !st) return st;
  // The quit waits for the controller's stop, which waits for this command.
  if (quit_) workers_.Go([quit = quit_](const Context&) { quit(); });
  return Ok();
}

// An empty verified function counts as not verified.
bool shellInstaller::Verified() { return verified_ && verified_(); }

}  // namespace kestrune
