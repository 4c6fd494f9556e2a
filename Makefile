# The two commands that matter: `make run` and `make test`. Everything they need is installed
# by scripts/install-deps.sh (Debian packages) and npm (the page's libraries, from the lock file).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
BUILD := build
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 300
CTEST := ctest --output-on-failure --no-tests=error -j $(JOBS)
# The tests that need neither the real program nor a browser, by ctest label: `make check` and
# the ASan build run them. `tests-<label>` builds only what a label runs (tests/CMakeLists.txt).
CHECK_LABELS := unit http concurrency
empty :=
CHECK_REGEX := $(subst $(empty) $(empty),|,$(CHECK_LABELS))
CHECK_TARGETS := $(addprefix tests-,$(CHECK_LABELS))

.PHONY: all deps deps-run configure build run check test test-release test-asan test-tsan \
        test-fuzz bench fuzz package format format-check lint clean

all: build

# Everything: the program, and the test and benchmark tools.
deps:
	@scripts/install-deps.sh all
	@scripts/npm-deps.sh

# Only what building and running the program needs.
deps-run:
	@scripts/install-deps.sh run
	@scripts/npm-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DSTUDY_BUILD_TESTS=ON \
	  -DSTUDY_BUILD_BENCH=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A first run configures without the tests and benchmarks, so it needs none of their tools; a
# build folder that has them is used as it is.
run: deps-run
	@[[ -f $(BUILD)/build.ninja ]] || cmake -S . -B $(BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Release -DSTUDY_BUILD_TESTS=OFF -DSTUDY_BUILD_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target study-assistant static_assets
	exec $(BUILD)/study-assistant

# The everyday loop: the release build's unit, HTTP and concurrency tests, building only their
# executables.
check: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(CHECK_TARGETS)
	cd $(BUILD) && $(CTEST) -L '$(CHECK_REGEX)'

# CI's full run; the lint reuses the release build's compile commands.
test: deps format-check test-release lint test-asan test-tsan test-fuzz
	@echo "All test runs passed."

test-release: build
	cd $(BUILD) && $(CTEST) -LE fuzz

test-asan: deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTUDY_SANITIZE=address \
	  -DSTUDY_BUILD_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS) --target $(CHECK_TARGETS)
	cd $(ASAN) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) -L '$(CHECK_REGEX)'

test-tsan: deps
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTUDY_SANITIZE=thread \
	  -DSTUDY_BUILD_BENCH=OFF
	cmake --build $(TSAN) -j $(JOBS) --target tests-concurrency
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(CTEST) -L concurrency

$(FUZZ)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSTUDY_FUZZ=ON -DSTUDY_BUILD_TESTS=OFF -DSTUDY_BUILD_BENCH=OFF

test-fuzz: $(FUZZ)/build.ninja
	cmake -S . -B $(FUZZ) -DSTUDY_FUZZ_SECONDS=60
	cmake --build $(FUZZ) -j $(JOBS)
	cd $(FUZZ) && $(CTEST) -L fuzz

fuzz: $(FUZZ)/build.ninja
	cmake -S . -B $(FUZZ) -DSTUDY_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(FUZZ) -j $(JOBS)
	cd $(FUZZ) && $(CTEST) -L fuzz -j 1

bench: build
	$(BUILD)/render_benchmarks
	$(BUILD)/benchmarks
	bench/load/run.sh $(BUILD)
	$(BUILD)/hostile_memory $(BUILD)/load_server
	STUDY_BINARY=$(abspath $(BUILD))/study-assistant FAKE_MODEL=$(abspath $(BUILD))/fake_model \
	  CHROMIUM=/usr/bin/chromium node bench/page/long_conversation.mjs
	STUDY_BINARY=$(abspath $(BUILD))/study-assistant FAKE_MODEL=$(abspath $(BUILD))/fake_model \
	  CHROMIUM=/usr/bin/chromium node bench/page/reload.mjs
	node bench/page/reload_stream.mjs $(BUILD)
	STUDY_BINARY=$(abspath $(BUILD))/study-assistant FAKE_MODEL=$(abspath $(BUILD))/fake_model \
	  CHROMIUM=/usr/bin/chromium node bench/page/freezing_replies.mjs
	STUDY_BINARY=$(abspath $(BUILD))/study-assistant FAKE_MODEL=$(abspath $(BUILD))/fake_model \
	  CHROMIUM=/usr/bin/chromium node bench/page/notes_panel.mjs
	STUDY_BINARY=$(abspath $(BUILD))/study-assistant FAKE_MODEL=$(abspath $(BUILD))/fake_model \
	  CHROMIUM=/usr/bin/chromium node bench/page/chats_search.mjs
	node bench/page/stream_bench.mjs $(BUILD)

package: build
	cd $(BUILD) && cpack

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Fails on any C++ file that clang-format would change; `make format` rewrites them.
format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy with the checks of .clang-tidy over the program's sources, on the release
# build's compile commands (every configure exports them: CMakeLists.txt), a few files to a
# process and $(JOBS) processes at once. The GCC-only warning flags are unknown to clang.
lint: build
	git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy \
	  -p $(BUILD) --quiet --extra-arg=-Wno-unknown-warning-option

clean:
	rm -rf $(BUILD)
