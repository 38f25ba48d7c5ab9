// The command bridge: the page's one callable native method, and the start-up
// wait that every command from the page or the shell passes through, so that
// nothing reaches the controller before its start has returned - unless the
// start overruns its own limits, or the command is "state", which reads the
// view and needs no network.
//
//   auto bridge = std::make_shared<Bridge>(controllerTarget(controller));
//   // start-up worker:  (void)controller->Start(ctx); bridge->MarkStarted();
//   CommandResult r = bridge->Command(ctx, R"({"type":"disconnect"})");  // waits for the start
//
// Safe for concurrent use: any number of callers wait on the one signal.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/controller/view.h"
#include "core/foundation/runtime.h"

namespace kestrune {
// How long a command waits for the start: the start's own limits (the
// helper's status query, the 3-second first policy check and one
// synchronisation) with room to spare. A start that hangs past it no longer
// holds the page.
inline constexpr std::chrono::seconds kBridgeStartBound{20};
}  // namespace kestrune

namespace kestrune {

class ClientController;

// Whether a raw command needs nothing of the start: "state" only reads the view.
bool answersBeforeStart(std::string_view raw);

// What the bridge needs of the controller.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual CommandResult Command(const Context& ctx, std::string_view raw) = 0;
  virtual AppView View() = 0;
};

// The controller as a command target; it must outlive the target.
std::shared_ptr<CommandTarget> controllerTarget(ClientController& controller);

class Bridge {
 public:
  // The clock must outlive the bridge.
  explicit Bridge(std::shared_ptr<CommandTarget> controller, Clock& clock = SystemClock(),
                  std::chrono::nanoseconds startBound = kBridgeStartBound);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits for the start, at most the start bound, then runs the command on
  // the caller's thread; "state" runs at once. A scope that ends first gets
  // CANCELLED with the current view, and the command never runs.
  CommandResult Command(const Context& ctx, std::string_view raw);

  // Called once by the start-up worker when the controller's start has
  // returned, whatever its result; later calls do nothing.
  void MarkStarted();
  bool Started();
  // Ok once started; CANCELLED when the scope ends first. No bound of its own.
  [[nodiscard]] Status WaitStarted(const Context& ctx);

 private:
  CommandResult cancelled();

  const std::shared_ptr<CommandTarget> controller_;
  Clock& clock_;
  const std::chrono::nanoseconds startBound_;
  std::mutex mu_;
  CondVar cv_;
  bool started_ = false;
};

}  // namespace kestrune
