# The two commands of the README: `make test` and `make run`. Both set up what
# they need first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps configure build frontend test test-plain test-frontend test-sanitize test-tsan run package bench bench-window fuzz clean

all: build

deps:
	@scripts/setup.sh

configure: deps frontend
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build build -j$(JOBS)

test: test-plain test-frontend test-sanitize test-tsan

# The page: npm ci, then one index.html, one script module and one stylesheet
# in frontend/dist, which the shell embeds.
frontend: deps
	@cd frontend && npm ci --no-audit --no-fund --loglevel=error && npm run build

# Vitest for the page's helpers, then the built page in headless Chromium.
# Screenshots of every screen go to a fresh temporary directory (printed).
test-frontend: frontend
	cd frontend && npm run test:unit && npm run test:browser

test-plain: build
	ctest --test-dir build --output-on-failure -j$(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# but for the end-to-end tests (label e2e), which run real v2ray in the plain build;
# of those, the desktop shell's (label gui: the window, the binary, the hooks) run
# here too, since they are the only tests of that code. scripts/lsan.supp names the
# system libraries that keep memory until exit.
test-sanitize: deps
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DKESTRUNE_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j$(JOBS) -LE e2e
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --test-dir build-asan --output-on-failure -j$(JOBS) -L gui

# The suites of the concurrent units once more under ThreadSanitizer, core_tests,
# the helper's socket server and rule matcher, and the shell's gateway (the
# end-to-end tests, label e2e, run in the plain build alone); the tests
# tsan_filter, helper_tsan_filter, helper_rules_tsan_filter and
# shell_tsan_filter fail when a test named Concurrent* is left out.
TSAN_FILTER := Runtime*:Clock*:Budget*:Store*:TestKit*:HTTP*:PanelAdapter.*:PolicyServiceTest.*:Native*:ResourceCoordinator*:Selection*:CoreRuntime*:DownloadTest.Concurrent*:SelfCheck*:SyncCoordinatorTest.*:NetworkController*:NetworkEvents*:Controller*:Telemetry*:ExpiryReminders*:Checks*:Report*:Settings*
HELPER_TSAN_FILTER := HelperServer*:ReadLine*:DaemonTest.*:Supervisor.*
HELPER_RULES_TSAN_FILTER := RuleNames.Concurrent*
SHELL_TSAN_FILTER := BridgeTest.*:PageRuntime.*:SystemKeyProviderTest.*:SecretCallTest.*
SHELL_HOOKS_TSAN_FILTER := SubscriptionParserTest.*:ControllerCallbacksTest.*:ShellInstallerTest.*:OpenLinkTest.*:ProbeHookTest.Concurrent*
APP_TSAN_FILTER := QuitGateTest.*:SignalWatcherTest.*:SingleInstanceTest.*:ExitBoundTest.*
test-tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DKESTRUNE_SANITIZE=thread -DKESTRUNE_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target core_tests helper_daemon_tests helper_tests shell_tests shell_hooks_tests app_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/core/core_tests --gtest_filter='$(TSAN_FILTER)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/helper/helper_daemon_tests --gtest_filter='$(HELPER_TSAN_FILTER)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/helper/helper_tests --gtest_filter='$(HELPER_RULES_TSAN_FILTER)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/shell/shell_tests --gtest_filter='$(SHELL_TSAN_FILTER)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/shell/hooks/shell_hooks_tests --gtest_filter='$(SHELL_HOOKS_TSAN_FILTER)'
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build-tsan/shell/app/app_tests --gtest_filter='$(APP_TSAN_FILTER)'

# Only what the demo needs: the demo, the client, its helper and proxy core.
# A display and no demo running are checked before npm ci and the page's build.
run:
	@scripts/run.sh --check
	@$(MAKE) --no-print-directory configure
	@cmake --build build -j$(JOBS) --target kestrune_demo
	@scripts/run.sh

# The Debian package (dpkg-buildpackage, checked by lintian) in build/deb/<BUILD>/:
# BUILD=shipped (default) is configured for the live service, BUILD=test for
# the loopback services of the demo and the tests.
BUILD ?= shipped
package: frontend
	@JOBS=$(JOBS) scripts/package.sh $(BUILD) build/deb/$(BUILD)

bench: build
	@for b in build/bench/bench_*; do echo "== $$b"; $$b; done

# The client's window against a bare WebKitGTK window, side by side on a
# display and bus of the script's own: launch, idle memory and idle CPU.
BENCH_RUNS ?= 10
bench-window: build
	@python3 bench/window_bench.py --runs $(BENCH_RUNS)

# Each fuzz target for FUZZ_SECONDS (default 60), on a clang build of its own.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/setup.sh fuzz
	@CXX=clang++-19 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@scripts/fuzz.sh build-fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz build-deb-shipped build-deb-test frontend/dist
	@[ ! -d debian/kestrune-network ] || dh_clean
