"""Mapped loads: raw tensors as read-only views of a shared mapping of the
file, everything else decoded in the same call; checksums of mapped tensors;
what happens when the file changes underneath."""

from __future__ import annotations

import gc
import json
import mmap
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zarkload
from conftest import clean_env
from resource_checks import open_descriptors
from zarkload.loading.sharded import index_document

RNG = np.random.default_rng(27)


def mapping_of(array: np.ndarray) -> mmap.mmap | None:
    """The mmap object at the bottom of `array`'s base chain, if any."""
    base = array
    while isinstance(base, np.ndarray):
        base = base.base
    if isinstance(base, memoryview):
        base = base.obj
    return base if isinstance(base, mmap.mmap) else None


def mapped_file_of(array: np.ndarray) -> str | None:
    """The file /proc/self/maps shows backing the first byte of `array`."""
    return mapped_file_at(array.ctypes.data)


def mapped_file_at(address: int) -> str | None:
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                return fields[5].strip() if len(fields) > 5 else None
    return None


def same(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal dtype, shape and bytes (random bit patterns include NaNs)."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def _noise(shape, dtype) -> np.ndarray:
    return RNG.integers(0, 255, size=int(np.prod(shape)) * np.dtype(dtype).itemsize,
                        dtype=np.uint8).view(dtype).reshape(shape)


def _raw_model() -> dict[str, np.ndarray]:
    return {"embed": _noise((512, 64), np.float32), "bias": _noise((64,), np.float16),
            "ids": np.arange(1000, dtype=np.int64), "empty": np.zeros((0, 4), np.float32)}


def payload_start(path, name: str) -> int:
    with zarkload.open(path) as f:
        return f.header_length + f.info(name).payload_offset


# ---- views, and how long they live ----------------------------------------------------


@pytest.mark.parametrize("how", ["load", "open", "get"])
def test_views_outlive_the_file_object_and_the_dict(tmp_path, how):
    path = tmp_path / "m.zark"
    model = _raw_model()
    zarkload.save(model, path)
    if how == "load":
        arrays = zarkload.load(path, mmap=True)
    elif how == "open":
        with zarkload.open(path, mmap=True) as f:
            arrays = f.load()
    else:
        with zarkload.open(path) as f:
            arrays = {name: f.get(name, mmap=True) for name in model}
    embed, ids = arrays["embed"], arrays["ids"]
    del arrays
    gc.collect()
    assert mapping_of(embed) is not None and mapped_file_of(embed) == str(path)
    assert not embed.flags.writeable and not ids.flags.writeable
    assert same(embed, model["embed"]) and same(ids, model["ids"])
    with pytest.raises(ValueError, match="read-only"):
        embed[0, 0] = 1


def test_the_mapping_and_its_descriptor_go_with_the_last_view(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save(_raw_model(), path)
    gc.collect()
    before = open_descriptors()
    with zarkload.open(path, mmap=True) as f:
        loaded = f.load(["embed", "ids"])
        embed, ids = loaded["embed"], loaded["ids"]
        del loaded
    assert mapping_of(embed) is mapping_of(ids)  # one mapping per load
    del embed
    gc.collect()
    assert mapped_file_of(ids) == str(path)
    del ids
    gc.collect()
    assert open_descriptors() == before
    assert all(str(path) not in line for line in open("/proc/self/maps"))


def test_a_view_made_writeable_writes_a_private_copy_not_the_file(tmp_path):
    path = tmp_path / "m.zark"
    model = _raw_model()
    zarkload.save(model, path)
    before = path.read_bytes()
    ids = zarkload.load(path, ["ids"], mmap=True)["ids"]
    ids.flags.writeable = True
    ids[:] = -1
    assert path.read_bytes() == before
    assert same(zarkload.load(path, ["ids"], mmap=True)["ids"], model["ids"])


@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
def test_mapped_and_decoded_tensors_in_one_call(tmp_path, checksum):
    path = tmp_path / "m.zark"
    model = {
        "noise": _noise((300, 40), np.float32),          # does not compress: stays raw
        "zeros": np.zeros((256, 256), np.float32),       # compressed and shuffled
        "chunked": np.tile(np.arange(4096, dtype=np.float16), 600).reshape(600, 4096),
        "packed": zarkload.PackedF4(_noise((33,), np.uint8), (66,)),
        "empty": np.zeros(0, np.int32),
    }
    zarkload.save(model, path, compression="zstd", checksum=checksum)
    with zarkload.open(path) as f:
        assert f.info("noise").compression is None and f.info("zeros").compression == "zstd"
        assert f.info("chunked").storage_format == "chunked_raw_dense"
        got = f.load(mmap=True, threads=3)
    assert mapping_of(got["noise"]) is not None and mapping_of(got["packed"]) is not None
    for name in ("zeros", "chunked"):
        assert mapping_of(got[name]) is None, name
        assert got[name].flags.writeable and got[name].flags.owndata, name
    assert same(got["packed"], model["packed"].packed)
    for name in ("noise", "zeros", "chunked", "empty"):
        assert same(got[name], model[name]), name


def test_each_container_of_a_sharded_model_is_mapped(tmp_path):
    model = _raw_model()
    names = list(model)
    shards = {"m-1.zark": names[:2], "m-2.zark": names[2:]}
    for shard, members in shards.items():
        zarkload.save({n: model[n] for n in members}, tmp_path / shard)
    doc = index_document(list(shards), {n: s for s, members in shards.items() for n in members})
    (tmp_path / "m.zark.index.json").write_text(json.dumps(doc))
    got = zarkload.load(tmp_path, mmap=True)
    assert mapped_file_of(got["embed"]) == str(tmp_path / "m-1.zark")
    assert mapped_file_of(got["ids"]) == str(tmp_path / "m-2.zark")
    for name, expected in model.items():
        assert same(got[name], expected), name
    with zarkload.open(tmp_path, mmap=True) as f:
        assert mapping_of(f.get("bias")) is not None


@pytest.mark.parametrize("call, message", [
    (lambda p: zarkload.open("s3://bucket/m.zark", mmap=True), "needs a local file"),
    (lambda p: zarkload.load("s3://bucket/m.zark", mmap=True), "needs a local file"),
    (lambda p: zarkload.load(p, device="cuda:0", mmap=True), "device load"),
    (lambda p: zarkload.load(p, mmap="yes"), "mmap must be True or False"),
    (lambda p: zarkload.load(p, mmap=True, verify=None), "verify must be True or False"),
])
def test_mapping_refused_where_it_cannot_apply(tmp_path, call, message):
    path = tmp_path / "m.zark"
    zarkload.save(_raw_model(), path)
    with pytest.raises((ValueError, TypeError), match=message):
        call(path)


@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
def test_a_write_into_one_loads_arrays_never_shows_in_another_load(tmp_path, checksum):
    path = tmp_path / "m.zark"
    model = _raw_model()
    zarkload.save(model, path, checksum=checksum)
    before = path.read_bytes()
    with zarkload.open(path, mmap=True) as f:
        written = f.get("embed")
        written.flags.writeable = True
        written[:] = -1
        loaded = f.load(["ids", "embed"])
        loaded["ids"].flags.writeable = True
        loaded["ids"][:] = -1
        again = {"get": f.get("embed"), "load": f.load(["embed", "ids"])}
        assert mapping_of(written) is not mapping_of(again["get"])
    assert same(again["get"], model["embed"])
    assert same(again["load"]["embed"], model["embed"]) and same(again["load"]["ids"],
                                                                 model["ids"])
    assert same(loaded["embed"], model["embed"])
    assert path.read_bytes() == before


# ---- checksums of mapped tensors ------------------------------------------------------------


@pytest.mark.parametrize("checksum", ["crc32", "sha256"])
@pytest.mark.parametrize("how", ["load", "get"])
def test_a_corrupt_mapped_tensor_fails_unless_verification_is_turned_off(tmp_path, checksum,
                                                                          how):
    path = tmp_path / "m.zark"
    model = _raw_model()
    zarkload.save(model, path, checksum=checksum)
    with open(path, "r+b") as raw:
        raw.seek(payload_start(path, "embed") + 100)
        raw.write(b"\xff\xfe\xfd")
    with zarkload.open(path, mmap=True) as f:
        with pytest.raises(zarkload.ZarkError, match="embed payload checksum mismatch"):
            f.load() if how == "load" else f.get("embed")
        trusted = f.load(verify=False)["embed"] if how == "load" else \
            f.get("embed", verify=False)
    assert mapping_of(trusted) is not None
    assert trusted.tobytes()[100:103] == b"\xff\xfe\xfd"
    # The other tensors were never in doubt.
    assert same(zarkload.load(path, ["ids"], mmap=True)["ids"], model["ids"])


# ---- the file underneath ---------------------------------------------------------------------


def test_replacing_the_file_leaves_live_views_on_the_old_one(tmp_path):
    path = tmp_path / "m.zark"
    old = _raw_model()
    zarkload.save(old, path)
    with zarkload.open(path, mmap=True) as f:
        first = f.get("embed")
        zarkload.save({k: v[::-1].copy() for k, v in old.items()}, path)  # renamed over it
        second = f.get("ids")  # mapped after the replacement: still the opened file
    assert same(first, old["embed"]) and same(second, old["ids"])
    assert same(zarkload.load(path, ["ids"], mmap=True)["ids"], old["ids"][::-1].copy())


def test_a_file_cut_short_before_mapping_is_refused(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save(_raw_model(), path)
    with zarkload.open(path) as f:
        os.truncate(path, f.header_length)
        with pytest.raises(zarkload.ZarkError, match="cannot map the file"):
            f.load(mmap=True)


def test_a_file_cut_short_after_a_mapped_load_is_refused_at_the_next(tmp_path):
    """The size is checked at every mapped load, before any page is touched:
    a checksum verified over pages cut off would end the process."""
    cases = [(checksum, how) for checksum in (None, "crc32", "sha256")
             for how in ("get", "load")]
    run = _python(f"""
        import json, os, numpy as np, zarkload
        results = []
        for i, (checksum, how) in enumerate({cases!r}):
            path = os.path.join({str(tmp_path)!r}, f"m{{i}}.zark")
            zarkload.save({{"a": np.arange(1 << 18, dtype=np.float32),
                           "b": np.arange(1 << 18, dtype=np.float32)}}, path,
                          checksum=checksum)
            with zarkload.open(path, mmap=True) as f:
                first = f.get("a") if how == "get" else f.load(["a"])["a"]
                os.truncate(path, f.header_length + 100)
                try:
                    f.get("b") if how == "get" else f.load()
                    results.append(None)
                except zarkload.ZarkError as e:
                    results.append([type(e).__name__, str(e)])
        print(json.dumps(results))
    """)
    assert run.returncode == 0, run.stderr
    for (checksum, how), got in zip(cases, json.loads(run.stdout)):
        path = tmp_path / f"m{cases.index((checksum, how))}.zark"
        assert got is not None, (checksum, how)
        kind, message = got
        assert kind == "CorruptFileError", got
        assert message.startswith(f"{path}: cannot map the file: it has ") and \
            message.endswith("when it was opened (cut short since)"), got


def _python(code: str, **kwargs) -> subprocess.CompletedProcess:
    # A sanitizer's runtime would report SIGBUS as an error of its own instead
    # of letting the signal end the process.
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_sigbus=0"]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], text=True,
                          capture_output=True, timeout=120,
                          env=clean_env(ASAN_OPTIONS=options), **kwargs)


def test_touching_a_page_cut_off_under_a_live_view_raises_sigbus(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"big": np.ones(1 << 20, np.float32)}, path)
    run = _python(f"""
        import os, zarkload
        big = zarkload.load({str(path)!r}, mmap=True)["big"]
        print(float(big[:10].sum()), flush=True)
        os.truncate({str(path)!r}, 4096)
        print(float(big[-10:].sum()), flush=True)
    """)
    assert run.stdout.splitlines() == ["10.0"], run.stderr
    assert run.returncode == -signal.SIGBUS, run.stderr


def test_processes_mapping_one_model_share_its_pages(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"big": _noise((1 << 20,), np.float32)}, path)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, numpy as np, zarkload
        big = zarkload.load({str(path)!r}, mmap=True)["big"]
        big.view(np.uint8).sum()
        print("ready", flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=clean_env())
    try:
        assert holder.stdout.readline().strip() == "ready"
        big = zarkload.load(path, mmap=True)["big"]
        big.view(np.uint8).sum()
        assert shared_clean_bytes(big) >= big.nbytes - 8192
    finally:
        holder.communicate("", timeout=60)


def shared_clean_bytes(array: np.ndarray) -> int:
    """Shared_Clean of the mapping holding `array`, from /proc/self/smaps:
    pages of it that another process has mapped too."""
    address = array.ctypes.data
    inside = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                inside = start <= address < end
            elif inside and head == "Shared_Clean:":
                return int(line.split()[1]) * 1024
    raise AssertionError("no mapping holds the array")


# ---- torch tensors over the mapping --------------------------------------------------------


def test_torch_load_file_maps_raw_tensors_without_warnings(tmp_path):
    torch = pytest.importorskip("torch")
    import warnings

    import safetensors.torch as sttorch
    import zarkload.torch as zt

    # Random finite bf16 bit patterns do not compress, so "w" stays raw.
    model = {"w": torch.randint(0, 0x7f00, (256, 64), dtype=torch.int16).view(torch.bfloat16),
             "ids": torch.randint(0, 1 << 62, (4096,)),
             "packed": torch.zeros(512, 64)}
    zt.save_file(model, tmp_path / "m.zark", compression="zstd", checksum="crc32")
    sttorch.save_file(model, tmp_path / "m.safetensors")
    before = (tmp_path / "m.zark").read_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = zt.load_file(tmp_path / "m.zark", mmap=True)
    expected = sttorch.load_file(tmp_path / "m.safetensors")
    for name in model:
        assert got[name].dtype == expected[name].dtype and torch.equal(got[name], expected[name])
    with zarkload.open(tmp_path / "m.zark") as f:
        assert f.info("w").compression is None and f.info("packed").compression == "zstd"
    for name, mapped in (("w", True), ("ids", True), ("packed", False)):
        assert (mapped_file_at(got[name].data_ptr()) == str(tmp_path / "m.zark")) == mapped, name
    got["w"] += 1  # a private copy of the page, not the file
    assert (tmp_path / "m.zark").read_bytes() == before
    assert torch.equal(zt.load_file(tmp_path / "m.zark", mmap=True)["w"], expected["w"])
    with pytest.raises(ValueError, match="host memory"):
        zt.load_file(tmp_path / "m.zark", device="cuda:0", mmap=True)


@pytest.mark.parametrize("shape", [(0,), (0, 4), (3, 0), (2, 0, 5)])
def test_torch_mapped_loads_take_empty_tensors(tmp_path, shape):
    torch = pytest.importorskip("torch")
    import safetensors.torch as sttorch
    import zarkload.torch as zt

    model = {"w": torch.arange(64, dtype=torch.float32), "empty": torch.zeros(shape),
             "empty16": torch.zeros(shape, dtype=torch.bfloat16)}
    zt.save_file(model, tmp_path / "m.zark", checksum="crc32")
    sttorch.save_file(model, tmp_path / "m.safetensors")
    got = zt.load_file(tmp_path / "m.zark", mmap=True)
    expected = sttorch.load_file(tmp_path / "m.safetensors")
    for name in model:
        assert got[name].dtype == expected[name].dtype, name
        assert got[name].shape == expected[name].shape and torch.equal(got[name], expected[name])
    got["w"] += 1
    assert torch.equal(zt.load_file(tmp_path / "m.zark", mmap=True)["w"], expected["w"])
