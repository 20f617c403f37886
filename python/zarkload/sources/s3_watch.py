"""Deadlines and interrupts for the requests of the S3 client.

A socket timeout bounds only the wait for the next byte: a server that
trickles a byte every few seconds, or a gateway that accepts and then sits
still, would hold a request for as long as it likes. Each request therefore
runs inside a `Request` scope that knows its deadlines (one per attempt, one
for the request with all its retries). A single watchdog thread shuts down
the socket of an attempt whose time is up, which ends whatever read or write
the request is blocked in; the scope then reports the timeout.

The requests that one call spreads over worker threads form a `Group`. When
the waiting caller is interrupted (Ctrl-C, or the termination signal a save
turns into an exception), it aborts the group: every request still running
has its socket shut down and every later one stops at once, so the workers
finish promptly and the caller can clean up (abort an upload) and leave.
"""

from __future__ import annotations

import contextlib
import heapq
import itertools
import socket
import threading
import time
from typing import Any

_local = threading.local()
_lock = threading.Lock()


class Stopped(BaseException):
    """Ends a request from inside the HTTP stack: its deadline passed or its
    call was interrupted. A BaseException, so that no layer in between takes
    it for a failure worth retrying."""

    def __init__(self, reason: str):
        super().__init__(reason)
        self.reason = reason  # "timed out" or "interrupted"


class Group:
    """The requests of one call, aborted together when the call is interrupted."""

    def __init__(self) -> None:
        self.aborted = False
        self._requests: set[Request] = set()
        self._wake = threading.Condition(_lock)

    def run(self, function: Any, *arguments: Any) -> Any:
        """Calls function(*arguments) with this group as the thread's group
        (a pool worker's entry point)."""
        outer = getattr(_local, "group", None)
        _local.group = self
        try:
            return function(*arguments)
        finally:
            _local.group = outer

    @contextlib.contextmanager
    def entered(self):
        """The block's requests (and those of tasks it runs through run) join this group."""
        outer = getattr(_local, "group", None)
        _local.group = self
        try:
            yield self
        finally:
            _local.group = outer

    def abort(self) -> None:
        with _lock:
            self.aborted = True
            requests = list(self._requests)
            self._wake.notify_all()
        for r in requests:
            r.cut(None)


def current_group() -> Group | None:
    return getattr(_local, "group", None)


def group() -> Group:
    """The thread's group, or a new one for a call that starts here."""
    return current_group() or Group()


def abort_on_interrupt(error: BaseException) -> None:
    """Aborts the thread's group when `error` interrupts the call (anything
    that is not an ordinary failure), before the caller waits for its workers."""
    g = current_group()
    if g is not None and not isinstance(error, Exception):
        g.abort()


class Request:
    """One request with its retries: at most `deadline` seconds in all, and
    `attempt_seconds` for each attempt, from its start to the last byte."""

    def __init__(self, attempt_seconds: float, deadline: float):
        self.started = time.monotonic()
        self.deadline = self.started + deadline
        self.attempt_seconds = attempt_seconds
        self.group = current_group()
        self.attempt_timed_out = False
        self._connection: Any = None
        self._attempt_ends = self.deadline

    def __enter__(self) -> Request:
        self._outer = getattr(_local, "request", None)
        _local.request = self
        if self.group is not None:
            with _lock:
                self.group._requests.add(self)
        return self

    def __exit__(self, *exc: Any) -> None:
        _local.request = self._outer
        with _lock:
            self._connection = None
            if self.group is not None:
                self.group._requests.discard(self)
        _watchdog.forget(self)

    # -- as the attempts go --
    def check(self) -> None:
        """Raises Stopped when the call was interrupted or the time is up."""
        if self.group is not None and self.group.aborted:
            raise Stopped("interrupted")
        if time.monotonic() >= self.deadline:
            raise Stopped("timed out")

    def attach(self, connection: Any) -> None:
        """A new attempt begins on `connection`: it gets its own deadline."""
        self.check()
        with _lock:
            self._connection = connection
            connection.zarkload_owner = self
            self.attempt_timed_out = False
            self._attempt_ends = min(time.monotonic() + self.attempt_seconds, self.deadline)
        _watchdog.watch(self, self._attempt_ends)

    def expire(self, when: float) -> None:
        """Called by the watchdog at `when`: cuts the attempt if its time is up."""
        with _lock:
            if self._connection is None or when < self._attempt_ends:
                return
            self.attempt_timed_out = True
        self.cut(when)

    def cut(self, when: float | None) -> None:
        """Shuts down the socket of the running attempt, if the connection
        still belongs to it (a finished attempt may have handed it on)."""
        with _lock:
            connection = self._connection
            if connection is None or getattr(connection, "zarkload_owner", None) is not self:
                return
            sock = getattr(connection, "sock", None)
            if sock is not None:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)

    def sleep(self, seconds: float) -> None:
        """Waits between attempts, no later than the deadline; an abort ends it early."""
        ends = min(time.monotonic() + seconds, self.deadline)
        if self.group is None:
            time.sleep(max(0.0, ends - time.monotonic()))
        else:
            with _lock:
                while not self.group.aborted and (left := ends - time.monotonic()) > 0:
                    self.group._wake.wait(left)
        self.check()

    @property
    def elapsed(self) -> float:
        return time.monotonic() - self.started


def current_request() -> Request | None:
    return getattr(_local, "request", None)


class _Watchdog:
    """One daemon thread that calls Request.expire when an attempt's time is up."""

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.Lock())
        self._heap: list[tuple[float, int, Request]] = []
        self._order = itertools.count()
        self._thread: threading.Thread | None = None

    def watch(self, request: Request, when: float) -> None:
        with self._cond:
            heapq.heappush(self._heap, (when, next(self._order), request))
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="zarkload-s3-watchdog",
                                                daemon=True)
                self._thread.start()
            self._cond.notify()

    def forget(self, request: Request) -> None:
        with self._cond:
            before = len(self._heap)
            self._heap = [e for e in self._heap if e[2] is not request]
            if len(self._heap) != before:
                heapq.heapify(self._heap)

    def _run(self) -> None:
        while True:
            with self._cond:
                while not self._heap or self._heap[0][0] > time.monotonic():
                    self._cond.wait(self._heap[0][0] - time.monotonic() if self._heap else None)
                when, _, request = heapq.heappop(self._heap)
            try:
                request.expire(when)
            except Exception:  # noqa: BLE001 - the watchdog must outlive any one request
                pass


_watchdog = _Watchdog()


def install(client: Any) -> None:
    """Makes the botocore client's connections report each attempt to the
    thread's Request, so that deadlines and aborts reach their sockets."""
    import botocore.awsrequest as aws

    session = client._endpoint.http_session
    classes = {"http": _pool(aws.AWSHTTPConnectionPool, aws.AWSHTTPConnection),
               "https": _pool(aws.AWSHTTPSConnectionPool, aws.AWSHTTPSConnection)}
    session._pool_classes_by_scheme = classes
    session._manager.pool_classes_by_scheme = classes


_pools: dict[type, type] = {}


def _pool(pool_class: type, connection_class: type) -> type:
    if pool_class not in _pools:
        class Connection(connection_class):
            def request(self, *args: Any, **kwargs: Any) -> Any:
                r = current_request()
                if r is not None:
                    r.attach(self)
                else:
                    self.zarkload_owner = None
                return super().request(*args, **kwargs)

        _pools[pool_class] = type(pool_class.__name__, (pool_class,),
                                  {"ConnectionCls": Connection})
    return _pools[pool_class]
