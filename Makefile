# Everything a fresh Debian machine needs, then the build and the tests.
#   make setup   system packages, .venv, Python dependencies, editable install
#   make build   compile the C++ core, its tests and the extension modules
#   make test    setup + build + ctest + pytest
#   make bench   the benchmarks in bench/
#   make sanitize  the core, its C++ tests and the fuzz harnesses (run once over
#                their seeds) with AddressSanitizer and UBSan, in $(SANITIZE_BUILD)
#   make fuzz    each fuzz harness under libFuzzer (clang) for FUZZ_SECONDS, in $(FUZZ_BUILD)
#   make demo    the whole job on a generated dataset: train, sign, predict, score

SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ make cmake ninja-build pkg-config libopencv-dev libopencv-contrib-dev \
	libpugixml-dev libsimdjson-dev libgtest-dev libssl-dev
SETUP_STAMP := $(VENV)/.trevok-setup
PYTEST_ARGS ?=
# NO_SETUP=1 builds and tests against an existing environment (VENV=...) as it is.
NO_SETUP ?=
SETUP_DEP := $(if $(NO_SETUP),,setup)

SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_APT_PACKAGES := clang libclang-rt-dev
SANITIZERS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
CORE_ONLY := -DTREVOK_BUILD_EXTENSIONS=OFF -DTREVOK_BUILD_FUZZERS=ON

.PHONY: setup apt venv build test ctest pytest bench demo clean sanitize fuzz

setup: $(SETUP_STAMP)

$(SETUP_STAMP): pyproject.toml constraints.txt Makefile
	$(MAKE) apt
	test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(PIP) install -c constraints.txt torch torchvision
	$(PIP) install -c constraints.txt scikit-build-core nanobind ninja cmake \
		numpy opencv-python pillow pyyaml cryptography scikit-image timm ultralytics \
		pytest pycocotools openvino
	$(PIP) install -c constraints.txt --no-build-isolation -e '.[test]'
	touch $@

apt:
	@missing=""; for p in $(APT_PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: $(SETUP_DEP)
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(BUILD) -j $(JOBS)

ctest: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

pytest: build
	$(PY) -m pytest $(PYTEST_ARGS)

test: ctest pytest

bench: build
	@shopt -s nullglob; for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

sanitize: $(if $(NO_SETUP),,apt)
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
		-DCMAKE_CXX_FLAGS="$(SANITIZERS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZERS)" $(CORE_ONLY) -DTREVOK_FUZZ_ENGINE=driver
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

fuzz: $(if $(NO_SETUP),,apt)
	$(MAKE) apt APT_PACKAGES="$(FUZZ_APT_PACKAGES)"
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(SANITIZERS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZERS)" \
		-DTREVOK_BUILD_TESTS=OFF $(CORE_ONLY) -DTREVOK_FUZZ_ENGINE=libfuzzer
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for seeds in cpp/fuzz/seeds/*/; do name=$$(basename $$seeds); \
		mkdir -p $(FUZZ_BUILD)/corpus/$$name $(FUZZ_BUILD)/crashes; \
		echo "== fuzz_$$name for $(FUZZ_SECONDS) s"; \
		$(SANITIZE_ENV) $(FUZZ_BUILD)/cpp/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
			-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/crashes/$$name- \
			$(FUZZ_BUILD)/corpus/$$name $$seeds; \
	done

DEMO_ARGS ?=
demo: build
	$(PY) -m demo.run $(DEMO_ARGS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
