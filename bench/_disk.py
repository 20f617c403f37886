"""Disk helpers shared by the benchmarks: a sampler of a directory's disk use
while a save runs, flushing a file, and dropping files from the page cache."""

from __future__ import annotations

import os
import threading
import time


class DiskPeak:
    """The peak of the bytes allocated to the files of `directory`, sampled
    every millisecond while in use and once more at the end."""

    def __init__(self, directory: str):
        self.directory, self.peak, self._stop = directory, 0, threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _used(self) -> int:
        total = 0
        for entry in os.scandir(self.directory):
            try:
                total += entry.stat(follow_symlinks=False).st_blocks * 512
            except FileNotFoundError:
                pass
        return total

    def _watch(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, self._used())
            time.sleep(0.001)

    def __enter__(self) -> DiskPeak:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self._used())


def fsync_path(path: str) -> None:
    """Flushes the file at `path` to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def drop_from_cache(*paths: str) -> None:
    """Flushes each file and drops its pages from the page cache, so the next
    read of it comes from the disk."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
