"""The run-time loader: runtime selection, host fallback and the init log.

Every case runs in a fresh interpreter, since the loaded tables are process-wide.
"""

from __future__ import annotations

import pytest

from conftest import clean_env, run_json

STATUS = """
    import json, sys
    import zarkload.cpp as zc
    zc.load_library_functions({arg})
    print(json.dumps({{"cuda": zc.is_cuda_found(), "hip": zc.is_hip_found(),
                      "h2d": zc.memcpy_h2d_async(0, 0, 0)}}))
"""


def load(arg: str = "", *, log: bool = True, library_path: str | None = None, **settings):
    env = clean_env(**settings)
    if log:
        env["ZARKLOAD_ENABLE_INIT_LOG"] = ""
    if library_path is not None:
        env["LD_LIBRARY_PATH"] = library_path
    status, proc = run_json(STATUS.format(arg=arg), env=env)
    return status, proc.stderr.splitlines()


def lines_without_numa(lines):
    return [line for line in lines if "libnuma" not in line]


def test_explicit_cuda_runtime_loads(fakes):
    path = fakes.path("cuda")
    status, lines = load(repr(path))
    assert status == {"cuda": True, "hip": False, "h2d": 0}
    assert lines_without_numa(lines)[:2] == [
        f"[DEBUG] {path}: device count=1",
        f"[DEBUG] loaded: {path} (hip=0)",
    ]


def test_explicit_hip_runtime_loads_by_name(fakes):
    path = fakes.path("hip")
    status, lines = load(repr(path))
    assert status == {"cuda": False, "hip": True, "h2d": 0}
    assert lines_without_numa(lines)[:2] == [
        f"[DEBUG] {path}: device count=1",
        f"[DEBUG] loaded: {path} (hip=1)",
    ]


@pytest.mark.parametrize("settings,count", [
    ({"FAKE_CUDA_DEVICE_COUNT": "0"}, 0),
    ({"FAKE_CUDA_COUNT_STATUS": "100"}, 0),
], ids=["zero-devices", "count-query-fails"])
def test_runtime_without_devices_is_not_installed(fakes, settings, count):
    path = fakes.path("cuda")
    status, lines = load(repr(path), **settings)
    assert status == {"cuda": False, "hip": False, "h2d": -1}
    # An explicit name is tried alone: no HIP try follows.
    assert lines_without_numa(lines) == [f"[DEBUG] {path}: device count={count}"]


def test_runtime_without_device_count_function(fakes):
    path = fakes.path("cuda_no_count")
    status, lines = load(repr(path))
    assert status["cuda"] is False
    assert lines_without_numa(lines) == [f"[DEBUG] No cudaGetDeviceCount in {path}, fallback!"]


def test_runtime_missing_a_required_function(fakes):
    path = fakes.path("cuda_no_malloc")
    status, lines = load(repr(path))
    assert status == {"cuda": False, "hip": False, "h2d": 0}  # async copy was stored by the try
    assert lines_without_numa(lines) == [
        f"[DEBUG] {path}: device count=1",
        f"[DEBUG] {path} missing required GPU functions. fallback",
    ]


def test_runtime_without_async_copy_still_loads(fakes):
    status, _ = load(repr(fakes.path("cuda_no_async")))
    assert status == {"cuda": True, "hip": False, "h2d": -1}


def test_missing_library_falls_back(tmp_path):
    path = str(tmp_path / "libcudart.so")
    status, lines = load(repr(path))
    assert status == {"cuda": False, "hip": False, "h2d": -1}
    assert lines_without_numa(lines) == [f"[DEBUG] {path} is not installed. fallback"]


def test_hip_name_is_tried_as_hip_only(fakes):
    # "libamdhip64.so" resolves to the HIP stand-in; a CUDA stand-in on the
    # same path must not be tried after it fails.
    status, lines = load("'libamdhip64.so'", library_path=fakes.library_path("hip", "cuda"),
                         FAKE_HIP_DEVICE_COUNT="0")
    assert status["cuda"] is False and status["hip"] is False
    assert lines_without_numa(lines) == ["[DEBUG] libamdhip64.so: device count=0"]


def test_default_name_prefers_cuda(fakes):
    status, lines = load(library_path=fakes.library_path("cuda", "hip"))
    assert status["cuda"] is True
    assert "[DEBUG] loaded: libcudart.so (hip=0)" in lines


def test_default_name_falls_through_to_hip(fakes):
    status, lines = load(library_path=fakes.library_path("cuda", "hip"),
                         FAKE_CUDA_DEVICE_COUNT="0")
    assert status == {"cuda": False, "hip": True, "h2d": 0}
    assert lines_without_numa(lines)[:3] == [
        "[DEBUG] libcudart.so: device count=0",
        "[DEBUG] libamdhip64.so: device count=1",
        "[DEBUG] loaded: libamdhip64.so (hip=1)",
    ]


def test_default_name_with_no_usable_runtime(fakes):
    status, lines = load(library_path=fakes.library_path("cuda"), FAKE_CUDA_DEVICE_COUNT="0")
    assert status == {"cuda": False, "hip": False, "h2d": -1}
    assert lines_without_numa(lines)[-1] == "[DEBUG] libamdhip64.so is not installed. fallback"


@pytest.mark.parametrize("log", [True, False], ids=["env-empty", "env-unset"])
def test_init_log_exists_or_silent(fakes, log):
    _, lines = load(repr(fakes.path("cuda")), log=log)
    assert bool(lines) is log


@pytest.mark.parametrize("variant,line", [
    ("numa", "[DEBUG] loaded: libnuma.so.1"),
    ("numa_no_symbol", "[DEBUG] libnuma.so.1 is not installed. fallback"),
])
def test_numa_step(fakes, variant, line, tmp_path):
    status, lines = load(repr(str(tmp_path / "none.so")), library_path=fakes.library_path(variant))
    assert lines[0] == line


def test_no_argument_equals_empty_string_and_keyword(fakes):
    lp = fakes.library_path("cuda")
    for arg in ("", "''", "cudart_lib_name=''"):
        status, lines = load(arg, library_path=lp)
        assert status["cuda"] is True
        assert "[DEBUG] loaded: libcudart.so (hip=0)" in lines


def test_runtime_flags_never_clear(fakes, tmp_path):
    code = f"""
        import json, zarkload.cpp as zc
        zc.load_library_functions({fakes.path("cuda")!r})
        zc.load_library_functions({str(tmp_path / "missing.so")!r})
        print(json.dumps([zc.is_cuda_found(), zc.is_hip_found()]))
    """
    got, _ = run_json(code)
    assert got == [True, False]


MEMORY = """
    import ctypes, json
    import zarkload.cpp as zc
    before = [zc.gpu_malloc(64), zc.memcpy_h2d_async(0, 0, 0)]
    zc.gpu_free(0)
    zc.load_library_functions({arg})
    src = zc.cpu_malloc(16)
    ctypes.memmove(src, b"0123456789abcdef", 16)
    dst = zc.gpu_malloc(16)
    status = zc.memcpy_h2d_async(dst, src, 16) if dst else None
    data = ctypes.string_at(dst, 16).decode() if dst and status == 0 else None
    if dst:
        zc.gpu_free(dst)
    zc.cpu_free(src)
    print(json.dumps({{"before": before, "dst": bool(dst), "status": status, "data": data}}))
"""


@pytest.mark.parametrize("settings,expected", [
    ({}, {"dst": True, "status": 0, "data": "0123456789abcdef"}),
    ({"FAKE_CUDA_ALLOC_STATUS": "2"}, {"dst": False, "status": None, "data": None}),
    ({"FAKE_CUDA_COPY_STATUS": "11"}, {"dst": True, "status": 11, "data": None}),
], ids=["copies", "alloc-fails", "copy-fails"])
def test_device_memory_through_loaded_runtime(fakes, settings, expected):
    got, _ = run_json(MEMORY.format(arg=repr(fakes.path("cuda"))), env=clean_env(**settings))
    assert got.pop("before") == [0, -1]  # nothing is called before a load
    assert got == expected


def test_host_fallback_memory_functions(tmp_path):
    got, _ = run_json(MEMORY.format(arg=repr(str(tmp_path / "missing.so"))))
    assert got == {"before": [0, -1], "dst": False, "status": None, "data": None}
