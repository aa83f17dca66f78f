# Front door. Every target installs what it needs first (make setup is idempotent).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# ccache keeps its default folder in the home directory, so fresh clones on the same
# machine (CI) reuse earlier compilations.

.PHONY: setup build test test-release test-asan demo bench clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# Unit and end-to-end tests under AddressSanitizer + UBSan, then in the release build.
test: test-asan test-release

test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

demo: build
	@bash scripts/demo.sh

bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@bash scripts/bench.sh

clean:
	rm -rf build
