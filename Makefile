JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
CMAKE_FLAGS ?=
# `make install`: where to, and (for packaging) a staging root in front of it.
PREFIX ?= /usr/local
DESTDIR ?=
# Warnings are errors in the project's own test builds only (`make test` sets it).
WERROR ?=
# Line tables instead of full debug information in the builds made here: backtraces and sanitizer
# reports keep their files and lines, and each build takes about a quarter less compile time (CI may
# have two cores). A build of your own with cmake keeps CMake's -g.
LINE_TABLES = -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# A fresh build directory uses Ninja, which compiles a target's sources without waiting for the
# libraries it links; an existing one keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: deps configure build program demo install test test-asan test-tsan test-release format format-check bench clean ui-assets test-ui fuzz real-tools

deps:
	./tools/deps.sh

# The terminal tools that the end-to-end tests connect, from npm at the versions of their lock.
real-tools: deps
	./tools/real-tools/install.sh

# The program embeds the page, whose fonts and marks come from npm.
configure: deps ui-assets
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVC_WERROR=$(or $(WERROR),OFF) $(LINE_TABLES) $(CMAKE_FLAGS)

# Everything, the tests included.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the program (with its web view and the page) and the stand-in service.
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmora-connect velmora-dev-service

# The application against the local stand-in service, in a home folder of its own.
demo: program
	./tools/demo.sh

# The program, its desktop entry and icons under $(DESTDIR)$(PREFIX).
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target velmora-connect
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The format check, every test, then the core's and the application's headless tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer and the threaded suites under
# ThreadSanitizer, and the program built the way a packager builds it; warnings are errors
# throughout.
test: format-check real-tools
	$(MAKE) build WERROR=ON
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-release
	$(MAKE) test-ui

# The program and the core in a Release build (-O3): GCC warns there of things that -O2 does not
# see.
test-release: deps ui-assets
	cmake -S . -B $(RELEASE_BUILD) $(call generator,$(RELEASE_BUILD)) -DCMAKE_BUILD_TYPE=Release -DVC_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target velmora-connect velmora-dev-service

# The sanitizer builds leave out the GTK program and its backend (VC_APP_HEADLESS): what runs
# there is the core, the application core and the single-instance guard, and their tests, which
# is everything such a build holds.
SANITIZER_FLAGS = -DVC_CORE_ONLY=OFF -DVC_APP_HEADLESS=ON -DVC_WERROR=ON

test-asan: deps ui-assets
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DVC_SANITIZE=ON $(SANITIZER_FLAGS) $(LINE_TABLES) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L '^(core|app)$$'

# Only the threaded suites and what they need are built under ThreadSanitizer: the runtime, the
# HTTP client and the relay, and the application's commands, device-login task, health monitor
# and single-instance guard.
TSAN_TARGETS = runtime_test http_client_test relay_test relay_upstream_test relay_proxy_tunnel_test \
  app_commands_test app_link_task_test app_health_monitor_test app_single_instance_test
TSAN_SUITES = ^(Runtime|HttpClient|Relay|Commands|LinkTask|HealthMonitor|SingleInstance)
test-tsan: deps ui-assets
	cmake -S . -B $(TSAN_BUILD) $(call generator,$(TSAN_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVC_TSAN=ON $(SANITIZER_FLAGS) $(LINE_TABLES) $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/core/tests/support/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_SUITES)'

# Lists the tracked C++ files that differ from .clang-format; `make format` rewrites them.
format-check: deps
	./tools/check-format.sh

format: deps
	./tools/check-format.sh --fix

# The page's fonts and marks come from the npm packages pinned in package-lock.json.
ui-assets:
	[ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund
	node ui/build-assets.mjs

# Browser tests of the page in Debian's Chromium; screenshots go to build-ui/screenshots/.
test-ui: deps ui-assets
	node --test ui/tests/

bench: build
	./bench/run

# Each fuzz target under libFuzzer for FUZZ_SECONDS (60) seconds, FUZZ_JOBS (1) at a time;
# `make test` replays the kept corpora without the engine.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./fuzz/run.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(RELEASE_BUILD)
