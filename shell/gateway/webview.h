// The gateway on WebKitGTK: the app's URI scheme answering through the
// filtered handler, the hardening of the main window's web view, and the
// push of the application view into the page.
//
//   SchemeServer server(webkit_web_context_get_default(), handler, rootScope);
//   WebKitWebView* view = newHardenedWebView(context);   // hardened before any load
//   webkit_web_view_load_uri(view, "kestrune://app/");
//   emitState(view, controller->View());                  // from any thread
//
// SchemeServer and the WebKit calls belong to the GTK main thread; emitState
// may be called from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/controller/view.h"
#include "core/foundation/runtime.h"
#include "shell/gateway/security.h"

namespace kestrune {

// Runs before anything of the page: no window.open, no link or form
// navigation, no dropped files, no navigation but to a fragment, and the
// receiver of pushed events.
extern const std::string_view kHardeningScript;

// Serves the app's scheme. Runtime calls are answered on workers (they may
// wait for the controller's start); files on the main thread.
class SchemeServer {
 public:
  SchemeServer(WebKitWebContext* context, GatewayHandler handler, Context scope);
  // Ends the workers' scope and joins them; calls still waiting answer first.
  ~SchemeServer();
  SchemeServer(const SchemeServer&) = delete;
  SchemeServer& operator=(const SchemeServer&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the scheme callback, which may outlive this object
};

// What the hardening refused on one view, for tests and diagnostics.
struct HardeningCounts {
  int navigationsRefused = 0;
  int windowsRefused = 0;
  int permissionsDenied = 0;
  int contextMenusSuppressed = 0;
};

// Locks down a web view before its first load: developer tools off, scripts
// may not open windows, no drop target, every permission denied, no context
// menu, navigation only within the app's origin, no new windows, and the
// hardening script first in every frame.
void hardenWindow(WebKitWebView* view);
WebKitWebView* newHardenedWebView(WebKitWebContext* context);
HardeningCounts hardeningCounts(WebKitWebView* view);

// Delivers the "kestrune:state" event with the view to the page, as a JSON
// text argument of a function call. From any thread; dropped when the view
// is gone by the time the main loop runs it.
void emitState(WebKitWebView* view, const AppView& state);
void emitEvent(WebKitWebView* view, std::string name, std::string json);

}  // namespace kestrune
