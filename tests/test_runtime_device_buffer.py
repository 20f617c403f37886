"""Device buffers over host memory, and read_buffer.

In-process cases use the host substitutes (use_cuda false); cases that need a
runtime or its absence run in a fresh interpreter.
"""

from __future__ import annotations

import json

import pytest

import zarkload.cpp as zc
from conftest import clean_env, normalize, run_json


def test_buffer_reports_its_range():
    buf = zc.gds_device_buffer(0x1000, 77, False)
    assert (buf.get_base_address(), buf.get_length()) == (0x1000, 77)


def test_read_buffer_copies_host_memory(host_memory):
    address = host_memory(b"hello, device")
    data = zc.read_buffer(address, 13)
    assert type(data) is bytes and data == b"hello, device"
    assert zc.read_buffer(address, 0) == b""
    for length in (2**62, 2**64 - 1):
        with pytest.raises(RuntimeError, match="^Could not allocate bytes object!$") as info:
            zc.read_buffer(address, length)
        # The interpreter's own allocation error is not left behind it.
        assert info.value.__context__ is None


def test_register_and_deregister_with_host_substitutes(host_memory, debug_log, native_lines):
    address = host_memory(bytes(64))
    buf = zc.gds_device_buffer(address, 64, False)
    assert buf.cufile_register(16, 32) == 0
    assert buf.cufile_deregister(16) == 0
    out, err = native_lines()
    assert out == [
        "[DEBUG] gds_device_buffer.cufile_register: addr=ADDR, offset=16, length=32, register=N us",
        "[DEBUG] gds_device_buffer.cufile_deregister: addr=ADDR, offset=16, elapsed=N us",
    ]
    assert err == []


@pytest.mark.parametrize("dst,src,length,expected", [
    (0, 4, 8, b"456789ab89abcdef"),    # backward over an overlap
    (4, 0, 8, b"012301234567cdef"),    # forward over an overlap
    (8, 0, 8, b"0123456701234567"),    # up to the very end
    (16, 16, 0, b"0123456789abcdef"),  # empty range at the end
], ids=["overlap-backward", "overlap-forward", "to-the-end", "empty-at-end"])
def test_memmove_moves_bytes(host_memory, dst, src, length, expected):
    address = host_memory(b"0123456789abcdef")
    tmp = zc.gds_device_buffer(host_memory(bytes(8)), 8, False)
    buf = zc.gds_device_buffer(address, 16, False)
    assert buf.memmove(dst, src, tmp, length) == 0
    assert zc.read_buffer(address, 16) == expected


def test_memmove_zero_length_with_empty_tmp(host_memory):
    address = host_memory(b"0123456789abcdef")
    buf = zc.gds_device_buffer(address, 16, False)
    assert buf.memmove(3, 5, zc.gds_device_buffer(0, 0, False), 0) == 0
    assert zc.read_buffer(address, 16) == b"0123456789abcdef"


@pytest.mark.parametrize("dst,src,length,line", [
    (17, 0, 1, "gds_device_buffer.memmove: length is smaller than request dst_off, "
               "tmp.length=8, _dst_off=17"),
    (0, 17, 1, "gds_device_buffer.memmove: length is smaller than request dst_off, "
               "tmp.length=8, _src_off=17"),
    (0, 0, 9, "gds_device_buffer.memmove: tmp is smaller than request length, "
              "tmp.length=8, length=9"),
    (10, 0, 8, "gds_device_buffer.memmove: length is smaller than request range, "
               "length=16, _dst_off=10, _src_off=0, request length=8"),
    (0, 9, 8, "gds_device_buffer.memmove: length is smaller than request range, "
              "length=16, _dst_off=0, _src_off=9, request length=8"),
], ids=["dst-past-end", "src-past-end", "tmp-too-small", "dst-end-past-end",
        "src-end-past-end"])
def test_memmove_rejects_ranges_outside_the_buffers(host_memory, native_lines, dst, src, length,
                                                    line):
    address = host_memory(b"0123456789abcdef")
    tmp = zc.gds_device_buffer(host_memory(bytes(8)), 8, False)
    buf = zc.gds_device_buffer(address, 16, False)
    native_lines()
    assert buf.memmove(dst, src, tmp, length) == -1
    assert native_lines() == ([], [line])
    assert zc.read_buffer(address, 16) == b"0123456789abcdef"


def test_memmove_debug_line(host_memory, debug_log, native_lines):
    buf = zc.gds_device_buffer(host_memory(bytes(16)), 16, False)
    tmp = zc.gds_device_buffer(host_memory(bytes(4)), 4, False)
    native_lines()
    assert buf.memmove(0, 4, tmp, 4) == 0
    assert native_lines()[0] == [
        "[DEBUG] gds_device_buffer.memmove: dst=ADDR, src=ADDR, tmp=ADDR, length=4, elapsed=N us"]


THROUGH_RUNTIME = """
    import ctypes, json, os
    import zarkload.cpp as zc
    zc.set_debug_log(True)
    zc.load_library_functions({runtime!r})
    base, tmp_base = zc.cpu_malloc(16), zc.cpu_malloc(16)
    ctypes.memmove(base, b"0123456789abcdef", 16)
    buf = zc.gds_device_buffer(base, 16, True)
    tmp = zc.gds_device_buffer(tmp_base, 16, True)
    result = [buf.memmove(0, 8, tmp, 8), zc.read_buffer(base, 16).decode(),
              buf.cufile_register(0, 16), buf.cufile_deregister(0)]
    zc.cpu_free(base)
    zc.cpu_free(tmp_base)
    print(json.dumps(result))
"""


def run_through_runtime(fakes, tmp_path, **settings):
    calls = tmp_path / "calls"
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("cufile"), FAKE_CUDA_CALL_LOG=str(calls),
                    FAKE_CUFILE_CALL_LOG=str(calls), **settings)
    result, proc = run_json(THROUGH_RUNTIME.format(runtime=fakes.path("cuda")), env=env)
    return (result, normalize(proc.stdout)[:-1], normalize(proc.stderr),
            normalize(calls.read_text()) if calls.exists() else [])


def test_buffer_goes_through_the_loaded_runtime_and_driver(fakes, tmp_path):
    result, _, err, calls = run_through_runtime(fakes, tmp_path)
    assert result == [0, "89abcdef89abcdef", 0, 0]
    assert err == []
    # Both halves of the move are direction-from-address copies.
    assert [c for c in calls if c.startswith("memcpy")] == ["memcpy count=8 kind=4"] * 2
    assert "buf_register addr=ADDR length=16 flags=0" in calls
    assert "buf_deregister addr=ADDR" in calls


@pytest.mark.parametrize("settings,result,out_lines,err_lines", [
    ({"FAKE_CUDA_COPY_STATUS": "11"}, [-1, "0123456789abcdef", 0, 0],
     ["gds_device_buffer.memmove: cudaMemcpy[0](tmp=ADDR, src=ADDR, length=8) failed, err=11"],
     []),
    ({"FAKE_CUDA_COPY_STATUS": "12", "FAKE_CUDA_COPY_FAIL_AFTER": "1"},
     [-1, "0123456789abcdef", 0, 0],
     ["gds_device_buffer.memmove: cudaMemcpy[1](dst=ADDR, tmp=ADDR, length=8) failed, err=12"],
     []),
    ({"FAKE_CUFILE_BUF_REGISTER_STATUS": "6", "FAKE_CUFILE_BUF_DEREGISTER_STATUS": "7"},
     [0, "89abcdef89abcdef", -1, -1], [],
     ["gds_device_buffer.cufile_register: cuFileBufRegister returned an error = 6",
      "gds_device_buffer.cufile_deregister: cuFileBufDeregister (ADDR) returned an error=7"]),
], ids=["first-copy-fails", "second-copy-fails", "registration-fails"])
def test_buffer_failures_through_the_runtime(fakes, tmp_path, settings, result, out_lines,
                                             err_lines):
    got, out, err, _ = run_through_runtime(fakes, tmp_path, **settings)
    assert got == result
    assert [l for l in out if not l.startswith("[DEBUG]")] == out_lines
    assert err == err_lines


def test_objects_built_for_the_device_before_any_load_fail_cleanly(tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"x" * 100)
    code = f"""
        import json, os
        import zarkload.cpp as zc
        base = zc.cpu_malloc(100)
        buf = zc.gds_device_buffer(base, 100, True)
        result = [buf.memmove(0, 1, buf, 1), buf.cufile_register(0, 1),
                  buf.cufile_deregister(0)]
        reader = zc.nogds_file_reader(False, 4, 1, True, 0)
        fd = os.open({str(path)!r}, os.O_RDONLY)
        result.append(reader.submit_read(fd, buf, 0, 10, 0))
        try:
            zc.gds_file_handle({str(path)!r}, False, True)
        except RuntimeError as e:
            result.append(str(e))
        zc.cpu_free(base)
        print(json.dumps(result))
    """
    got, proc = run_json(code)
    assert got == [-1, -1, -1, -1, "raw_gds_file_handle: cuFileHandleRegister is not loaded"]
    assert proc.stdout.splitlines() == [
        "nogds_file_reader.submit_read: cudaHostAlloc(4096) failed", json.dumps(got)]
    assert proc.stderr.splitlines() == [
        "gds_device_buffer.memmove: cudaMemcpy is not loaded",
        "gds_device_buffer.cufile_register: cuFileBufRegister is not loaded",
        "gds_device_buffer.cufile_deregister: cuFileBufDeregister is not loaded",
    ]
