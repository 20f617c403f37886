"""CRC-32 and SHA-256 of a file's payload range, against zlib and hashlib."""

from __future__ import annotations

import hashlib
import os
import random
import zlib

import pytest

import zarkload.cpp as zc

BLOCK = 16 << 20


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    data = random.Random(42).randbytes(2 * BLOCK + 4099)
    p = tmp_path_factory.mktemp("digest") / "payload.bin"
    p.write_bytes(data)
    fd = os.open(p, os.O_RDONLY)
    yield fd, data
    os.close(fd)


@pytest.mark.parametrize("start,length", [
    (0, 0), (5, 0), (0, BLOCK), (0, BLOCK + 1), (3, BLOCK + 1), (1, 2 * BLOCK + 4098),
], ids=["empty-at-0", "empty-at-5", "16MiB", "16MiB+1", "16MiB+1-unaligned", "whole-but-1"])
def test_digests_match_zlib_and_hashlib(data_file, start, length):
    fd, data = data_file
    expected = data[start:start + length]
    assert zc.payload_crc32_fd(fd, "p", start, start + length) == zlib.crc32(expected)
    assert zc.payload_sha256_fd(fd, "p", start, start + length) == hashlib.sha256(expected).digest()


def test_crc32_over_many_small_and_odd_ranges(data_file):
    # Covers every length below the folded path's 64-byte threshold, the tail
    # lengths after it, and unaligned starts.
    fd, data = data_file
    rnd = random.Random(7)
    for length in list(range(0, 200)) + [rnd.randrange(200, 70000) for _ in range(200)]:
        start = rnd.randrange(0, 4096)
        got = zc.payload_crc32_fd(fd, "p", start, start + length)
        assert got == zlib.crc32(data[start:start + length]), (start, length)


def test_crc32_with_top_bit_set_is_a_positive_int(tmp_path):
    # Search a few single bytes for a CRC with the top bit set.
    value = next(bytes([b]) for b in range(256) if zlib.crc32(bytes([b])) >= 2**31)
    p = tmp_path / "one"
    p.write_bytes(value)
    fd = os.open(p, os.O_RDONLY)
    try:
        assert zc.payload_crc32_fd(fd, "p", 0, 1) == zlib.crc32(value) >= 2**31
    finally:
        os.close(fd)


def test_sha256_of_empty_range(data_file):
    fd, _ = data_file
    assert zc.payload_sha256_fd(fd, "p", 100, 100) == hashlib.sha256(b"").digest()


@pytest.mark.parametrize("call", [zc.payload_crc32_fd, zc.payload_sha256_fd])
def test_range_errors(data_file, call):
    fd, data = data_file
    with pytest.raises(RuntimeError) as info:
        call(fd, "the/path", 10, 9)
    assert str(info.value) == "the/path: header length exceeds file size"
    with pytest.raises(RuntimeError) as info:
        call(fd, "the/path", len(data) - 5, len(data) + 1)
    assert str(info.value) == "the/path: failed to read ZARK tensor payload"


@pytest.mark.parametrize("call", [zc.payload_crc32_fd, zc.payload_sha256_fd])
def test_read_errors_leave_the_offset_alone(data_file, call):
    fd, _ = data_file
    os.lseek(fd, 11, os.SEEK_SET)
    call(fd, "p", 0, 1000)
    assert os.lseek(fd, 0, os.SEEK_CUR) == 11


@pytest.mark.parametrize("call", [zc.payload_crc32_fd, zc.payload_sha256_fd])
@pytest.mark.parametrize("args", [(0, "p", 0, -1), (0, "p", -1, 1), (2**31, "p", 0, 1),
                                  (0, "p", 0, 1.0)])
def test_rejected_arguments(call, args):
    with pytest.raises(TypeError):
        call(*args)


def test_sha256_releases_the_interpreter_lock(tmp_path):
    # A Python thread keeps counting while the main thread is inside the call.
    # Were the lock held, it could count only around the call's edges, within
    # a couple of switch intervals. The range is a hole in a sparse file, grown
    # until the call lasts long enough, however fast or loaded the machine.
    import sys
    import threading
    import time
    p = tmp_path / "sparse"
    with open(p, "wb") as f:
        f.truncate(1 << 30)
    fd = os.open(p, os.O_RDONLY)
    counter, stop = 0, False

    def spin():
        nonlocal counter
        while not stop:
            counter += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        start, before = time.perf_counter(), counter
        time.sleep(0.1)
        rate = (counter - before) / (time.perf_counter() - start)
        length = BLOCK
        while True:  # longer ranges until one call lasts long enough to count in
            start, before = time.perf_counter(), counter
            zc.payload_sha256_fd(fd, "p", 0, length)
            elapsed, during = time.perf_counter() - start, counter - before
            if elapsed > 0.2 or length == 1 << 30:
                break
            length = min(1 << 30, length * 4)
    finally:
        stop = True
        spinner.join()
        os.close(fd)
    edges = rate * 2 * sys.getswitchinterval()
    assert elapsed > 0.2
    assert during > max(0.2 * rate * elapsed, 5 * edges)
