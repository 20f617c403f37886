"""The S3 test server that scripts/ceph-s3 starts, as the S3 tests reach it.

`make test-s3` runs the tests under `scripts/ceph-s3 run`, which exports the
endpoint, a fresh test user's keys and ZARKLOAD_S3_TEST_SERVER=1. Without
that variable the S3 tests skip (a plain `make test` has no server); with it,
a server that does not answer fails them. Only a loopback endpoint is ever
used, whatever else the environment holds.
"""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid
from urllib.parse import urlparse

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "ceph-s3")


def endpoint() -> str:
    """The server's endpoint; skips or fails the calling test when there is none."""
    if os.environ.get("ZARKLOAD_S3_TEST_SERVER") != "1":
        pytest.skip("no S3 test server: `make test-s3` starts one")
    url = os.environ.get("AWS_ENDPOINT_URL", "")
    if urlparse(url).hostname != "127.0.0.1":
        pytest.fail(f"S3 test endpoint {url!r} is not on 127.0.0.1")
    if not answers(url):
        pytest.fail(f"S3 test server at {url} does not answer")
    return url


def answers(url: str) -> bool:
    try:
        with urllib.request.urlopen(url + "/", timeout=5) as r:
            return r.status == 200
    except (urllib.error.URLError, OSError):
        return False


def client(**overrides):
    """A boto3 client for the test user, for set-up and for checking results."""
    import boto3
    import botocore.config

    return boto3.client(
        "s3", endpoint_url=endpoint(), region_name=os.environ.get("AWS_REGION", "us-east-1"),
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 2, "mode": "standard"},
                                      request_checksum_calculation="when_required",
                                      response_checksum_validation="when_required"),
        **overrides)


@pytest.fixture(scope="module")
def s3():
    """A client of the test user; skips the test without a server."""
    return client()


@pytest.fixture(scope="module")
def bucket(s3):
    """A new bucket for the module's tests."""
    return new_bucket(s3)


def new_bucket(s3) -> str:
    name = f"zt-{uuid.uuid4().hex[:16]}"
    s3.create_bucket(Bucket=name)
    return name


def object_keys(s3, bucket: str) -> list[str]:
    return [o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])]


def ceph_dir() -> str:
    d = os.environ.get("ZARKLOAD_CEPH_DIR")
    if not d:
        pytest.skip("needs the cluster directory (ZARKLOAD_CEPH_DIR) of scripts/ceph-s3")
    return d


def radosgw_admin(*args: str) -> str:
    conf = os.path.join(ceph_dir(), "ceph.conf")
    done = subprocess.run(["radosgw-admin", "-c", conf, *args], capture_output=True, text=True,
                          timeout=60, check=True)
    return done.stdout


def stop_gateway() -> None:
    """Stops the cluster's radosgw (monitor and OSD keep running)."""
    subprocess.run([sys.executable, SCRIPT, "gateway-stop", "--dir", ceph_dir()], check=True,
                   timeout=60)


def start_gateway() -> None:
    subprocess.run([sys.executable, SCRIPT, "gateway-start", "--dir", ceph_dir()], check=True,
                   timeout=120)
    deadline = time.monotonic() + 60
    while not answers(os.environ["AWS_ENDPOINT_URL"]):
        if time.monotonic() > deadline:
            pytest.fail("the gateway did not come back")
        time.sleep(0.2)


def gateway_pid() -> int:
    with open(os.path.join(ceph_dir(), "run", "client.rgw.zark.pid")) as f:
        return int(f.read())


def kill_gateway_now() -> None:
    """Kills radosgw at once (SIGKILL), as a crash would."""
    pid = gateway_pid()
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert b"radosgw" in f.read()
    os.kill(pid, signal.SIGKILL)


class CuttingProxy:
    """A TCP relay on 127.0.0.1 in front of the test server that cuts its
    first `cuts` connections once `cut_after` bytes of responses have passed,
    as a dropped connection would; later connections pass whole. `relayed`
    counts the response bytes passed to clients."""

    def __init__(self, cuts: int, cut_after: int):
        import socket
        import threading

        target = urlparse(endpoint())
        self._target = (target.hostname, target.port)
        self._cuts_left = cuts
        self._cut_after = cut_after
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.cuts_made = 0
        self.relayed = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self) -> None:
        import socket
        import threading

        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                cut = self._cuts_left > 0
                self._cuts_left -= cut
            server = socket.create_connection(self._target, timeout=10)
            for src, dst, limit, counted in (
                    (client, server, None, False),
                    (server, client, self._cut_after if cut else None, True)):
                t = threading.Thread(target=self._pipe,
                                     args=(src, dst, limit, counted, client, server), daemon=True)
                t.start()
                self._threads.append(t)

    def _pipe(self, src, dst, limit, counted, *both) -> None:
        passed = 0
        try:
            while not self._stop.is_set():
                data = src.recv(1 << 16)
                if not data:
                    break
                if limit is not None and passed + len(data) >= limit:
                    dst.sendall(data[:limit - passed])
                    with self._lock:
                        self.cuts_made += 1
                    break
                # Counted before they are passed on, so a client that has
                # its bytes never reads a count that lacks them.
                if counted:
                    with self._lock:
                        self.relayed += len(data)
                dst.sendall(data)
                passed += len(data)
        except OSError:
            pass
        for sock in both:
            try:
                sock.shutdown(2)
            except OSError:
                pass
            sock.close()

    def close(self) -> None:
        self._stop.set()
        self._listener.close()
        for t in self._threads:
            t.join(10)


# ---- A small S3 of the tests' own that bends the rules ------------------------

def _honest(server: "RuleBendingS3", request, obj) -> None:
    """As S3 answers a GET: the range asked for, with its Content-Range."""
    first, last = request.range(len(obj.data))
    request.answer(206, obj.data[first:last + 1], obj.etag,
                   {"Content-Range": f"bytes {first}-{last}/{len(obj.data)}"})


def _whole(server, request, obj) -> None:
    request.answer(200, obj.data, obj.etag)


def _shifted(server, request, obj) -> None:
    # Other bytes than asked for, honestly labelled.
    first, last = request.range(len(obj.data))
    first, last = first + 1, min(last + 1, len(obj.data) - 1)
    request.answer(206, obj.data[first:last + 1], obj.etag,
                   {"Content-Range": f"bytes {first}-{last}/{len(obj.data)}"})


def _no_content_range(server, request, obj) -> None:
    first, last = request.range(len(obj.data))
    request.answer(206, obj.data[first:last + 1], obj.etag)


def _short_whole(server, request, obj) -> None:
    request.answer(200, obj.data[:len(obj.data) // 2], obj.etag)


def _other_version(server, request, obj) -> None:
    # The object was replaced and the server (or a cache) ignores If-Match.
    first, last = request.range(len(obj.data))
    other = bytes(b ^ 0xFF for b in obj.data[first:last + 1])
    request.answer(206, other, '"another-version"',
                   {"Content-Range": f"bytes {first}-{last}/{len(obj.data)}"})


def _no_etag(server, request, obj) -> None:
    first, last = request.range(len(obj.data))
    request.answer(206, obj.data[first:last + 1], None,
                   {"Content-Range": f"bytes {first}-{last}/{len(obj.data)}"})


# How the server answers ranged GETs, by name.
GET_ANSWERS = {
    "honest": _honest,
    "ignores Range": _whole,
    "sends other bytes": _shifted,
    "no Content-Range": _no_content_range,
    "short whole object": _short_whole,
    "ignores If-Match": _other_version,
    "no ETag": _no_etag,
}

HTML_PAGE = b"<!doctype html><html><body><h1>Welcome</h1></body></html>\n"


class _Object:
    def __init__(self, data: bytes):
        import hashlib

        self.data = data
        self.etag = f'"{hashlib.md5(data).hexdigest()}"'


class RuleBendingS3:
    """An HTTP server on 127.0.0.1 that keeps objects in memory and speaks
    enough S3 for zarkload (HEAD, ranged GET, PUT, multipart uploads), with
    one way of bending the rules:

    - `get`: a name from GET_ANSWERS, how ranged GETs are answered;
    - `everything`: "html" answers every request with 200 and a web page,
      "empty 200" with 200 and nothing more, "status 400" with a bare 400,
      "silent" reads requests and never answers, "forgets" acknowledges
      uploads as S3 does but stores nothing.

    Credentials are not checked. Use as a context manager; `url` is the
    endpoint, `store` maps "bucket/key" to the objects kept."""

    def __init__(self, get: str = "honest", everything: str | None = None):
        import http.server
        import threading

        self.get_answer = GET_ANSWERS[get]
        self.everything = everything
        self.store: dict[str, _Object] = {}
        self._uploads: dict[str, dict[int, bytes]] = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def range(self, size: int) -> tuple[int, int]:
                spec = self.headers.get("Range", f"bytes=0-{size - 1}")
                first, _, last = spec.removeprefix("bytes=").partition("-")
                return int(first), min(int(last), size - 1)

            def answer(self, status: int, body: bytes, etag: str | None,
                       headers: dict[str, str] | None = None,
                       content_type: str = "application/octet-stream") -> None:
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                if etag is not None:
                    self.send_header("ETag", etag)
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def handle_one(self) -> None:
                from urllib.parse import unquote, urlsplit

                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if server.everything == "silent":
                    server._stop.wait(60)
                    self.close_connection = True
                    return
                if server.everything == "html":
                    return self.answer(200, HTML_PAGE, None, content_type="text/html")
                if server.everything == "empty 200":
                    return self.answer(200, b"", None)
                if server.everything == "status 400":
                    return self.answer(400, b"", None)
                parts = urlsplit(self.path)
                name = unquote(parts.path.lstrip("/"))
                query = dict(p.partition("=")[::2] for p in parts.query.split("&") if p)
                server.handle(self, name, query, body)

            do_HEAD = do_GET = do_PUT = do_POST = do_DELETE = handle_one

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def handle(self, request, name: str, query: dict[str, str], body: bytes) -> None:
        def xml(tag: str, **fields: str) -> bytes:
            inner = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
            return f"<{tag}>{inner}</{tag}>".encode()

        keep = self.everything != "forgets"
        with self._lock:
            obj = self.store.get(name)
        if request.command == "POST" and "uploads" in query:
            upload_id = os.urandom(8).hex()
            self._uploads[upload_id] = {}
            return request.answer(200, xml("InitiateMultipartUploadResult",
                                           UploadId=upload_id), None, content_type="text/xml")
        if request.command == "PUT" and "uploadId" in query:
            self._uploads[query["uploadId"]][int(query["partNumber"])] = body
            return request.answer(200, b"", _Object(body).etag)
        if request.command == "POST" and "uploadId" in query:
            parts = self._uploads.pop(query["uploadId"])
            done = _Object(b"".join(parts[n] for n in sorted(parts)))
            if keep:
                with self._lock:
                    self.store[name] = done
            bucket, _, key = name.partition("/")
            return request.answer(200, xml("CompleteMultipartUploadResult", Bucket=bucket,
                                           Key=key, ETag=done.etag),
                                  None, content_type="text/xml")
        if request.command == "DELETE" and "uploadId" in query:
            self._uploads.pop(query["uploadId"], None)
            return request.answer(204, b"", None)
        if request.command == "PUT":
            done = _Object(body)
            if keep:
                with self._lock:
                    self.store[name] = done
            return request.answer(200, b"", done.etag)
        if obj is None:
            return request.answer(404, xml("Error", Code="NoSuchKey"), None,
                                  content_type="text/xml")
        if request.command == "HEAD":
            return request.answer(200, obj.data, obj.etag)
        self.get_answer(self, request, obj)

    def put(self, name: str, data: bytes) -> None:
        with self._lock:
            self.store[name] = _Object(data)

    def __enter__(self) -> "RuleBendingS3":
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)


@contextlib.contextmanager
def paused_gateway():
    """Freezes radosgw (SIGSTOP) for the block: connections are still
    accepted by the kernel, but nothing answers, as with a hung gateway."""
    pid = gateway_pid()
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert b"radosgw" in f.read()
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


class StallingServer:
    """An HTTP endpoint on 127.0.0.1 that never finishes an answer.

    "silent": reads each request and never answers a byte.
    "trickle": answers with a 200 status line and headers that never end,
    one byte every `interval` seconds, so no wait between bytes is long.
    """

    def __init__(self, mode: str, interval: float = 0.5):
        import socket
        import threading

        assert mode in ("silent", "trickle")
        self.mode = mode
        self.interval = interval
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self.accepted = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._sockets: list = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def __enter__(self) -> StallingServer:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _accept(self) -> None:
        import socket
        import threading

        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.accepted += 1
                self._sockets.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn) -> None:
        answer = b"HTTP/1.1 200 OK\r\n" + b"x-padding: " + b"z" * 10_000
        sent = 0
        conn.settimeout(self.interval)
        while not self._stop.is_set():
            try:
                if not conn.recv(1 << 16) and self.mode == "silent":
                    return  # the client went away
            except TimeoutError:
                pass
            except OSError:
                return
            if self.mode == "trickle" and sent < len(answer):
                try:
                    conn.sendall(answer[sent:sent + 1])
                except OSError:
                    return
                sent += 1

    def close(self) -> None:
        self._stop.set()
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                s.close()
        for t in self._threads:
            t.join(10)
