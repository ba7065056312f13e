# Everything a fresh Debian machine needs, then the build and the tests.
#   make setup   system packages, .venv, Python dependencies, editable install
#   make build   compile the C++ core, its tests and the extension modules
#   make test    setup + build + ctest + pytest
#   make bench   the benchmarks in bench/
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

.PHONY: setup apt venv build test ctest pytest bench demo clean

setup: $(SETUP_STAMP)

$(SETUP_STAMP): pyproject.toml constraints.txt Makefile
	$(MAKE) apt
	test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(PIP) install -c constraints.txt torch torchvision
	$(PIP) install -c constraints.txt scikit-build-core nanobind ninja cmake \
		numpy opencv-python pillow pyyaml cryptography scikit-image timm ultralytics \
		pytest pycocotools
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

DEMO_ARGS ?=
demo: build
	$(PY) -m demo.run $(DEMO_ARGS)

clean:
	rm -rf $(BUILD)
