# make run   - install missing Debian packages, build, start fendrel on the default data folder
# make test  - the same set-up, then every test
# make install - the desktop entries for the built program in the user's
#               folders ($XDG_DATA_HOME, else ~/.local/share): the menu entry,
#               "Open with fendrel" for PDFs, images and XML, Thunar's "Send To"
JOBS ?= $(shell nproc)
# How much runs at once under the sanitizers follows the memory free when make
# starts (MemAvailable, so a second CI beside this one leaves fewer): a
# compile there takes up to 1 GB, a link of a test program up to 4 GB, a test
# up to 2.5 GB (some start the program as a child), a browser test with its
# server and Chromium up to 6 GB; 2 GB stay for the rest of the machine. On
# 24 GB: 12 compiles beside 2 links, 8 tests with 3 browser tests among them.
# Each figure can be set on the command line instead.
FREI_MB := $(shell awk '/^MemAvailable:/ {print int($$2/1024)}' /proc/meminfo 2>/dev/null || echo 8192)
KERNE := $(shell nproc)
nach_speicher = $(shell awk -v frei=$(FREI_MB) -v je=$(1) -v rest=$(2) -v max=$(3) \
  'BEGIN { n = int((frei - 2048 - rest) / je); if (n > max) n = max; if (n < 1) n = 1; print n }')
SANITIZE_LINK_JOBS ?= $(call nach_speicher,4096,0,2)
SANITIZE_BUILD_JOBS ?= $(call nach_speicher,1024,$(shell echo $$(( $(SANITIZE_LINK_JOBS) * 4096 ))),$(KERNE))
SANITIZE_JOBS ?= $(call nach_speicher,2560,0,$(KERNE))
SANITIZE_CHROMIUM ?= $(call nach_speicher,6144,0,3)
# The normal build: browser tests take about 2 GB each.
CHROMIUM ?= $(call nach_speicher,2048,4096,4)
BUILD ?= build
CMAKE_FLAGS ?=
# ccache keys on paths relative to this, so sibling checkouts share hits.
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build oberflaeche run test bench sanitize-configure test-sanitize fuzz clean install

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
	@scripts/ctest-ressourcen $(BUILD)/ressourcen.json $(CHROMIUM)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 --resource-spec-file $(abspath $(BUILD)/ressourcen.json)

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# The sanitizer tree: the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets (make fuzz), from one clang
# configuration, so the program's code is compiled once for both. clang at -O1
# compiles the instrumented code four to ten times faster than gcc at -O0 and
# runs it faster too; line tables are all a sanitizer report needs.
SANITIZE_FLAGS := -O1 -gline-tables-only
sanitize-configure: deps
	@CC=clang CXX=clang++ cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DFENDREL_SANITIZE=ON -DFENDREL_FUZZ=ON -DFENDREL_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZE_FLAGS)" -DCMAKE_C_FLAGS_DEBUG="$(SANITIZE_FLAGS)" \
	  -DFENDREL_LINK_JOBS=$(SANITIZE_LINK_JOBS) >/dev/null

test-sanitize: sanitize-configure oberflaeche
	@echo "sanitizer tree: $(SANITIZE_BUILD_JOBS) compiles, $(SANITIZE_LINK_JOBS) links, $(SANITIZE_JOBS) tests, $(SANITIZE_CHROMIUM) browser tests at once ($(FREI_MB) MB free)"
	@cmake --build build-sanitize -j $(SANITIZE_BUILD_JOBS)
	@scripts/ctest-ressourcen build-sanitize/ressourcen.json $(SANITIZE_CHROMIUM)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure -j $(SANITIZE_JOBS) --timeout 900 \
	  --resource-spec-file $(abspath build-sanitize/ressourcen.json)

# The fuzz targets of the sanitizer tree, FUZZ_SECONDS each, as many side by
# side as memory allows (each is held to 2 GB by libFuzzer itself). Only the
# targets and what they link are built, so after make test-sanitize this
# compiles the targets' own files alone.
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= $(call nach_speicher,2560,0,$(KERNE))
fuzz: sanitize-configure
	@cmake --build build-sanitize -j $(SANITIZE_BUILD_JOBS) --target fuzz_ziele
	@scripts/fuzz-lauf build-sanitize $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) build-sanitize web/static/app
