# Every target does its own set-up: a .venv from the machine's python3, the pinned
# dependencies from constraints.txt, and a build of the package into that venv.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip install -q -c constraints.txt
DEPS   := $(VENV)/.deps-installed

.PHONY: setup build test demo bench check versions clean

setup: $(DEPS)

$(PY):
	$(PYTHON) -m venv $(VENV)

$(DEPS): constraints.txt pyproject.toml | $(PY)
	$(PIP) scikit-build-core cmake ninja
	$(PIP) numpy opencv-python-headless tqdm onnxruntime onnx pytest hypothesis psutil matplotlib "ray[data]"
	touch $@

build: $(DEPS)
	$(PIP) --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest

# The extensions under ASan and UBSan (installed apart, in build/sanitized-site), the whole suite
# against them in development mode and with warnings as errors; fails on any sanitizer report.
check: $(DEPS)
	tools/check.sh $(PY)

# Both extensions built and smoke-tested on every other CPython 3.10 to 3.13 on this machine.
versions: $(DEPS)
	tools/check_versions.sh $(PY)

demo: build
	$(PY) demo/upscale_and_encode.py

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV) bench/results
