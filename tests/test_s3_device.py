"""Device loads from a real S3 server (scripts/ceph-s3) into the stand-in GPU
runtime, each in a fresh interpreter with the runtime's call log read back.

The oracle is the host load of the same container saved to a local file."""

from __future__ import annotations

import re

import numpy as np
import pytest

import zarkload
from device_runs import CallLog, DeviceRun, every_dtype_tensors, wrong_checksums
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20

STORAGE = [
    pytest.param({}, id="raw"),
    pytest.param({"compression": "zstd", "chunk_size": None}, id="zstd-frame"),
    pytest.param({"checksum": "crc32"}, id="crc32"),
    pytest.param({"compression": "zstd", "checksum": "sha256", "shuffle": True,
                  "chunk_size": None}, id="zstd-shuffle-sha256"),
    pytest.param({"compression": "zstd", "checksum": "crc32", "chunk_size": 4096},
                 id="chunked-zstd"),
    pytest.param({"chunk_size": 4096, "checksum": "sha256"}, id="chunked-raw"),
]

# A script's last line: per tensor, whether the device copy has the bytes,
# dtype and shape of the host load of the local file.
COMPARE = """
def compare(url, local, **kwargs):
    host = zarkload.load(local)
    loaded = zarkload.load(url, device="cuda:0", **kwargs)
    out = {}
    for name, t in loaded.items():
        a, h = t.numpy(), host[name]
        out[name] = {"type": type(t).__name__, "aligned": t.data_ptr % 256 == 0,
                     "same": a.dtype == h.dtype and a.shape == h.shape
                             and a.tobytes() == h.tobytes()}
    return out
"""


def tensors() -> dict[str, object]:
    """Every dtype, plus a raw tensor of several 5 MiB parts and one of many chunks."""
    out = every_dtype_tensors()
    out["large"] = np.random.default_rng(3).integers(0, 1 << 30, 3 * MiB, dtype=np.int32)
    out["chunky"] = np.sin(np.arange(20000, dtype=np.float32) / 50)
    return out


def saved(bucket, tmp_path, key: str, **options) -> tuple[str, str]:
    data = tensors()
    url = f"s3://{bucket}/{key}"
    local = tmp_path / "same.zark"
    zarkload.save(data, url, **options)
    zarkload.save(data, local, **options)
    return url, str(local)


PARTS = {"part_size": 5 * MiB, "concurrency": 4}


@pytest.mark.parametrize("options", STORAGE)
def test_every_storage_kind_reaches_the_device_bit_exactly(fakes, tmp_path, bucket, options):
    url, local = saved(bucket, tmp_path, f"dev-{'-'.join(map(str, options.values()))}.zark",
                       **options)
    run = DeviceRun(fakes, tmp_path, driver=None)
    got = run.json(COMPARE + f"""
out = compare({url!r}, {local!r}, threads=2, storage_options={PARTS!r})
gc.collect()
print(json.dumps(out))
""")
    assert sorted(got) == sorted(tensors())
    assert all(t["same"] and t["aligned"] and t["type"] == "DeviceTensor"
               for t in got.values()), got
    calls = run.calls
    assert len(calls.allocations) == 1  # every tensor in one arena
    calls.assert_all_released()
    if not options:
        # Raw tensors pass through reused pinned staging buffers, at most one
        # per fetching thread.
        assert 1 <= calls.pinned <= PARTS["concurrency"]


def test_staging_buffers_are_kept_between_gets(fakes, tmp_path, bucket):
    url, local = saved(bucket, tmp_path, "dev-reuse.zark")
    options = {**PARTS, "concurrency": 1}
    run = DeviceRun(fakes, tmp_path, driver=None)
    got = run.json(f"""
host = zarkload.load({local!r})
pinned, same = [], True
# one fetch at a time, so that both rounds need the same buffers at once
with zarkload.open({url!r}, storage_options={options!r}) as f:
    for _ in range(2):
        for n in sorted(f.keys()):
            same &= f.get(n, device="cuda:0").numpy().tobytes() == host[n].tobytes()
        pinned.append(sum(c.startswith("host_alloc") for c in calls_now()))
_device.pinned_pool.clear()
print(json.dumps([same, pinned]))
""")
    same, (first, second) = got
    assert same
    # The second round of gets pins nothing new: the staging buffers of the
    # first are kept for it.
    assert first >= 1 and second == first, (first, second)
    run.calls.assert_all_released()


def test_get_and_open_file_loads(fakes, tmp_path, bucket):
    url, local = saved(bucket, tmp_path, "dev-get.zark", compression="zstd")
    run = DeviceRun(fakes, tmp_path, driver=None)
    got = run.json(f"""
with zarkload.open({url!r}) as f:
    t = f.get("chunky", device="cuda:0")
    part = f.load(["F32", "large"], device=("cuda", 0))
    same = [t.numpy().tobytes() == zarkload.load({local!r})["chunky"].tobytes(),
            sorted(part), part["large"].numpy().tobytes()
            == zarkload.load({local!r}, ["large"])["large"].tobytes()]
print(json.dumps(same))
""")
    assert got == [True, ["F32", "large"], True]


FAILURES = [
    # (save options, stand-in settings, the error after the URL)
    ({}, {"FAKE_CUDA_MALLOC_STATUS": "2"}, r"tensor BOOL, I8, .*cannot allocate"),
    ({}, {"FAKE_CUDA_COPY_STATUS": "700", "FAKE_CUDA_COPY_FAIL_AFTER": "3"},
     r"tensor \w+: copy of \d+ bytes at byte \d+ to cuda:0 failed \(runtime status 700\)"),
    ({}, {"FAKE_CUDA_HOST_ALLOC_STATUS": "2"},
     r"tensor \w+: cannot allocate a pinned staging buffer"),
    # Only the compressed tensors go through the decoder; the copy fails in
    # whichever of the two paths comes first.
    ({"compression": "zstd", "chunk_size": None}, {"FAKE_CUDA_COPY_STATUS": "700"},
     r"tensor \w+: (ZARK decode cudaMemcpy HostToDevice|copy of .*) failed"),
    ({"checksum": "crc32"}, {"FAKE_CUDA_SYNC_STATUS": "1"},
     r"tensor \w+: ZARK decode cudaDeviceSynchronize failed"),
]


@pytest.mark.parametrize("options,settings,pattern", FAILURES, ids=[
    "allocation", "raw-copy", "staging-buffer", "decoder-copy", "decoder-sync"])
def test_failures_release_everything(fakes, tmp_path, bucket, options, settings, pattern):
    url, _ = saved(bucket, tmp_path, f"dev-fail-{len(options)}.zark", **options)
    run = DeviceRun(fakes, tmp_path, driver=None, **settings)
    error, lines = run.json(f"""
try:
    zarkload.load({url!r}, device="cuda:0", threads=2, storage_options={PARTS!r})
    error = None
except zarkload.ZarkError as e:
    error = str(e)
print(json.dumps([error, calls_now()]))
""")
    assert error is not None and re.match(re.escape(url) + ": " + pattern, error), error
    CallLog(lines).assert_all_released()  # at once, not when the garbage collector gets to it


def test_corrupt_object_fails_on_the_device_too(fakes, tmp_path, s3, bucket):
    url, local = saved(bucket, tmp_path, "dev-corrupt.zark", checksum="crc32")
    with zarkload.open(local) as f:
        at = f.header_length + f.info("large").payload_offset + 1000
    data = bytearray(open(local, "rb").read())
    data[at] ^= 1
    s3.put_object(Bucket=bucket, Key="dev-corrupt.zark", Body=bytes(data))
    run = DeviceRun(fakes, tmp_path, driver=None)
    error, lines = run.json(f"""
try:
    zarkload.load({url!r}, device="cuda:0")
    error = None
except zarkload.ZarkError as e:
    error = str(e)
print(json.dumps([error, calls_now()]))
""")
    assert error is not None and "tensor large" in error and "checksum mismatch" in error, error
    CallLog(lines).assert_all_released()


def test_verify_false_skips_every_checksum_of_an_object_on_the_device(fakes, tmp_path, s3,
                                                                       bucket):
    local = tmp_path / "wrong.zark"
    expected = wrong_checksums(local)
    s3.put_object(Bucket=bucket, Key="dev-wrong.zark", Body=local.read_bytes())
    url = f"s3://{bucket}/dev-wrong.zark"
    run = DeviceRun(fakes, tmp_path, driver=None)
    got, lines = run.json(f"""
out = []
with zarkload.open({url!r}) as f:
    for name in {sorted(expected)!r}:
        for verify in (True, False):
            try:
                got = f.get(name, device="cuda:0", verify=verify).numpy().tobytes().hex()
            except zarkload.ZarkError as e:
                got = type(e).__name__ + ": " + str(e)
            out.append([name, verify, got])
    loaded = f.load(device="cuda:0", verify=False)
    out += [[name, "load", t.numpy().tobytes().hex()] for name, t in loaded.items()]
    del loaded
gc.collect()
print(json.dumps([out, calls_now()]))
""")
    for name, verify, result in got:
        if verify is True:
            assert result.startswith("CorruptFileError: ") and "checksum mismatch" in result
        else:
            assert result == expected[name].hex(), (name, verify)
    assert len(got) == 3 * 3
    calls = CallLog(lines)  # pinned staging stays in the pool for the next load
    assert sorted(calls.frees) == sorted(calls.allocations)
