# Two entry points: `make demo` runs the main job, `make test` runs every test.
# Both bootstrap a fresh machine first and build incrementally in build/:
# `make demo` only what the demo runs, in build/demo; `make test` everything,
# tests included, in build/dev.
SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build/dev
DEMO_BUILD := $(ROOT)/build/demo
ASAN_BUILD := $(ROOT)/build/asan
ASAN_STACK_KIB ?= 65536
JOBS ?= $(shell nproc)
# CI compiles each target's sources in batches (unity build), for about a third
# of the compile CPU. Local builds compile every source alone, which is what
# catches a source that leans on its neighbours' includes or local names.
UNITY ?= $(if $(CI),ON,OFF)
CMAKE_ARGS := -G Ninja -DPython_EXECUTABLE=$(PY) -DQUORVEL_DEV_PACKAGE=ON -DQUORVEL_UNITY_BUILD=$(UNITY)

.PHONY: all bootstrap build demo demo-build test test-cpp test-python test-asan check-includes fuzz bench clean

all: build

$(VENV)/.bootstrap-done: scripts/bootstrap.sh
	bash scripts/bootstrap.sh

bootstrap: $(VENV)/.bootstrap-done

$(BUILD)/build.ninja: | $(VENV)/.bootstrap-done
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

build: $(VENV)/.bootstrap-done $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo runs the Python module and the C++ demo program, nothing else:
# its build has no tests and compiles in batches, as `pip install` does.
$(DEMO_BUILD)/build.ninja: | $(VENV)/.bootstrap-done
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) -DQUORVEL_DEV_PACKAGE=ON \
	  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Release

demo-build: $(VENV)/.bootstrap-done $(DEMO_BUILD)/build.ninja
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target _core dev_package quorvel_demo

demo: demo-build
	PYTHONPATH=$(DEMO_BUILD)/py $(PY) scripts/demo.py
	$(DEMO_BUILD)/demo/quorvel_demo

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Python tests are independent of each other (each makes its own
# databases, servers on free ports, temporary folders): one worker per core.
test-python: build
	PYTHONPATH=$(BUILD)/py $(PY) -m pytest -q -n $(JOBS) tests/python

# Includes in src/ run only downward (the layer order of docs/architecture.md).
check-includes:
	python3 scripts/check_includes.py

# Runs the include check and both suites; fails if any fails, after running all.
test: build
	@status=0; \
	$(MAKE) --no-print-directory check-includes || status=1; \
	$(MAKE) --no-print-directory test-cpp || status=1; \
	$(MAKE) --no-print-directory test-python || status=1; \
	exit $$status

ASAN_CMAKE_ARGS := -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_PYTHON=ON -DQUORVEL_DEV_PACKAGE=ON

$(ASAN_BUILD)/build.ninja: | $(VENV)/.bootstrap-done
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Debug \
	  $(ASAN_CMAKE_ARGS) -DQUORVEL_UNITY_BUILD=$(UNITY)

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer. The
# sanitizers' frames of the optimised engine need more than the usual 8 MiB
# stack for statements at the nesting limit (CMakeLists.txt).
# Then the Python module of the same build (its engine objects are the C++
# tests' own) runs the exit and fork matrix: Python is not instrumented, so
# it preloads the sanitizer runtime; any report fails its program. Leaks are
# not checked there (the interpreter keeps much of its memory at exit).
test-asan: $(VENV)/.bootstrap-done $(ASAN_BUILD)/build.ninja
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CMAKE_ARGS) > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && { ulimit -S -s $(ASAN_STACK_KIB) 2>/dev/null || ulimit -S -s $$(ulimit -H -s); } && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(ROOT)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 900
	LD_PRELOAD=$$(bash scripts/sanitizer_runtime.sh $(ASAN_BUILD)) PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH=$(ASAN_BUILD)/py \
	  $(PY) -m pytest -q -p no:cacheprovider -n $(JOBS) tests/python/test_exit_matrix.py

# libFuzzer targets (clang, ASan + UBSan), each run for FUZZ_SECONDS (default 60).
fuzz: $(VENV)/.bootstrap-done
	bash scripts/fuzz.sh

clean:
	rm -rf build
