/*
 * Adapts the controller to the bridge and holds commands until the start has been marked.
 * Bridge::Command first checks the caller's scope and lets a "state" command through at once. Any
 * other command waits for MarkStarted, bounded by a timeout on the injected clock, and then calls
 * the target on the caller's thread.
 */
#include "shell/gateway/bridge.h"

#include "core/controller/controller.h"
#include "core/foundation/command.h"
#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"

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

bool answersBeforeStart(std::string_view raw) {
  // Parsed strictly within the command size limit. A parse failure, a non-object, a non-string
  // type or a different case all mean the command must wait; the tests expect a repeated "type"
  // key to wait as well.
  Result<JSONValue> v = StrictJSON(raw, kCommandMaxBytes);
  if (!v || !v->IsObject()) return false;
  std::optional<JSONValue> type = v->Find("type");
  return type && type->IsString() && type->Text() == "state";
}

Bridge::Bridge(std::shared_ptr<CommandTarget> controller, Clock& clock, std::chrono::nanoseconds startBound)
    : controller_(std::move(controller)), clock_(clock), startBound_(startBound) {}

CommandResult Bridge::cancelled() {
  CommandResult r;
  r.OK = false;
  r.State = controller_->View();
  r.Error = std::string(kCancelled);
  return r;
}

CommandResult Bridge::Command(const Context& ctx, std::string_view raw) {
  if (ctx.Done()) return cancelled();
  if (!answersBeforeStart(raw)) {
    // Past the bound the command goes on: the start has overrun its own limits.
    Context bounded = WithTimeout(ctx, clock_, startBound_);
    (void)WaitStarted(bounded);
    // The wait above ends on the start, the bound or the caller's cancellation, and its status is
    // dropped. Only the caller's own scope is checked next, so an expired bound still lets the
    // command run.
    bounded.Cancel();
    if (ctx.Done()) return cancelled();
  }
  return controller_->Command(ctx, raw);
}

void Bridge::MarkStarted() {
  {
    std::lock_guard lk(mu_);
    // Only the first call sets the flag and wakes waiters; the notify comes after the lock is
    // released.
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
