"""Checks that a call gives back every descriptor and buffer it took.

Descriptors are counted in /proc/self/fd. Pinned (bounce) buffers are counted
by the module's own metric. Host buffers are seen through glibc's allocator
statistics: the calls checked here work on payloads of megabytes, so a leaked
buffer stands out far above the interpreter's own small allocations. (Under
AddressSanitizer glibc's statistics stay still and LeakSanitizer takes over.)
"""

from __future__ import annotations

import contextlib
import ctypes
import os

import zarkload.cpp as zc

# Growth of the in-use heap that a series of calls may show without a leak.
HEAP_SLACK = 512 * 1024


class _mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _mallinfo2


def heap_in_use() -> int:
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def open_descriptors() -> list[str]:
    return sorted(os.listdir("/proc/self/fd"))


@contextlib.contextmanager
def nothing_leaked():
    """Asserts that the block leaves descriptors, the bounce-buffer metric and
    the in-use heap (within HEAP_SLACK) as it found them."""
    fds = open_descriptors()
    bounce = zc.get_cpp_metrics().bounce_buffer_bytes
    heap = heap_in_use()
    yield
    assert open_descriptors() == fds, "descriptors left open"
    assert zc.get_cpp_metrics().bounce_buffer_bytes == bounce, "bounce buffer left counted"
    assert heap_in_use() - heap < HEAP_SLACK, f"heap grew by {heap_in_use() - heap} bytes"


def assert_no_leak(call, *, repeat: int = 3) -> list[BaseException | None]:
    """Runs `call` once to warm caches, then `repeat` more times inside
    nothing_leaked(). Returns what each checked run raised (None when it
    returned), so the caller can check the failure it expected."""
    def attempt():
        try:
            call()
        except Exception as error:  # the failures are what is being checked
            # Without its traceback the error keeps no frame (and no buffer) alive.
            return error.with_traceback(None)
        return None

    attempt()
    with nothing_leaked():
        outcomes = [attempt() for _ in range(repeat)]
    return outcomes
