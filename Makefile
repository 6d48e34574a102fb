# tessera: `make demo` and `make test` set up whatever is missing first.

VENV      ?= .venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
NINJA     := $(VENV)/bin/ninja
STAMP     := $(VENV)/.setup-stamp
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PDF       ?=
FUZZ_SECONDS ?= 120
SMOKE_SECONDS ?= 5
# Paths relative to the checkout in ccache's keys, so that builds of a copy
# of the sources (the wheel test builds one under build/) hit the same cache.
export CCACHE_BASEDIR ?= $(CURDIR)

# The Python package build keeps its CMake tree in build/py (see
# pyproject.toml) and also builds the core tests and the toolkit test module
# there, so the release configuration is compiled once.
# The package build also generates the CMap data from Debian's poppler-data
# (into build/py/cmap, installed as scrivlet/cmap).
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q \
	-C cmake.define.TESSERA_BUILD_TESTS=ON -C build.verbose=false .

.PHONY: all setup install demo test test-cpp test-asan test-tsan test-python test-python-asan fuzz fuzz-build fuzz-smoke corpus bench clean

all: install

$(STAMP): scripts/setup-deps
	scripts/setup-deps
	@touch $@

setup: $(STAMP)

install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_BUILD)

demo: install
	$(PY) scripts/demo.py $(PDF)

test: install test-cpp test-asan test-tsan fuzz-smoke test-python test-python-asan

test-cpp: install
	TESSERA_CORPUS=$(CURDIR)/corpus build/py/tessera_core_tests --gtest_brief=1

# One sanitizer build serves the core tests and the Python tests: the module
# and the test module link the same instrumented core.
build/asan/build.ninja: Makefile | setup
	$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_SANITIZE=ON -DTESSERA_BUILD_TESTS=ON \
		-DTESSERA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY))

test-asan: build/asan/build.ninja
	$(CMAKE) --build build/asan -j $(JOBS) --target tessera_core_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		TESSERA_CORPUS=$(CURDIR)/corpus build/asan/tessera_core_tests --gtest_brief=1

# The Python tests against the module built with ASan and UBSan, installed
# with its CMap data into build/asan/site beside the companion package's
# sources. The interpreter is not instrumented: the ASan runtime is preloaded
# (with the C++ runtime, whose exceptions it intercepts), and what the
# interpreter still holds at exit is not reported as a leak. Python objects
# come from malloc (PYTHONMALLOC), so a freed one read again is reported
# instead of landing in a pool the sanitizer cannot see. Output is not
# captured (-s), so a sanitizer's report reaches the terminal before it ends
# the run.
ASAN_SITE := build/asan/site
test-python-asan: build/asan/build.ninja
	$(CMAKE) --build build/asan -j $(JOBS) --target _tessera _tessera_testkit tessera_cmaps
	$(CMAKE) --install build/asan --component python --prefix $(ASAN_SITE) >/dev/null
	cp python/scrivlet/*.py $(ASAN_SITE)/scrivlet/
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(ASAN_SITE)) TESSERA_TESTKIT_DIR=$(abspath build/asan/testkit) TESSERA_SANITIZED=1 \
		$(PY) -m pytest -q -s -p no:cacheprovider python/tests --ignore=python/tests/test_packaging.py

build/tsan/build.ninja: | setup
	$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_TSAN=ON -DTESSERA_BUILD_TESTS=ON

# The tests that share one document between threads, under ThreadSanitizer.
test-tsan: build/tsan/build.ninja
	$(CMAKE) --build build/tsan -j $(JOBS) --target tessera_core_tests
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tessera_core_tests --gtest_brief=1 --gtest_filter='*Concurrent*'

build/fuzz/build.ninja: | setup
	CXX=clang++ $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_FUZZ=ON

fuzz-build: build/fuzz/build.ninja
	$(CMAKE) --build build/fuzz -j $(JOBS)

# A short run of every fuzzer keeps them building and catches shallow faults.
fuzz-smoke: fuzz-build
	scripts/run-fuzzers build/fuzz $(SMOKE_SECONDS)

fuzz: fuzz-build
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The real-world files are fetched once; without a network the tests that
# need them skip.
test-python: install
	@scripts/fetch-corpus >/dev/null 2>&1 || echo "corpus: not fetched; the tests that need it will skip"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pytest -q python/tests

# Real-world PDFs for the corpus tests and benchmarks (not committed).
corpus:
	scripts/fetch-corpus

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build
