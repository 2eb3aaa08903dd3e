# Two entry points (see README.md):
#   make run ARGS="..."   builds the agent and runs it with ARGS
#   make test             builds and runs every test: native, ASan+UBSan, TSan, and Windows (Wine)
# Both install what they need first (scripts/install-deps).

BUILD   ?= $(CURDIR)/build
JOBS    ?= $(shell nproc)
GEN     := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The sanitizer legs: light optimisation and line tables only, which compile fastest.
SANGEN  := -G Ninja -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1 -g1"
# ccache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Libraries whose tests also run under ThreadSanitizer: the concurrency-heavy ones.
TSAN_LIBS ?= ks_core;ks_service;ks_log;ks_net;ks_http;ks_sys;ks_app;ks_api;ks_supervisor;ks_capture
ARGS    ?= -help

.PHONY: deps run test build-native build-asan build-tsan build-windows clean

deps:
	@scripts/install-deps

build-native: deps
	cmake -S . -B $(BUILD)/native $(GEN) -DKS_LEG=
	cmake --build $(BUILD)/native -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD)/asan $(SANGEN) -DKS_SANITIZE=address -DKS_LEG=asan: -DKS_BUILD_APP=OFF
	cmake --build $(BUILD)/asan -j $(JOBS) --target ks_tests_all

build-tsan: deps
	cmake -S . -B $(BUILD)/tsan $(SANGEN) -DKS_SANITIZE=thread -DKS_LEG=tsan: -DKS_BUILD_APP=OFF "-DKS_TEST_LIBS=$(TSAN_LIBS)"
	cmake --build $(BUILD)/tsan -j $(JOBS) --target ks_tests_all

build-windows: deps
	cmake -S . -B $(BUILD)/windows -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_LEG=wine: \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(BUILD)/windows -j $(JOBS)

run: build-native
	$(BUILD)/native/ks-steward $(ARGS)

# One ctest over all four legs, so that the run ends with one summary line.
test: build-native build-asan build-tsan build-windows
	@mkdir -p $(BUILD)/all
	@KS_WINEPREFIX=$(BUILD)/wine-prefix scripts/wine-run cmd /c exit 0 >/dev/null 2>&1 || true
	@printf 'subdirs("%s")\n' $(BUILD)/native $(BUILD)/asan $(BUILD)/tsan $(BUILD)/windows > $(BUILD)/all/CTestTestfile.cmake
	KS_WINEPREFIX=$(BUILD)/wine-prefix TSAN_OPTIONS=halt_on_error=1 \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(BUILD)/all -j $(JOBS) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
