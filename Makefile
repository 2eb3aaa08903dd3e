# Two entry points (see README.md):
#   make run              builds the agent and runs the demo: the agent against tools/sim-api,
#                         supervising two demo agents, everything under build/demo (Ctrl-C stops)
#   make run ARGS="..."   builds the agent and runs it with ARGS
#   make test             builds and runs every test: under ASan+UBSan (the native tests), TSan,
#                         and Windows (Wine); the plain build is for `make run` and benchmarks
#   make bench            builds the benchmarks (Release) and runs them
#   make fuzz             runs every fuzz target for FUZZ_SECONDS with a random seed (make test
#                         runs each for a bounded time with a fixed seed)
# Each installs what it needs first (scripts/install-deps run, test or bench): `make run` only the
# compiler, the build tools and the libraries the program links.

BUILD   ?= $(CURDIR)/build
JOBS    ?= $(shell nproc)
GEN     := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The legs that only run the tests (ASan+UBSan, TSan, Windows) compile in unity batches, which
# parses each batch's shared headers once (KS_UNITY in cmake/ks.cmake), and the tests' own code
# unoptimised (KS_TEST_OPT); the plain build does neither.
TESTLEG := -DKS_UNITY=ON -DKS_TEST_OPT=-O0
# The sanitizer legs: light optimisation and line tables only. (-Og compiles their libraries a
# fifth (TSan) to a third (ASan) faster than -O1, but their tests then ran 5% longer, the
# digester's under TSan a third longer.)
SANGEN  := -G Ninja -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1 -g1" $(TESTLEG)
# ccache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# ccache caches compiles with the test framework's precompiled header only with these settings.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Libraries whose tests also run under ThreadSanitizer: the concurrency-heavy ones.
TSAN_LIBS ?= ks_core;ks_service;ks_log;ks_net;ks_http;ks_sys;ks_app;ks_api;ks_supervisor;ks_supervisor_core;ks_services;ks_capture;ks_command
ARGS    ?=

.PHONY: deps deps-run deps-bench run bench test fuzz build-native build-asan build-tsan build-windows clean

deps:
	@scripts/install-deps test
deps-run:
	@scripts/install-deps run
deps-bench:
	@scripts/install-deps bench

build-native: deps
	cmake -S . -B $(BUILD)/native $(GEN) -DKS_LEG= -DKS_BUILD_TESTS=ON
	cmake --build $(BUILD)/native -j $(JOBS)

# The ASan+UBSan leg runs every native test, with the program built the same way for the tests
# that run it.
build-asan: deps
	cmake -S . -B $(BUILD)/asan $(SANGEN) -DKS_SANITIZE=address -DKS_LEG=asan:
	cmake --build $(BUILD)/asan -j $(JOBS) --target ks_tests_all ks-steward

build-tsan: deps
	cmake -S . -B $(BUILD)/tsan $(SANGEN) -DKS_SANITIZE=thread -DKS_LEG=tsan: -DKS_BUILD_APP=OFF "-DKS_TEST_LIBS=$(TSAN_LIBS)"
	cmake --build $(BUILD)/tsan -j $(JOBS) --target ks_tests_all

# The Windows leg only runs the tests: its Release optimises lightly (-O1, no assertions); it
# links with LLVM's linker (cmake/mingw-w64-x86_64.cmake), which is what lets its tests' code go
# unoptimised too.
build-windows: deps
	cmake -S . -B $(BUILD)/windows -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
	  $(TESTLEG) -DKS_LEG=wine: \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(BUILD)/windows -j $(JOBS)

# Configures only when the build folder is new (later CMake changes re-run it from the build
# itself), without the test programs, and builds only the program and what it links.
$(BUILD)/native/build.ninja:
	cmake -S . -B $(BUILD)/native $(GEN) -DKS_LEG= -DKS_BUILD_TESTS=OFF

run: deps-run $(BUILD)/native/build.ninja
ifeq ($(strip $(ARGS)),)
	cmake --build $(BUILD)/native -j $(JOBS) --target ks-steward ks-demo-agent
	scripts/demo --dir $(BUILD)/demo --steward $(BUILD)/native/ks-steward \
	  --agent $(BUILD)/native/tools/demo-agent/ks-demo-agent
else
	cmake --build $(BUILD)/native -j $(JOBS) --target ks-steward
	$(BUILD)/native/ks-steward $(ARGS)
endif

bench: deps-bench
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_LEG= -DKS_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS) --target ks_bench
	$(BUILD)/bench/bench/ks_bench

# Every fuzz target of the ASan+UBSan leg for FUZZ_SECONDS with a random seed, JOBS at a time, each
# going on from the corpus that its earlier explorations left in the build; a failing input is
# left in the target's work folder (its message names it), to be kept as a regression seed.
FUZZ_SECONDS ?= 600
fuzz: build-asan
	sed 's/@SECONDS@/$(FUZZ_SECONDS)/' $(BUILD)/asan/fuzz/explore | xargs -P $(JOBS) -I{} sh -c '{}'

# One ctest over all four legs, so that the run ends with one summary line.
test: build-asan build-tsan build-windows
	@mkdir -p $(BUILD)/all
	@KS_WINEPREFIX=$(BUILD)/wine-prefix scripts/wine-run cmd /c exit 0 >/dev/null 2>&1 || true
	@printf 'subdirs("%s")\n' $(BUILD)/asan $(BUILD)/tsan $(BUILD)/windows > $(BUILD)/all/CTestTestfile.cmake
	KS_WINEPREFIX=$(BUILD)/wine-prefix TSAN_OPTIONS=halt_on_error=1 \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/all -j $(JOBS) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
