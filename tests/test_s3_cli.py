"""The command line with s3:// URLs, against the real test server (see
tests/s3_server.py): pack to a bucket, then inspect, verify, bench and
unpack from it, as a user runs them."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import zarkload
from conftest import clean_env

import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)


def zl(*args: str, check_code: int | None = 0) -> subprocess.CompletedProcess:
    # The AWS_* settings of the test server pass through; our switches do not.
    proc = subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=300, env=clean_env())
    if check_code is not None:
        assert proc.returncode == check_code, proc.stdout + proc.stderr
    return proc


@pytest.fixture(scope="module")
def arrays():
    rng = np.random.default_rng(5)
    return {"embed": rng.standard_normal((256, 64)).astype(np.float32),
            "ids": np.arange(1000, dtype=np.int64),
            "mask": np.zeros((7, 3), np.bool_)}


@pytest.fixture(scope="module")
def url(bucket, arrays, tmp_path_factory):
    src = tmp_path_factory.mktemp("cli") / "src.npz"
    np.savez(src, **arrays)
    url = f"s3://{bucket}/cli/model.zark"
    zl("pack", src, url, "--zstd", "3", "--checksum", "sha256", "--metadata", "general.name=m")
    return url


def test_inspect_json_describes_the_object(url, s3, bucket):
    d = json.loads(zl("inspect", url, "--json").stdout)
    size = s3.head_object(Bucket=bucket, Key="cli/model.zark")["ContentLength"]
    assert d["path"] == url and d["file_size"] == size
    assert d["metadata"] == {"general.name": "m"}
    assert [t["name"] for t in d["tensors"]] == ["embed", "ids", "mask"]
    assert {t["checksum"] for t in d["tensors"]} == {"sha256"}


def test_verify_passes_then_fails_on_a_corrupted_copy(url, s3, bucket):
    assert "OK, 3 tensors decoded, 3 checksums verified" in zl("verify", url).stdout
    data = bytearray(s3.get_object(Bucket=bucket, Key="cli/model.zark")["Body"].read())
    data[-3] ^= 0xFF
    s3.put_object(Bucket=bucket, Key="cli/broken.zark", Body=bytes(data))
    proc = zl("verify", f"s3://{bucket}/cli/broken.zark", check_code=1)
    assert "checksum mismatch" in proc.stdout


def test_unpack_from_s3_round_trips(url, arrays, tmp_path):
    out = tmp_path / "back.npz"
    zl("unpack", url, out)
    with np.load(out) as z:
        assert all(np.array_equal(z[k], v) for k, v in arrays.items())
    assert all(np.array_equal(zarkload.load(url)[k], v) for k, v in arrays.items())


def test_bench_reports_the_streamed_load(url):
    proc = zl("bench", url, "--repeat", "1")
    assert "zarkload.load from S3" in proc.stdout


@pytest.mark.parametrize("command", ["inspect", "verify", "bench", "unpack"])
def test_missing_object_is_a_clear_failure(bucket, tmp_path, command):
    missing = f"s3://{bucket}/cli/missing.zark"
    extra = [tmp_path / "x.npz"] if command == "unpack" else []
    proc = zl(command, missing, *extra, check_code=1)
    assert f"{missing}: open: no such object" in proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr


BENCH = [("s3.py", ["--mib", "8", "--rounds", "1"], "ratio (way / stream)"),
         ("s3_clients.py", ["--mib", "16", "--rounds", "1"], "ratio vs boto3 readinto")]


@pytest.mark.parametrize("script,args,marker", BENCH, ids=[b[0] for b in BENCH])
def test_bench_scripts_run_small(script, args, marker):
    s3_server.endpoint()
    if script == "s3_clients.py":
        pytest.importorskip("obstore")
    bench = os.path.join(s3_server.ROOT, "bench", script)
    done = subprocess.run([sys.executable, bench, *args], capture_output=True, text=True,
                          timeout=600, env=clean_env(ZARKLOAD_S3_TEST_SERVER="1"))
    assert done.returncode == 0, done.stderr
    assert marker in done.stdout
