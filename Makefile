# Velmor Billiard: `make run` builds everything and starts the application,
# `make test` builds everything and runs every test. Both install what is missing.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CI ?=
WERROR := $(if $(CI),ON,OFF)

UI_SOURCES := $(shell find ui web -type f 2>/dev/null) vite.config.ts tsconfig.json package-lock.json
UI_STAMP := $(BUILD)/.ui-stamp
NPM_STAMP := node_modules/.velmor-stamp

.PHONY: all deps ui build test test-asan test-fuzz test-sanitized run bench soak fuzz fuzz-build lint lint-ui lint-cpp package test-package clean

all: build

deps:
	@bash scripts/install-deps.sh

$(NPM_STAMP): package.json package-lock.json
	@$(MAKE) --no-print-directory deps
	npm ci --no-audit --no-fund
	@touch $@

$(UI_STAMP): $(NPM_STAMP) $(UI_SOURCES)
	@mkdir -p $(BUILD)
	npx vite build --mode desktop --logLevel warn
	npx vite build --mode web --logLevel warn
	@touch $@

ui: $(UI_STAMP)

$(BUILD)/build.ninja: CMakeLists.txt
	@$(MAKE) --no-print-directory deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=$(WERROR)

build: deps $(UI_STAMP) $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# CTEST_ARGS: more options for ctest (CI leaves out the ESLint and tsc tests, which `make lint`
# has run just before).
CTEST_ARGS ?=

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_ARGS)
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory test-sanitized; fi
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory test-package; fi

# The C++ unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings
# are errors in the main build; the sanitizers' instrumentation makes GCC report spurious ones.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON \
	  -DVELMOR_WERROR=OFF -DVELMOR_BUILD_HOST=OFF -DVELMOR_JS_TESTS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'host|drivers|cloud'

run: build
	@bash scripts/run.sh "$(BUILD)"

# The benchmarks report and do not judge: the exit status is non-zero only when one could not run.
bench: deps $(UI_STAMP)
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_BENCH=ON -DVELMOR_JS_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@bash bench/run.sh build-bench

# The sync engine's convergence under faults with random seeds for SOAK_SECONDS (600 by default);
# it stops at the first seed that fails and prints it.
soak: build
	SOAK_SECONDS=$${SOAK_SECONDS:-600} npx vitest run --config vitest.node.config.ts tests/cloud/convergence.test.ts

# Everything but the window, built with clang and instrumented for libFuzzer; clang also catches
# code that only GCC accepts. `make fuzz` runs each target FUZZ_SECONDS (60 by default).
fuzz-build: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELMOR_BUILD_FUZZ=ON -DVELMOR_BUILD_HOST=OFF \
	  -DVELMOR_JS_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-60}

# CI: the clang build above and a few seconds of each fuzz target.
test-fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-3}

# CI: one clang build serves the sanitizers' pass over the C++ tests and the fuzz targets, so
# the tree is compiled twice (GCC, clang) rather than three times.
test-sanitized: fuzz-build
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'host|drivers|cloud'
	@bash fuzz/run.sh $(FUZZ_BUILD) $${FUZZ_SECONDS:-3}

# The Debian packages velmor-billiard and velmor-cloud in $(BUILD)/packages, made by CPack from
# the main build (the binaries stripped of their debug information).
package: build
	rm -rf $(BUILD)/packages
	cd $(BUILD) && cpack -G DEB
	@ls -1 $(BUILD)/packages/*.deb

# CI: lintian on both packages; as root also install them, run the installed programs, remove them.
test-package: package
	@bash packaging/test-package.sh $(BUILD)

# Prettier's check of the TypeScript, JavaScript and CSS layout, ESLint (with the interface's import
# layers and no cycles) and the TypeScript check; clang-format's
# check and clang-tidy on the C++. In CI clang-tidy looks only at what the commits of the six hours
# before the newest one touched, however long after them CI runs (TIDY_SINCE, a revision; empty for
# everything): over Boost.Beast it needs most of a minute a file.
TIDY_SINCE ?= $(if $(CI),$(shell t=$$(git log -1 --format=%ct HEAD 2>/dev/null) && \
  git rev-list -1 --before=@$$((t - 21600)) HEAD 2>/dev/null),)

lint: lint-ui lint-cpp

lint-ui: $(NPM_STAMP)
	npx prettier --check --log-level warn "**/*.{ts,tsx,js,mjs,cjs,css}"
	npx eslint --max-warnings 0 .
	npx tsc --noEmit -p tsconfig.json

lint-cpp: deps $(BUILD)/build.ninja
	TIDY_SINCE=$(TIDY_SINCE) bash scripts/lint-cpp.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-bench
