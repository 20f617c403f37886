"""Device loads (device="cuda:0" ...) through the stand-in runtime and driver:
round trips, which reader serves raw tensors, decoders delivering to device
memory, and failures that must release everything they allocated."""

from __future__ import annotations

import json

import numpy as np
import pytest

import zarkload
from device_runs import (CallLog, DeviceRun, chunked_container, every_dtype_tensors,
                         wrong_checksums)
from payload_cases import crc_field, shuffled_layouts
from zark_builder import Container, Tensor
from zarkload.loading.device import Device, parse_device, plan_arenas
from zarkload.loading.sharded import index_document

# A script's last line: per tensor, what the device load gave against the host load.
COMPARE = """
def compare(path, device="cuda:0", **kwargs):
    host = zarkload.load(path)
    loaded = zarkload.load(path, device=device, **kwargs)
    out = {}
    for name, t in loaded.items():
        a, h = t.numpy(), host[name]
        out[name] = {"type": type(t).__name__, "dtype": t.dtype, "shape": list(t.shape),
                     "nbytes": t.nbytes, "device": t.device, "aligned": t.data_ptr % 256 == 0,
                     "same": a.dtype == h.dtype and a.shape == h.shape
                             and a.tobytes() == h.tobytes()}
    return out
"""


def saved(tmp_path, **save_args):
    tensors = every_dtype_tensors()
    path = tmp_path / "model.zark"
    zarkload.save(tensors, path, **save_args)
    return path, tensors


# ---- devices --------------------------------------------------------------------------

@pytest.mark.parametrize("given,expected", [
    ("cpu", None), (("cpu", 0), None),
    ("cuda", Device("cuda", 0)), ("cuda:0", Device("cuda", 0)), ("cuda:3", Device("cuda", 3)),
    ("rocm", Device("rocm", 0)), ("rocm:1", Device("rocm", 1)),
    (("cuda", 2), Device("cuda", 2)), (("rocm", 0), Device("rocm", 0)),
])
def test_device_names(given, expected):
    assert parse_device(given) == expected


@pytest.mark.parametrize("given,error", [
    ("gpu", ValueError), ("cuda:", ValueError), ("cuda:-1", ValueError), ("cuda:x", ValueError),
    ("CUDA:0", ValueError), ("cuda:0 ", ValueError), ("cpu:1", ValueError),
    (("cuda", -1), ValueError), (("tpu", 0), ValueError), (("cuda", True), TypeError),
    (("cuda",), TypeError), (0, TypeError), (None, TypeError),
])
def test_bad_device_names(tmp_path, given, error):
    with pytest.raises(error):
        parse_device(given)
    path, _ = saved(tmp_path)
    with pytest.raises(error):
        zarkload.load(path, device=given)


def test_cpu_device_is_the_host_load(tmp_path):
    path, _ = saved(tmp_path)
    host = zarkload.load(path)
    for device in ("cpu", ("cpu", 0)):
        loaded = zarkload.load(path, device=device)
        assert all(isinstance(a, np.ndarray) for a in loaded.values())
        assert {k: a.tobytes() for k, a in loaded.items()} == \
            {k: a.tobytes() for k, a in host.items()}
    with zarkload.open(path) as f:
        assert isinstance(f.get("F32", device="cpu"), np.ndarray)
    assert zarkload.loading.device._runtime_state is None  # a host load loads no runtime


@pytest.mark.parametrize("sizes,limit,expected", [
    ([], 1024, []),
    ([0], 1024, [(256, [0])]),
    ([10, 300, 1], 1024, [(769, [0, 256, 768])]),
    ([600, 600], 1024, [(600, [0]), (600, [0])]),        # the second would pass the limit
    ([2000, 10], 1024, [(2000, [0]), (256, [0])]),       # too big for any arena: its own
    ([0, 0, 256], 1024, [(256, [0, 0, 0])]),             # empty tensors take no room
])
def test_arena_plan(sizes, limit, expected):
    assert plan_arenas(sizes, limit) == expected


# ---- round trips ----------------------------------------------------------------------

@pytest.mark.parametrize("save_args,driver", [
    ({}, "cufile"),
    ({}, None),
    ({"compression": "zstd"}, "cufile"),
    ({"checksum": "crc32"}, None),
    ({"compression": "zstd", "checksum": "sha256"}, "cufile"),
], ids=["raw-direct", "raw-fallback", "zstd", "crc32", "zstd-sha256"])
def test_every_dtype_round_trips(fakes, tmp_path, save_args, driver):
    path, tensors = saved(tmp_path, **save_args)
    run = DeviceRun(fakes, tmp_path, driver=driver)
    got = run.json(COMPARE + f"""
out = compare({str(path)!r})
gc.collect()
print(json.dumps(out))
""")
    assert list(got) == list(tensors)
    for name, t in got.items():
        assert t["same"], name
        assert t["type"] == "DeviceTensor" and t["device"] == "cuda:0" and t["aligned"]
        with zarkload.open(path) as f:
            info = f.info(name)
        assert (t["dtype"], tuple(t["shape"]), t["nbytes"]) == \
            (info.dtype, info.shape, info.logical_nbytes)
    calls = run.calls
    assert len(calls.allocations) == 1  # every tensor in one arena
    calls.assert_all_released()


def test_chunked_and_shuffled_tensors(fakes, tmp_path):
    path = tmp_path / "chunked.zark"
    logical = chunked_container(path)
    run = DeviceRun(fakes, tmp_path)
    got = run.json(COMPARE + f"""
out = compare({str(path)!r}, threads=2)
out["chunked_bytes"] = zarkload.load({str(path)!r}, ["chunked"], device="cuda")["chunked"].numpy().tobytes().hex()
print(json.dumps(out))
""")
    assert bytes.fromhex(got.pop("chunked_bytes")) == logical
    assert all(t["same"] for t in got.values())
    run.calls.assert_all_released()


def test_every_shuffled_layout_loads_onto_the_device(fakes, tmp_path):
    path = tmp_path / "shuffled.zark"
    c, expected = shuffled_layouts()
    path.write_bytes(c.build())
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
loaded = zarkload.load({str(path)!r}, device="cuda:0", threads=2)
print(json.dumps({{n: t.numpy().tobytes().hex() for n, t in loaded.items()}}))
""")
    assert {n: bytes.fromhex(h) for n, h in got.items()} == \
        {n: data for n, (_, _, data) in expected.items()}
    run.calls.assert_all_released()


def test_decoders_deliver_into_device_memory(fakes, tmp_path):
    # Compressed tensors decode on the host and are copied host-to-device, each
    # copy followed by a synchronize; the stand-in refuses copies that do not
    # land inside a device allocation.
    data = {"a": np.tile(np.arange(256, dtype=np.float32), 64),
            "b": np.tile(np.arange(100, dtype=np.int16), 50)}
    path = tmp_path / "z.zark"
    zarkload.save(data, path, compression="zstd")
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
t = zarkload.load({str(path)!r}, device="cuda:0", threads=1)
print(json.dumps({{k: v.numpy().tobytes().hex() for k, v in t.items()}}))
""")
    assert {k: bytes.fromhex(v) for k, v in got.items()} == {k: a.tobytes() for k, a in data.items()}
    copies = [c for c in run.calls.lines if c.startswith(("memcpy", "synchronize"))]
    assert copies[:4] == ["memcpy count=65536 kind=1", "synchronize",
                          "memcpy count=10000 kind=1", "synchronize"]
    assert "memcpy count=65536 kind=2" in copies  # .numpy(): device to host
    assert not any("refused" in c for c in run.calls.lines)


def test_file_without_tensors(fakes, tmp_path):
    path = tmp_path / "none.zark"
    zarkload.save({}, path)
    run = DeviceRun(fakes, tmp_path)
    assert run.json(f"print(json.dumps(len(zarkload.load({str(path)!r}, device='cuda'))))") == 0
    assert run.calls.allocations == []


# ---- which reader -----------------------------------------------------------------------

@pytest.mark.parametrize("driver,settings,direct", [
    ("cufile", {}, True),
    (None, {}, False),
    ("cufile", {"FAKE_CUFILE_OPEN_STATUS": "5"}, False),            # the driver will not open
    ("cufile", {"FAKE_CUFILE_HANDLE_REGISTER_STATUS": "5030"}, False),  # nor take the file
    ("cufile_no_read", {}, False),                                   # incomplete driver
], ids=["driver", "no-driver", "open-fails", "handle-refused", "incomplete-driver"])
def test_raw_reader_choice(fakes, tmp_path, driver, settings, direct):
    data = np.arange(3000, dtype=np.uint32)
    path = tmp_path / "raw.zark"
    zarkload.save({"w": data, "v": data[:10]}, path)
    run = DeviceRun(fakes, tmp_path, driver=driver, **settings)
    got = run.json(f"""
t = zarkload.load({str(path)!r}, device="cuda:0")
print(json.dumps(t["w"].numpy().tobytes() == np.arange(3000, dtype=np.uint32).tobytes()))
""")
    assert got is True
    reads = [c for c in run.driver_calls if c.startswith("read ")]
    calls = run.calls
    if direct:
        registered = [c for c in run.driver_calls if c.startswith("handle_register")]
        assert len(registered) == 1 and " direct " in registered[0]  # opened with O_DIRECT
        assert sorted(r.split()[1] for r in reads) == ["size=12000", "size=40"]
        assert calls.pinned == 0
    else:
        assert reads == []
        assert calls.pinned == 1  # one pinned bounce buffer for the call
        assert "memcpy count=12000 kind=1" in calls.lines
    calls.assert_all_released()


# (setup, what the script does, pinned allocations, pinned frees before the pool is cleared)
REUSE = [
    ("", "for n in names: got[n] = f.get(n, device='cuda:0')", 1, 0),
    ("", "for _ in range(3): got.update(zarkload.load(path, device='cuda:0'))", 1, 0),
    # a reader for another thread count pins a bounce buffer of its own
    ("", "for t in (1, 2, 1, 2): got.update(zarkload.load(path, device='cuda:0', threads=t))",
     2, 0),
    # nothing kept: every call pins and frees its own
    ("_device._KEEP_PINNED = 0", "for n in names: got[n] = f.get(n, device='cuda:0')", 6, 6),
    # kept buffers are freed once idle, without any further call
    ("_device._IDLE_SECONDS = 0.2",
     "got.update(zarkload.load(path, device='cuda:0')); import time; time.sleep(1)", 1, 1),
]


@pytest.mark.parametrize("setup,script,pinned,freed", REUSE,
                         ids=["get-loop", "load-loop", "thread-counts", "keep-none", "idle"])
def test_fallback_reader_reuses_pinned_bounce_buffers(fakes, tmp_path, setup, script, pinned,
                                                      freed):
    tensors = {f"t{i}": np.arange(1000 * (i + 1), dtype=np.int32) for i in range(6)}
    path = tmp_path / "six.zark"
    zarkload.save(tensors, path)
    run = DeviceRun(fakes, tmp_path, driver=None)
    got = run.json(f"""
{setup}
path = {str(path)!r}
f = zarkload.open(path)
names, got = sorted(f.keys()), {{}}
{script}
before = calls_now()
_device.pinned_pool.clear()
print(json.dumps([{{n: t.numpy().tobytes().hex() for n, t in got.items()}}, before]))
""")
    arrays, before = got
    assert arrays == {n: a.tobytes().hex() for n, a in tensors.items()}
    calls = CallLog(before)
    assert (calls.pinned, calls.pinned_frees) == (pinned, freed), before
    run.calls.assert_all_released()


@pytest.mark.parametrize("driver", ["cufile", None])
def test_large_tensors_are_split_across_threads(fakes, tmp_path, driver):
    data = np.random.default_rng(3).integers(0, 2**31, 5000, dtype=np.int32)
    path = tmp_path / "big.zark"
    zarkload.save({"big": data}, path)
    run = DeviceRun(fakes, tmp_path, driver=driver)
    got = run.json(f"""
_device._READ_PIECE = 4096
t = zarkload.load({str(path)!r}, device="cuda:0", threads=3)["big"]
print(json.dumps(t.numpy().tobytes().hex()))
""")
    assert bytes.fromhex(got) == data.tobytes()
    if driver:
        reads = [c for c in run.driver_calls if c.startswith("read ")]
        assert len(reads) == 3  # 20000 bytes in pieces of 6667
        assert {r.split()[1] for r in reads} == {"size=6667", "size=6666"}
    else:
        sets = [c for c in run.calls.lines if c.startswith("set_device")]
        assert len(sets) >= 3  # the calling thread and each reader worker select the device
        assert sum(c == "memcpy count=6667 kind=1" for c in run.calls.lines) == 2


def test_direct_reads_follow_the_open_file(fakes, tmp_path):
    # The driver handle is opened on the descriptor the container was parsed
    # from, so replacing the file at its path does not change what is read.
    path = tmp_path / "m.zark"
    zarkload.save({"w": np.arange(64, dtype=np.int64)}, path)
    other = tmp_path / "other.zark"
    zarkload.save({"w": np.arange(64, dtype=np.int64) * -1}, other)
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
with zarkload.open({str(path)!r}) as f:
    os.replace({str(other)!r}, {str(path)!r})
    print(json.dumps(f.load(device="cuda:0")["w"].numpy().tolist()))
""")
    assert got == list(range(64))


# ---- no runtime, wrong device ---------------------------------------------------------------

@pytest.mark.parametrize("runtime,settings,message", [
    ("/nonexistent/libcudart.so", {}, "no GPU runtime found (searched /nonexistent/libcudart.so"),
    ("cuda_no_count", {}, "no GPU runtime found (searched "),
    ("cuda", {"FAKE_CUDA_DEVICE_COUNT": "0"}, "no GPU runtime found (searched "),
    ("cuda", {}, "cannot select device cuda:1 (runtime status 101)"),
    ("hip", {}, "device cuda:1 asked for, but the GPU runtime"),
], ids=["missing", "no-count-query", "no-device", "bad-index", "wrong-kind"])
def test_device_load_without_a_usable_device(fakes, tmp_path, runtime, settings, message):
    path, _ = saved(tmp_path)
    run = DeviceRun(fakes, tmp_path, runtime=runtime, driver=None, **settings)
    got = run.json(f"""
errors = []
for attempt in range(2):  # the runtime is looked for once; the answer stays
    try:
        zarkload.load({str(path)!r}, device="cuda:1")
    except zarkload.ZarkError as e:
        errors.append(str(e))
with zarkload.open({str(path)!r}) as f:
    try:
        f.get("F32", device="cuda:1")
    except zarkload.ZarkError as e:
        errors.append(str(e))
print(json.dumps([errors, zarkload.load({str(path)!r})["F32"].shape]))
""")
    errors, host_shape = got
    assert len(errors) == 3 and all(message in e for e in errors), errors
    assert host_shape == [2, 3, 4]  # host loads still work, never a silent fallback
    assert run.calls.allocations == []


def test_bad_calls_allocate_nothing(fakes, tmp_path):
    path, _ = saved(tmp_path)
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
f = zarkload.open({str(path)!r})
errors = []
for call in (lambda: f.load(["F32", "nope"], device="cuda:0"),
             lambda: f.load(device="cuda:0", threads=0),
             lambda: f.load(device="cuda:0", threads=True),
             lambda: (f.close(), f.load(device="cuda:0"))):
    try:
        call()
    except (KeyError, ValueError) as e:
        errors.append(str(e))
print(json.dumps(errors))
""")
    assert "no tensor named 'nope'" in got[0]
    assert got[1:3] == ["threads must be a positive int, not 0",
                        "threads must be a positive int, not True"]
    assert got[3].endswith("file is closed")
    assert run.calls.allocations == []


def test_verify_false_skips_every_checksum_of_a_device_load(fakes, tmp_path):
    path = tmp_path / "m.zark"
    expected = wrong_checksums(path)
    (tmp_path / "sharded").mkdir()
    shard = tmp_path / "sharded" / "m-1.zark"
    shard.write_bytes(path.read_bytes())
    (tmp_path / "sharded" / "m.zark.index.json").write_text(json.dumps(
        index_document(["m-1.zark"], {n: "m-1.zark" for n in expected})))
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
path, sharded = {str(path)!r}, {str(tmp_path / "sharded")!r}
calls = {{
    "get": lambda f, n, **o: {{n: f.get(n, device="cuda:0", **o)}},
    "load": lambda f, n, **o: f.load([n], device="cuda:0", **o),
}}
out = []
for where in (path, sharded):
    for call, load in calls.items():
        for name in ("raw", "packed", "chunked"):
            for verify in (True, False):
                with zarkload.open(where) as f:
                    try:
                        got = load(f, name, verify=verify)[name].numpy().tobytes().hex()
                    except zarkload.ZarkError as e:
                        got = type(e).__name__ + ": " + str(e)
                out.append([where == sharded, call, name, verify, got])
for name in ("raw", "packed", "chunked"):
    got = zarkload.load(path, [name], device="cuda:0", verify=False)[name]
    out.append([False, "zarkload.load", name, False, got.numpy().tobytes().hex()])
try:
    zarkload.load(path, device="cuda:0", verify="no")
except TypeError as e:
    out.append(str(e))
print(json.dumps(out))
""")
    assert got.pop() == "verify must be True or False, not 'no'"
    assert len(got) == 2 * 2 * 3 * 2 + 3
    for sharded, call, name, verify, result in got:
        case = (sharded, call, name, verify)
        if verify:
            assert result.startswith("CorruptFileError: ") and "checksum mismatch" in result, \
                case
        else:
            assert result == expected[name].hex(), case
    # Checksummed raw tensors are then read as raw ones: by the direct-storage reader.
    assert any(c.startswith("read ") and "size=64" in c for c in run.driver_calls)
    run.calls.assert_all_released()


# A checksummed tensor whose stored dimension was set to 0 must still have its
# checksum verified; a compressed payload claiming far more than its stored
# bytes can decode to is refused before device memory is reserved for it.
_DATA = np.arange(4, dtype=np.float32).tobytes()
BAD_FILES = {
    "emptied tensor, CRC-32": (
        Container([Tensor("a", "F32", (0,), checksum_type=1, checksum=crc_field(_DATA))],
                  payload=_DATA), "tensor a payload checksum mismatch"),
    "1 TiB from 100 compressed bytes": (
        Container([Tensor("a", "U8", (1 << 40,), stored_nbytes=100, tensor_flags=1, codec=1)],
                  payload=bytes(100)), "more than its 100 stored bytes can decode to"),
}


@pytest.mark.parametrize("container,words", BAD_FILES.values(), ids=BAD_FILES)
def test_bad_files_fail_before_or_while_loading(fakes, tmp_path, container, words):
    path = tmp_path / "m.zark"
    path.write_bytes(container.build())
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
try:
    zarkload.load({str(path)!r}, device="cuda:0")
    print(json.dumps("loaded"))
except zarkload.ZarkError as e:
    print(json.dumps(str(e)))
""")
    assert words in got
    calls = run.calls
    calls.assert_all_released()
    if "claim" in words or "decode to" in words:
        assert calls.allocations == []


# ---- failures release everything ------------------------------------------------------------

FAILURES = [
    # (save args, driver, stand-in settings, arena limit, words in the error)
    ({}, "cufile", {"FAKE_CUDA_MALLOC_STATUS": "2"}, None,
     ["tensor BOOL, I8,", "cannot allocate", "runtime status 2"]),
    ({}, "cufile", {"FAKE_CUDA_MALLOC_STATUS": "2", "FAKE_CUDA_MALLOC_FAIL_AFTER": "2"}, 64,
     ["tensor U8: on cuda:0: cannot allocate 256 bytes"]),
    ({}, None, {"FAKE_CUDA_COPY_STATUS": "700", "FAKE_CUDA_COPY_FAIL_AFTER": "3"}, None,
     ["read of ", "into device memory failed"]),
    ({}, None, {"FAKE_CUDA_HOST_ALLOC_STATUS": "2"}, None,
     ["tensor BOOL", "cannot allocate the pinned bounce buffer"]),
    ({}, "cufile", {"FAKE_CUFILE_READ_FAIL_AFTER": "2"}, None,
     ["direct-storage read of ", "failed"]),
    ({"compression": "zstd"}, "cufile", {"FAKE_CUDA_COPY_STATUS": "700"}, None,
     ["ZARK decode cudaMemcpy HostToDevice failed"]),
    ({"checksum": "crc32"}, None, {"FAKE_CUDA_SYNC_STATUS": "1"}, None,
     ["ZARK decode cudaDeviceSynchronize failed"]),
    ({}, "cufile", {"FAKE_CUDA_SYNC_STATUS": "1"}, None,
     ["after the load: device synchronize failed"]),
]


@pytest.mark.parametrize("save_args,driver,settings,limit,words", FAILURES, ids=[
    "allocation", "third-arena", "fallback-copy", "pinned-buffer", "direct-read",
    "decoder-copy", "decoder-sync", "final-sync"])
def test_failures_release_everything(fakes, tmp_path, save_args, driver, settings, limit, words):
    path, _ = saved(tmp_path, **save_args)
    run = DeviceRun(fakes, tmp_path, driver=driver, **settings)
    got = run.json(f"""
if {limit!r}:
    _device._ARENA_BYTES = {limit!r}
try:
    zarkload.load({str(path)!r}, device="cuda:0", threads=2)
    error = None
except zarkload.ZarkError as e:
    error = str(e)
print(json.dumps([error, calls_now()]))
""")
    error, lines = got
    assert error is not None and error.startswith(str(path) + ": ")
    assert all(w in error for w in words), error
    calls = CallLog(lines)
    calls.assert_all_released()  # at once, not when the garbage collector gets to it
    if limit:
        assert len(calls.allocations) == 2  # two arenas made it before the third failed


# ---- KV cache blocks ------------------------------------------------------------------------

def test_kv_blocks_load_onto_the_device(fakes, tmp_path):
    keys = np.arange(48, dtype=np.float16).reshape(2, 3, 8)
    values = np.arange(10, dtype=np.int32)
    path = tmp_path / "cache.zkv"
    zarkload.kv.save(path, [{"layer_id": 0, "kv_role": 0, "data": keys},
                            {"layer_id": 0, "kv_role": 1, "data": values}], checksum="crc32")
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
with zarkload.kv.open({str(path)!r}) as f:
    out = []
    for entry in f.entries:
        t = f.get(entry, device="cuda:0")
        out.append([type(t).__name__, t.dtype, list(t.shape), t.device,
                    t.numpy().tobytes() == f.get(entry).tobytes()])
    del t
print(json.dumps(out))
""")
    assert got == [["DeviceTensor", "F16", [2, 3, 8], "cuda:0", True],
                   ["DeviceTensor", "I32", [10], "cuda:0", True]]
    calls = run.calls
    assert len(calls.allocations) == 2
    calls.assert_all_released()


def test_kv_block_failure_releases_its_memory(fakes, tmp_path):
    path = tmp_path / "cache.zkv"
    zarkload.kv.save(path, [{"name": "blk", "data": np.ones(16, dtype=np.float32)}])
    run = DeviceRun(fakes, tmp_path, FAKE_CUDA_COPY_STATUS="700")
    got = run.json(f"""
with zarkload.kv.open({str(path)!r}) as f:
    try:
        f.get("blk", device="cuda:0")
    except zarkload.ZarkError as e:
        error = str(e)
print(json.dumps([error, calls_now()]))
""")
    error, lines = got
    assert error.startswith(f"{path}: ") and "blk" in error and "cudaMemcpy" in error
    calls = CallLog(lines)
    assert len(calls.allocations) == 1
    calls.assert_all_released()


# ---- zarkload bench --device -------------------------------------------------------------

@pytest.mark.parametrize("runtime,driver,expected,absent", [
    ("cuda", "cufile", ["host: zarkload.load", "device: direct-storage reader",
                        "device: fallback reader", "device: decoders",
                        "device: zarkload.load (device=cuda:0)"], ["no direct-storage"]),
    ("cuda", None, ["device: fallback reader (no direct-storage driver)", "device: decoders"],
     ["device: direct-storage reader"]),
], ids=["driver", "no-driver"])
def test_bench_measures_device_paths(fakes, tmp_path, runtime, driver, expected, absent):
    path, _ = saved(tmp_path, compression="zstd")
    run = DeviceRun(fakes, tmp_path, runtime=runtime, driver=driver, COLUMNS="200")
    proc = run.run(f"""
from zarkload.cli import main
sys.exit(main(["bench", {str(path)!r}, "--device", "cuda:0", "--repeat", "2"]))
""")
    assert "load throughput on cuda:0" in proc.stdout
    for row in expected:
        assert row in proc.stdout, proc.stdout
    for row in absent:
        assert row not in proc.stdout
    run.calls.assert_all_released()


def test_bench_without_a_runtime(fakes, tmp_path):
    path, _ = saved(tmp_path)
    run = DeviceRun(fakes, tmp_path, runtime=str(tmp_path / "missing.so"), COLUMNS="200")
    proc = run.run(f"""
from zarkload.cli import main
sys.exit(main(["bench", {str(path)!r}, "--device", "cuda:0"]))
""", check=False)
    assert proc.returncode == 1
    assert "zarkload bench: no GPU runtime found" in proc.stderr
