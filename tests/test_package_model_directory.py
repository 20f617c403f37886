"""Model directories are untrusted input: shard indexes and directory listings
name files that must be regular files inside the directory's tree.

Each model here has two shards; the second is then swapped for a symlink, a
FIFO, a socket or a directory, and every way into the model is tried: ZARK
shard indexes through load/open/export, safetensors indexes and bare
directories of .safetensors files through convert.
"""

from __future__ import annotations

import contextlib
import json
import os
import socket
import threading

import numpy as np
import pytest
import safetensors.numpy as stnp

import zarkload
from zarkload.converting.safetensors import write_safetensors
from zarkload.loading.sharded import index_document

FIRST = {"a": np.arange(6, dtype=np.float32).reshape(2, 3)}
SECOND = {"b": np.arange(4, dtype=np.int16)}
TENSORS = {**FIRST, **SECOND}


def write_model(directory, kind: str) -> str:
    """Writes a two-shard model of `kind` into `directory`; returns the
    second shard's file name."""
    directory.mkdir(parents=True, exist_ok=True)
    if kind == "zark":
        names = ["m-1.zark", "m-2.zark"]
        for name, tensors in zip(names, (FIRST, SECOND)):
            zarkload.save(tensors, directory / name)
        doc = index_document(names, {"a": names[0], "b": names[1]})
        (directory / "m.zark.index.json").write_text(json.dumps(doc))
        return names[1]
    names = ["model-1.safetensors", "model-2.safetensors"]
    for name, tensors in zip(names, (FIRST, SECOND)):
        stnp.save_file(tensors, directory / name)
    if kind == "hf":
        (directory / "model.safetensors.index.json").write_text(
            json.dumps({"weight_map": {"a": names[0], "b": names[1]}}))
    return names[1]


# Each way into a model: the kind of model it reads, and the call on its directory.
def zark_load(model, out):
    return zarkload.load(model)


def zark_open(model, out):
    with zarkload.open(model / "m.zark.index.json") as f:
        return f.load()


def zark_export(model, out):
    zarkload.export(model / "m.zark.index.json", out / "back.safetensors")
    return stnp.load_file(out / "back.safetensors")


def convert_from(source):
    def convert(model, out):
        zarkload.convert(source(model), out / "m.zark")
        return zarkload.load(out / "m.zark")
    return convert


READERS = {
    "zark-load-directory": ("zark", zark_load),
    "zark-open-index": ("zark", zark_open),
    "zark-export-index": ("zark", zark_export),
    "hf-convert-index": ("hf", convert_from(lambda m: m / "model.safetensors.index.json")),
    "hf-convert-directory": ("hf", convert_from(lambda m: m)),
    "bare-convert-directory": ("bare", convert_from(lambda m: m)),
}


@pytest.fixture(params=list(READERS))
def reader(request, tmp_path):
    """(model directory, its second shard's name, the call reading it, output directory)."""
    kind, read = READERS[request.param]
    model, out = tmp_path / "model", tmp_path / "out"
    out.mkdir()
    shard = write_model(model, kind)
    write_model(tmp_path / "outside", kind)  # a model of the same kind, out of bounds
    return model, shard, read, out


LINKS_OUT = {
    "absolute": lambda model, shard: os.symlink(model.parent / "outside" / shard, model / shard),
    "relative-dotdot": lambda model, shard: os.symlink(f"../outside/{shard}", model / shard),
    "etc-passwd": lambda model, shard: os.symlink("/etc/passwd", model / shard),
    "through-linked-directory": lambda model, shard: (
        os.symlink("../outside", model / "sub"), os.symlink(f"sub/{shard}", model / shard)),
}


@pytest.mark.parametrize("link", list(LINKS_OUT))
def test_a_shard_linked_out_of_the_model_directory_is_refused(reader, link):
    model, shard, read, out = reader
    (model / shard).unlink()
    LINKS_OUT[link](model, shard)
    with pytest.raises(PermissionError, match="outside the model directory") as caught:
        read(model, out)
    assert shard in str(caught.value)
    assert os.listdir(out) == []


@pytest.mark.parametrize("reader_name", ["zark-load-directory", "hf-convert-directory"])
def test_an_index_found_by_listing_is_not_followed_out(tmp_path, reader_name):
    kind, read = READERS[reader_name]
    model, out = tmp_path / "model", tmp_path / "out"
    out.mkdir()
    write_model(model, kind)
    index = "m.zark.index.json" if kind == "zark" else "model.safetensors.index.json"
    os.rename(model / index, tmp_path / index)
    os.symlink(tmp_path / index, model / index)
    with pytest.raises(PermissionError, match="outside the model directory"):
        read(model, out)


def assert_model(loaded) -> None:
    assert sorted(loaded) == sorted(TENSORS)
    for name, want in TENSORS.items():
        assert np.array_equal(loaded[name], want) and loaded[name].dtype == want.dtype


LINKS_IN = {
    "relative-into-subdirectory": lambda model, shard: os.symlink(f"store/{shard}",
                                                                  model / shard),
    "absolute-into-subdirectory": lambda model, shard: os.symlink(model / "store" / shard,
                                                                  model / shard),
}


@pytest.mark.parametrize("link", list(LINKS_IN))
def test_links_that_stay_in_the_model_directory_are_followed(reader, link):
    model, shard, read, out = reader
    (model / "store").mkdir()
    os.rename(model / shard, model / "store" / shard)
    LINKS_IN[link](model, shard)
    assert_model(read(model, out))


def hf_cache_snapshot(root, kind: str, blobs_repo: str = "models--org--tiny"):
    """A model laid out as the Hugging Face cache keeps it: the snapshot's
    files are links to ../../blobs/<hash> of the repository `blobs_repo`."""
    repo = root / "models--org--tiny"
    snapshot = repo / "snapshots" / "0123abc"
    write_model(snapshot, kind)
    blobs = root / blobs_repo / "blobs"
    blobs.mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(sorted(os.listdir(snapshot))):
        os.rename(snapshot / name, blobs / f"blob{i}")
        os.symlink(os.path.relpath(blobs / f"blob{i}", snapshot), snapshot / name)
    return snapshot


@pytest.mark.parametrize("reader_name", list(READERS))
def test_a_hugging_face_cache_snapshot_reads_through_its_blob_links(tmp_path, reader_name):
    kind, read = READERS[reader_name]
    (tmp_path / "out").mkdir()
    assert_model(read(hf_cache_snapshot(tmp_path / "hub", kind), tmp_path / "out"))


def test_a_snapshot_link_into_another_repository_is_refused(tmp_path):
    snapshot = hf_cache_snapshot(tmp_path / "hub", "bare", blobs_repo="models--other--repo")
    with pytest.raises(PermissionError, match="outside the model directory"):
        zarkload.convert(snapshot, tmp_path / "m.zark")


# ---- entries that are not regular files ------------------------------------------------------


@contextlib.contextmanager
def hang_guard(fifo):
    """Fails the test rather than letting it hang: if something still waits to
    open `fifo` after a while, a writer appears so that the open returns."""
    done = threading.Event()
    fired = []

    def release():
        if not done.wait(10):
            fired.append(True)
            os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))

    thread = threading.Thread(target=release, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        assert not fired, f"{fifo} was waited on"


def make_fifo(path):
    os.mkfifo(path)
    return hang_guard(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return contextlib.closing(server)


def make_directory(path):
    os.mkdir(path)
    return contextlib.nullcontext()


SPECIAL = {"fifo": make_fifo, "socket": make_socket, "directory": make_directory}


@pytest.mark.parametrize("special", list(SPECIAL))
def test_a_shard_that_is_not_a_regular_file_is_refused(reader, special):
    model, shard, read, out = reader
    (model / shard).unlink()
    with SPECIAL[special](model / shard):
        with pytest.raises(OSError, match="not a regular file|Is a directory") as caught:
            read(model, out)
    assert shard in str(caught.value)
    assert os.listdir(out) == []


@pytest.mark.parametrize("special", ["fifo", "socket"])
def test_a_named_source_that_is_not_a_regular_file_is_refused(tmp_path, special):
    with SPECIAL[special](tmp_path / "m.safetensors"):
        with pytest.raises(OSError, match="not a regular file"):
            zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark")


# ---- where tensor bytes come from ------------------------------------------------------------


def test_a_file_that_is_not_safetensors_shows_none_of_its_bytes(tmp_path):
    text = b"root:x:0:0:root:/root:/bin/bash\n"
    (tmp_path / "passwd.safetensors").write_bytes(text)
    with pytest.raises(zarkload.ZarkError, match="not a safetensors file") as caught:
        zarkload.convert(tmp_path / "passwd.safetensors", tmp_path / "m.zark")
    assert str(int.from_bytes(text[:8], "little")) not in str(caught.value)


def test_a_huge_header_length_is_named_without_its_value(tmp_path):
    length = 100_000_001  # the file holds it (sparse), but it is past the limit
    path = tmp_path / "big.safetensors"
    with open(path, "wb") as f:
        f.write(length.to_bytes(8, "little") + b"{}")
        f.truncate(length + 64)
    with pytest.raises(zarkload.ZarkError, match="larger than the limit of 100000000") as caught:
        zarkload.convert(path, tmp_path / "m.zark")
    assert str(length) not in str(caught.value)


@pytest.mark.parametrize("source", ["container", "index"])
def test_export_copies_from_the_files_it_opened(tmp_path, source):
    """A model replaced on disk after it was opened exports as it was opened."""
    old = {"a": np.arange(64, dtype=np.float32), "b": np.arange(16, dtype=np.int16)}
    new = {"a": np.full(64, 7, np.float32), "b": np.full(16, -1, np.int16),
           "z": np.ones(1000, np.float64)}  # the old offsets fall on other bytes now
    path = tmp_path / "m.zark"
    zarkload.save(old, path)
    if source == "index":
        (tmp_path / "m.zark.index.json").write_text(
            json.dumps(index_document(["m.zark"], {"a": "m.zark", "b": "m.zark"})))
        path = tmp_path / "m.zark.index.json"
    with zarkload.open(path) as f:
        zarkload.save(new, tmp_path / "m.zark")  # renamed over the opened file
        write_safetensors(f, str(path), str(tmp_path / "out.safetensors"))
    back = stnp.load_file(tmp_path / "out.safetensors")
    assert {n: a.tobytes() for n, a in back.items()} == {n: a.tobytes() for n, a in old.items()}


# ---- the other files of a model directory ----------------------------------------------


@pytest.mark.parametrize("call", ["convert", "export"])
@pytest.mark.parametrize("link", ["/etc/passwd", "../secret.txt"])
def test_companion_link_out_of_the_directory_is_not_copied(tmp_path, call, link):
    (tmp_path / "secret.txt").write_text("not part of any model")
    model = tmp_path / "model"
    write_model(model, "hf")
    (model / "tokenizer.json").write_text("{}")
    os.symlink(link, model / "config.json")
    if call == "export":
        zarkload.convert(model, tmp_path / "zark", shard_size="1KiB")
        os.symlink(link, tmp_path / "zark" / "config.json")
        model = tmp_path / "zark"
    out = tmp_path / "out"
    with pytest.raises(PermissionError, match="outside the model directory"):
        getattr(zarkload, call)(model, f"{out}/")
    assert not (out / "config.json").exists()


def test_companion_subdirectories_and_fifos_are_left_out(tmp_path):
    model = tmp_path / "model"
    write_model(model, "hf")
    (model / "config.json").write_text('{"a": 1}')
    (model / "extra").mkdir()
    os.mkfifo(model / "pipe")
    zarkload.convert(model, f"{tmp_path / 'out'}/")
    assert sorted(os.listdir(tmp_path / "out")) == ["config.json", "model.zark"]
