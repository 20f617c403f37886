"""The fallback reader over host memory: ids, slices, both read paths, the
bounce-buffer metric, every failure a worker can meet, and its lines.

In-process cases use the host substitutes (use_cuda false). Cases that go
through a runtime, or that would end the process if the reader were wrong,
run in a fresh interpreter.
"""

from __future__ import annotations

import pytest

import zarkload.cpp as zc
from conftest import clean_env, normalize, run_json

PATHS = [pytest.param(False, id="pread"), pytest.param(True, id="mmap")]


def metric() -> int:
    return zc.get_cpp_metrics().bounce_buffer_bytes


def read_ranges(use_mmap, f, ranges, *, bbuf_kb=10, threads=4, dst_size=None):
    """Reads each (offset, length, ptr_off) of file `f` into one host buffer;
    returns the results relative to the buffer's base (None for 0) and the buffer."""
    size = dst_size if dst_size is not None else len(f.data) + 64
    base = zc.cpu_malloc(max(size, 1))
    try:
        dst = zc.gds_device_buffer(base, size, False)
        reader = zc.nogds_file_reader(use_mmap, bbuf_kb, threads, False, -1)
        ids = [reader.submit_read(f.fd, dst, o, n, p) for o, n, p in ranges]
        results = [reader.wait_read(i) for i in ids]
        del reader
        memory = zc.read_buffer(base, size)
    finally:
        zc.cpu_free(base)
    return ids, [r - base if r else None for r in results], memory


@pytest.mark.parametrize("use_mmap", PATHS)
def test_reads_land_in_host_memory(data_file, use_mmap):
    f = data_file(100_000)
    ranges = [(0, 100_000, 0), (4097, 5000, 7), (99_999, 1, 3), (12_288, 3 * 3072, 100)]
    for offset, length, ptr_off in ranges:
        _, results, memory = read_ranges(use_mmap, f, [(offset, length, ptr_off)])
        assert results == [ptr_off]
        assert memory[ptr_off:ptr_off + length] == f.data[offset:offset + length]


@pytest.mark.parametrize("use_mmap", PATHS)
def test_ids_count_up_and_results_follow_their_ids(data_file, use_mmap):
    f = data_file(50_000)
    ranges = [(i * 5000, 5000, i * 5000) for i in range(10)]
    ids, results, memory = read_ranges(use_mmap, f, ranges, threads=3)
    assert ids == list(range(1, 11))
    assert results == [p for _, _, p in ranges]
    assert memory[:50_000] == f.data


def test_unaligned_mmap_reads_equal_positional_reads(data_file):
    f = data_file(64 * 1024)
    ranges = [(o, n, 0) for o in (1, 4095, 4097, 12_345, 65_535) for n in (1, 4096, 10_000)
              if o + n <= len(f.data)]
    for r in ranges:
        by_pread = read_ranges(False, f, [r])
        by_mmap = read_ranges(True, f, [r])
        assert by_pread[1] == by_mmap[1] == [0]
        assert by_mmap[2][:r[1]] == by_pread[2][:r[1]] == f.data[r[0]:r[0] + r[1]]


def test_bounce_buffer_is_allocated_at_first_submit_and_released_at_destruction(data_file):
    f = data_file(8192)
    base = zc.cpu_malloc(8192)
    dst = zc.gds_device_buffer(base, 8192, False)
    before = metric()
    reader = zc.nogds_file_reader(False, 10, 4, False, -1)  # slices of 3 KiB
    assert metric() == before
    first = reader.submit_read(f.fd, dst, 0, 4096, 0)
    assert metric() == before + 12_288
    second = reader.submit_read(f.fd, dst, 4096, 4096, 4096)
    assert metric() == before + 12_288
    assert [reader.wait_read(first), reader.wait_read(second)] == [base, base + 4096]
    del reader
    assert metric() == before
    zc.cpu_free(base)


def test_debug_lines_of_one_read(data_file, debug_log, native_lines):
    f = data_file(10_000)
    base = zc.cpu_malloc(10_000)
    native_lines()
    reader = zc.nogds_file_reader(True, 4, 1, False, -1)
    reader.wait_read(reader.submit_read(f.fd, zc.gds_device_buffer(base, 10_000, False),
                                        100, 5000, 0))
    del reader
    zc.cpu_free(base)
    out, err = native_lines()
    fd = f.fd
    assert out[0] == ("[DEBUG] nogds_file_reader.submit_read: cudaHostAlloc, addr=ADDR, "
                      "size=4096, elapsed=N us")
    # The worker's lines may come before or after the submission's last line.
    assert sorted(out[1:5]) == sorted([
        "[DEBUG] nogds_file_reader.submit_read #3, thread_id=1",
        f"[DEBUG] nogds_file_reader._thread: mmap, fd={fd}, offset=100, length=5000, "
        "elapsed=N us",
        f"[DEBUG] nogds_file_reader._thread: read (mmap=1), fd={fd}, offset=100, count=4096, "
        "c=4096, copy=N us, cuda_copy=N us",
        f"[DEBUG] nogds_file_reader._thread: read (mmap=1), fd={fd}, offset=100, count=5000, "
        "c=904, copy=N us, cuda_copy=N us",
    ])
    assert out[5:] == ["[DEBUG] cudaFreeHost, addr=ADDR, size=4096",
                       "[DEBUG] ~nogds_file_reader: elapsed=N us"]
    assert err == []


def test_no_debug_lines_while_the_switch_is_off(data_file, native_lines):
    f = data_file(1000)
    native_lines()
    read_ranges(False, f, [(0, 1000, 0), (900, 200, 0)])  # the second one fails
    out, err = native_lines()
    assert not any(line.startswith("[DEBUG]") for line in out)
    assert len(out) == 1 and "pread" in out[0]


@pytest.mark.parametrize("use_mmap,offset,length,ptr_off,result,line", [
    # A range passing the end of the file fails as a short positional read.
    (False, 9000, 2000, 0, None,
     "nogds_file_reader._thread failed: pread(fd={fd}, buffer=ADDR, offset=9000, count=0, "
     "l=2000), c=1000"),
    (False, -1, 10, 0, None,
     "nogds_file_reader._thread failed: pread(fd={fd}, buffer=ADDR, offset=18446744073709551615, "
     "count=0, l=10), c=-1"),
    (False, 0, 0, 0, 0, None),
    (False, 0, 0, 10_001, None,
     "nogds_file_reader._thread failed: out of bound access: ADDR, length=10000, "
     "request offset=10001, request length=0"),
    (False, 0, -5, 0, None,
     "nogds_file_reader._thread failed: out of bound access: ADDR, length=10000, "
     "request offset=0, request length=18446744073709551611"),
    (True, 0, 6000, 5000, None,
     "nogds_file_reader._thread failed: out of bound access: ADDR, length=10000, "
     "request offset=9096, request length=1904"),
    # A zero-length mapping is refused; off a page boundary it is not empty.
    (True, 4096, 0, 0, None,
     "nogds_file_reader._thread: mmap(fd={fd}, offset=4096, length=0) failed"),
    (True, 5, 0, 3, 3, None),
    (True, -1, 10, 0, None, None),
    (True, 0, -1, 0, None, None),
], ids=["pread-past-eof", "pread-negative-offset", "pread-empty", "empty-past-dst",
        "pread-negative-length", "dst-too-small", "mmap-empty-aligned", "mmap-empty-unaligned",
        "mmap-negative-offset", "mmap-negative-length"])
def test_read_outcomes_and_failure_lines(data_file, native_lines, use_mmap, offset, length,
                                         ptr_off, result, line):
    f = data_file(10_000)
    native_lines()
    _, results, _ = read_ranges(use_mmap, f, [(offset, length, ptr_off)], bbuf_kb=8, threads=2,
                                dst_size=10_000)
    assert results == [result]
    out, err = native_lines()
    assert out == ([line.format(fd=f.fd)] if line else [])
    assert err == []


def test_bytes_copied_before_a_failure_stay(data_file):
    f = data_file(10_000)
    _, results, memory = read_ranges(False, f, [(1000, 20_000, 0)], bbuf_kb=4, threads=1)
    assert results == [None]
    assert memory[:8192] == f.data[1000:9192]  # the two whole pieces that were read


def test_a_failed_read_does_not_disturb_the_others(data_file):
    f = data_file(10_000)
    ranges = [(0, 4000, 0), (9000, 4000, 4000), (4000, 4000, 4000)]
    _, results, memory = read_ranges(False, f, ranges, bbuf_kb=4, threads=2)
    assert results == [0, None, 4000]
    assert memory[:8000] == f.data[:8000]


@pytest.mark.parametrize("args,message", [
    ((False, 10, 0, False, -1), "nogds_file_reader: max_threads must be at least 1, got 0"),
    ((False, 10, -3, False, -1), "nogds_file_reader: max_threads must be at least 1, got -3"),
    ((False, 0, 2, False, -1), "nogds_file_reader: bbuf_size_kb must be at least 1, got 0"),
    ((False, 2**62, 1, False, -1), f"nogds_file_reader: bbuf_size_kb is too large: {2**62}"),
], ids=["no-threads", "negative-threads", "no-bounce-buffer", "bounce-buffer-overflows"])
def test_construction_rejects_unusable_sizes(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        zc.nogds_file_reader(*args)


def test_bounce_buffer_size_rounds_up_to_whole_kib_per_thread(data_file):
    f = data_file(100)
    base = zc.cpu_malloc(100)
    before = metric()
    reader = zc.nogds_file_reader(False, 1, 3, False, -1)
    reader.wait_read(reader.submit_read(f.fd, zc.gds_device_buffer(base, 100, False), 0, 100, 0))
    assert metric() - before == 3 * 1024
    del reader
    zc.cpu_free(base)


def test_wait_read_refuses_ids_that_are_not_pending(data_file, native_lines):
    f = data_file(100)
    base = zc.cpu_malloc(100)
    dst = zc.gds_device_buffer(base, 100, False)
    reader = zc.nogds_file_reader(False, 1, 1, False, -1)
    read = reader.submit_read(f.fd, dst, 0, 100, 0)
    assert reader.wait_read(read) == base
    for never in (read, 0, 99, -1):  # collected, never submitted, or a failed submission
        with pytest.raises(IndexError, match="no read with thread_id=.* is pending"):
            reader.wait_read(never)

    # A submission that cannot get its bounce buffer spends its id and returns -1;
    # the next one tries the allocation again.
    native_lines()
    huge = zc.nogds_file_reader(False, 2**40, 1, False, -1)
    assert [huge.submit_read(f.fd, dst, 0, 100, 0) for _ in range(2)] == [-1, -1]
    out, _ = native_lines()
    assert out == [f"nogds_file_reader.submit_read: cudaHostAlloc({2**50}) failed"] * 2
    with pytest.raises(IndexError):
        huge.wait_read(-1)
    with pytest.raises(IndexError):
        huge.wait_read(1)
    del reader, huge
    zc.cpu_free(base)


def test_mapping_past_the_end_of_the_file_fails_the_read(tmp_path):
    # Touching mapped pages past the end of a file faults; the reader must
    # refuse such a range rather than end the process.
    path = tmp_path / "data"
    path.write_bytes(bytes(10_000))
    code = f"""
        import json, os
        import zarkload.cpp as zc
        fd = os.open({str(path)!r}, os.O_RDONLY)
        base = zc.cpu_malloc(1 << 20)
        dst = zc.gds_device_buffer(base, 1 << 20, False)
        reader = zc.nogds_file_reader(True, 64, 2, False, -1)
        # Each read owns its own stretch of the destination, so that the reads
        # running at once never write the same bytes.
        ids = [reader.submit_read(fd, dst, o, n, k << 16)
               for k, (o, n) in enumerate(((8192, 8192), (65536, 4096), (0, 10_000), (9999, 1)))]
        results = [reader.wait_read(i) for i in ids]
        zc.cpu_free(base)
        print(json.dumps([fd, [r - base if r else None for r in results]]))
    """
    (fd, got), proc = run_json(code)
    assert got == [None, None, 2 << 16, 3 << 16]
    lines = sorted(normalize(proc.stdout)[:-1])
    assert lines == [
        f"nogds_file_reader._thread: mmap(fd={fd}, offset=65536, length=4096) failed, "
        "the range passes the end of the file (size=10000)",
        f"nogds_file_reader._thread: mmap(fd={fd}, offset=8192, length=8192) failed, "
        "the range passes the end of the file (size=10000)",
    ]


RUNTIME_READ = """
    import json, os
    import zarkload.cpp as zc
    zc.load_library_functions({runtime!r})
    fd = os.open({path!r}, os.O_RDONLY)
    base = zc.cpu_malloc({size})
    dst = zc.gds_device_buffer(base, {size}, True)
    reader = zc.nogds_file_reader({use_mmap}, 128, 1, True, 2)
    result = reader.wait_read(reader.submit_read(fd, dst, 0, {size}, 0))
    ok = result == base and zc.read_buffer(base, {size}) == open({path!r}, "rb").read()
    del reader
    zc.cpu_free(base)
    print(json.dumps([ok, result == 0, zc.get_cpp_metrics().bounce_buffer_bytes]))
"""


@pytest.mark.parametrize("use_mmap", PATHS)
def test_reads_through_the_loaded_runtime(fakes, data_file, tmp_path, use_mmap):
    f = data_file(128 * 1024 + 100)
    calls = tmp_path / "calls"
    code = RUNTIME_READ.format(runtime=fakes.path("cuda"), path=str(f.path), size=len(f.data),
                               use_mmap=use_mmap)
    got, _ = run_json(code, env=clean_env(FAKE_CUDA_CALL_LOG=str(calls)))
    assert got == [True, False, 0]
    # One full slice without a synchronise, then the short tail followed by one.
    assert calls.read_text().splitlines() == [
        "host_alloc size=131072",
        "set_device device=2",
        "memcpy count=131072 kind=1",
        "memcpy count=100 kind=1",
        "synchronize",
        "free_host",
    ]


def test_copy_failure_fails_the_read(fakes, data_file):
    f = data_file(5000)
    code = RUNTIME_READ.format(runtime=fakes.path("cuda"), path=str(f.path), size=5000,
                               use_mmap=False)
    got, proc = run_json(code, env=clean_env(FAKE_CUDA_COPY_STATUS="11"))
    assert got == [False, True, 0]
    assert normalize(proc.stdout)[0] == (
        "nogds_file_reader._thread: cudaMemcpy(ADDR, ADDR, 0) failed, err=11")


# The first slice's copy is held until the file has been cut to `cut` bytes;
# the later slices then meet mapped pages past the new end.
SHRINK_DURING_READ = """
    import json, os
    import zarkload.cpp as zc
    zc.load_library_functions({runtime!r})
    path = {path!r}
    size = os.path.getsize(path)
    fd = os.open(path, os.O_RDONLY)
    base = zc.cpu_malloc(size)
    dst = zc.gds_device_buffer(base, size, True)
    reader = zc.nogds_file_reader(True, 64, 1, True, -1)
    notify_r, notify_w = os.pipe()
    wait_r, wait_w = os.pipe()
    os.environ.update(FAKE_CUDA_COPY_GATE_NOTIFY_FD=str(notify_w),
                      FAKE_CUDA_COPY_GATE_WAIT_FD=str(wait_r))
    read_id = reader.submit_read(fd, dst, 0, size, 0)
    os.read(notify_r, 1)
    os.truncate(path, {cut})
    os.write(wait_w, bytes(16))
    result = reader.wait_read(read_id)
    del reader
    zc.cpu_free(base)
    print(json.dumps([fd, result]))
"""


@pytest.mark.parametrize("cut,copied", [(0, 0), (65536 + 100, 4096)],
                         ids=["emptied", "mid-slice"])
def test_file_shrinking_during_a_mapped_read_fails_the_read(fakes, tmp_path, cut, copied):
    path = tmp_path / "data"
    path.write_bytes(bytes(range(256)) * 768)  # three 64 KiB slices
    code = SHRINK_DURING_READ.format(runtime=fakes.path("cuda"), path=str(path), cut=cut)
    (fd, result), proc = run_json(code)
    assert result == 0
    # The bytes of the page holding the new end still read; the next page fails.
    assert normalize(proc.stdout)[0] == (
        f"nogds_file_reader._thread failed: mapped read(fd={fd}, offset=0, count={copied}, "
        "l=65536), c=65536, the file ended early")
