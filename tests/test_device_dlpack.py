"""DeviceTensor's DLPack hand-over: capsule fields read back with ctypes as a
consumer reads them, the deleter's single release of the memory, the stream,
device and copy arguments, and numpy.from_dlpack for host copies."""

from __future__ import annotations

import numpy as np
import pytest

import zarkload
from device_runs import CallLog, DeviceRun, every_dtype_tensors

IS_COPIED = 2

# DLPack (code, bits) per ZARK dtype, written out independently of the package.
DLPACK_TYPES = {
    "BOOL": (6, 8), "I8": (0, 8), "U8": (1, 8), "I16": (0, 16), "U16": (1, 16),
    "I32": (0, 32), "U32": (1, 32), "I64": (0, 64), "U64": (1, 64),
    "F16": (2, 16), "BF16": (4, 16), "F32": (2, 32), "F64": (2, 64),
    "F8_E5M2": (12, 8), "F8_E4M3": (10, 8), "F8_E8M0": (14, 8), "F4": (1, 8),
}
FLOAT8 = {"F8_E5M2", "F8_E4M3", "F8_E8M0"}


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "model.zark"
    zarkload.save(every_dtype_tensors(), path)
    return path


def strides(shape):
    out, step = [], 1
    for d in reversed(shape):
        out.insert(0, step)
        step *= d
    return out


# max_version asked for -> (capsule name, version in it)
VERSIONS = [
    (None, "dltensor", None),
    ((0, 8), "dltensor", None),
    ((1, 0), "dltensor_versioned", [1, 0]),
    ((1, 1), "dltensor_versioned", [1, 1]),
    ((1, 7), "dltensor_versioned", [1, 1]),
    ((2, 0), "dltensor_versioned", [1, 1]),
]


@pytest.mark.parametrize("max_version,name,version", VERSIONS)
def test_capsule_fields(fakes, tmp_path, model, max_version, name, version):
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
tensors = zarkload.load({str(model)!r}, device="cuda:0")
out = {{}}
for key, t in tensors.items():
    try:
        fields = read_capsule(t.__dlpack__(max_version={max_version!r}))
    except BufferError as e:
        fields = {{"error": str(e)}}
    out[key] = [fields, t.data_ptr, list(t.shape), t.nbytes, t.dtype, list(t.__dlpack_device__())]
print(json.dumps(out))
""")
    assert set(got) >= set(DLPACK_TYPES)
    for key, (fields, data_ptr, shape, nbytes, dtype, dl_device) in got.items():
        assert dl_device == [2, 0]
        needs_1_1 = dtype in FLOAT8 and (version is None or version < [1, 1])
        if needs_1_1:
            assert fields == {"error": f"dtype {dtype} has a DLPack type code only from DLPack "
                                       f"1.1; the consumer asked for "
                                       + (f"at most DLPack 1.0" if version else
                                          "a classic capsule")}
            continue
        exported = [nbytes] if dtype == "F4" else shape  # F4 as its packed bytes
        expected = {
            "name": name, "data": data_ptr, "device": [2, 0], "ndim": len(exported),
            "dtype": [*DLPACK_TYPES[dtype], 1], "shape": exported,
            "strides": strides(exported) if exported else None, "byte_offset": 0,
        }
        if version:
            expected.update(version=version, flags=0)
        assert fields == expected, key


def test_rocm_capsules_name_the_rocm_device(fakes, tmp_path, model):
    run = DeviceRun(fakes, tmp_path, runtime="hip", driver="hipfile", FAKE_HIP_DEVICE_COUNT="2")
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["F32"], device=("rocm", 1))["F32"]
print(json.dumps([t.device, list(t.__dlpack_device__()),
                  read_capsule(t.__dlpack__(stream=0, max_version=(1, 0)))["device"],
                  t.numpy().tobytes() == zarkload.load({str(model)!r})["F32"].tobytes()]))
""")
    assert got == ["rocm:1", [10, 1], [10, 1], True]
    assert any(c.startswith("read ") for c in run.driver_calls)  # hipFile read the raw tensor


# ---- the deleter ------------------------------------------------------------------------

# Each scenario holds the tensor and some capsules, lets go of them in the order
# given, and records after each step how often the arena has been freed.
DELETER_SCENARIOS = {
    # A consumer takes the capsule and outlives the tensor; its deleter runs on
    # another thread, without the interpreter lock.
    "consumer-outlives-tensor": """
cap = t.__dlpack__(max_version=(1, 1))
deleter = take_capsule(cap)
step(); del t; step(); del cap; step()
worker = threading.Thread(target=deleter); worker.start(); worker.join(); step()
""",
    # A capsule nobody takes is released when it is garbage collected.
    "capsule-not-taken": """
cap = t.__dlpack__()
step(); del t; step(); del cap; step()
""",
    # The tensor goes last.
    "tensor-outlives-consumer": """
deleter = take_capsule(t.__dlpack__())
step(); deleter(); step(); del t; step()
""",
    # A consumer that refuses the capsule (NumPy cannot read device memory)
    # leaves it untaken.
    "consumer-refuses": """
try:
    np.from_dlpack(t)
except (BufferError, RuntimeError, ValueError) as e:
    pass
step(); del t; step()
""",
    # Several capsules and consumers of one tensor.
    "many-consumers": """
caps = [t.__dlpack__(max_version=v) for v in (None, (1, 0), (1, 1))]
deleters = [take_capsule(c) for c in caps[1:]]
step(); del t; step(); del caps; step(); deleters[0](); step(); deleters[1](); step()
""",
}


@pytest.mark.parametrize("scenario,expected", [
    ("consumer-outlives-tensor", [0, 0, 0, 1]),
    ("capsule-not-taken", [0, 0, 1]),
    ("tensor-outlives-consumer", [0, 0, 1]),
    ("consumer-refuses", [0, 1]),
    ("many-consumers", [0, 0, 0, 0, 1]),
])
def test_memory_is_freed_once_by_its_last_owner(fakes, tmp_path, model, scenario, expected):
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["I32"], device="cuda:0")["I32"]
arena = f"{{t.data_ptr:#x}}"
counts = []
def step():
    counts.append(sum(line == "free ptr=" + arena for line in calls_now()))
{DELETER_SCENARIOS[scenario]}
gc.collect()
step()
print(json.dumps(counts))
""")
    assert got == expected + [1]
    run.calls.assert_all_released()


# ---- stream, device and copy -------------------------------------------------------------

@pytest.mark.parametrize("runtime,device,stream,error", [
    ("cuda", "cuda:0", None, None),
    ("cuda", "cuda:0", -1, None),
    ("cuda", "cuda:0", 1, None),
    ("cuda", "cuda:0", 2, None),
    ("cuda", "cuda:0", 0x7F00_0000_1000, None),
    ("cuda", "cuda:0", 0, "ValueError"),
    ("cuda", "cuda:0", -2, "ValueError"),
    ("cuda", "cuda:0", "1", "TypeError"),
    ("hip", "rocm:0", 0, None),
    ("hip", "rocm:0", 1, "ValueError"),
    ("hip", "rocm:0", 2, "ValueError"),
])
def test_stream_values(fakes, tmp_path, model, runtime, device, stream, error):
    run = DeviceRun(fakes, tmp_path, runtime=runtime, driver=None)
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["F32"], device={device!r})["F32"]
before = len(calls_now())
try:
    read_capsule(t.__dlpack__(stream={stream!r}))
    print(json.dumps([None, calls_now()[before:]]))
except Exception as e:
    print(json.dumps([type(e).__name__, calls_now()[before:]]))
""")
    assert got[0] == error
    # The load synchronized before returning; the hand-over adds no runtime call.
    assert got[1] == []


def test_copies(fakes, tmp_path, model):
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["U16"], device="cuda:0")["U16"]
host = zarkload.load({str(model)!r})["U16"]
out = {{}}
for label, kwargs in [("copy", dict(copy=True, max_version=(1, 1))),
                      ("copy-classic", dict(copy=True)),
                      ("host", dict(dl_device=(1, 0), max_version=(1, 0))),
                      ("same-device", dict(dl_device=(2, 0), copy=False, max_version=(1, 0)))]:
    capsule = t.__dlpack__(**kwargs)  # owns a copy's memory while it lives
    f = read_capsule(capsule)
    data = ctypes.string_at(f["data"], t.nbytes) == host.tobytes()
    del capsule
    out[label] = [f["data"] == t.data_ptr, f["device"], f.get("flags"), data]
for label, kwargs in [("other-device", dict(dl_device=(2, 1))),
                      ("other-kind", dict(dl_device=(10, 0))),
                      ("host-without-copy", dict(dl_device=(1, 0), copy=False)),
                      ("host-with-stream", dict(dl_device=(1, 0), stream=1)),
                      ("bad-version", dict(max_version=1))]:
    try:
        t.__dlpack__(**kwargs)
        out[label] = None
    except Exception as e:
        out[label] = type(e).__name__
del t
gc.collect()
print(json.dumps(out))
""")
    assert got == {
        "copy": [False, [2, 0], IS_COPIED, True],
        "copy-classic": [False, [2, 0], None, True],
        "host": [False, [1, 0], IS_COPIED, True],
        "same-device": [True, [2, 0], 0, True],
        "other-device": "BufferError", "other-kind": "BufferError",
        "host-without-copy": "ValueError", "host-with-stream": "ValueError",
        "bad-version": "TypeError",
    }
    calls = run.calls
    assert len(calls.allocations) == 3  # the load's arena and two device copies
    assert calls.lines.count("memcpy count=48 kind=3") == 2      # device to device
    calls.assert_all_released()


def test_failed_device_copy_releases_its_memory(fakes, tmp_path, model):
    run = DeviceRun(fakes, tmp_path, FAKE_CUDA_COPY_STATUS="700")  # raw loads copy nothing
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["U16"], device="cuda:0")["U16"]
errors = []
for kwargs in (dict(copy=True), dict(dl_device=(1, 0))):
    try:
        t.__dlpack__(**kwargs)
    except BufferError as e:
        errors.append(str(e))
try:
    t.numpy()
except zarkload.ZarkError as e:
    errors.append(str(e))
print(json.dumps([errors, calls_now()]))
""")
    errors, lines = got
    assert len(errors) == 3 and all("(runtime status 700)" in e for e in errors)
    calls = CallLog(lines)
    assert len(calls.allocations) == 2 and len(calls.frees) == 1  # the copy's, while t lives


def test_numpy_takes_host_copies(fakes, tmp_path, model):
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
host = zarkload.load({str(model)!r})
loaded = zarkload.load({str(model)!r}, device="cuda:0")
def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e).__name__
out = {{}}
for name, t in loaded.items():
    a = outcome(lambda: np.from_dlpack(t, device="cpu"))
    if isinstance(a, np.ndarray):
        a = [str(a.dtype), list(a.shape), a.tobytes() == host[name].tobytes()]
    out[name] = [a, outcome(lambda: np.from_dlpack(t, device="cpu", copy=False))]
print(json.dumps(out))
""")
    for name in ("BOOL", "I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64",
                 "F16", "F32", "F64", "empty", "compressible"):
        (dtype, shape, same), no_copy = got[name]
        assert same and no_copy == "ValueError", name
    assert got["F4"][0] == ["uint8", [4], True]                   # its packed bytes
    assert all(got[name][0] == "BufferError" for name in FLOAT8)  # NumPy asks for DLPack 1.0


# ---- arguments that do not fit what a capsule can say -------------------------------

BAD_DLPACK_ARGUMENTS = {
    "negative-minor": (dict(max_version=(1, -5)), "ValueError", "max_version"),
    "negative-major": (dict(max_version=(-1, 0)), "ValueError", "max_version"),
    "float-version": (dict(max_version=(1.5, 0)), "TypeError", "max_version"),
    "text-version": (dict(max_version=("1", "0")), "TypeError", "max_version"),
    "float-device": (dict(dl_device=(1.5, 0)), "TypeError", "dl_device"),
    "bool-device": (dict(dl_device=(True, 0)), "TypeError", "dl_device"),
    "huge-stream": (dict(stream=2**70), None, None),
}


def test_dlpack_arguments_are_checked_by_name(fakes, tmp_path, model):
    run = DeviceRun(fakes, tmp_path)
    got = run.json(f"""
t = zarkload.load({str(model)!r}, ["U16"], device="cuda:0")["U16"]
out = {{}}
for label, kwargs in {[(k, v[0]) for k, v in BAD_DLPACK_ARGUMENTS.items()]!r}:
    try:
        t.__dlpack__(**kwargs)
        out[label] = [None, None]
    except Exception as e:
        out[label] = [type(e).__name__, str(e)]
print(json.dumps(out))
""")
    for label, (_, kind, argument) in BAD_DLPACK_ARGUMENTS.items():
        assert got[label][0] == kind, (label, got[label])
        assert argument is None or got[label][1].startswith(argument), (label, got[label])
