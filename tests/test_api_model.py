"""The C++ API opens what the Python package opens, and reads the same values.

tests/native/dump_model.cpp, built here against the package's own
libzarkload, opens a path with zarkload::model::open and prints what it reads
(tensors, their bytes, every metadata value with its stored type). Each model
below is written by the package (or by tests/zark_builder.py, for the value
types the package never writes) and read both ways; models the package
refuses, the C++ API refuses too, with the error kind its callers branch on.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import struct
import subprocess
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import safetensors.numpy

import zarkload
from conftest import SANITIZER_PRELOAD, clean_env
from zark_builder import (ARRAY, BOOL, F32, F64, I8, I16, I32, I64, STRING, U8, U16, U32, U64,
                          Container, Tensor, Typed)
from zarkload.format.metadata import same_value
from zarkload.loading.sharded import index_document

REPO = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def cpp_read(tmp_path_factory) -> Callable[[Path], dict[str, Any]]:
    """Runs dump_model on a path; returns the document it prints."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.fail("a C++ compiler is needed to build tests/native/dump_model.cpp")
    library = Path(zarkload.__file__).parent / "libzarkload.so.0"
    program = tmp_path_factory.mktemp("dump_model") / "dump_model"
    # A sanitizer build's library needs its runtime in the program too.
    sanitize = ["-fsanitize=" + ("address" if "libasan" in SANITIZER_PRELOAD else "thread")] \
        if SANITIZER_PRELOAD else []
    subprocess.run([compiler, "-std=c++17", "-O1", *sanitize, f"-I{REPO / 'include'}",
                    str(REPO / "tests" / "native" / "dump_model.cpp"), "-o", str(program),
                    str(library), f"-Wl,-rpath,{library.parent}"], check=True)

    def read(path: Path) -> dict[str, Any]:
        proc = subprocess.run([str(program), str(path)], capture_output=True, text=True,
                              env=clean_env(), timeout=120)
        assert proc.returncode in (0, 1), proc.stderr
        return json.loads(proc.stdout)
    return read


def plain(typed: dict[str, Any]) -> tuple[Any, str]:
    """A dumped value as the Python package gives it, and its stored type
    ("u32", "array<string>", ...)."""
    if typed["type"] == "array":
        return [plain(item)[0] for item in typed["items"]], f"array<{typed['element']}>"
    return typed["value"], typed["type"]


def python_read(path: Path) -> dict[str, Any]:
    """What zarkload.open reads, in the dump's terms."""
    with zarkload.open(path) as f:
        loaded = f.load()
        return {"names": list(f.keys()),
                "hex": {name: loaded[name].tobytes().hex() for name in f.keys()},
                "dtype": {name: f.info(name).dtype for name in f.keys()},
                "metadata": f.metadata}


def assert_same_model(cpp: dict[str, Any], py: dict[str, Any]) -> None:
    assert "error" not in cpp, cpp
    assert [t["name"] for t in cpp["tensors"]] == py["names"]
    for t in cpp["tensors"]:
        assert t["hex"] == py["hex"][t["name"]], t["name"]
        assert t["dtype"] == py["dtype"][t["name"]]
    # Both leave out the writers' checksums, which describe the file rather
    # than the model.
    metadata = cpp["metadata"]
    assert [key for key, _ in metadata] == list(py["metadata"])
    for key, typed in metadata:
        assert same_value(plain(typed)[0], py["metadata"][key]), key


# ---- metadata values ---------------------------------------------------------------------

SAVED = {  # what save() is given, and the type its writer stores
    "text": ("caf\u00e9", "string"),
    "flag": (True, "bool"),
    "small": (7, "u32"),
    "u32-max": ((1 << 32) - 1, "u32"),
    "above-u32": (1 << 32, "u64"),
    "u64-max": ((1 << 64) - 1, "u64"),
    "negative": (-3, "i64"),
    "i64-min": (-(1 << 63), "i64"),
    "ratio": (0.1, "f64"),
    "nan": (math.nan, "f64"),
    "minus-infinity": (-math.inf, "f64"),
    "minus-zero": (-0.0, "f64"),
    "tokens": (["a", "\u00e9", ""], "array<string>"),
    "ids": ([1, (1 << 32) - 1], "array<u32>"),
    "big": ([1, 1 << 40], "array<u64>"),
    "negatives": ([-1, 5], "array<i64>"),
    "scales": ([0.5, 2.0], "array<f64>"),
    "empty": ([], "array<string>"),
}

F32_TENTH = struct.unpack("<f", struct.pack("<f", 0.1))[0]

BUILT = {  # a value of each stored type, as tests/zark_builder.py writes it
    "u8": (Typed(U8, 255), 255, "u8"),
    "i8": (Typed(I8, -128), -128, "i8"),
    "u16": (Typed(U16, 65535), 65535, "u16"),
    "i16": (Typed(I16, -32768), -32768, "i16"),
    "u32": (Typed(U32, (1 << 32) - 1), (1 << 32) - 1, "u32"),
    "i32": (Typed(I32, -(1 << 31)), -(1 << 31), "i32"),
    "u64": (Typed(U64, (1 << 64) - 1), (1 << 64) - 1, "u64"),
    "i64": (Typed(I64, -(1 << 63)), -(1 << 63), "i64"),
    "f32": (Typed(F32, 0.1), F32_TENTH, "f32"),
    "f64": (Typed(F64, -2.5e300), -2.5e300, "f64"),
    "bool-byte-2": (Typed(BOOL, 2), True, "bool"),
    "false": (Typed(BOOL, 0), False, "bool"),
    "string": (Typed(STRING, "caf\u00e9"), "caf\u00e9", "string"),
    "i16s": (Typed(ARRAY, [-1, 7], I16), [-1, 7], "array<i16>"),
    "f32s": (Typed(ARRAY, [0.5, 0.1], F32), [0.5, F32_TENTH], "array<f32>"),
    "bools": (Typed(ARRAY, [1, 0], BOOL), [True, False], "array<bool>"),
    "nested": (Typed(ARRAY, [Typed(ARRAY, [1, 2], U8), Typed(ARRAY, [], STRING),
                             Typed(ARRAY, [Typed(ARRAY, [-5], I64)], ARRAY)], ARRAY),
               [[1, 2], [], [[-5]]], "array<array>"),
    "empty-of-unknown-type": (Typed(ARRAY, [], 99), [], "array<unknown>"),
}


def metadata_read(cpp: dict[str, Any]) -> dict[str, tuple[Any, str]]:
    assert "error" not in cpp, cpp
    return {key: plain(typed) for key, typed in cpp["metadata"]}


def test_metadata_the_package_saves_reads_back_with_its_stored_types(tmp_path, cpp_read):
    path = tmp_path / "saved.zark"
    zarkload.save({"w": np.arange(3, dtype=np.float32)}, path,
                  metadata={key: value for key, (value, _) in SAVED.items()})
    read = metadata_read(cpp_read(path))
    for key, (value, stored) in SAVED.items():
        assert same_value(read[key][0], value), key
        assert read[key][1] == stored, key
    assert_same_model(cpp_read(path), python_read(path))


def test_metadata_of_every_stored_type_reads_back(tmp_path, cpp_read):
    path = tmp_path / "built.zark"
    path.write_bytes(Container([Tensor("w", "F32", (2, 3))],
                               metadata=[(key, typed) for key, (typed, _, _) in BUILT.items()],
                               payload=bytes(range(24))).build())
    read = metadata_read(cpp_read(path))
    assert list(read) == list(BUILT)
    for key, (_, value, stored) in BUILT.items():
        assert same_value(read[key][0], value), key
        assert read[key][1] == stored, key
    assert_same_model(cpp_read(path), python_read(path))


# ---- models that open ----------------------------------------------------------------------

LAYERS = {f"model.layers.{i}.w": (np.arange(48 * 64, dtype=np.float32) * 0.5 + i).reshape(48, 64)
          for i in range(3)}
EMBED = np.arange(100, dtype=np.float16)


def converted(root: Path) -> Path:
    """A model directory converted from a safetensors file into three
    containers (12 KiB of tensors a container) and their index."""
    source = root / "source.safetensors"
    safetensors.numpy.save_file({"embed": EMBED, **LAYERS}, str(source))
    zarkload.convert(source, f"{root / 'converted'}/", shard_size="13KB", compression="zstd",
                     metadata={"general.name": "converted", "tokens": ["a", "b"]})
    return root / "converted"


def saved_shards(root: Path) -> Path:
    """Two containers saved by the package, listed by an index in another order."""
    model = root / "saved"
    model.mkdir()
    zarkload.save({"embed": EMBED}, model / "first.zark", metadata={"part": 1})
    zarkload.save(LAYERS, model / "second.zark", compression="zstd", metadata={"part": 2})
    weight_map = {name: "second.zark" for name in reversed(LAYERS)} | {"embed": "first.zark"}
    (model / "saved.zark.index.json").write_text(
        json.dumps(index_document(["first.zark", "second.zark"], weight_map), indent=2))
    return model


def single_in_directory(root: Path) -> Path:
    model = root / "single"
    model.mkdir()
    zarkload.save({"embed": EMBED, **LAYERS}, model / "model.zark", checksum="sha256")
    (model / "config.json").write_text("{}")
    return model


def linked_within(root: Path) -> Path:
    """The converted model with its second container moved into a folder of
    the model directory and linked from its listed name."""
    model = converted(root)
    (model / "store").mkdir()
    os.rename(model / "model-00002-of-00003.zark", model / "store" / "shard.zark")
    os.symlink("store/shard.zark", model / "model-00002-of-00003.zark")
    return model


OPENED = {  # how a model is made, the path opened, whether an index ties it
    "converted-directory": (converted, lambda model: model, True),
    "converted-index": (converted, lambda model: model / "model.zark.index.json", True),
    "one-converted-container": (converted, lambda model: model / "model-00002-of-00003.zark",
                                False),
    "saved-shards-directory": (saved_shards, lambda model: model, True),
    "directory-holding-model-zark": (single_in_directory, lambda model: model, False),
    "container-in-a-directory": (single_in_directory, lambda model: model / "model.zark", False),
    "container-linked-within": (linked_within, lambda model: model, True),
}


@pytest.mark.parametrize("case", list(OPENED))
def test_the_cpp_api_opens_what_python_opens(tmp_path, cpp_read, case):
    make, opened, sharded = OPENED[case]
    path = opened(make(tmp_path))
    cpp = cpp_read(path)
    assert_same_model(cpp, python_read(path))
    assert cpp["sharded"] is sharded
    with zarkload.open(path) as f:
        containers = [s.path for s in f.shards] if sharded else [f.path]
        assert cpp["path"] == f.path
    assert cpp["containers"] == containers
    assert {t["container"] for t in cpp["tensors"]} <= set(containers)


# ---- models that do not --------------------------------------------------------------------


def rewrite_index(model: Path, change: Callable[[dict[str, Any]], None]) -> None:
    index = model / "model.zark.index.json"
    doc = json.loads(index.read_text())
    change(doc)
    index.write_text(json.dumps(doc))


def link_out(model: Path) -> None:
    (model.parent / "elsewhere").mkdir()
    outside = converted(model.parent / "elsewhere")
    os.unlink(model / "model-00002-of-00003.zark")
    os.symlink(outside / "model-00002-of-00003.zark", model / "model-00002-of-00003.zark")


def fifo_shard(model: Path) -> None:
    os.unlink(model / "model-00002-of-00003.zark")
    os.mkfifo(model / "model-00002-of-00003.zark")


def second_index(model: Path) -> None:
    shutil.copy(model / "model.zark.index.json", model / "other.zark.index.json")


def no_index(model: Path) -> None:
    os.unlink(model / "model.zark.index.json")


# The change, the C++ error kind, and the words of both messages (or the words
# of the C++ message and the error the package raises).
REFUSED: dict[str, tuple[Callable[[Path], Any], str, str | tuple[str, type[BaseException]]]] = {
    "link-out-of-the-directory": (link_out, "io", "outside the model directory"),
    "fifo-container": (fifo_shard, "invalid_argument", "not a regular file"),
    "missing-container": (lambda m: os.unlink(m / "model-00003-of-00003.zark"), "not_found",
                          ("listed by the shard index", FileNotFoundError)),
    "unlisted-tensor": (
        lambda m: rewrite_index(m, lambda d: d["weight_map"].pop("model.layers.0.w")),
        "corrupt", "'model.layers.0.w' is stored in model-00001-of-00003.zark, but the index "
        "does not list it"),
    "tensor-in-another-container": (
        lambda m: rewrite_index(m, lambda d: d["weight_map"].update(
            {"model.layers.0.w": "model-00002-of-00003.zark"})),
        "corrupt", "'model.layers.0.w' is stored in model-00001-of-00003.zark, but the index "
        "puts it in model-00002-of-00003.zark"),
    "listed-tensor-absent": (
        lambda m: rewrite_index(m, lambda d: d["weight_map"].update(
            ghost="model-00003-of-00003.zark")),
        "corrupt",
        "'ghost' is listed in the index, but model-00003-of-00003.zark does not hold it"),
    "shard-out-of-the-directory": (
        lambda m: rewrite_index(m, lambda d: d["shards"].append("../escape.zark")),
        "corrupt", '"shards" must be a non-empty list of file names'),
    "other-format": (lambda m: rewrite_index(m, lambda d: d.update(format="other")),
                     "corrupt", '"format" must be "zarkload-shards"'),
    "version-2": (lambda m: rewrite_index(m, lambda d: d.update(version=2)),
                  "unsupported", "unsupported version 2"),
    "trailing-comma": (
        lambda m: (m / "model.zark.index.json").write_text('{"format": "zarkload-shards",}'),
        "corrupt", "not a valid zarkload shard index"),
    "repeated-key": (
        lambda m: (m / "model.zark.index.json").write_text(
            '{"format": "zarkload-shards", "format": "zarkload-shards"}'),
        "corrupt", "'format' appears twice"),
    "not-utf8": (lambda m: (m / "model.zark.index.json").write_bytes(b'{"format": "\xff"}'),
                 "corrupt", "not valid UTF-8 at byte 12"),
    "two-indexes": (second_index, "invalid_argument",
                    "2 shard indexes (*.zark.index.json) in the directory"),
    "no-index": (no_index, "not_found", "a directory without"),
    "container-and-index": (
        lambda m: shutil.copy(m / "model-00001-of-00003.zark", m / "model.zark"),
        "invalid_argument", "holds two models, model.zark and model.zark.index.json"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_the_cpp_api_refuses_what_python_refuses(tmp_path, cpp_read, case):
    change, kind, words = REFUSED[case]
    model = converted(tmp_path)
    change(model)
    cpp_words, python_refusal = (words, words) if isinstance(words, str) else words
    cpp = cpp_read(model)
    assert cpp.get("error", {}).get("kind") == kind, cpp
    assert cpp_words in cpp["error"]["message"]
    assert cpp["error"]["message"].startswith(str(model))
    with pytest.raises((zarkload.ZarkError, OSError)) as caught:
        zarkload.open(model).close()
    if isinstance(python_refusal, str):
        assert python_refusal in str(caught.value)
    else:
        assert isinstance(caught.value, python_refusal)
