#include "shell/gateway/bridge.h"

#include "core/controller/controller.h"
#include "core/foundation/errors.h"

namespace kestrune {

namespace {

class ControllerTarget final : public CommandTarget {
 public:
  explicit ControllerTarget(ClientController& c) : c_(c) {}
  CommandResult Command(const Context& ctx, std::string_view raw) override { return c_.Command(ctx, raw); }
  AppView View() override { return c_.View(); }

 private:
  ClientController& c_;
};

}  // namespace

std::shared_ptr<CommandTarget> controllerTarget(ClientController& controller) {
  return std::make_shared<ControllerTarget>(controller);
}

Bridge::Bridge(std::shared_ptr<CommandTarget> controller) : controller_(std::move(controller)) {}

CommandResult Bridge::cancelled() {
  CommandResult r;
  r.OK = false;
  r.State = controller_->View();
  r.Error = std::string(kCancelled);
  return r;
}

CommandResult Bridge::Command(const Context& ctx, std::string_view raw) {
  if (ctx.Done()) return cancelled();
  if (!WaitStarted(ctx) || ctx.Done()) return cancelled();
  return controller_->Command(ctx, raw);
}

void Bridge::MarkStarted() {
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
  }
  cv_.NotifyAll();
}

bool Bridge::Started() {
  std::lock_guard lk(mu_);
  return started_;
}

Status Bridge::WaitStarted(const Context& ctx) {
  std::unique_lock lk(mu_);
  return cv_.Wait(ctx, lk, [&] { return started_; });
}

}  // namespace kestrune
