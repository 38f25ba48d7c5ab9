#include "shell/run.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/controller/controller.h"
#include "core/controller/reminders.h"
#include "core/foundation/schema.h"
#include "core/foundation/sessionstore.h"
#include "core/foundation/storage.h"
#include "core/network/native.h"
#include "core/network/native_driver.h"
#include "core/network/netevents.h"
#include "core/network/probe.h"
#include "core/network/resources.h"
#include "core/network/rules.h"
#include "core/service/download.h"
#include "core/service/download_transport.h"
#include "core/service/floor.h"
#include "core/service/http.h"
#include "core/service/identity.h"
#include "core/service/panel.h"
#include "core/service/telemetry.h"
#include "shell/app/exit_bound.h"
#include "shell/app/instance.h"
#include "shell/app/shell.h"
#include "shell/app/signal_watcher.h"
#include "shell/gateway/assets.h"
#include "shell/gateway/bridge.h"
#include "shell/gateway/page_runtime.h"
#include "shell/gateway/security.h"
#include "shell/gateway/webview.h"
#include "shell/hooks/autostart.h"
#include "shell/hooks/controller_hooks.h"
#include "shell/hooks/installer.h"
#include "shell/hooks/open_link.h"
#include "shell/hooks/save_dialog.h"
#include "shell/hooks/sleep_watch.h"
#include "shell/keys/secret.h"

namespace kestrune {

KESTRUNE_DECLARE_EMBEDDED(configFiles);
KESTRUNE_DECLARE_EMBEDDED(frontendFiles);
namespace {

constexpr size_t kAssetLimit = 10'485'760;
constexpr char kDevServerVariable[] = "FRONTEND_DEVSERVER_URL";

Result<std::string_view> embedded(std::string_view name) {
  for (const EmbeddedFile& f : configFiles()) {
    if (f.path.size() == name.size() + 1 && f.path.substr(1) == name) return f.bytes;
  }
  return std::unexpected(NewAppError("INVALID_INPUT"));
}

template <typename T>
Status readAsset(std::string_view name, T* target) {
  Result<std::string_view> bytes = embedded(name);
  if (!bytes) return std::unexpected(bytes.error());
  return DecodeStrict(*bytes, target, kAssetLimit);
}

Status invalidConfiguration() { return std::unexpected(NewAppError("invalid embedded configuration")); }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(NewAppError("STORAGE_FAILED"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ResourcePaths resourcePaths(std::string_view executable) {
  std::filesystem::path root = (std::filesystem::path(executable).parent_path() / "..").lexically_normal();
  std::string r = root.string();
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return {r, (std::filesystem::path(r) / "share" / "kestrune").string()};
}

std::string_view startFailureLine(const Error& e) {
  const AppError* app = e.FindApp();
  return app && app->Code == kNoDisplay ? kNoDisplayLine : kStartFailedLine;
}

Status run(const std::vector<std::string>& argv) {
  unsetenv(kDevServerVariable);

  BuildConfig decoded;
  PanelContract contract;
  NativeManifest manifest;
  Rules baseline;
  if (!readAsset("build-config.json", &decoded) || !readAsset("adapter-contract.json", &contract)) {
    return invalidConfiguration();
  }
  Result<BuildConfig> validated = ValidateBuild(decoded);
  if (!validated || !contract.Validate()) return invalidConfiguration();
  const BuildConfig build = *validated;

  std::string version;
  if (Result<std::string_view> v = embedded("version.txt")) version = std::string(trimSpace(*v));
  std::string icon;
  if (Result<std::string_view> i = embedded("icon.png")) icon = std::string(*i);

  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::unexpected(NewAppError("cannot find executable path"));
  self = std::filesystem::canonical(self, ec);
  if (ec) return std::unexpected(NewAppError("STORAGE_FAILED"));
  const ResourcePaths paths = resourcePaths(self.string());

  // The manifest is written by the build beside the helper it describes, so
  // it is read from the resource directory rather than embedded.
  Result<std::string> manifestBytes = readFile(paths.resources + "/native-manifest.json");
  if (!manifestBytes || !DecodeStrict(*manifestBytes, &manifest, kAssetLimit)) return invalidConfiguration();
  if (!readAsset("rules/baseline.json", &baseline) || !baseline.Validate()) return invalidConfiguration();

  const std::string configHome = userConfigDir();
  Result<std::string> dataDir = ensureDataDir(configHome, build.AppID);
  if (!dataDir) return std::unexpected(dataDir.error());
  const std::string data = *dataDir;

  // A second launch hands over to the first and leaves.
  std::atomic<Shell*> shown{nullptr};
  // Registered once the shell exists, kept until everything else is torn
  // down: a second SIGTERM while the first quit winds down must not kill the
  // process half way.
  Context signalScope = NewContext(Background());
  // Once the watcher is gone only the exit remains: a late signal must not
  // turn a finished quit into a kill (exits are slow in sanitizer builds).
  struct IgnoreLateSignals {
    ~IgnoreLateSignals() {
      std::signal(SIGINT, SIG_IGN);
      std::signal(SIGTERM, SIG_IGN);
    }
  } ignoreLate;
  // Armed once the loop has ended; declared before the parts it bounds, so
  // that it goes after them.
  std::optional<ExitBound> exitBound;
  std::optional<SignalWatcher> signals;
  SingleInstance instance;
  // Until the shell is up, and while it quits, the later launch waits. The
  // answer may wait for the main thread; the shell does not go meanwhile.
  std::mutex launchMu;
  Result<InstanceRole> role = instance.Acquire(data, std::function<bool()>([&shown, &launchMu] {
                                                 std::lock_guard lk(launchMu);
                                                 Shell* s = shown.load();
                                                 return s != nullptr && s->Show();
                                               }));
  if (!role) return std::unexpected(role.error());
  if (*role == InstanceRole::Second) return {};

  int gtkArgc = 1;
  std::string program = argv.empty() ? build.ProductID : argv[0];
  char* gtkArgvStore[] = {program.data(), nullptr};
  char** gtkArgv = gtkArgvStore;
  if (!gtk_init_check(&gtkArgc, &gtkArgv)) return std::unexpected(NewAppError(kNoDisplay));
  g_set_prgname(build.ProductID.c_str());
  g_set_application_name(build.Name.c_str());

  Context root = NewContext(Background());
  struct EndRoot {
    Context c;
    ~EndRoot() { c.Cancel(); }
  } endRoot{root};

  Result<GatewayHandler> files = frontendHandler(frontendFiles());
  if (!files) return std::unexpected(files.error());

  TaskGroup workers(root);
  ControllerSlot slot;
  std::function<void()> quit = [&shown] {
    if (Shell* s = shown.load()) s->RequestQuit();
  };

  // 1-5: helper driver, telemetry and the panel.
  NativeDriverSetup setup{
      .manifest = manifest,
      .resources = paths.resources,
      .appRoot = paths.root,
      .packaged = true,
      .endpoint = nativeEndpoint(build, manifest, self.string()),
      .failed = helperFailureHook(slot, workers),
  };
  auto native = std::make_shared<NativeDriver>(std::move(setup));
  auto telemetry = NewTelemetry(data + "/telemetry.json", std::make_shared<DirectHTTPSTransport>(std::chrono::seconds(30)),
                                build, telemetryInfoHook(slot, version));
  auto panelTransport = std::make_shared<ObservedTransport>(
      std::make_shared<HelperTransport>(native, std::make_shared<DirectHTTPSTransport>(std::chrono::seconds(6))),
      telemetry);
  auto panel = std::make_shared<V2BoardAdapter>(build, contract, panelTransport);

  // 6-9: session key, service transport, rules.
  // A prompt nobody answers ends with the quit.
  auto keys = std::make_shared<SystemKeyProvider>(build.AppID, libsecretService(std::chrono::milliseconds(0), root));
  std::shared_ptr<Transport> service =
      std::make_shared<HelperTransport>(native, std::make_shared<DirectHTTPSTransport>(std::chrono::seconds(6)));
  auto rules = NewResourceCoordinator(baseline, NewJSONStore<ResourceCache>(data + "/rules.json", 71'303'168), service,
                                      nullptr, build);
  if (!rules) return std::unexpected(rules.error());

  // 10-11: expiry reminders; their file is read when the first one falls due
  // (and again until a read works).
  std::shared_ptr<ValueStore<ReminderState>> reminderStore = NewJSONStore<ReminderState>(data + "/reminders.json", 65'536);
  auto reminders = std::make_shared<ExpiryReminders>(build.TenantID, reminderSaveHook(reminderStore),
                                                     [&shown](int64_t ms) -> Status {
                                                       // Without a shell nothing is shown: the reminder stays
                                                       // due and is offered again.
                                                       Shell* s = shown.load();
                                                       return s ? s->NotifyExpiry(ms) : Fail(kComponentsUnavailable);
                                                     },
                                                     reminderLoadHook(reminderStore));

  // 12: the proxy core; without it probes answer COMPONENTS_UNAVAILABLE.
  // Hashing it and the helper costs tens of milliseconds, so that runs on a
  // worker while the window comes up; the first probe waits for it.
  auto coreLoaded = std::make_shared<std::promise<ProbeFunc>>();
  std::shared_future<ProbeFunc> coreProbe = coreLoaded->get_future().share();
  workers.Go([coreLoaded, nativeDir = paths.resources + "/native", manifest, targets = build.HealthTargets](
                 const Context&) {
    std::optional<CoreRuntime> core;
    if (Result<CoreRuntime> rt = LoadCoreRuntime(nativeDir, manifest)) core = std::move(*rt);
    coreLoaded->set_value(probeHook(std::move(core), targets));
  });

  GtkSaveDialog saveDialog("导出诊断信息");
  // The hooks are built before the shell that shows their dialogs.
  struct ForwardAsker final : Asker {
    std::atomic<Shell*>* shell;
    explicit ForwardAsker(std::atomic<Shell*>* s) : shell(s) {}
    int Ask(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
            int cancelIndex) override {
      Shell* s = shell->load();
      return s ? s->Ask(title, message, buttons, cancelIndex) : cancelIndex;
    }
  } asker(&shown);

  ControllerDeps deps;
  deps.Build = build;
  deps.Version = version;
  deps.Panel = panel;
  deps.Secure = NewSecureStore(data + "/session.v2.enc", keys);
  deps.Preferences = NewJSONStore<Preferences>(data + "/preferences.json", 16'384);
  deps.PolicyStore = NewJSONStore<PolicyRecord>(data + "/policy.json", 1'048'576);
  deps.ReleaseStore = NewJSONStore<PolicyRecord>(data + "/release-index.json", 1'048'576);
  deps.PolicyFloor = NewPolicyFloorStore(data, build);
  deps.ReleaseFloor = NewReleaseFloorStore(data, build);
  deps.EarlierPolicyFloor = NewEarlierPolicyFloor(data);
  deps.EarlierReleaseFloor = NewEarlierReleaseFloor(data);
  deps.HTTP = service;
  deps.Parse = subscriptionParser(build);
  deps.Probe = deferredProbe(coreProbe);
  deps.Demo = false;
  deps.NetworkDriver = native;
  deps.Download = std::make_shared<ArtifactDownload>(
      data + "/updates", build, std::make_shared<HTTPSDownloadTransport>(),
      [] {
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
      }, diskFreeBytes);
  deps.Resources = *rules;
  deps.Reminders = reminders;
  deps.Installer = shellInstaller::ForDriver(native, quit, workers);
  deps.OpenExternal = linkOpener(asker, xdgOpen());
  deps.ExportDiagnostics = diagnosticsExporter(asker, saveDialog, build.ProductID);
  deps.LaunchAtLogin = launchAtLoginHook({.configHome = configHome, .appId = build.AppID,
                                          .executable = self.string(), .name = build.Name});
  deps.OSCompatible = osCompatible();
  deps.ConfirmInstall = installConfirmer(asker);
  deps.Telemetry = telemetry;
  deps.SelfCheck = selfCheckHook(build);

  std::unique_ptr<ClientController> controller = NewClientController(std::move(deps));
  slot.Set(controllerCalls(*controller));
  auto bridge = std::make_shared<Bridge>(controllerTarget(*controller));

  NetworkEvents monitor(readNetworkAddresses, SystemClock(), networkChangeHook(slot));

  // The web view: its own data directory, the app's scheme through the filter.
  const std::string webData = data + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", webData.c_str(), "base-cache-directory", (webData + "/cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  std::unique_ptr<WebKitWebContext, decltype(&g_object_unref)> webOwner(web, g_object_unref);
  PageRuntime page(bridge, root);
  SchemeServer scheme(web, runtimeSecurity(gatewayHandler(page, *files)), root);

  ShellController calls = controllerFunctions(*controller);
  // Menu and focus commands wait for the start like the page's do.
  calls.command = [bridge](const Context& ctx, const std::string& raw) { (void)bridge->Command(ctx, raw); };
  Shell shell(ShellOptions{
      .name = build.Name,
      .newView =
          [web] {
            WebKitWebView* view = newHardenedWebView(web);
            // One small page: drawn on the CPU, without a GL context and the
            // driver it maps into the web process.
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            webkit_web_view_load_uri(view, "kestrune://app/");
            return GTK_WIDGET(view);
          },
      .stateListener =
          [](GtkWidget* view) {
            return [view](const AppView& state) { emitState(WEBKIT_WEB_VIEW(view), state); };
          },
      .controller = calls,
      .root = root,
      .cancel = [root]() mutable { root.Cancel(); },
      .stopMonitor = [&monitor] { monitor.Stop(); },
  });
  shown.store(&shell);

  if (!startsHidden(argv)) shell.Show();

  std::string iconPath;
  if (!icon.empty()) {
    iconPath = data + "/icon.png";
    std::ofstream(iconPath, std::ios::binary | std::ios::trunc) << icon;
  }
  shell.CreateTray(build.AppID, iconPath);

  SleepWatch sleep("", build.Name, sleepWakeHook(slot, workers));
  (void)sleep.Start();

  signals.emplace(signalScope, [&shown] {
    if (Shell* s = shown.load()) s->RequestQuit();
  });

  // The start-up worker.
  workers.Go([&shell, &controller, bridge, &monitor, root](const Context& ctx) {
    shell.StartNotifications();
    (void)controller->Start(ctx);
    bridge->MarkStarted();
    if (!root.Done()) monitor.Start();
  });

  int rc = shell.Run();
  // The window is gone; a relaunch waits for this process to end, so the
  // teardown below (joining every worker) has a bound.
  exitBound.emplace(kExitLimit);
  sleep.Stop();
  monitor.Stop();
  root.Cancel();
  workers.Wait();
  {
    std::lock_guard lk(launchMu);  // the loop has ended: a launch being answered hears no at once
    shown.store(nullptr);
  }
  if (rc != 0) return std::unexpected(NewAppError("event loop failed"));
  return {};
}

}  // namespace kestrune
