"""convert and export writing into model directories: a file the tool did
not write there is never replaced or removed, one directory holds one model,
and the files of one write go in as one unit.

The safetensors package writes the files a user downloaded; zarkload writes
the rest.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import safetensors.numpy

import zarkload
from conftest import clean_env, run_python
from zarkload.loading.sharded import index_document

# Two models of the same tensors: 16 KiB each, so a 16KiB shard size gives
# one container or file per tensor.
A = {"a": np.arange(4096, dtype=np.float32), "b": np.ones(4096, np.float32)}
B = {"a": -np.arange(4096, dtype=np.float32), "b": np.zeros(4096, np.float32)}


def snapshot(directory) -> dict[str, object]:
    """Every entry of `directory`: a file's bytes, a link's target, or "dir"."""
    shown: dict[str, object] = {}
    for name in sorted(os.listdir(directory)):
        path = directory / name
        shown[name] = (("link", os.readlink(path)) if path.is_symlink()
                       else "dir" if path.is_dir() else path.read_bytes())
    return shown


def same(loaded, model) -> bool:
    return sorted(loaded) == sorted(model) and all(
        np.array_equal(loaded[n], model[n]) for n in model)


def hf_directory(path, model, shards: int | None = None) -> None:
    """A model directory as a download leaves it: config.json and weights the
    safetensors package wrote, in one file or in `shards` files and their index."""
    path.mkdir(exist_ok=True)
    (path / "config.json").write_text('{"model_type": "test"}')
    if shards is None:
        safetensors.numpy.save_file(model, str(path / "model.safetensors"))
        return
    names = list(model)
    weight_map = {}
    for i in range(shards):
        shard = f"model-{i + 1:05d}-of-{shards:05d}.safetensors"
        part = {n: model[n] for n in names[i::shards]}
        safetensors.numpy.save_file(part, str(path / shard))
        weight_map.update(dict.fromkeys(part, shard))
    (path / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {}, "weight_map": weight_map}))


@pytest.fixture
def zark(tmp_path):
    """Model A as a container, to export."""
    zarkload.save(A, tmp_path / "a.zark")
    return tmp_path / "a.zark"


def exported(directory) -> dict[str, np.ndarray]:
    """The model a reader of the exported directory gets (the index when there is one)."""
    index = directory / "model.safetensors.index.json"
    if not index.exists():
        return safetensors.numpy.load_file(str(directory / "model.safetensors"))
    loaded = {}
    for shard in set(json.loads(index.read_text())["weight_map"].values()):
        loaded.update(safetensors.numpy.load_file(str(directory / shard)))
    return loaded


# ---- what export may replace or remove -------------------------------------------------


def downloaded_single(d):
    hf_directory(d, B)


def downloaded_sharded(d):
    hf_directory(d, B, shards=2)


def index_is_a_directory(d):
    d.mkdir()
    (d / "model.safetensors.index.json").mkdir()


def shards_under_both_forms(d):
    d.mkdir()
    for name in ("model-00001-of-00002.safetensors", "model-00001-of-00002.alt.safetensors"):
        safetensors.numpy.save_file({"other": np.ones(3, np.int8)}, str(d / name))


def exported_then_changed(d):
    zarkload.save(B, d.parent / "b.zark")
    zarkload.export(d.parent / "b.zark", f"{d}/")
    with open(d / "model.safetensors", "r+b") as f:  # changed in place since
        f.seek(-1, os.SEEK_END)
        f.write(b"\x7f")


EXPORT_IN_THE_WAY = [
    ("a downloaded file, sharded export", downloaded_single, "16KiB", "model.safetensors"),
    ("a downloaded file, one-file export", downloaded_single, None, "model.safetensors"),
    ("a downloaded index, one-file export", downloaded_sharded, None,
     "model.safetensors.index.json"),
    ("a downloaded index, sharded export", downloaded_sharded, "16KiB",
     "model.safetensors.index.json"),
    ("a directory where the index goes", index_is_a_directory, None,
     "model.safetensors.index.json"),
    ("shards under both name forms", shards_under_both_forms, "16KiB",
     "model-00001-of-00002.safetensors"),
    ("an exported file changed since", exported_then_changed, "16KiB", "model.safetensors"),
]


@pytest.mark.parametrize("label,setup,shard_size,name", EXPORT_IN_THE_WAY,
                         ids=[c[0] for c in EXPORT_IN_THE_WAY])
def test_export_refuses_before_writing_over_files_it_did_not_write(tmp_path, zark, label,
                                                                     setup, shard_size, name):
    out = tmp_path / "out"
    setup(out)
    before = snapshot(out)
    with pytest.raises(FileExistsError) as caught:
        zarkload.export(zark, f"{out}/", shard_size=shard_size)
    assert caught.value.filename == str(out / name)
    assert "remove it or write into another directory" in str(caught.value)
    assert snapshot(out) == before


def test_export_keeps_a_downloaded_shard_under_a_name_it_would_use(tmp_path, zark):
    out = tmp_path / "out"
    out.mkdir()
    stray = out / "model-00001-of-00002.safetensors"
    safetensors.numpy.save_file({"other": np.ones(3, np.int8)}, str(stray))
    before = stray.read_bytes()
    zarkload.export(zark, f"{out}/", shard_size="16KiB")
    assert stray.read_bytes() == before
    assert same(exported(out), A)
    shards = set(json.loads((out / "model.safetensors.index.json").read_text())
                 ["weight_map"].values())
    assert stray.name not in shards and len(shards) == 2


def test_export_retires_its_own_earlier_layout_whole(tmp_path, zark):
    out = tmp_path / "out"
    zarkload.export(zark, f"{out}/", shard_size="16KiB")
    assert len(os.listdir(out)) == 3
    zarkload.save(B, tmp_path / "b.zark")
    zarkload.export(tmp_path / "b.zark", f"{out}/")
    assert os.listdir(out) == ["model.safetensors"] and same(exported(out), B)
    zarkload.export(zark, f"{out}/", shard_size="16KiB")
    names = sorted(os.listdir(out))
    assert "model.safetensors" not in names and len(names) == 3 and same(exported(out), A)
    # The same layout again: the earlier shards go too, whatever they were called.
    zarkload.export(tmp_path / "b.zark", f"{out}/", shard_size="16KiB")
    assert len(os.listdir(out)) == 3 and same(exported(out), B)


# ---- what convert may replace or remove ------------------------------------------------


def hand_made_sharded(d):
    """A sharded model this tool did not convert into `d`: containers saved
    one by one and an index written beside them."""
    d.mkdir()
    zarkload.save({"a": B["a"]}, d / "m-1.zark")
    zarkload.save({"b": B["b"]}, d / "m-2.zark")
    (d / "m.zark.index.json").write_text(json.dumps(index_document(
        ["m-1.zark", "m-2.zark"], {"a": "m-1.zark", "b": "m-2.zark"})))


def saved_single(d):
    d.mkdir()
    zarkload.save(B, d / "model.zark")


CONVERT_IN_THE_WAY = [
    ("another sharded model, one-file convert", hand_made_sharded, None, "m.zark.index.json"),
    ("another sharded model, sharded convert", hand_made_sharded, "16KiB", "m.zark.index.json"),
    ("a container saved there, one-file convert", saved_single, None, "model.zark"),
    ("a container saved there, sharded convert", saved_single, "16KiB", "model.zark"),
]


@pytest.mark.parametrize("label,setup,shard_size,name", CONVERT_IN_THE_WAY,
                         ids=[c[0] for c in CONVERT_IN_THE_WAY])
def test_convert_refuses_before_writing_over_files_it_did_not_write(tmp_path, label, setup,
                                                                      shard_size, name):
    hf_directory(tmp_path / "hf", A)
    out = tmp_path / "out"
    setup(out)
    before = snapshot(out)
    with pytest.raises(FileExistsError) as caught:
        zarkload.convert(tmp_path / "hf", f"{out}/", shard_size=shard_size)
    assert caught.value.filename == str(out / name)
    assert snapshot(out) == before


@pytest.mark.parametrize("first,second", [("16KiB", None), (None, "16KiB"),
                                          ("16KiB", "16KiB"), ("16KiB", "1MiB")])
def test_a_reconversion_leaves_only_the_new_model(tmp_path, first, second):
    hf_directory(tmp_path / "hfa", A)
    hf_directory(tmp_path / "hfb", B)
    out = tmp_path / "out"
    zarkload.convert(tmp_path / "hfa", f"{out}/", shard_size=first)
    written = zarkload.convert(tmp_path / "hfb", f"{out}/", shard_size=second)
    assert sorted(os.listdir(out)) == sorted(["config.json"] + [os.path.basename(p)
                                                                for p in written])
    assert same(zarkload.load(out), B)


# ---- links inside the destination -------------------------------------------------------


def export_dir(tmp_path):
    zarkload.convert(tmp_path / "hf", f"{tmp_path / 'src'}/")
    zarkload.export(tmp_path / "src", f"{tmp_path / 'out'}/")


def convert_dir(tmp_path):
    zarkload.convert(tmp_path / "hf", f"{tmp_path / 'out'}/")


LINKED = [
    ("export", export_dir, "config.json", "replaced"),
    ("export", export_dir, "model.safetensors", "refused"),
    ("convert", convert_dir, "config.json", "replaced"),
    ("convert", convert_dir, "model.zark", "refused"),
]


@pytest.mark.parametrize("call,write,name,outcome", LINKED,
                         ids=[f"{c[0]}-{c[2]}" for c in LINKED])
def test_links_in_the_destination_are_not_written_through(tmp_path, call, write, name,
                                                          outcome):
    hf_directory(tmp_path / "hf", A)
    outside = tmp_path / "outside.txt"
    outside.write_text("not part of any model")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / name).symlink_to(outside)
    if outcome == "refused":
        with pytest.raises(FileExistsError):
            write(tmp_path)
        assert (tmp_path / "out" / name).is_symlink()
    else:
        write(tmp_path)
        copied = tmp_path / "out" / name
        assert not copied.is_symlink() and copied.read_bytes() == (tmp_path / "hf" / name).read_bytes()
    assert outside.read_text() == "not part of any model"


# ---- one write, one unit ------------------------------------------------------------------


def test_a_write_killed_between_two_renames_leaves_the_old_model(tmp_path):
    hf_directory(tmp_path / "hfa", A)
    hf_directory(tmp_path / "hfb", B)
    out = tmp_path / "out"
    zarkload.convert(tmp_path / "hfa", f"{out}/", shard_size="16KiB")
    # The process dies right after the first new container is renamed into place.
    killed = run_python(f"""
        import os, zarkload
        rename = os.replace
        def dying(src, dst, *args, **kwargs):
            rename(src, dst, *args, **kwargs)
            if str(dst).endswith(".zark"):
                os._exit(9)
        os.replace = dying
        zarkload.convert({str(tmp_path / 'hfb')!r}, {f'{out}/'!r}, shard_size="16KiB")
    """, check=False)
    assert killed.returncode == 9
    assert same(zarkload.load(out), A)
    written = zarkload.convert(tmp_path / "hfb", f"{out}/", shard_size="16KiB")
    assert same(zarkload.load(out), B)
    # What the killed write left is gone with the model it was to replace.
    assert sorted(os.listdir(out)) == sorted(["config.json"] + [os.path.basename(p)
                                                                for p in written])


def test_a_second_write_into_a_directory_being_written_fails(tmp_path):
    hf_directory(tmp_path / "hfa", A)
    hf_directory(tmp_path / "hfb", B)
    zarkload.save(B, tmp_path / "b.zark")
    out = tmp_path / "out"
    # The first conversion stops after its first container, until told to go on.
    first = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, zarkload
        from zarkload.converting import safetensors as conversion
        assemble = conversion._assemble
        def paused(*args, **kwargs):
            assemble(*args, **kwargs)
            print("written", flush=True)
            sys.stdin.readline()
        conversion._assemble = paused
        zarkload.convert({str(tmp_path / 'hfa')!r}, {f'{out}/'!r}, shard_size="16KiB")
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=clean_env())
    try:
        assert first.stdout.readline() == "written\n"
        for write in (lambda: zarkload.convert(tmp_path / "hfb", f"{out}/", shard_size="16KiB"),
                      lambda: zarkload.export(tmp_path / "b.zark", f"{out}/")):
            with pytest.raises(BlockingIOError, match="another zarkload convert or export is "
                                                      "writing into this directory"):
                write()
        first.stdin.write("\n\n")
        first.stdin.close()
        assert first.wait(timeout=120) == 0
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert same(zarkload.load(out), A)


# ---- the destination is the source -----------------------------------------------------


def test_a_destination_inside_a_source_directory_that_is_one_of_its_files(tmp_path):
    hf_directory(tmp_path / "hf", A)
    before = snapshot(tmp_path / "hf")
    with pytest.raises(ValueError, match="are the same file"):
        zarkload.convert(tmp_path / "hf", tmp_path / "hf" / "model.safetensors")
    zarkload.convert(tmp_path / "hf", f"{tmp_path / 'out'}/")
    with pytest.raises(ValueError, match="are the same file"):
        zarkload.export(tmp_path / "out", tmp_path / "out" / "model.zark")
    assert snapshot(tmp_path / "hf") == before
    assert same(zarkload.load(tmp_path / "out"), A)
