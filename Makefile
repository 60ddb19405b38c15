# make run   - install missing Debian packages, build, start fendrel on the default data folder
# make test  - the same set-up, then every test
# make install - the desktop entries for the built program in the user's
#               folders ($XDG_DATA_HOME, else ~/.local/share): the menu entry,
#               "Open with fendrel" for PDFs, images and XML, Thunar's "Send To"
JOBS ?= $(shell nproc)
# Tests under the sanitizers take several times the memory (some start the
# program as a child); as many at once as cores ran a 24 GB machine out of it.
SANITIZE_JOBS ?= 6
# Compiling under the sanitizers (also the fuzz build) takes about twice the
# memory of a normal compile: a cold cache with as many compiles as cores and four links beside
# them ran a 24 GB machine out of memory.
SANITIZE_BUILD_JOBS ?= 8
BUILD ?= build
CMAKE_FLAGS ?=
# ccache keys on paths relative to this, so sibling checkouts share hits.
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build oberflaeche run test bench sanitize test-sanitize fuzz clean install

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure oberflaeche
	@cmake --build $(BUILD) -j $(JOBS)

# The web interface: its npm packages from the lock file, then the bundle
# web/static/app/fendrel.js, rebuilt when a source of it changed.
OBERFLAECHE_QUELLEN := $(shell find oberflaeche/src -type f 2>/dev/null) \
  oberflaeche/vite.config.ts oberflaeche/tsconfig.json oberflaeche/package.json
oberflaeche: web/static/app/fendrel.js

oberflaeche/node_modules/.package-lock.json: oberflaeche/package-lock.json | deps
	cd oberflaeche && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

web/static/app/fendrel.js: oberflaeche/node_modules/.package-lock.json $(OBERFLAECHE_QUELLEN)
	cd oberflaeche && npx vite build --logLevel warn

install:
	@test -x $(BUILD)/fendrel || { echo "$(BUILD)/fendrel fehlt: erst make build"; exit 1; }
	@packaging/install-desktop "$(abspath $(BUILD)/fendrel)"

run: build
	./$(BUILD)/fendrel $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Line tables are all a sanitizer report needs; full debug info in every
# statically linked test program made this tree 20 GB.
test-sanitize: deps
	@cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFENDREL_SANITIZE=ON -DFENDREL_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DFENDREL_LINK_JOBS=2 >/dev/null
	@cmake --build build-sanitize -j $(SANITIZE_BUILD_JOBS)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure -j $(SANITIZE_JOBS) --timeout 900

# Fuzz targets built with clang; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 30
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENDREL_FUZZ=ON -DFENDREL_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
	  -DFENDREL_LINK_JOBS=2 >/dev/null
	@cmake --build build-fuzz -j $(SANITIZE_BUILD_JOBS)
	@set -e; for f in build-fuzz/fuzz/fuzz_*; do echo "== $$f"; n=$$(basename $$f); mkdir -p build-fuzz/corpus/$$n; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 build-fuzz/corpus/$$n >build-fuzz/$$n.log 2>&1; then \
	    tail -n 40 build-fuzz/$$n.log; echo "$$n failed, see build-fuzz/$$n.log"; exit 1; fi; \
	  tail -n 3 build-fuzz/$$n.log; done

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz web/static/app
