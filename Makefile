# The two commands a new user needs: `make play` and `make test`.
PRESET ?= release
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs under `make fuzz`; `make test` gives each a short run.
FUZZ_SECONDS ?= 600
TEST_FUZZ_SECONDS ?= 20
FUZZ_TARGETS := load_module packed_decoder track_unpacker

.PHONY: help install setup build play format check-format test test-asan test-tsan test-fuzz test-release test-web bench fuzz fuzz-build demo clean \
        web web-build web-serve

# Plain `make` says what there is.
.DEFAULT_GOAL := help
help:
	@echo "make play          build the programs and play the demo song in dmdl"
	@echo "make test          format check, the suite under ASan+UBSan, TSan, fuzz, the web player"
	@echo "make build         everything of PRESET (release), tests included"
	@echo "make install       the programs and libdmdl under PREFIX (/usr/local)"
	@echo "make test-asan | test-tsan | test-fuzz | test-release | test-web   one part of make test"
	@echo "make bench         the Google Benchmark programs (release)"
	@echo "make fuzz          the libFuzzer targets, FUZZ_SECONDS each"
	@echo "make demo          make demo/kobalund.mdl anew with demogen"
	@echo "make web           the browser build into web/; make web-serve serves it"
	@echo "make format        format the C++ files (check-format only reports)"
	@echo "make setup         install the Debian packages the build needs"
	@echo "make clean         remove build/ and the web build's files"

setup:
	@scripts/setup.sh

build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# Every program is built (the player, the host programs and the tools), not the tests.
play: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target programs
	cd demo && ../build/$(PRESET)/dmdl kobalund.mdl

# The programs, libdmdl (header, shared and static library, dmdl.pc, the CMake
# package) under PREFIX.
PREFIX ?= /usr/local
install: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target programs dmdl_shared dmdl_static
	cmake --install build/release --prefix $(PREFIX)

# Formats every tracked C++ file as .clang-format says; check-format only reports.
format:
	@scripts/setup.sh --format
	@scripts/check_format.sh --fix

check-format:
	@scripts/setup.sh --format
	@scripts/check_format.sh

# The format check, the whole suite under ASan+UBSan, the real-time path under TSan, a
# short fuzz run and the web player in headless Chromium and Firefox.
test:
	@scripts/setup.sh --test
	@scripts/check_format.sh
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz
	@$(MAKE) --no-print-directory test-web

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

# The suite that drives the machine from a second thread is built with TSan, and the
# file sink's writer threads are checked with the audio suite's own cases.
# Address randomisation is turned off for them where allowed: TSan's shadow memory
# needs the classic layout, which some kernels no longer give by default.
TSAN_RUN = if setarch $$(uname -m) -R true 2>/dev/null; then setarch $$(uname -m) -R $(1); else $(1); fi
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target test_tsan test_audio
	@$(call TSAN_RUN,build/tsan/test_tsan)
	@$(call TSAN_RUN,build/tsan/test_audio --gtest_filter='FileSink*')

test-fuzz:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

# A plain optimised build of the suite, without sanitizers.
test-release:
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci

bench: PRESET = release
bench: build
	@for b in build/release/bench_*; do echo "== $$b"; $$b; done

fuzz-build:
	@scripts/setup.sh --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Each target starts from the seeds the module builder writes into an empty corpus
# folder; what it finds is kept in build/fuzz/corpus and build/fuzz/crashes.
fuzz: fuzz-build
	@mkdir -p build/fuzz/crashes
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/$$t- build/fuzz/corpus/$$t \
	    2>build/fuzz/$$t.log || { tail -n 60 build/fuzz/$$t.log; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|new_units_added)' build/fuzz/$$t.log; \
	done

# The browser build: web/ holds the page; `make web` adds the binding (dmdl.js and
# dmdl.wasm) and the demo song. Debian's emcc finds Debian's acorn only on NODE_PATH
# when node comes from elsewhere.
WEB_PORT ?= 8000
WEB_ENV := NODE_PATH=/usr/share/nodejs
web:
	@scripts/setup.sh --web
	@$(MAKE) --no-print-directory web-build

web-build:
	$(WEB_ENV) emcmake cmake -S web -B build/web -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(WEB_ENV) cmake --build build/web -j $(JOBS) --target dmdl-both
	cp build/web/dmdl.js build/web/dmdl.wasm demo/kobalund.mdl web/
	cp build/web/scalar/dmdl.wasm web/dmdl-scalar.wasm

web-serve: web
	@echo "Serving web/ on http://127.0.0.1:$(WEB_PORT)/"
	python3 -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory web

# The page in headless Chromium and in Firefox ESR against the native renderer's
# frames and dmdlinfo's facts, and the core suites that need no host under node.
# The browsers are Debian's: neither npm package downloads one of its own.
test-web: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target dmdlrender dmdlinfo
	$(WEB_ENV) cmake --build build/web -j $(JOBS)
	cd tests/web && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
	@for t in build/web/test_*.js; do echo "== $$t"; node --no-experimental-fetch $$t --gtest_brief=1 || exit 1; done
	@mkdir -p build/web/fixtures
	node --no-experimental-fetch build/web/write_modules.js build/web/fixtures
	node tests/web/builds_agree.js build/web
	node tests/web/run.js --dmdlrender build/release/dmdlrender

# Only the generator is built.
demo: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target demogen
	build/$(PRESET)/demogen demo/kobalund.mdl

clean:
	rm -rf build
	rm -f web/dmdl.js web/dmdl.wasm web/dmdl-scalar.wasm web/kobalund.mdl
