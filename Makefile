# Set-up and checks. `make test` and `make demo` each install whatever is
# missing (Debian packages, a venv made from python3.12, the package with its
# test extras) and are quick when everything is already in place.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMPS := .stamps
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=3.0,<4" "cmake>=3.18" ninja
NATIVE_INPUTS := $(shell find src python -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml

.PHONY: all install test demo bench clean

all: install

$(STAMPS)/apt: scripts/ensure-apt-packages
	@mkdir -p $(STAMPS)
	scripts/ensure-apt-packages
	@touch $@

$(STAMPS)/venv: $(STAMPS)/apt
	@py=$$(scripts/find-python312) || exit 1; \
	  echo "creating $(VENV) from $$py"; \
	  rm -rf $(VENV) && "$$py" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(BUILD_TOOLS)
	@touch $@

# The build directory is kept, so a reinstall after a change only recompiles
# what changed.
$(STAMPS)/install: $(STAMPS)/venv $(NATIVE_INPUTS)
	$(PY) -m pip install -q --no-build-isolation ".[test]"
	@touch $@

install: $(STAMPS)/install

test: install
	$(PY) -m pytest -q

demo: install
	$(PY) examples/demo.py

bench: install
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build $(STAMPS) $(VENV)
