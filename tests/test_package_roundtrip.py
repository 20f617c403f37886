"""save → load round trips through the Python API, and how it fails."""

from __future__ import annotations

import os

import ml_dtypes
import numpy as np
import pytest

import zarkload
from conftest import run_python

RNG = np.random.default_rng(1234)


def sample_tensors() -> dict[str, object]:
    """One tensor per dtype, plus scalars, zero-size and compressible ones."""
    def rand(dtype, shape):
        dtype = np.dtype(dtype)
        raw = RNG.integers(0, 256, size=int(np.prod(shape)) * dtype.itemsize, dtype=np.uint8)
        return raw.view(dtype).reshape(shape)

    tensors = {
        "bool": RNG.integers(0, 2, size=(3, 5)).astype(np.bool_),
        "i8": rand(np.int8, (7,)), "u8": rand(np.uint8, (2, 2, 2)),
        "f8_e5m2": rand(ml_dtypes.float8_e5m2, (9,)),
        "f8_e4m3": rand(ml_dtypes.float8_e4m3fn, (4, 3)),
        "f8_e8m0": rand(ml_dtypes.float8_e8m0fnu, (5,)),
        "i16": rand(np.int16, (3, 3)), "u16": rand(np.uint16, (6,)),
        "f16": rand(np.float16, (2, 5)), "bf16": rand(ml_dtypes.bfloat16, (4, 4)),
        "i32": rand(np.int32, (10,)), "u32": rand(np.uint32, (1, 10)),
        "f32": rand(np.float32, (8, 8)), "i64": rand(np.int64, (3,)),
        "u64": rand(np.uint64, (2,)), "f64": rand(np.float64, (2, 3, 4)),
        "scalar": np.array(3.5, dtype=np.float32),
        "empty": np.zeros((0, 4), dtype=np.float32),
        "big_endian": np.arange(12, dtype=">i4").reshape(3, 4),
        "compressible": np.tile(np.arange(64, dtype=np.float32), 512),
        "f4": zarkload.PackedF4(rand(np.uint8, (3,)), (5,)),
    }
    return tensors


def assert_same(expected, got: np.ndarray) -> None:
    if isinstance(expected, zarkload.PackedF4):
        assert got.dtype == np.uint8 and got.tobytes() == expected.packed.tobytes()
        return
    expected = np.asarray(expected)
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype.newbyteorder("<") or got.dtype == expected.dtype
    assert got.tobytes() == expected.astype(got.dtype).tobytes()


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
def test_every_dtype_round_trips(tmp_path, compression, checksum):
    tensors = sample_tensors()
    path = tmp_path / "model.zark"
    zarkload.save(tensors, path, compression=compression, checksum=checksum,
                  metadata={"general.name": "sample", "layers": 2})
    loaded = zarkload.load(path)
    assert list(loaded) == list(tensors)
    for name, expected in tensors.items():
        assert_same(expected, loaded[name])
    with zarkload.open(path) as f:
        assert f.metadata == {"general.name": "sample", "layers": 2}
        info = f.info("compressible")
        assert info.compression == compression
        assert info.checksum_kind == checksum
        assert f.info("f4").shape == (5,) and f.info("f4").dtype == "F4"
        assert f.info("scalar").shape == ()
        assert f.info("i8").load_path == ("reader" if checksum is None else "decoder")
    assert sorted(os.listdir(tmp_path)) == ["model.zark"]  # no temporary files left


def test_large_raw_tensor_is_read_in_pieces(tmp_path):
    data = RNG.integers(0, 2**31, size=(40 << 20) // 4, dtype=np.int32)
    zarkload.save({"big": data, "small": data[:5]}, tmp_path / "big.zark")
    for threads in (1, 3):
        got = zarkload.load(tmp_path / "big.zark", threads=threads)
        assert np.array_equal(got["big"], data) and np.array_equal(got["small"], data[:5])


def test_reader_interface(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.arange(4, dtype=np.int16), "b": np.ones(3)}, path, alignment=64)
    f = zarkload.open(path)
    assert f.keys() == ["a", "b"] and "a" in f and len(f) == 2
    assert f.metadata == {"general.alignment": 64}
    assert f.header_length % 64 == 0
    assert np.array_equal(f.get("a"), np.arange(4, dtype=np.int16))
    assert list(f.load(["b"])) == ["b"]
    assert f.segments == [] and f.moe_experts == []
    with pytest.raises(KeyError, match="no tensor named 'zz'"):
        f.info("zz")
    f.close()
    assert f.closed
    with pytest.raises(ValueError, match="closed"):
        f.get("a")


@pytest.mark.parametrize("kwargs,error", [
    ({"compression": "lz4"}, ValueError),
    ({"checksum": "md5"}, ValueError),
    ({"alignment": 0}, ValueError),
    ({"metadata": {"general.alignment": 64}}, ValueError),
])
def test_bad_save_arguments(tmp_path, kwargs, error):
    with pytest.raises(error):
        zarkload.save({"a": np.zeros(2)}, tmp_path / "x.zark", **kwargs)
    assert not (tmp_path / "x.zark").exists()


@pytest.mark.parametrize("tensors,error", [
    ({"obj": np.array(["a", "b"])}, TypeError),
    ({"c64": np.zeros(2, np.complex64)}, TypeError),
    ({"": np.zeros(2)}, ValueError),
])
def test_unstorable_tensors(tmp_path, tensors, error):
    with pytest.raises(error):
        zarkload.save(tensors, tmp_path / "x.zark")


def test_failed_save_keeps_existing_file(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"old": np.arange(3)}, path)
    before = path.read_bytes()
    # A file size limit makes the new container's payload write fail for real.
    code = f"""
        import resource, signal, numpy as np, zarkload
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        try:
            zarkload.save({{"new": np.arange(1 << 16)}}, {str(path)!r})
        except zarkload.ZarkError as e:
            print("failed:", e)
    """
    proc = run_python(code)
    assert "failed:" in proc.stdout and "failed to write" in proc.stdout
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["m.zark"]


def test_crashed_save_leaves_old_file_intact(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"old": np.arange(3)}, path)
    before = path.read_bytes()
    # The process dies after the new container was written, before the rename.
    code = f"""
        import os, numpy as np, zarkload
        real = zarkload._native.write_container
        def write_then_die(*args):
            real(*args)
            os._exit(3)
        zarkload._native.write_container = write_then_die
        zarkload.save({{"new": np.arange(1 << 16)}}, {str(path)!r})
    """
    proc = run_python(code, check=False)
    assert proc.returncode == 3
    assert path.read_bytes() == before
    assert np.array_equal(zarkload.load(path)["old"], np.arange(3))


@pytest.mark.parametrize("checksum", ["crc32", "sha256"])
def test_corruption_is_reported_with_file_and_tensor(tmp_path, checksum):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.arange(100, dtype=np.int64), "b": np.ones(10)}, path,
                  checksum=checksum)
    with zarkload.open(path) as f:
        offset = f.header_length + f.info("a").payload_offset + 17
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x40
    path.write_bytes(bytes(data))
    with pytest.raises(zarkload.ZarkError) as e:
        zarkload.load(path)
    assert str(path) in str(e.value) and "tensor a" in str(e.value)
    assert "checksum mismatch" in str(e.value)
    assert np.array_equal(zarkload.load(path, ["b"])["b"], np.ones(10))


def test_malformed_file_names_the_path(tmp_path):
    path = tmp_path / "junk.zark"
    path.write_bytes(b"NOPE" + bytes(60))
    with pytest.raises(zarkload.ZarkError, match="junk.zark"):
        zarkload.open(path)


def test_open_leaks_no_descriptor(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.arange(3)}, path)
    bad = tmp_path / "bad.zark"
    bad.write_bytes(b"ZARK" + bytes(10))
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        zarkload.load(path)
        with pytest.raises(zarkload.ZarkError):
            zarkload.open(bad)
    assert len(os.listdir("/proc/self/fd")) == before


@pytest.mark.parametrize("values,error", [
    ([300.5, -1.0], TypeError),          # floats are never cast to bytes
    (np.array([1.0, 2.0]), TypeError),
    (np.array([True, False]), TypeError),
    (np.array([256, 0], dtype=np.int64), ValueError),
    ([-1, 3], ValueError),
])
def test_packed_f4_refuses_what_is_not_bytes(values, error):
    with pytest.raises(error):
        zarkload.PackedF4(values, (4,))


@pytest.mark.parametrize("values", [np.array([0xAB, 0x01], np.uint8), [255, 0],
                                    np.array([7, 8], np.int32)])
def test_packed_f4_takes_bytes_and_integers_that_fit(values):
    assert zarkload.PackedF4(values, (3,)).packed.tolist() == list(np.asarray(values))


@pytest.mark.parametrize("threads", [0, -1, 1.5, True, "2"])
def test_load_refuses_a_thread_count_that_is_not_positive(tmp_path, threads):
    zarkload.save({"a": np.arange(3)}, tmp_path / "m.zark")
    with pytest.raises(ValueError, match="threads must be a positive int"):
        zarkload.load(tmp_path / "m.zark", threads=threads)


def test_bytes_paths_everywhere(tmp_path):
    path = os.fsencode(tmp_path / "m.zark")
    zarkload.save({"a": np.arange(3)}, path)
    assert np.array_equal(zarkload.load(path)["a"], np.arange(3))
    assert zarkload.append_overlay(path, {"k": 1}) == 1
    with zarkload.open(path) as f:
        assert f.metadata == {"k": 1}
    with pytest.raises(zarkload.ZarkError, match="junk"):
        (tmp_path / "junk").write_bytes(b"junk" * 20)
        zarkload.open(os.fsencode(tmp_path / "junk"))
    kv_path = os.fsencode(tmp_path / "c.zkv")
    zarkload.kv.save(kv_path, [{"data": np.arange(2)}])
    with zarkload.kv.open(kv_path) as f:
        assert np.array_equal(f.get(0), np.arange(2))


@pytest.mark.parametrize("opener", [zarkload.open, zarkload.load, zarkload.kv.open,
                                    lambda p: zarkload.append_overlay(p, {"a": 1})],
                         ids=["open", "load", "kv.open", "append_overlay"])
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_opening_what_is_not_a_regular_file_fails_at_once(tmp_path, opener, kind):
    path = tmp_path / kind
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    with pytest.raises(OSError, match="not a regular file" if kind == "fifo" else "directory"):
        opener(path)
