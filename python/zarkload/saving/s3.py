"""Saving a container to s3:// while it is being written.

The native writer streams the payloads into a local temporary file in order
and writes the header block last, at the start. Each part of a multipart
upload is sent as soon as the payloads have passed its end, and its bytes are
then dropped from the temporary file (a hole is punched where the file system
allows), so the local disk holds little more than the parts in flight. The
parts that hold the header go up last. Uploads that fall behind hold the
writer back. Any failure aborts the upload, and the upload is completed only
once the whole container parses, so the object appears only when complete.

The temporary file is a *staging file* in one directory per user
(`staging_directory()`), held under an exclusive lock while its save runs,
and beside it a record of the upload it feeds. A save that is interrupted
(Ctrl-C, or SIGTERM, which a save turns into an exception while it runs)
aborts its upload on the way out. One killed outright leaves both behind,
with the lock gone: the next save of the same key, or `zarkload clean` of
its prefix, aborts the upload the record names and removes both files.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import signal
import stat
import tempfile
import threading
import time
import types
from collections.abc import Callable, Iterator, Mapping
from typing import Any, cast

from .._errors import ZarkError, wrap
from ..sources import s3_watch as _s3_watch
from ..sources.s3 import S3Client, S3Options, results
from . import plan as _save
from .replace import PARTIAL_SUFFIX, create_locked, partial_prefix

# An abort on the way out of a failed save waits this long at most: a
# gateway that does not answer by then leaves the record for a later clean.
_ABORT_SECONDS = 5.0
_RECORD_SUFFIX = ".upload"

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

    def __init__(self, client: S3Client, path: str, part: int, concurrency: int,
                 started: Callable[[str | None], None]):
        self._client = client
        self._path = path
        # Told None before the upload is started, then its id: a start whose
        # answer never came may still have made an upload.
        self._started = started
        self._starting = False
        self._group = _s3_watch.group()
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
            results(list(self._futures.values()))  # raises the first failure

    def _submit(self, number: int) -> None:
        if self._upload_id is None:
            self._started(None)
            self._starting = True
            self._upload_id = self._client.start_upload()
            self._starting = False
            self._started(self._upload_id)
        if self._fd is None:
            self._fd = os.open(self._path, os.O_RDWR)
        with self._cond:
            self._queued += 1
        future = self._pool.submit(self._group.run, self._put, number)
        future.add_done_callback(self._done)
        self._futures[number] = future

    def _done(self, future: concurrent.futures.Future) -> None:
        with self._cond:
            self._queued -= 1
            self._failed |= not future.cancelled() and future.exception() is not None
            self._cond.notify_all()

    def _put(self, number: int) -> dict[str, Any]:
        # Parts are submitted only once the upload is started and the file open.
        fd, upload_id = cast(int, self._fd), cast(str, self._upload_id)
        offset = (number - 1) * self._part
        size = os.fstat(fd).st_size
        data = os.pread(fd, min(self._part, size - offset), offset)
        entry = self._client.upload_part(upload_id, number, data)
        _punch_hole(fd, offset, len(data))
        return entry

    # -- once the writer is done --
    def finish(self) -> None:
        """Sends what is left, the header's parts last, and completes the upload."""
        size = os.path.getsize(self._path)
        etag: str | None
        if self._upload_id is None and size <= self._part:
            with open(self._path, "rb") as f:
                etag = self._client.put(f.read())
        else:
            count = max(1, -(-size // self._part))
            for number in range(1, count + 1):
                if number not in self._futures:
                    self._submit(number)
            parts = results([self._futures[n] for n in sorted(self._futures)])
            # Submitting the parts started the upload.
            etag = self._client.complete_upload(cast(str, self._upload_id), parts)
            self._upload_id = None
        self._client.check_stored(size, etag)

    def close(self) -> bool:
        """Stops every part still queued or running and aborts an upload not
        completed; False when that abort failed."""
        for f in self._futures.values():
            f.cancel()
        aborted = not self._starting
        if self._upload_id is not None:
            self._group.abort()
        self._pool.shutdown(wait=True)
        if self._upload_id is not None:
            aborted = self._client.abort_upload(self._upload_id, budget=_ABORT_SECONDS)
            self._upload_id = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        return aborted


def save(tensors: Any, url: str, *, storage_options: Mapping[str, Any] | None = None,
         **options: Any) -> _save.SaveSummary:
    """zarkload.save to an s3:// URL; the object appears only once complete."""
    settings = S3Options.resolve(storage_options)
    container = _save.plan(tensors, **options)
    client = S3Client(url, settings)
    # Uploads of this key left by saves that were killed outright.
    clean_uploads(settings, client.bucket, lambda record: record["key"] == client.key)
    with _terminating_raises(), _Staging(client) as staging:
        local = staging.path
        upload = _StreamingUpload(client, local,
                                  part_size_for(_size_bound(container), settings.part_size),
                                  settings.concurrency, staging.started)
        aborted = False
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
            aborted = upload.close()
            staging.done(forget_upload=aborted)
    return container.summary(url, written)


class _Terminated(BaseException):
    """SIGTERM arrived while a save ran: unwinds it like an interrupt."""


@contextlib.contextmanager
def _terminating_raises() -> Iterator[None]:
    """While the block runs, SIGTERM (when it would otherwise end the process
    at once) raises _Terminated, so the save aborts its upload and removes its
    staging file; then the signal's default action ends the process."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL):
        yield
        return
    received: list[int] = []

    def terminate(signum: int, frame: Any) -> None:
        if not received:
            received.append(signum)
            raise _Terminated()

    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    except _Terminated:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        if received:
            signal.raise_signal(signal.SIGTERM)


# ---- staging files and the records of their uploads --------------------------------


def staging_directory() -> str:
    """Where saves to s3:// stage their files: zarkload-s3-UID in the
    temporary directory (TMPDIR), private to the user."""
    path = os.path.join(tempfile.gettempdir(), f"zarkload-s3-{os.geteuid()}")
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise ZarkError(f"{path}: the staging directory for s3:// saves must be a directory "
                        "of this user that no one else can enter")
    return path


def _endpoint(options: S3Options) -> str:
    return options.endpoint_url or ""


def _key_prefix(client: S3Client) -> str:
    tag = hashlib.sha256(f"{_endpoint(client.options)}\0{client.bucket}\0{client.key}".encode())
    return partial_prefix(tag.hexdigest())


class _Staging:
    """A locked staging file for one save, and the record of its upload."""

    def __init__(self, client: S3Client):
        self._client = client
        self.path, fd = create_locked(staging_directory(), _key_prefix(client))
        self._fd: int | None = fd
        self._record = self.path + _RECORD_SUFFIX

    def __enter__(self) -> _Staging:
        return self

    def __exit__(self, kind: Any, *exc: Any) -> None:
        # Left by an exception before done(): whether the upload was aborted
        # is unknown, so its record stays for a later clean.
        self.done(forget_upload=kind is None)

    def started(self, upload_id: str | None) -> None:
        """Records the upload (None: one being started), so that a later clean
        can abort it should this process be killed before it does."""
        record = {"endpoint": _endpoint(self._client.options), "bucket": self._client.bucket,
                  "key": self._client.key, "upload_id": upload_id, "since": time.time()}
        pending = self._record + ".new"
        with open(pending, "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(pending, self._record)

    def done(self, *, forget_upload: bool) -> None:
        """Removes the staging file (and the record, unless the upload it
        names could not be aborted), then releases the lock."""
        if self._fd is None:
            return
        if forget_upload:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._record)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        os.close(self._fd)
        self._fd = None


def _staged(directory: str) -> list[str]:
    """The staging files in `directory`, named also by a record alone."""
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    return sorted({n[:-len(_RECORD_SUFFIX)] if n.endswith(_RECORD_SUFFIX) else n for n in names
                   if n.endswith(PARTIAL_SUFFIX) or n.endswith(PARTIAL_SUFFIX + _RECORD_SUFFIX)})


def _stale_staging(directory: str) -> Iterator[tuple[str, dict[str, Any] | None]]:
    """(staging path, its upload record or None) for every save whose process
    is gone, each yielded with its lock held (the staging file may be gone
    already, leaving only a record)."""
    for name in _staged(directory):
        path = os.path.join(directory, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            fd = None
        except OSError:
            continue
        try:
            if fd is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError as e:
                    if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                        continue  # its save is still running
                    raise
            yield path, _read_record(path + _RECORD_SUFFIX)
        finally:
            if fd is not None:
                os.close(fd)


def _read_record(path: str) -> dict[str, Any] | None:
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    fields = ("endpoint", "bucket", "key")
    if (not isinstance(record, dict) or not all(isinstance(record.get(k), str) for k in fields)
            or not isinstance(record.get("upload_id"), (str, type(None)))
            or not isinstance(record.get("since"), (int, float))):
        return None
    return record


# A start of an upload whose answer never came is looked for among the
# key's uploads begun from this long before the save recorded it (the
# gateway's clock may differ from ours).
_CLOCK_SKEW = 300.0


def _unanswered_starts(options: S3Options, record: dict[str, Any],
                       directory: str) -> list[str]:
    """The ids of uploads of the record's key that a start whose answer never
    came may have made: begun since the save began, and named by no other
    save's record on this machine."""
    known = {r["upload_id"] for n in _staged(directory)
             if (r := _read_record(os.path.join(directory, n + _RECORD_SUFFIX)))}
    client = S3Client(f"s3://{record['bucket']}/{record['key']}", options)
    return [u["UploadId"] for u in client.list_uploads(record["key"])
            if u["Key"] == record["key"] and u["UploadId"] not in known
            and u["Initiated"].timestamp() >= record["since"] - _CLOCK_SKEW]


def clean_uploads(options: S3Options, bucket: str, wanted: Callable[[dict[str, Any]], bool],
                  *, dry_run: bool = False) -> list[tuple[str, str]]:
    """Aborts the uploads of killed saves recorded in the staging directory
    for the endpoint of `options` and `bucket` that `wanted` picks, and
    removes their staging files and records; returns (s3:// URL, upload id)
    of each (only lists them when `dry_run`). A record whose abort fails is kept."""
    found = []
    directory = staging_directory()
    for path, record in _stale_staging(directory):
        if record is not None and (record["endpoint"] != _endpoint(options)
                                   or record["bucket"] != bucket or not wanted(record)):
            continue
        aborted = True
        if record is not None:
            url = f"s3://{record['bucket']}/{record['key']}"
            ids = ([record["upload_id"]] if record["upload_id"] is not None
                   else _unanswered_starts(options, record, directory))
            for upload_id in ids:
                found.append((url, upload_id))
                if not dry_run:
                    aborted &= S3Client(url, options).abort_upload(upload_id,
                                                                   budget=_ABORT_SECONDS)
        if dry_run:
            continue
        if aborted:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path + _RECORD_SUFFIX)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)
    return found


def clean_prefix(url: str, *, older_than: float, dry_run: bool,
                 storage_options: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
    """The incomplete multipart uploads under s3://bucket/prefix that are
    aborted (or, when `dry_run`, would be): those of killed saves recorded
    on this machine, and any other started more than `older_than` seconds
    ago (a save elsewhere may still be running a younger one)."""
    import datetime

    bucket, _, prefix = url.removeprefix("s3://").partition("/")
    if not url.startswith("s3://") or not bucket:
        raise ValueError(f"{url!r} is not an s3://bucket/prefix URL")
    options = S3Options.resolve(storage_options)
    rows = [{"url": u, "upload_id": i, "reason": "its save was killed"}
            for u, i in clean_uploads(options, bucket, lambda r: r["key"].startswith(prefix),
                                      dry_run=dry_run)]
    seen = {r["upload_id"] for r in rows}
    cutoff = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(
        seconds=older_than)
    lister = S3Client(f"s3://{bucket}/{prefix or '*'}", options)
    uploads = lister.list_uploads(prefix)
    for u in uploads:
        if u["UploadId"] in seen or u["Initiated"] > cutoff:
            continue
        row = {"url": f"s3://{bucket}/{u['Key']}", "upload_id": u["UploadId"],
               "reason": f"started {u['Initiated']:%Y-%m-%d %H:%M:%S} UTC"}
        if not dry_run and not S3Client(row["url"], options).abort_upload(
                u["UploadId"], budget=_ABORT_SECONDS):
            row["reason"] += "; abort failed"
        rows.append(row)
    return rows
