"""The direct-storage file handle and reader: the positional-read path over
host memory in-process, the driver path through the stand-in driver in a
fresh interpreter."""

from __future__ import annotations

import os

import pytest

import zarkload.cpp as zc
from conftest import clean_env, normalize, run_json


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def read_whole(f, reads, *, threads=2, dst_size=None):
    """Runs each (offset, length, ptr_off, file_length) read of file `f` into one
    host buffer; returns the ids, the results and the buffer's bytes."""
    size = dst_size if dst_size is not None else len(f.data) + 64
    base = zc.cpu_malloc(size)
    try:
        dst = zc.gds_device_buffer(base, size, False)
        fh = zc.gds_file_handle(str(f.path), False, False)
        reader = zc.gds_file_reader(threads, False, -1)
        ids = [reader.submit_read(fh, dst, *r) for r in reads]
        results = [reader.wait_read(i) for i in ids]
        memory = zc.read_buffer(base, size)
    finally:
        zc.cpu_free(base)
    return ids, results, memory


def test_missing_file_raises_with_errno():
    with pytest.raises(RuntimeError, match=r"^raw_gds_file_handle: open returned an error = 2$"):
        zc.gds_file_handle("/nonexistent/file", False, False)


def test_reads_land_in_host_memory(data_file):
    f = data_file(100_000)
    reads = [(0, 60_000, 0, 100_000), (60_000, 40_000, 60_000, 100_000), (5, 10, 100_010, 100_000)]
    ids, results, memory = read_whole(f, reads)
    assert ids == [1, 2, 3]
    assert results == [60_000, 40_000, 10]
    assert memory[:100_000] == f.data
    assert memory[100_010:100_020] == f.data[5:15]


@pytest.mark.parametrize("offset,length,file_length,expected", [
    (9000, 5000, 2**64 - 1, 1000),  # the file ends first
    (0, 0, 10_000, 0),
    (10_000, 100, 10_000, 0),       # starts at file_length
    (0, 8000, 100, 8000),           # the one read that crosses file_length counts whole
    (20_000, 100, 2**64 - 1, 0),    # past the end of the file
], ids=["eof", "empty", "at-file-length", "crosses-file-length", "past-eof"])
def test_read_counts(data_file, offset, length, file_length, expected):
    f = data_file(10_000)
    _, results, memory = read_whole(f, [(offset, length, 0, file_length)])
    assert results == [expected]
    assert memory[:expected] == f.data[offset:offset + expected]


def test_wait_read_without_a_result_raises_map_at(data_file):
    f = data_file(100)
    base = zc.cpu_malloc(100)
    reader = zc.gds_file_reader(2, False, -1)
    with pytest.raises(IndexError, match="^map::at$"):
        reader.wait_read(1)  # before any submission
    read = reader.submit_read(zc.gds_file_handle(str(f.path), False, False),
                              zc.gds_device_buffer(base, 100, False), 0, 100, 0, 100)
    assert reader.wait_read(read) == 100
    for id_ in (read, 7, -1, -2**31):
        with pytest.raises(IndexError, match="^map::at$"):
            reader.wait_read(id_)
    zc.cpu_free(base)


@pytest.mark.parametrize("threads", [0, -1])
def test_construction_rejects_unusable_thread_counts(threads):
    message = f"^gds_file_reader: max_threads must be at least 1, got {threads}$"
    with pytest.raises(ValueError, match=message):
        zc.gds_file_reader(threads, False, -1)


@pytest.mark.parametrize("make_path,ptr_off,line", [
    (lambda f: str(f.path), 50,
     "gds_file_reader._thread: out of bound access: ADDR, length=100, request offset=50, "
     "request length=100"),
    (lambda f: str(f.path.parent), 0,
     "gds_file_reader._thread: cuFileRead returned an error: errno=21"),
], ids=["destination-too-small", "read-error"])
def test_failed_reads_post_minus_one(data_file, native_lines, make_path, ptr_off, line):
    f = data_file(1000)
    base = zc.cpu_malloc(100)
    native_lines()
    reader = zc.gds_file_reader(1, False, -1)
    fh = zc.gds_file_handle(make_path(f), False, False)
    assert reader.wait_read(reader.submit_read(fh, zc.gds_device_buffer(base, 100, False),
                                               0, 100, ptr_off, 1000)) == -1
    assert native_lines() == ([], [line])
    zc.cpu_free(base)


def test_o_direct_reads_aligned_ranges(data_file):
    f = data_file(64 * 1024)
    base = zc.cpu_malloc(16384)
    try:
        fh = zc.gds_file_handle(str(f.path), True, False)
    except RuntimeError as e:
        pytest.skip(f"the file system refuses O_DIRECT: {e}")
    reader = zc.gds_file_reader(1, False, -1)
    read = reader.submit_read(fh, zc.gds_device_buffer(base, 16384, False), 4096, 8192, 4096,
                              len(f.data))
    assert reader.wait_read(read) == 8192
    assert zc.read_buffer(base + 4096, 8192) == f.data[4096:12288]
    zc.cpu_free(base)


def test_file_closes_with_its_last_copy(data_file, debug_log, native_lines):
    f = data_file(1000)
    base = zc.cpu_malloc(1000)
    before = open_fds()
    fh = zc.gds_file_handle(str(f.path), False, False)
    assert open_fds() == before + 1
    reader = zc.gds_file_reader(1, False, -1)
    read = reader.submit_read(fh, zc.gds_device_buffer(base, 1000, False), 0, 1000, 0, 1000)
    del fh  # the worker may still hold its copy
    assert reader.wait_read(read) == 1000
    assert open_fds() == before
    out, _ = native_lines()
    assert out[0].startswith("[DEBUG] raw_gds_file_handle: fd=")
    assert out[0].endswith(", cf_handle=ADDR, elapsed=N us")
    fd = int(out[0].split("fd=")[1].split(",")[0])
    assert out[1:] == [
        "[DEBUG] gds_file_reader._thread: cuFileRead(fh, ADDR, length=1000, off=0, ptr_off=0, "
        "count=0)=1000",
        "[DEBUG] gds_file_reader._thread: fh=ADDR, offset=0, length=1000, count=1000, read=N us, "
        "notify=N us",
        "[DEBUG] ~raw_gds_file_handle: cuFileHandleDeregister: cf_handle=ADDR",
        f"[DEBUG] ~raw_gds_file_handle: close: fd={fd}",
    ]
    zc.cpu_free(base)


DRIVER_READ = """
    import json, os
    import zarkload.cpp as zc
    zc.load_library_functions({runtime!r})
    data = open({path!r}, "rb").read()
    base = zc.cpu_malloc(len(data))
    fh = zc.gds_file_handle({path!r}, False, True)
    reader = zc.gds_file_reader(2, True, 0)
    result = reader.wait_read(reader.submit_read(fh, zc.gds_device_buffer(base, len(data), True),
                                                 0, len(data), 0, {file_length}))
    got = zc.read_buffer(base, len(data))
    same = next((i for i in range(len(data)) if got[i] != data[i]), len(data))
    del fh
    zc.cpu_free(base)
    print(json.dumps([zc.is_cufile_found(), result, same]))
"""


def driver_read(fakes, f, tmp_path, *, runtime="cuda", driver="cufile", file_length=None,
                **settings):
    calls = tmp_path / "calls"
    prefix = "FAKE_HIPFILE_" if driver == "hipfile" else "FAKE_CUFILE_"
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path(driver),
                    **{prefix + k: v for k, v in settings.items()},
                    **{prefix + "CALL_LOG": str(calls)})
    code = DRIVER_READ.format(runtime=fakes.path(runtime), path=str(f.path),
                              file_length=len(f.data) if file_length is None else file_length)
    got, proc = run_json(code, env=env)
    log = calls.read_text().splitlines() if calls.exists() else []
    log = [l for l in log if l != "get_version"]
    return got, log, normalize(proc.stderr)


@pytest.mark.parametrize("runtime,driver", [("cuda", "cufile"), ("hip", "hipfile")])
def test_driver_reads_the_whole_range_in_one_call(fakes, data_file, tmp_path, runtime, driver):
    f = data_file(10_000)
    got, log, _ = driver_read(fakes, f, tmp_path, runtime=runtime, driver=driver)
    assert got == [True, 10_000, 10_000]
    assert log[0].startswith("handle_register type=1 fd=") and log[0].endswith(" fs_ops=null")
    fd = log[0].split("fd=")[1].split()[0]
    assert log[1:] == ["read size=10000 file_offset=0 buf_offset=0",
                       f"handle_deregister fd={fd} main_thread=1"]


def test_short_driver_reads_continue_at_the_buffer_offset(fakes, data_file, tmp_path):
    f = data_file(10_000)
    got, log, _ = driver_read(fakes, f, tmp_path, READ_MAX="3000")
    assert got == [True, 10_000, 10_000]
    assert [l for l in log if l.startswith("read")] == [
        "read size=10000 file_offset=0 buf_offset=0",
        "read size=7000 file_offset=3000 buf_offset=3000",
        "read size=4000 file_offset=6000 buf_offset=6000",
        "read size=1000 file_offset=9000 buf_offset=9000",
    ]


def test_file_length_stops_further_driver_reads(fakes, data_file, tmp_path):
    f = data_file(10_000)
    got, log, _ = driver_read(fakes, f, tmp_path, file_length=4000, READ_MAX="3000")
    assert got[:2] == [True, 6000] and got[2] >= 6000
    assert len([l for l in log if l.startswith("read")]) == 2


def test_driver_read_error_keeps_the_bytes_already_read(fakes, data_file, tmp_path):
    f = data_file(10_000)
    got, log, err = driver_read(fakes, f, tmp_path, READ_MAX="3000", READ_FAIL_AFTER="2",
                                READ_ERRNO="5")
    assert got[:2] == [True, -1] and got[2] >= 6000
    assert err == ["gds_file_reader._thread: cuFileRead returned an error: errno=5"]


def test_handle_registration_failure_closes_the_file(fakes, data_file):
    f = data_file(100)
    code = f"""
        import json, os
        import zarkload.cpp as zc
        zc.load_library_functions({fakes.path("cuda")!r})
        before = len(os.listdir("/proc/self/fd"))
        try:
            zc.gds_file_handle({str(f.path)!r}, False, True)
        except RuntimeError as e:
            message = str(e)
        print(json.dumps([message, len(os.listdir("/proc/self/fd")) - before]))
    """
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("cufile"),
                    FAKE_CUFILE_HANDLE_REGISTER_STATUS="8")
    got, _ = run_json(code, env=env)
    assert got == ["raw_gds_file_handle: cuFileHandleRegister returned an error = 8", 0]


def test_without_a_driver_read_entry_positional_reads_are_used(fakes, data_file, tmp_path):
    f = data_file(10_000)
    got, log, err = driver_read(fakes, f, tmp_path, driver="cufile_no_read")
    assert got == [False, 10_000, 10_000]
    assert log == []  # handles come from the host substitutes, reads from pread


def test_handle_dropped_by_python_closes_on_the_worker(fakes, data_file, tmp_path):
    f = data_file(1000)
    calls = tmp_path / "calls"
    code = f"""
        import json, os
        import zarkload.cpp as zc

        def open_on_data():
            # descriptors of this process open on the data file; counting
            # every descriptor would also count the sanitizer runtime's own
            found = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    found += os.readlink(f"/proc/self/fd/{{fd}}") == {str(f.path)!r}
                except OSError:
                    pass
            return found

        zc.load_library_functions({fakes.path("cuda")!r})
        base = zc.cpu_malloc(1000)
        fh = zc.gds_file_handle({str(f.path)!r}, False, True)
        reader = zc.gds_file_reader(1, True, -1)
        read = reader.submit_read(fh, zc.gds_device_buffer(base, 1000, True), 0, 1000, 0, 1000)
        open_before = open_on_data()
        del fh  # the read is still sleeping in the driver
        result = reader.wait_read(read)
        zc.cpu_free(base)
        print(json.dumps([result, open_before - open_on_data()]))
    """
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("cufile"), FAKE_CUFILE_READ_DELAY_MS="200",
                    FAKE_CUFILE_CALL_LOG=str(calls))
    got, _ = run_json(code, env=env)
    assert got == [1000, 1]
    log = [l for l in calls.read_text().splitlines() if l.startswith(("read", "handle_dereg"))]
    assert log[0].startswith("read ")
    assert log[1].startswith("handle_deregister fd=") and log[1].endswith(" main_thread=0")
