"""The `zarkload` command line, run as a user runs it."""

from __future__ import annotations

import json
import subprocess
import sys

import ml_dtypes
import numpy as np
import pytest

import zarkload
from conftest import clean_env


def zl(*args: str, check_code: int | None = 0) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=clean_env())
    if check_code is not None:
        assert proc.returncode == check_code, proc.stdout + proc.stderr
    return proc


@pytest.fixture
def arrays():
    rng = np.random.default_rng(3)
    return {
        "embed": rng.standard_normal((64, 16)).astype(np.float32),
        "zeros": np.zeros((256, 64), np.float16),
        "ids": np.arange(10, dtype=np.int64),
        "bf": rng.standard_normal(8).astype(ml_dtypes.bfloat16),
    }


@pytest.fixture
def packed(tmp_path, arrays):
    src = tmp_path / "src.npz"
    raw = {k: (v.view(np.uint16) if k == "bf" else v) for k, v in arrays.items()}
    raw["__zarkload_dtypes__"] = np.array(json.dumps({"bf": "BF16"}))
    np.savez(src, **raw)
    out = tmp_path / "model.zark"
    zl("pack", src, out, "--zstd", "3", "--checksum", "crc32",
       "--metadata", "general.name=tiny", "--metadata", "layers=2", "--metadata", "chat=true")
    return out


def test_pack_then_inspect_json(packed, arrays):
    d = json.loads(zl("inspect", packed, "--json").stdout)
    assert d["metadata"] == {"general.name": "tiny", "layers": 2, "chat": True}
    by_name = {t["name"]: t for t in d["tensors"]}
    assert list(by_name) == list(arrays)
    assert by_name["zeros"]["compression"] == "zstd"
    assert by_name["bf"]["dtype"] == "BF16" and by_name["embed"]["checksum"] == "crc32"


def test_inspect_table(packed):
    text = zl("inspect", packed).stdout
    for word in ("embed", "zeros", "ids", "F32", "zstd", "general.name"):
        assert word in text


def test_pack_from_directory_of_npy(tmp_path, arrays):
    folder = tmp_path / "npy"
    folder.mkdir()
    for name in ("embed", "ids"):
        np.save(folder / f"{name}.npy", arrays[name])
    zl("pack", folder, tmp_path / "d.zark")
    got = zarkload.load(tmp_path / "d.zark")
    assert sorted(got) == ["embed", "ids"] and np.array_equal(got["ids"], arrays["ids"])


def test_verify_ok_and_corrupted(packed):
    proc = zl("verify", packed)
    assert "OK, 4 tensors decoded, 4 checksums verified" in proc.stdout
    with zarkload.open(packed) as f:
        where = f.header_length + f.info("ids").payload_offset
    data = bytearray(packed.read_bytes())
    data[where] ^= 0xFF
    packed.write_bytes(bytes(data))
    proc = zl("verify", packed, check_code=1)
    fails = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    assert len(fails) == 1 and fails[0].startswith("FAIL ids:") and "checksum mismatch" in fails[0]
    assert "1 of 4 tensors failed" in proc.stdout


def test_verify_unreadable_file(tmp_path):
    junk = tmp_path / "junk.zark"
    junk.write_bytes(b"garbage" * 10)
    proc = zl("verify", junk, check_code=1)
    assert proc.stdout.startswith("FAIL")


def test_unpack_round_trips_through_pack(tmp_path, packed, arrays):
    out = tmp_path / "out.npz"
    zl("unpack", packed, out)
    zl("pack", out, tmp_path / "again.zark")
    got = zarkload.load(tmp_path / "again.zark")
    for name, expected in arrays.items():
        assert got[name].dtype == expected.dtype
        assert got[name].tobytes() == expected.tobytes()


def test_overlays_stack_and_keep_earlier_overrides(packed):
    zl("overlay", packed, "layers=3", "note=first")
    zl("overlay", packed, "chat=false")
    d = json.loads(zl("inspect", packed, "--json").stdout)
    assert d["metadata"] == {"general.name": "tiny", "layers": 3, "chat": False, "note": "first"}
    assert d["footer_overlay"]["present"] and d["footer_overlay"]["generation"] == 2
    zl("verify", packed)


@pytest.mark.parametrize("args,message", [
    (("overlay", "{f}", "general.alignment=64"), "general.alignment"),
    (("overlay", "{f}", "novalue"), "expected key=value"),
    (("inspect", "{f}.missing"), "No such file"),
])
def test_user_errors(packed, args, message):
    proc = zl(*(a.format(f=packed) for a in args), check_code=None)
    assert proc.returncode != 0
    assert message in proc.stdout + proc.stderr


def test_bench_reports_throughput(packed):
    proc = zl("bench", packed, "--repeat", "2")
    assert "GB/s" in proc.stdout and "decode_payload_fd" in proc.stdout
