// The gateway in a real WebKitGTK view under Xvfb: the embedded test page is
// served from the app's scheme through the filter, talks to a bridge, and
// receives pushed views; the hardening refuses what the page may not do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/gateway/assets.h"
#include "shell/gateway/gateway_test_kit.h"
#include "shell/gateway/page_runtime.h"
#include "shell/gateway/webview.h"

namespace kestrune {

KESTRUNE_DECLARE_EMBEDDED(testPageFiles);
KESTRUNE_DECLARE_EMBEDDED(frontendFiles);

namespace {

using namespace std::chrono_literals;

using gatewaytest::RecordingTarget;

struct Logged {
  std::string path;
  std::string origin;
  int status;
  std::string policy;  // the Content-Security-Policy header sent
};

// Runs the main loop until pred holds or the bound passes.
bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 30s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void spinFor(std::chrono::milliseconds d) {
  spinUntil([] { return false; }, d);
}

// The value of an async function body in the page, as JSON text.
std::string callJS(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* json = jsc_value_to_json(v, 0);
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(v);
        } else {
          o->text = std::string("error: ") + (err ? err->message : "?");
          g_clear_error(&err);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(spinUntil([&] { return out.done; })) << body;
  return out.text;
}

class WebViewGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    context = webkit_web_context_new_ephemeral();
    server = new SchemeServer(
        context,
        [](const GatewayRequest& r) {
          GatewayHandler h;
          {
            std::lock_guard lk(slotMu);
            h = slot;
          }
          GatewayResponse resp = h(r);
          std::string origin;
          for (const Header& hd : r.headers) {
            if (g_ascii_strcasecmp(hd.first.c_str(), "Origin") == 0) origin = hd.second;
          }
          std::lock_guard lk(slotMu);
          log.push_back({r.path, origin, resp.status, resp.Get("Content-Security-Policy").value_or("")});
          return resp;
        },
        Background());
  }

  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    // The context hands the scheme's state back when it goes.
    g_object_unref(context);
    context = nullptr;
  }

  void SetUp() override {
    target = std::make_shared<RecordingTarget>();
    bridge = std::make_shared<Bridge>(target);
    scope = NewContext(Background());
    runtime = std::make_unique<PageRuntime>(bridge, scope);
    Result<GatewayHandler> files = frontendHandler(testPageFiles());
    ASSERT_TRUE(files.has_value());
    {
      std::lock_guard lk(slotMu);
      slot = gatewayHandler(*runtime, *files);
      log.clear();
    }
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
    view = newHardenedWebView(context);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }

  void TearDown() override {
    scope.Cancel();  // calls still waiting answer now
    spinFor(200ms);
    gtk_widget_destroy(window);
    spinFor(100ms);
    std::lock_guard lk(slotMu);
    slot = nullptr;
  }

  void loadApp() {
    webkit_web_view_load_uri(view, "kestrune://app/");
    ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results ? window.results.moduleRan : false;") == "true"; }));
  }

  std::vector<Logged> Log() {
    std::lock_guard lk(slotMu);
    return log;
  }

  static inline WebKitWebContext* context = nullptr;
  static inline SchemeServer* server = nullptr;
  static inline std::mutex slotMu;
  static inline GatewayHandler slot;
  static inline std::vector<Logged> log;

  std::shared_ptr<RecordingTarget> target;
  std::shared_ptr<Bridge> bridge;
  Context scope;
  std::unique_ptr<PageRuntime> runtime;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The shipped page, embedded and served as the application serves it: the
// window finds one policy in it, the one the page must carry, and every file
// of the page comes with that policy as the header.
TEST_F(WebViewGateway, TheShippedPageCarriesOnePolicyAndTheHeaderRepeatsIt) {
  Result<GatewayHandler> files = frontendHandler(frontendFiles());
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  {
    std::lock_guard lk(slotMu);
    slot = gatewayHandler(*runtime, *files);
    log.clear();
  }
  bridge->MarkStarted();
  webkit_web_view_load_uri(view, "kestrune://app/");
  ASSERT_TRUE(spinUntil(
      [&] { return callJS(view, "return location.href + ' ' + document.readyState;") == "\"kestrune://app/ complete\""; }));
  EXPECT_EQ(callJS(view,
                   "return Array.from(document.querySelectorAll('meta'))"
                   ".filter(m => m.httpEquiv.toLowerCase() === 'content-security-policy').map(m => m.content);"),
            "[\"" + std::string(gatewaytest::kRequiredPolicy) + "\"]");
  int filesSeen = 0;
  for (const Logged& l : Log()) {
    if (l.path == kRuntimeCallPath) continue;
    ++filesSeen;
    EXPECT_EQ(l.status, 200) << l.path;
    EXPECT_EQ(l.policy, gatewaytest::kRequiredHeaderPolicy) << l.path;
  }
  EXPECT_GE(filesSeen, 3) << "the page, its script and its stylesheet";
}

TEST_F(WebViewGateway, PageLoadsUnderItsPolicyAndTalksToTheBridge) {
  bridge->MarkStarted();
  ASSERT_NO_FATAL_FAILURE(loadApp());
  EXPECT_STREQ(webkit_web_view_get_uri(view), "kestrune://app/");
  EXPECT_EQ(callJS(view, "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content;"),
            "\"" + std::string(gatewaytest::kRequiredPolicy) + "\"");
  EXPECT_EQ(callJS(view, "return window.inlineRan === undefined;"), "true");  // the inline script was refused
  EXPECT_EQ(callJS(view, "try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  // The stylesheet applies (WebKit drops one whose type it does not take under nosniff).
  EXPECT_EQ(callJS(view, "return getComputedStyle(document.body).fontFamily.includes('Noto Sans CJK SC');"), "true");
  // The page's first command, "state", went through the bridge.
  ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results.answers.length;") == "1"; }));
  EXPECT_EQ(callJS(view, "return window.results.answers[0].ok && window.results.answers[0].state.brand;"),
            "\"answered\"");
  ASSERT_EQ(target->Seen().size(), 1u);
  EXPECT_EQ(target->Seen()[0], R"({"type":"state"})");
  // A system query answers too.
  EXPECT_EQ(callJS(view, "return (await window.runSystem(0)).os;"), "\"linux\"");
}

TEST_F(WebViewGateway, PushedViewsArriveAsData) {
  bridge->MarkStarted();
  ASSERT_NO_FATAL_FAILURE(loadApp());
  AppView pushed;
  pushed.Brand = "</script><b>\"'`${x}\\ 品牌";
  std::thread([&] { emitState(view, pushed); }).join();
  ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results.views.length;") == "1"; }));
  std::string brand = callJS(view, "return window.results.views[0].brand === " +
                                       std::string("\"</script><b>\\\"'`${x}\\\\ 品牌\"") + ";");
  EXPECT_EQ(brand, "true");
  EXPECT_EQ(callJS(view, "return document.querySelectorAll('b').length;"), "0");
}

TEST_F(WebViewGateway, CommandWaitsForTheStartAndCanBeCancelled) {
  ASSERT_NO_FATAL_FAILURE(loadApp());
  // The page's "state" is answered before the start; other commands wait.
  ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results.answers.length;") == "1"; }));
  callJS(view, "window.runCommand({type: 'sync'}, 300); return true;");  // given up after a moment
  ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results.answers.length;") == "2"; }));
  EXPECT_EQ(callJS(view, "const a = window.results.answers[1]; return [a.ok, a.error, a.state.brand];"),
            R"([false,"CANCELLED","current"])");
  callJS(view, "window.runCommand({type: 'disconnect'}); return true;");
  spinFor(300ms);
  EXPECT_EQ(callJS(view, "return window.results.answers.length;"), "2");
  EXPECT_EQ(target->Seen(), std::vector<std::string>{R"({"type":"state"})"});
  bridge->MarkStarted();
  ASSERT_TRUE(spinUntil([&] { return callJS(view, "return window.results.answers.length;") == "3"; }));
  EXPECT_EQ(callJS(view, "return window.results.answers[2].ok;"), "true");
  EXPECT_EQ(target->Seen(), (std::vector<std::string>{R"({"type":"state"})", R"({"type":"disconnect"})"}));
}

TEST_F(WebViewGateway, ForeignOriginCannotCall) {
  bridge->MarkStarted();
  // A page of another origin (our scheme, another host) in a plain view of the same context.
  WebKitWebView* foreign = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_ref_sink(foreign);
  webkit_web_view_load_html(foreign, "<p>elsewhere</p>", "kestrune://elsewhere/");
  ASSERT_TRUE(spinUntil([&] { return callJS(foreign, "return document.readyState;") == "\"complete\""; }));
  std::string body = std::string(R"({"object":0,"method":0,"args":{"call-id":"f","methodName":")") +
                     std::string(kBridgeCommandName) + R"(","args":[{"type":"logout"}]}})";
  auto refusedCall = [&] {
    for (const Logged& l : Log()) {
      if (l.path == kRuntimeCallPath && l.origin == "kestrune://elsewhere" && l.status == 403) return true;
    }
    return false;
  };
  // WebKit now and then fails a fresh view's cross-origin fetch before it
  // reaches any scheme handler ("Load failed"); such a try proves nothing, so
  // try again until one reaches the filter.
  std::string result;
  for (int attempt = 0; attempt < 10 && !refusedCall(); ++attempt) {
    result = callJS(foreign, "try { const r = await fetch('kestrune://app/_kestrune/call', "
                             "{method: 'POST', body: '" + body + "'}); return r.status; } "
                             "catch (e) { return 'blocked: ' + String(e); }");
    EXPECT_NE(result, "200");
  }
  // The call reached the filter, which refused it for its origin; the
  // controller never saw it.
  EXPECT_TRUE(refusedCall()) << result;
  EXPECT_TRUE(target->Seen().empty());
  g_object_unref(foreign);
}

TEST_F(WebViewGateway, NavigationAwayIsRefused) {
  bridge->MarkStarted();
  ASSERT_NO_FATAL_FAILURE(loadApp());
  callJS(view, "document.getElementById('away').click(); return true;");
  callJS(view, "location.href = 'https://example.invalid/'; return true;");
  webkit_web_view_load_uri(view, "http://127.0.0.1:9/");
  // A call written as a page address: the filter would pass it, the view
  // must not go there.
  gchar* args = g_uri_escape_string(
      R"({"call-id":"n1","methodName":"kestrune.Bridge.Command","args":[{"type":"disconnect"}]})", nullptr, FALSE);
  const std::string call = "kestrune://app/_kestrune/call?object=0&method=0&args=" + std::string(args);
  g_free(args);
  callJS(view, "location.href = '" + call + "'; return true;");
  webkit_web_view_load_uri(view, call.c_str());
  spinFor(500ms);
  EXPECT_GE(hardeningCounts(view).navigationsRefused, 4);
  for (const std::string& seen : target->Seen()) EXPECT_EQ(seen.find("disconnect"), std::string::npos) << "a navigation ran it";
  // Still the same document, nothing lost.
  EXPECT_EQ(callJS(view, "return [location.href, window.results.moduleRan];"), R"(["kestrune://app/",true])");
  // A fragment change stays allowed; a form submit runs the page's handler but goes nowhere.
  callJS(view, "location.hash = 'part'; return true;");
  EXPECT_EQ(callJS(view, "return location.hash;"), "\"#part\"");
  callJS(view, "document.getElementById('submit').click(); return true;");
  spinFor(300ms);
  EXPECT_EQ(callJS(view, "return [window.results.submits, location.pathname];"), R"([1,"/"])");
}

TEST_F(WebViewGateway, NewWindowsAndPermissionsAreRefused) {
  bridge->MarkStarted();
  ASSERT_NO_FATAL_FAILURE(loadApp());
  EXPECT_EQ(callJS(view, "return window.open('kestrune://app/') === null;"), "true");
  EXPECT_EQ(callJS(view, "const d = Object.getOwnPropertyDescriptor(window, 'open'); "
                         "return [d.writable, d.configurable];"),
            "[false,false]");
  EXPECT_EQ(callJS(view, "return await new Promise((resolve) => navigator.geolocation.getCurrentPosition("
                         "() => resolve('granted'), (e) => resolve(e.code)));"),
            "1");  // PERMISSION_DENIED
  EXPECT_EQ(hardeningCounts(view).permissionsDenied, 1);  // the view asked us, and we said no
  EXPECT_EQ(callJS(view, "return await Notification.requestPermission();"), "\"denied\"");
}

TEST_F(WebViewGateway, NoContextMenu) {
  bridge->MarkStarted();
  ASSERT_NO_FATAL_FAILURE(loadApp());
  callJS(view, "window.menus = 0; window.addEventListener('contextmenu', () => { window.menus += 1; }); return true;");
  // A right click on the page, as the window system delivers it.
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->button.window = GDK_WINDOW(g_object_ref(target));
    ev->button.send_event = TRUE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.x = 40;
    ev->button.y = 40;
    ev->button.button = 3;
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  ASSERT_TRUE(spinUntil([&] { return hardeningCounts(view).contextMenusSuppressed >= 1; }, 10s));
  EXPECT_EQ(callJS(view, "return window.menus;"), "1");  // the page saw the click
  spinFor(300ms);
  int shown = 0;  // a context menu would be a visible popup window of its own
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (w->data != window && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++shown;
  }
  g_list_free(all);
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace kestrune
