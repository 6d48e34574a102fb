# tessera: `make demo` and `make test` set up whatever is missing first.

VENV      ?= .venv
PY        := $(VENV)/bin/python
CMAKE     := $(VENV)/bin/cmake
NINJA     := $(VENV)/bin/ninja
STAMP     := $(VENV)/.setup-stamp
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PDF       ?=
FUZZ_SECONDS ?= 120
# Paths relative to the checkout in ccache's keys, so that builds of a copy
# of the sources (the wheel test builds one under build/) hit the same cache.
export CCACHE_BASEDIR ?= $(CURDIR)
# The sanitizer trees build with -g1, and ccache would otherwise key debug
# builds by the working directory, so no other checkout could reuse them.
export CCACHE_NOHASHDIR ?= 1

# The Python package build keeps its CMake tree in build/py (see
# pyproject.toml) and also builds the core tests and the toolkit test module
# there, so the release configuration is compiled once.
# The package build also generates the CMap data from Debian's poppler-data
# (into build/py/cmap, installed as scrivlet/cmap).
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps --disable-pip-version-check -q \
	-C cmake.define.TESSERA_BUILD_TESTS=ON -C build.verbose=false .

# CI (CI=true, set by .ci/run) keeps the build free of warnings. Passed to
# pip's builds through the environment, so that the wheel the packaging test
# builds from a copy of the sources compiles with the same flags as the main
# build and ccache finds its objects.
ifeq ($(CI),true)
WERROR := ON
else
WERROR := OFF
endif
export SKBUILD_CMAKE_DEFINE := TESSERA_WERROR=$(WERROR)

# Each stage of `make test` prints its wall and CPU time, and the table of
# them closes the run (scripts/stage).
STAGE := scripts/stage

.PHONY: all setup install demo test test-stages check-layers format format-check test-cpp test-asan test-tsan test-python test-python-asan test-stress \
	build-asan build-tsan fuzz fuzz-build fuzz-replay coverage corpus corpus-if-possible bench bench-fidelity bench-compare clean

all: install

$(STAMP): scripts/setup-deps
	$(STAGE) setup scripts/setup-deps
	@touch $@

setup: $(STAMP)

install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(STAGE) build-release $(PIP_BUILD)

demo: install
	$(PY) scripts/demo.py $(PDF)

# Everything CI runs. The three builds take turns, each spread over JOBS
# processes, and every test stage starts as soon as its build is done, beside
# the next build: the release tests run while the sanitizer tree compiles, the
# sanitizer tests while the ThreadSanitizer tree does. The corpus is fetched
# beside the release build, before any test stage starts. Each stage's output
# is printed when it ends. First go the image folders that earlier runs'
# children left in the temporary directory (scripts/clean-stale-tmp).
test:
	@$(STAGE) --reset
	@scripts/clean-stale-tmp
	@$(MAKE) -j --output-sync=target --no-print-directory TEST_PIPELINE=1 test-stages; status=$$?; \
		$(STAGE) --report; exit $$status

test-stages: check-layers setup format-check corpus-if-possible install build-asan build-tsan \
	test-cpp test-asan test-tsan fuzz-replay test-python test-python-asan

# The order of the stages under `make test` (alone, each target builds only
# what it needs).
ifdef TEST_PIPELINE
setup: | check-layers
corpus-if-possible: | setup
build-asan: | install
build-tsan: | build-asan
test-cpp test-asan test-python test-python-asan: | corpus-if-possible
endif

# Every include of the core points down the layer list of
# core/tessera/README.md. The first stage of `make test`, and a prerequisite
# of every test target, so that no subset of the tests runs without it.
check-layers:
	@$(STAGE) check-layers python3 scripts/check-layers

# The house style of the C++ sources (.clang-format, with the clang-format
# that setup pins): `make format` applies it, `make format-check` (a stage of
# `make test`) fails on a file that differs.
format: setup
	scripts/format

format-check: setup
	@$(STAGE) format-check scripts/format --check

test-cpp: check-layers install
	TESSERA_CORPUS=$(CURDIR)/corpus $(STAGE) test-cpp scripts/run-gtest build/py/tessera_core_tests $(JOBS)

# One sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) serves
# the core tests, the Python tests and the replay of the fuzz corpora: the
# module, the test module and the replay programs link the same instrumented
# core. It is built at -O1 with line tables only: the checks are the same,
# it compiles in about half the time of -O2 with full debug information, and
# the reports still name file and line.
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	-DTESSERA_WERROR=$(WERROR)
build/asan/build.ninja: Makefile | setup
	$(CMAKE) -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) $(SANITIZER_FLAGS) \
		-DTESSERA_SANITIZE=ON -DTESSERA_BUILD_TESTS=ON -DTESSERA_FUZZ_REPLAY=ON \
		-DTESSERA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY))

build-asan: build/asan/build.ninja
	$(STAGE) build-asan $(CMAKE) --build build/asan -j $(JOBS) \
		--target tessera_core_tests _tessera _tessera_testkit tessera_cmaps tessera_fuzz_replay

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: check-layers build-asan
	$(ASAN_ENV) TESSERA_CORPUS=$(CURDIR)/corpus \
		$(STAGE) test-asan scripts/run-gtest build/asan/tessera_core_tests $(JOBS)

# Every fuzz target runs its committed corpus (core/fuzz/corpus/<name>, the
# inputs fuzzing found worth keeping) once, under the sanitizers.
fuzz-replay: check-layers build-asan
	$(ASAN_ENV) $(STAGE) fuzz-replay scripts/run-fuzzers --replay build/asan/fuzz-replay $(JOBS)

# The Python tests against the module built with ASan and UBSan, installed
# with its CMap data into build/asan/site beside the companion package's
# sources. The interpreter is not instrumented: the ASan runtime is preloaded
# (with the C++ runtime, whose exceptions it intercepts), and what the
# interpreter still holds at exit is not reported as a leak. Python objects
# come from malloc (PYTHONMALLOC), so a freed one read again is reported
# instead of landing in a pool the sanitizer cannot see. Output is not
# captured (-s), and the workers write to the run's standard error, so a
# sanitizer's report reaches it before it ends the run.
ASAN_SITE := build/asan/site
test-python-asan: check-layers build-asan
	$(CMAKE) --install build/asan --component python --prefix $(ASAN_SITE) >/dev/null
	cp python/scrivlet/*.py $(ASAN_SITE)/scrivlet/
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(ASAN_SITE)) TESSERA_TESTKIT_DIR=$(abspath build/asan/testkit) TESSERA_SANITIZED=1 \
		$(STAGE) test-python-asan $(PY) -m pytest -q -s $(PYTEST_JOBS) -p no:cacheprovider python/tests --ignore=python/tests/test_packaging.py

# ThreadSanitizer: only the core and the test files that hold tests sharing
# one document between threads are built, and only those tests run.
build/tsan/build.ninja: Makefile | setup
	$(CMAKE) -S . -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) $(SANITIZER_FLAGS) \
		-DTESSERA_TSAN=ON -DTESSERA_BUILD_TESTS=ON

build-tsan: build/tsan/build.ninja
	$(STAGE) build-tsan $(CMAKE) --build build/tsan -j $(JOBS) --target tessera_concurrency_tests

test-tsan: check-layers build-tsan
	TSAN_OPTIONS=halt_on_error=1 $(STAGE) test-tsan \
		scripts/run-gtest build/tsan/tessera_concurrency_tests $(JOBS) --gtest_filter='*Concurrent*'

# Long fuzzing runs: the clang libFuzzer build, each fuzzer for FUZZ_SECONDS
# with its corpus; what it keeps goes into build/fuzz/corpora/<name> (copy the
# inputs worth keeping into core/fuzz/corpus/<name>).
build/fuzz/build.ninja: | setup
	CXX=clang++ $(CMAKE) -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_FUZZ=ON

fuzz-build: build/fuzz/build.ninja
	$(CMAKE) --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# Line and branch coverage of the core (core/tessera) by the C++ tests and
# the Python tests, from a gcov build in build/coverage; the HTML report is
# build/coverage/report/index.html. Not run by CI.
COV_SITE := build/coverage/site
build/coverage/build.ninja: Makefile | setup
	$(CMAKE) -S . -B build/coverage -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(NINJA)) \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTESSERA_COVERAGE=ON \
		-DTESSERA_BUILD_TESTS=ON -DTESSERA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY))

coverage: build/coverage/build.ninja
	$(CMAKE) --build build/coverage -j $(JOBS) --target tessera_core_tests _tessera _tessera_testkit tessera_cmaps
	find build/coverage -name '*.gcda' -delete
	-TESSERA_CORPUS=$(CURDIR)/corpus scripts/run-gtest build/coverage/tessera_core_tests $(JOBS)
	$(CMAKE) --install build/coverage --component python --prefix $(COV_SITE) >/dev/null
	cp python/scrivlet/*.py $(COV_SITE)/scrivlet/
	-PYTHONPATH=$(abspath $(COV_SITE)) TESSERA_TESTKIT_DIR=$(abspath build/coverage/testkit) \
		$(PY) -m pytest -q $(PYTEST_JOBS) -p no:cacheprovider python/tests --ignore=python/tests/test_packaging.py
	mkdir -p build/coverage/report
	cd build/coverage && gcovr -r $(CURDIR) --filter '$(CURDIR)/core/tessera/' --exclude-throw-branches \
		--exclude-unreachable-branches --gcov-ignore-parse-errors -j $(JOBS) --print-summary \
		--txt report/coverage.txt --html-details report/index.html .
	@echo "coverage: build/coverage/report/coverage.txt, build/coverage/report/index.html"

# The Python suites run on JOBS workers; a worker that runs out of tests
# takes over half of another's, so a file of slow tests is spread out too.
PYTEST_JOBS := -n $(JOBS) --dist worksteal

# The real-world files are fetched once; without a network the tests that
# need them skip.
corpus-if-possible:
	@$(STAGE) corpus sh -c 'scripts/fetch-corpus >/dev/null 2>&1 || echo "corpus: not fetched; the tests that need it will skip"'

test-python: check-layers install
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(STAGE) test-python $(PY) -m pytest -q $(PYTEST_JOBS) python/tests

# The async stream's concurrency tests under load: each runs STRESS_RUNS
# times (once in `make test`), on JOBS workers; none may hang or lose a page.
STRESS_RUNS ?= 50
test-stress: install
	TESSERA_STRESS_RUNS=$(STRESS_RUNS) $(PY) -m pytest -q $(PYTEST_JOBS) python/tests/test_async_stream.py \
		python/tests/test_async_stream_errors.py python/tests/test_fork.py

# Real-world PDFs for the corpus tests and benchmarks (not committed).
corpus:
	scripts/fetch-corpus --all

bench: install
	$(CMAKE) --build build/py -j $(JOBS) --target tessera_interp_bench tessera_layout_bench tessera_stream_bench \
		tessera_pages_bench
	$(PY) bench/run.py

# Only the text fidelity section of the benchmarks, over the whole corpus
# (its own files are fetched first when they are missing). Options go in
# FIDELITY_ARGS, e.g. FIDELITY_ARGS="--diff --compare old-scores.json".
bench-fidelity: install
	@scripts/fetch-corpus --fidelity >/dev/null || echo "corpus/fidelity: not all files fetched"
	$(PY) bench/fidelity.py $(FIDELITY_ARGS)

# The current checkout beside another commit (BASE, by default the merge-base
# with main), each built in its own Release tree under build/compare, in one
# run: a table of both figures and their ratio. Options go in COMPARE_ARGS,
# e.g. COMPARE_ARGS="--rounds 1 --only fonts walk --json out.json".
BASE ?=
bench-compare: setup
	$(PY) bench/compare.py $(if $(BASE),--base $(BASE)) --jobs $(JOBS) $(COMPARE_ARGS)

clean:
	rm -rf build
