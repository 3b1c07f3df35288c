# Two set-up commands for a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# `make install` puts the app under PREFIX, inside DESTDIR when one is given (staged installs).
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps build run cli install install-files package test unit-test sanitize fuzz bench format clean

# The suites that take what peers send (HTTP layer, TLS stream, multipart, settings box, handlers),
# and the transfer queue with its retry pauses, run again under AddressSanitizer and
# UndefinedBehaviorSanitizer; only their targets are built.
SANITIZE_TESTS = test_http_server test_multipart tst_box tst_box_crash test_host_server test_secure_server test_secure_client test_tls_stream test_http_client test_transfer_queue
empty :=
space := $(empty) $(empty)

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)/src/vantrel

cli: build
	$(BUILD)/src/cli/vantrel-cli

# The app, vantrel-cli, the desktop entry, the icons and the AppStream description.
install: build
	@$(MAKE) --no-print-directory install-files

# The same from an existing build, without building again.
install-files:
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, vantrel_<version>-<release>_<arch>.deb in the build folder.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/vantrel_*.deb

# Every test: unit, integration, QML, end-to-end (root only; skipped clearly elsewhere), then the
# sanitizer build of the suites above, then each fuzz target for a short bounded time.
test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory sanitize
	@$(MAKE) --no-print-directory fuzz

sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(SANITIZE_TESTS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^($(subst $(space),|,$(strip $(SANITIZE_TESTS))))$$'

fuzz: deps
	@if command -v clang++ >/dev/null 2>&1; then \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVANTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets && \
	  bash scripts/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS); \
	else echo "fuzz: clang++ not found, fuzz targets skipped"; fi

bench: build
	bash bench/run.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD)
