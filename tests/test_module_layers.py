"""The native source tree's layering: every include runs down the layers."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

# Folder -> layer. A file may include its own folder and folders of a lower
# layer only; folders of one layer stay independent of one another.
LAYERS = {
    "base": 0,
    "runtime": 1, "format": 1, "signing": 1,
    "payload": 2,
    "kvcache": 3, "writer": 3,
    "api": 4,
    "module": 9,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            folder = path.relative_to(SRC).parts[0]
            for target in INCLUDE.findall(path.read_text()):
                yield path.relative_to(SRC), folder, target.split("/")[0]


def test_every_folder_has_a_layer():
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    assert folders == set(LAYERS)


def test_includes_run_downward():
    upward = [f"{path} -> {target}" for path, folder, target in includes()
              if target != folder and LAYERS.get(target, 99) >= LAYERS[folder]]
    assert upward == []


@pytest.mark.parametrize("folder", ["base", "format"])
def test_bottom_layers_name_no_decoder_or_runtime(folder):
    # The lowest layers would otherwise pull the decoders or the GPU tables
    # into everything that parses a file.
    named = {target for path, f, target in includes() if f == folder}
    assert named <= {"base", folder}


@pytest.mark.parametrize("folder", sorted(set(LAYERS) - {"module"}))
def test_only_the_binding_layer_includes_python(folder):
    # The core builds and runs without an interpreter; the binding folder
    # converts Python objects for it.
    reaching = [str(path.relative_to(SRC)) for path in sorted((SRC / folder).rglob("*"))
                if path.suffix in (".h", ".cpp")
                and re.search(r"#\s*include\s*[<\"](pybind11/|Python\.h)", path.read_text())]
    assert reaching == []


# The C++ API's own headers: a program that includes them needs the public
# include directory only.
PUBLIC = SRC.parent / "include" / "zarkload"


@pytest.mark.parametrize("header", sorted(p.name for p in PUBLIC.glob("*.h")))
def test_public_headers_include_only_public_and_standard_headers(header):
    text = (PUBLIC / header).read_text()
    named = re.findall(r'^\s*#\s*include\s*([<"][^>"]+[>"])', text, re.M)
    internal = [n for n in named if n.startswith('"') or
                (n.startswith("<") and "/" in n and not n.startswith("<zarkload/"))]
    assert internal == []
