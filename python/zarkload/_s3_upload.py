"""Saving a container to s3:// while it is being written.

The native writer streams the payloads into a local temporary file in order
and writes the header block last, at the start. Each part of a multipart
upload is sent as soon as the payloads have passed its end, and its bytes are
then dropped from the temporary file (a hole is punched where the file system
allows), so the local disk holds little more than the parts in flight. The
parts that hold the header go up last. Uploads that fall behind hold the
writer back. Any failure aborts the upload, and the upload is completed only
once the whole container parses, so the object appears only when complete.
"""

from __future__ import annotations

import concurrent.futures
import ctypes
import os
import shutil
import tempfile
import threading
import types
from collections.abc import Mapping
from typing import Any

from . import _save
from ._errors import wrap
from ._s3 import S3Client, S3Options, _results

# S3 allows at most this many parts in one upload.
_MAX_PARTS = 10_000
_FALLOC_FL_KEEP_SIZE = 0x01
_FALLOC_FL_PUNCH_HOLE = 0x02


def part_size_for(bound: int, minimum: int) -> int:
    """A part size of at least `minimum` that fits an object of up to `bound`
    bytes into S3's part limit, in whole MiB."""
    size = max(minimum, -(-bound // (_MAX_PARTS - 1)))
    return -(-size // (1 << 20)) << 20


def _size_bound(container: _save.ContainerPlan) -> int:
    """More than the container can take: every payload stored raw or as a
    slightly larger frame, plus room for the header."""
    logical = container.logical_nbytes
    return logical + logical // 64 + (64 << 20) + 1024 * len(container.records)


def _punch_hole(fd: int, offset: int, length: int) -> None:
    """Frees the disk blocks of bytes already uploaded (advice only: file
    systems without hole punching keep them until the file is removed)."""
    try:
        fallocate = ctypes.CDLL(None, use_errno=True).fallocate
    except (AttributeError, OSError):
        return
    fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    fallocate(fd, _FALLOC_FL_PUNCH_HOLE | _FALLOC_FL_KEEP_SIZE, offset, length)


class _StreamingUpload:
    """The multipart upload of one file that grows as the writer goes."""

    def __init__(self, client: S3Client, path: str, part: int, concurrency: int):
        self._client = client
        self._path = path
        self._part = part
        self._fd: int | None = None
        self._pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=concurrency, thread_name_prefix="zarkload-s3-put")
        self._queued_limit = 2 * concurrency
        self._queued = 0
        self._cond = threading.Condition()
        self._futures: dict[int, concurrent.futures.Future] = {}
        self._failed = False  # a part's upload failed
        self._upload_id: str | None = None
        self._next: int | None = None  # the next part the writer's progress may release

    # -- as the writer goes --
    def written(self, start: int, end: int) -> None:
        """The writer's progress: bytes from `start` to `end` are final."""
        if self._next is None:
            # Parts reaching below `start` hold header bytes, written last.
            self._next = -(-start // self._part) + 1
        while self._next * self._part <= end:
            self._submit(self._next)
            self._next += 1
        with self._cond:
            self._cond.wait_for(lambda: self._queued < self._queued_limit or self._failed)
        if self._failed:
            _results(list(self._futures.values()))  # raises the first failure

    def _submit(self, number: int) -> None:
        if self._upload_id is None:
            self._upload_id = self._client.start_upload()
        if self._fd is None:
            self._fd = os.open(self._path, os.O_RDWR)
        with self._cond:
            self._queued += 1
        future = self._pool.submit(self._put, number)
        future.add_done_callback(self._done)
        self._futures[number] = future

    def _done(self, future: concurrent.futures.Future) -> None:
        with self._cond:
            self._queued -= 1
            self._failed |= not future.cancelled() and future.exception() is not None
            self._cond.notify_all()

    def _put(self, number: int) -> dict[str, Any]:
        offset = (number - 1) * self._part
        size = os.fstat(self._fd).st_size
        data = os.pread(self._fd, min(self._part, size - offset), offset)
        entry = self._client.upload_part(self._upload_id, number, data)
        _punch_hole(self._fd, offset, len(data))
        return entry

    # -- once the writer is done --
    def finish(self) -> None:
        """Sends what is left, the header's parts last, and completes the upload."""
        size = os.path.getsize(self._path)
        if self._upload_id is None and size <= self._part:
            with open(self._path, "rb") as f:
                etag = self._client.put(f.read())
        else:
            count = max(1, -(-size // self._part))
            for number in range(1, count + 1):
                if number not in self._futures:
                    self._submit(number)
            parts = _results([self._futures[n] for n in sorted(self._futures)])
            etag = self._client.complete_upload(self._upload_id, parts)
            self._upload_id = None
        self._client.check_stored(size, etag)

    def close(self) -> None:
        """Stops every part still queued and aborts an upload not completed."""
        for f in self._futures.values():
            f.cancel()
        self._pool.shutdown(wait=True)
        if self._upload_id is not None:
            self._client.abort_upload(self._upload_id)
            self._upload_id = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def save(tensors: Any, url: str, *, storage_options: Mapping[str, Any] | None = None,
         **options: Any) -> _save.SaveSummary:
    """zarkload.save to an s3:// URL; the object appears only once complete."""
    settings = S3Options.resolve(storage_options)
    container = _save.plan(tensors, **options)
    client = S3Client(url, settings)
    workdir = tempfile.mkdtemp(prefix=".zarkload-s3-")
    local = os.path.join(workdir, "upload.zark")
    upload = _StreamingUpload(client, local,
                              part_size_for(_size_bound(container), settings.part_size),
                              settings.concurrency)
    try:
        try:
            written = container.write(local, sync=False, progress=upload.written)
        except RuntimeError as e:
            # Names both: the local file is where it failed (a full disk, say).
            raise wrap(e, url) from e
        with open(local, "rb") as f:
            # The header parts are still whole: the parse reads nothing else.
            container.check()(types.SimpleNamespace(fd=f.fileno(), path=local, target=url))
        upload.finish()
    finally:
        upload.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return container.summary(url, written)
