# Front door. Every target installs what it needs first (make setup is idempotent).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# ccache keeps its default folder in the home directory, so fresh clones on the same
# machine (CI) reuse earlier compilations; paths below the checkout are hashed relative
# to it, so a clone in another folder still hits the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build test test-release test-asan test-tsan test-windows windows lint naming demo bench fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The conventions first (the house style, then the naming convention, which builds the
# ASan preset the next step needs anyway), then unit and end-to-end tests under
# AddressSanitizer + UBSan, then the Windows program and its platform layers under Wine.
# Every target is built once: the suites under ASan + UBSan check at least what the release
# build would (make test-release runs them there).
# The Windows libraries build meanwhile, in the background at the lowest priority, so they
# take what CPU the Linux steps leave idle (and the network while sources download);
# test-windows waits for them. They are stopped (their process group: set -m) if a step
# fails; a later run resumes them.
test: setup
	@mkdir -p build
	@set -m; bash scripts/windows-deps.sh >/dev/null 2>build/windows-deps.log & deps=$$!; set +m; \
	  trap 'kill -- -'$$deps' 2>/dev/null' EXIT; \
	  $(MAKE) --no-print-directory lint naming test-asan test-windows

# The house style (.clang-format) on every C++ file, and the one time source (no clock
# read in src/ outside it).
lint: setup
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	bash scripts/clock_check.sh

# The naming convention (.clang-tidy) on src/ and tools/, over the ASan build's compile
# commands; results are cached per translation unit.
naming: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	python3 scripts/naming_check.py build/asan

test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The unit and end-to-end suites under ThreadSanitizer; a race fails the test whose process
# (or child process) it was found in. Suppressions (outside code only): tests/tsan.supp. Kept out of make test for now: it is one
# more full build of every target.
test-tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

test-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

# The whole Windows program, cross-built with MinGW-w64 against the libraries
# scripts/windows-deps.sh builds once per machine (outside the checkout), and its tests run
# under Wine: the unit tests whose subject is not Linux-only, then the end-to-end run (the
# Windows program and agent under Wine, the jump proxy and curl on Linux). The Linux ASan
# build supplies the native devstack jump proxy and file client. A suite that times out
# under Wine is run once more (the test preset says so): on a loaded machine Wine itself
# has stalled a suite mid-case without a fault of ours; a second timeout still fails.
configure_windows = deps=$$(bash scripts/windows-deps.sh) && cmake --preset windows -DCORVANE_WINDOWS_DEPS="$$deps" \
  -DCORVANE_BUILD_TESTS=ON >/dev/null
test-windows: setup
	$(configure_windows)
	cmake --build --preset windows -j $(JOBS)
	ctest --preset windows
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target devstack-jump-proxy devstack-files
	bash tests/windows/e2e.sh build/asan build/windows

# The release artefact: build/windows/corvane-tunnels.exe, linked statically.
windows: setup
	$(configure_windows)
	cmake --build --preset windows -j $(JOBS) --target corvane-tunnels
	@echo "build/windows/corvane-tunnels.exe: $$(stat -c %s build/windows/corvane-tunnels.exe) bytes"
	WINEPREFIX=$(CURDIR)/build/windows/wine-prefix WINEDEBUG=-all DISPLAY= $$(command -v wine64 || echo /usr/lib/wine/wine64) \
	  build/windows/corvane-tunnels.exe -version

demo: build
	@bash scripts/demo.sh

bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@bash scripts/bench.sh

# Every fuzz target (fuzz/CMakeLists.txt) under libFuzzer for FUZZ_TIME seconds each,
# starting from its committed corpus; new inputs gather in build/fuzz/corpus/<name>
# (merge the useful ones into fuzz/corpus/<name> with -merge=1).
FUZZ_TIME ?= 60
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for bin in build/fuzz/fuzzers/*_fuzz; do \
	  name=$$(basename $$bin _fuzz); \
	  mkdir -p build/fuzz/corpus/$$name; \
	  echo "== $$name: $(FUZZ_TIME) s"; \
	  $$bin -max_total_time=$(FUZZ_TIME) -rss_limit_mb=1024 -max_len=65536 build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	done

clean:
	rm -rf build
