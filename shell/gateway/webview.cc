/*
 * Serves the app's custom scheme from a GatewayHandler and hardens each web view that shows the
 * page. SchemeServer turns every WebKit scheme request into a GatewayRequest. Ordinary paths are
 * answered inside the scheme callback, while runtime calls run on a worker group and are finished
 * back on the default main context. hardenWindow injects a document-start script, turns off some
 * settings, and connects handlers that refuse navigation, new windows, permissions and context
 * menus, counting each refusal in a HardeningCounts stored on the view. emitEvent and emitState
 * push JSON to the page through the injected host's receive function.
 */
#include "shell/gateway/webview.h"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/foundation/json.h"

namespace kestrune {

// Runs in every frame before page scripts. It replaces window.open with a fixed no-op and stops
// link clicks in the capture phase. It cancels form submission and drops while still letting page
// handlers run, and cancels non-hash navigations where the Navigation API exists. It also defines
// a frozen, non-configurable __kestruneHost whose receive parses the JSON and dispatches
// kestrune-runtime:event.
const std::string_view kHardeningScript = R"JS((() => {
  "use strict";
  Object.defineProperty(window, "open", { value: () => null, writable: false, configurable: false });
  const linkOf = (target) => (target instanceof Element ? target.closest("a[href], area[href]") : null);
  for (const type of ["click", "auxclick"]) {
    window.addEventListener(type, (event) => {
      if (linkOf(event.target)) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    }, true);
  }
  // The page's own submit handlers (the sign-in form) must still run.
  window.addEventListener("submit", (event) => event.preventDefault(), true);
  for (const type of ["dragover", "drop"]) {
    window.addEventListener(type, (event) => event.preventDefault(), true);
  }
  if (window.navigation) {
    window.navigation.addEventListener("navigate", (event) => {
      if (event.cancelable && !event.hashChange) event.preventDefault();
    });
  }
  const receive = (name, json) => {
    window.dispatchEvent(new CustomEvent("kestrune-runtime:event", { detail: { name, data: JSON.parse(json) } }));
  };
  Object.defineProperty(window, "__kestruneHost", {
    value: Object.freeze({ runtime: "/assets/kestrune-runtime.js", receive }),
    writable: false,
    configurable: false,
  });
})();
)JS";

namespace {

// Deleter for a shared_ptr holding a GObject; a null pointer is skipped.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// WebKit and GLib getters may return null; null becomes an empty string.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// When WebKit gives no method, GET is used; when the URI gives no path or fails to parse, the path
// becomes "/".
GatewayRequest toGatewayRequest(WebKitURISchemeRequest* req) {
  GatewayRequest r;
  r.method = text(webkit_uri_scheme_request_get_http_method(req));
  if (r.method.empty()) r.method = "GET";
  // G_URI_FLAGS_ENCODED leaves percent escapes in place, so the filter receives the raw encoded
  // path and query.
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr)) {
    r.host = text(g_uri_get_host(uri));
    if (g_uri_get_port(uri) >= 0) r.host += ":" + std::to_string(g_uri_get_port(uri));
    r.path = text(g_uri_get_path(uri));
    r.query = text(g_uri_get_query(uri));
    g_uri_unref(uri);
  }
  if (r.path.empty()) r.path = "/";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<Header>*>(out)->emplace_back(name, value);
        },
        &r.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    // The shared_ptr lets every copy of the reader, and of the request holding it, keep the stream
    // alive; the last copy unrefs it.
    std::shared_ptr<GInputStream> stream(body, GObjectUnref());
    r.body = [stream](size_t limit) -> Result<std::string> {
      // Allocates limit bytes, then shrinks to what was read. read_all stops at end of stream, so
      // a shorter body comes back whole and a longer one is cut at limit bytes.
      std::string out(limit, '\0');
      gsize got = 0;
      GError* err = nullptr;
      if (!g_input_stream_read_all(stream.get(), out.data(), limit, &got, nullptr, &err)) {
        // The message is copied before the error is cleared.
        std::string msg = err ? err->message : "read failed";
        g_clear_error(&err);
        return Fail(Error::Other(ErrorKind::IO, msg));
      }
      out.resize(got);
      return out;
    };
  }
  return r;
}

// Copies the body into a memory stream and moves the status and every header into a WebKit
// response before finishing the request.
void finish(WebKitURISchemeRequest* req, GatewayResponse resp) {
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(out, static_cast<guint>(resp.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const Header& h : resp.headers) {
    // For example, text/plain; charset=utf-8 sets the MIME type text/plain, and the full value is
    // still appended below.
    if (g_ascii_strcasecmp(h.first.c_str(), "Content-Type") == 0) {
      // WebKit takes the bare MIME type here; the charset travels in the header.
      const std::string mime = h.second.substr(0, h.second.find(';'));
      webkit_uri_scheme_response_set_content_type(out, mime.c_str());
    }
    soup_message_headers_append(headers, h.first.c_str(), h.second.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(req, out);
  g_object_unref(out);
}

// Carries a referenced request and its finished response from a worker back to the main context.
struct PendingFinish {
  WebKitURISchemeRequest* req;
  GatewayResponse resp;
};

}  // namespace

// Shared between the server object and the scheme callback's user data, so the callback can still
// reach it after the server is destroyed.
struct SchemeServer::State {
  GatewayHandler handler;
  std::unique_ptr<TaskGroup> workers;
  // Once set, every new scheme request is answered 503 without reaching the handler.
  std::atomic<bool> closed{false};
};

SchemeServer::SchemeServer(WebKitWebContext* context, GatewayHandler handler, Context scope)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->workers = std::make_unique<TaskGroup>(scope);
  // Registering the scheme as secure and CORS-enabled lets pages on it count as a secure context
  // and make cross-origin requests to it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The user data is a heap copy of the shared_ptr, deleted by the destroy notify, so State lives
  // as long as the context keeps the scheme.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* req, gpointer data) {
        State* st = static_cast<std::shared_ptr<State>*>(data)->get();
        GatewayRequest r = toGatewayRequest(req);
        // Start-up timing (G_MESSAGES_DEBUG=kestrune): when the page asks for each part.
        g_log("kestrune", G_LOG_LEVEL_DEBUG, "scheme request %s at %" G_GINT64_FORMAT " us", r.path.c_str(),
              g_get_monotonic_time());
        if (st->closed.load()) {
          GatewayResponse gone;
          gone.status = 503;
          gone.Set("Content-Type", "text/plain; charset=utf-8");
          gone.body = "Service Unavailable\n";
          finish(req, std::move(gone));
          return;
        }
        // Only the exact call path goes to a worker. Front-end files, and requests the filter
        // refuses by path, are answered at once.
        if (r.path != kRuntimeCallPath) {
          finish(req, st->handler(r));
          return;
        }
        // A runtime call may wait for the controller's start: never on the main thread.
        g_object_ref(req);
        st->workers->Go([st, req, r = std::move(r)](const Context&) {
          auto* done = new PendingFinish{req, st->handler(r)};
          // A null context means the default main context; finish runs there. The destroy notify
          // then drops the request reference and frees the record.
          g_main_context_invoke_full(
              nullptr, G_PRIORITY_DEFAULT,
              [](gpointer p) -> gboolean {
                auto* d = static_cast<PendingFinish*>(p);
                finish(d->req, std::move(d->resp));
                // Start-up timing (G_MESSAGES_DEBUG=kestrune): the page's
                // first answer carries the first view it shows.
                g_log("kestrune", G_LOG_LEVEL_DEBUG, "runtime call answered at %" G_GINT64_FORMAT " us",
                      g_get_monotonic_time());
                return G_SOURCE_REMOVE;
              },
              done,
              [](gpointer p) {
                auto* d = static_cast<PendingFinish*>(p);
                g_object_unref(d->req);
                delete d;
              });
        });
      },
      new std::shared_ptr<State>(state_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
}

SchemeServer::~SchemeServer() {
  // The context keeps its own share of the state; from now on it refuses work.
  state_->closed.store(true);
  state_->workers->Stop();
}

namespace {

// Set by hardenWindow as object data; null for a view it never touched, so the handlers below
// depend on hardenWindow attaching the data before connecting them.
HardeningCounts* countsOf(WebKitWebView* view) {
  return static_cast<HardeningCounts*>(g_object_get_data(G_OBJECT(view), "kestrune-hardening"));
}

// A navigation action is used only when its target passes pageNavigationURI, and a new-window
// action is always ignored, with each refusal counted. TRUE marks the decision handled, while
// FALSE leaves every other decision type to WebKit's default.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  HardeningCounts* counts = countsOf(view);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && pageNavigationURI(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        counts->navigationsRefused++;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      counts->windowsRefused++;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null means no new view is created for the request.
GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer) {
  countsOf(view)->windowsRefused++;
  return nullptr;
}

gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  countsOf(view)->permissionsDenied++;
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  countsOf(view)->contextMenusSuppressed++;
  return TRUE;
}

}  // namespace

// The counts are attached before any signal is connected, so every handler finds them. Unsetting
// the drag destination removes the widget's own drop target, and the injected script cancels drops
// inside the page.
void hardenWindow(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), "kestrune-hardening", new HardeningCounts(),
                         [](gpointer p) { delete static_cast<HardeningCounts*>(p); });
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_drag_dest_unset(GTK_WIDGET(view));

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string source(kHardeningScript);
  // Injected into all frames at document start, so the hardening runs before any page script.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
}

// The view holds its own reference to the content manager, so this one is dropped right after
// construction.
WebKitWebView* newHardenedWebView(WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  hardenWindow(view);
  return view;
}

// Returns a copy; a view hardenWindow never saw gives all-zero counts.
HardeningCounts hardeningCounts(WebKitWebView* view) {
  const HardeningCounts* counts = countsOf(view);
  return counts ? *counts : HardeningCounts{};
}

namespace {

// A weak reference, so a queued event never keeps a closed view alive; once the view is gone, the
// event is dropped.
struct PendingEvent {
  GWeakRef view;
  std::string name;
  std::string json;
};

}  // namespace

// Delivery always happens on the default main context; if the caller already owns it, the function
// may run before this call returns.
void emitEvent(WebKitWebView* view, std::string name, std::string json) {
  auto* ev = new PendingEvent{{}, std::move(name), std::move(json)};
  g_weak_ref_init(&ev->view, view);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* ev = static_cast<PendingEvent*>(p);
        auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(&ev->view));
        if (!target) return G_SOURCE_REMOVE;
        // GVariant strings must be valid UTF-8, so an invalid payload is dropped with a warning
        // instead of being sent.
        if (!g_utf8_validate(ev->json.data(), static_cast<gssize>(ev->json.size()), nullptr)) {
          g_warning("event %s not sent: its JSON text is not UTF-8", ev->name.c_str());
          g_object_unref(target);
          return G_SOURCE_REMOVE;
        }
        // The name and data are passed as arguments of the JavaScript function rather than spliced
        // into its source, so they reach receive as plain strings.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(ev->name.c_str()));
        g_variant_builder_add(&args, "{sv}", "data",
                              g_variant_new_take_string(g_strndup(ev->json.data(), ev->json.size())));
        // Does nothing when the page has not defined __kestruneHost; receive itself runs
        // JSON.parse on the data.
        webkit_web_view_call_async_javascript_function(
            target, "const host = window.__kestruneHost; if (host) host.receive(name, data);", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
        g_object_unref(target);
        return G_SOURCE_REMOVE;
      },
      ev,
      [](gpointer p) {
        auto* ev = static_cast<PendingEvent*>(p);
        g_weak_ref_clear(&ev->view);
        delete ev;
      });
}

// If the state cannot be encoded, nothing is sent and no error is reported.
void emitState(WebKitWebView* view, const AppView& state) {
  Result<std::string> json = EncodeJSON(state);
  if (!json) return;
  emitEvent(view, "kestrune:state", std::move(*json));
}

}  // namespace kestrune
