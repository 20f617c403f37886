"""The module entry, its attribute order, argument conversion and switches."""

from __future__ import annotations

import glob
import os
import sys

import pytest

import zarkload.cpp as zc
from conftest import clean_env, run_json, run_python

# Every public name of the module, in registration order. Names not built yet
# are skipped, so the check holds while the module grows.
REGISTRATION_ORDER = [
    "is_cuda_found", "is_hip_found", "is_cufile_found", "cufile_version", "set_debug_log",
    "get_alignment_size", "is_gds_supported", "init_gds", "close_gds", "get_device_pci_bus",
    "set_numa_node", "read_buffer", "parse_metadata_fd", "parse_metadata_buffer",
    "parse_kv_fd", "encode_file_tensors", "write_file", "write_kv_file",
    "append_footer_overlay_file", "payload_crc32_fd", "payload_sha256_fd",
    "verify_x509_signature", "decode_payload_fd", "decode_kv_entry_fd", "decode_chunks_fd",
    "cpu_malloc", "cpu_free", "gpu_malloc", "gpu_free", "load_library_functions",
    "memcpy_h2d_async", "get_cpp_metrics", "set_gil_release", "get_gil_release",
    "gds_device_buffer", "nogds_file_reader", "gds_file_handle", "gds_file_reader",
    "cpp_metrics",
]


def test_attribute_dictionary_follows_registration_order():
    names = [n for n in vars(zc) if not n.startswith("__")]
    expected = [n for n in REGISTRATION_ORDER if n in names]
    assert names == expected


@pytest.mark.parametrize("module_name", ["cpp", "_native"])
def test_only_pyinit_is_exported(module_name):
    import importlib
    import subprocess
    module = importlib.import_module(f"zarkload.{module_name}")
    out = subprocess.run(["nm", "-D", "--defined-only", module.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert exported == [f"PyInit_{module_name}"]


# The interpreter version the modules were built for: the one running the tests.
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def other_interpreters():
    """Up to two CPython versions other than BUILT_FOR under pyenv."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = []
    for minor in [v for v in ("3.11", "3.13", "3.12") if v != BUILT_FOR][:2]:
        paths = sorted(glob.glob(f"{root}/versions/{minor}.*/bin/python{minor}"))
        if paths:
            found.append(pytest.param(paths[-1], id=minor))
    return found or [pytest.param(None, marks=pytest.mark.skip("no other CPython under pyenv"))]


@pytest.mark.parametrize("interpreter", other_interpreters())
def test_other_interpreter_versions_are_refused(interpreter):
    # Lazy binding lets the entry run under an interpreter that lacks some of
    # the functions BUILT_FOR exports, so that the version check is what answers.
    code = f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_LOCAL)
        path = {zc.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader("cpp", path)
        spec = importlib.util.spec_from_file_location("cpp", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported")
        print(sys.version)
    """
    proc = run_python(code, executable=interpreter)
    first, version = proc.stdout.splitlines()[:2]
    assert first == ("ImportError: Python version mismatch: module was compiled for Python "
                     f"{BUILT_FOR}, but the interpreter version is incompatible: {version}.")


def test_second_import_returns_the_cached_module():
    import importlib
    assert importlib.import_module("zarkload.cpp") is zc


@pytest.mark.parametrize("call", [
    lambda: zc.cpu_malloc(-1),
    lambda: zc.cpu_malloc(1.5),
    lambda: zc.cpu_malloc("8"),
    lambda: zc.gpu_free(2**64),
    lambda: zc.memcpy_h2d_async(0, 0),
    lambda: zc.set_debug_log("yes"),
    lambda: zc.load_library_functions(3),
    lambda: zc.load_library_functions(name=""),
], ids=["negative-unsigned", "float", "str-for-int", "uint64-overflow", "missing-arg",
        "str-for-bool", "int-for-str", "wrong-keyword"])
def test_rejected_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_accepted_argument_forms():
    class Index:
        def __index__(self):
            return 4096

    address = zc.cpu_malloc(Index())
    assert address and address % 4096 == 0
    zc.cpu_free(address)
    zc.cpu_free(0)
    zc.set_debug_log(None)  # None counts as false
    zc.set_gil_release(0)  # any object whose truth value is 0 or 1
    assert zc.get_gil_release() is False


def test_cpu_malloc_alignment_and_zero_size():
    addresses = [zc.cpu_malloc(n) for n in (1, 4095, 4097, 1 << 20)]
    assert all(a != 0 and a % 4096 == 0 for a in addresses)
    for a in addresses:
        zc.cpu_free(a)
    zero = zc.cpu_malloc(0)
    assert zero % 4096 == 0
    zc.cpu_free(zero)


def test_cpu_malloc_failure_returns_zero():
    assert zc.cpu_malloc(2**63) == 0


def test_metrics_record_is_a_copy():
    fresh = zc.cpp_metrics()
    assert fresh.bounce_buffer_bytes == 0
    snap = zc.get_cpp_metrics()
    before = snap.bounce_buffer_bytes
    snap.bounce_buffer_bytes = 12345
    assert zc.get_cpp_metrics().bounce_buffer_bytes == before
    assert isinstance(zc.get_cpp_metrics(), zc.cpp_metrics)


def test_new_process_reports_no_bounce_buffers():
    value, _ = run_json("import zarkload.cpp as zc; print(zc.get_cpp_metrics().bounce_buffer_bytes)")
    assert value == 0


@pytest.mark.parametrize("value,expected", [
    ("1", True), ("true", True), ("TRUE", True), ("Yes", True), ("ON", True), ("on", True),
    ("2", False), ("enabled", False), ("", False), (" on", False), ("on ", False),
    ("0", False), ("false", False), (None, False),
])
def test_gil_release_switch_from_environment(value, expected):
    env = clean_env() if value is None else clean_env(ZARKLOAD_ENABLE_GIL_RELEASE=value)
    got, _ = run_json("import json, zarkload.cpp as zc; print(json.dumps(zc.get_gil_release()))",
                      env=env)
    assert got is expected


def test_gil_release_environment_is_read_once_at_import():
    code = """
        import json, os
        import zarkload.cpp as zc
        os.environ["ZARKLOAD_ENABLE_GIL_RELEASE"] = "1"
        import zarkload.cpp as again
        before = zc.get_gil_release()
        zc.set_gil_release(True)
        print(json.dumps([before, zc.get_gil_release()]))
    """
    got, _ = run_json(code)
    assert got == [False, True]


def test_module_runs_only_in_the_main_interpreter():
    code = """
        import _interpreters
        interp = _interpreters.create()
        try:
            _interpreters.run_string(interp, "import zarkload.cpp")
        except Exception as e:
            print("refused:", type(e).__name__)
        else:
            print("imported")
    """
    proc = run_python(code, check=False)
    # Either the call raises or the subinterpreter reports the ImportError.
    assert "imported" not in proc.stdout or "ImportError" in proc.stdout + proc.stderr


# Both modules link one copy of the core: whatever one module sets or loads,
# the other sees. Each case runs in a fresh interpreter, since the loaded
# tables and the switches are process-wide.
@pytest.mark.parametrize("loader,observer", [("cpp", "_native"), ("_native", "cpp")])
def test_a_runtime_loaded_through_one_module_serves_the_other(fakes, loader, observer):
    code = f"""
        import ctypes, json
        import zarkload.cpp, zarkload._native
        loader, observer = zarkload.{loader}, zarkload.{observer}
        loader.load_library_functions({fakes.path("cuda")!r})
        source = ctypes.create_string_buffer(b"abcd", 4)
        target = ctypes.create_string_buffer(4)
        status = zarkload._native.copy_host_to_device(
            ctypes.addressof(target), ctypes.addressof(source), 4)
        print(json.dumps([observer.is_cuda_found(), observer.is_hip_found(), status,
                          target.raw.decode()]))
    """
    result, _ = run_json(code, env=clean_env())
    assert result == [True, False, 0, "abcd"]


@pytest.mark.parametrize("setter,getter", [("cpp", "_native"), ("_native", "cpp")])
@pytest.mark.parametrize("value", [True, False])
def test_the_gil_release_switch_is_one_switch(setter, getter, value):
    code = f"""
        import json
        import zarkload.cpp, zarkload._native
        zarkload.{setter}.set_gil_release({not value})
        zarkload.{setter}.set_gil_release({value})
        print(json.dumps(zarkload.{getter}.get_gil_release()))
    """
    result, _ = run_json(code, env=clean_env())
    assert result is value


def test_a_device_load_loads_the_runtime_once(fakes, tmp_path):
    # The init log writes one "loaded:" line per load of each library.
    code = """
        import json
        from zarkload.loading import device as _device
        print(json.dumps(_device.runtime().kind))
    """
    env = clean_env(ZARKLOAD_GPU_RUNTIME=fakes.path("cuda"), ZARKLOAD_ENABLE_INIT_LOG="")
    kind, proc = run_json(code, env=env)
    assert kind == "cuda"
    runtime = f"[DEBUG] loaded: {fakes.path('cuda')} (hip=0)"
    assert proc.stderr.splitlines().count(runtime) == 1
