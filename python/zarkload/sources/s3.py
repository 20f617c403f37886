"""Objects in S3-compatible object storage (``s3://bucket/key``) as byte sources.

S3Client makes the requests (retried, bounded by deadlines, stopped on an
interrupt); PinnedObject reads one object as of the ETag seen when it was
made, every GET carrying it (If-Match), so a replaced object fails a read
instead of mixing old and new bytes.

Saving (zarkload.saving.s3) uploads the container part by part as it is
written, with a multipart upload that is aborted on any failure: the object
appears only when complete.

Settings come from the standard AWS environment variables and an optional
``storage_options`` mapping with the same meaning; secrets never appear in a
message or a repr.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import http.client
import mmap
import os
import threading
import weakref
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, fields
from typing import Any

import numpy as np

from .._errors import ZarkError
from . import s3_watch as _s3_watch
from .s3_watch import Request, Stopped, abort_on_interrupt

# Stored bytes of encoded tensors held at once by a load, in parts: enough
# to keep the decoders busy while the next runs arrive, and the whole of
# what a streaming load holds beyond its arrays.
IN_FLIGHT_PARTS = 4


def split_url(url: str) -> tuple[str, str]:
    """The bucket and key an s3://bucket/key URL names.

    The key is everything after the bucket's slash, character for character:
    S3 keys may hold '?', '#', '%', spaces or a leading '/', so the URL is not
    parsed as a web address (which would cut a query or fragment off and
    decode escapes). Requests pass the key as a parameter for the SDK to
    encode.
    """
    if not isinstance(url, str) or not url.startswith("s3://"):
        raise ValueError(f"{url!r} is not an s3://bucket/key URL")
    bucket, slash, key = url[len("s3://"):].partition("/")
    if _has_userinfo(url):
        raise ValueError(f"{printable_url(url)}: credentials do not belong in an s3:// URL; "
                         "set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (or AWS_PROFILE) in "
                         "the environment, or pass access_key_id and secret_access_key in "
                         "storage_options")
    if not bucket or not slash or not key:
        raise ValueError(f"{url!r} is not an s3://bucket/key URL")
    return bucket, key


def _has_userinfo(url: str) -> bool:
    """Whether an s3:// URL starts with user-info ("id:secret@"). Bucket
    names hold neither ':' nor '@'; a secret may hold '/', which ends the
    bucket part early."""
    bucket, _, rest = url[len("s3://"):].partition("/")
    return "@" in bucket or (":" in bucket and "@" in rest)


def printable_url(url: str | None) -> str | None:
    """`url` without the user-info (credentials) it may carry before its host."""
    if not url or "://" not in url:
        return url
    scheme, _, rest = url.partition("://")
    if scheme == "s3":
        # Keys may hold '@', access keys and secrets do not.
        return f"s3://{rest.partition('@')[2]}" if _has_userinfo(url) else url
    # An endpoint has no '@' of its own, and a secret pasted into one may
    # hold an unescaped '/'.
    return f"{scheme}://{rest.rpartition('@')[2]}"


@dataclass(frozen=True)
class S3Options:
    """Where and how to reach the object store.

    Empty fields fall back to the AWS environment variables
    (AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
    AWS_SESSION_TOKEN). A custom endpoint is addressed path-style.
    """

    endpoint_url: str | None = None
    region: str | None = None
    access_key_id: str | None = None
    secret_access_key: str | None = None
    session_token: str | None = None
    # Bytes per ranged GET and per uploaded part, and requests in flight.
    part_size: int = 8 << 20
    concurrency: int = 16
    # Attempts per request (first try included) on transient errors, and
    # seconds to connect and between bytes of a response.
    max_attempts: int = 4
    connect_timeout: float = 5.0
    read_timeout: float = 10.0
    # Seconds one attempt may take from its start to its last byte, and one
    # request with all its retries: a server that trickles or stalls fails
    # the call within `deadline`.
    request_timeout: float = 20.0
    deadline: float = 40.0
    # Largest header (metadata and directories) read before giving up.
    max_header_bytes: int = 256 << 20

    def __repr__(self) -> str:
        # The keys are masked; an endpoint loses any user-info it carries.
        shown = {f.name: getattr(self, f.name) for f in fields(self)}
        for name in ("access_key_id", "secret_access_key", "session_token"):
            if shown[name] is not None:
                shown[name] = "***"
        shown["endpoint_url"] = printable_url(self.endpoint_url)
        return f"S3Options({', '.join(f'{k}={v!r}' for k, v in shown.items())})"

    @classmethod
    def resolve(cls, storage_options: Mapping[str, Any] | None) -> S3Options:
        given = dict(storage_options or {})
        names = {f.name for f in fields(cls)}
        unknown = sorted(set(given) - names)
        if unknown:
            raise ValueError(f"unknown storage_options {unknown}; known: {sorted(names)}")
        env = {
            "endpoint_url": (os.environ.get("AWS_ENDPOINT_URL_S3")
                             or os.environ.get("AWS_ENDPOINT_URL")),
            "region": os.environ.get("AWS_REGION") or os.environ.get("AWS_DEFAULT_REGION"),
            "access_key_id": os.environ.get("AWS_ACCESS_KEY_ID"),
            "secret_access_key": os.environ.get("AWS_SECRET_ACCESS_KEY"),
            "session_token": os.environ.get("AWS_SESSION_TOKEN"),
        }
        values: dict[str, Any] = {k: v for k, v in env.items() if v}
        values.update({k: v for k, v in given.items() if v is not None})
        options = cls(**values)
        for name in ("part_size", "concurrency", "max_attempts", "max_header_bytes"):
            value = getattr(options, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"storage option {name} must be a positive int, not {value!r}")
        for name in ("connect_timeout", "read_timeout", "request_timeout", "deadline"):
            value = getattr(options, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
                raise ValueError(f"storage option {name} must be a positive number of "
                                 f"seconds, not {value!r}")
        if options.part_size < 5 << 20:
            # S3 refuses multipart parts below 5 MiB (except the last).
            raise ValueError("storage option part_size must be at least 5 MiB")
        return options


class _Shared:
    """What every object reached with the same settings shares: one boto3
    client (thread-safe; building one costs about 0.2 s and 12 MiB) and one
    pool of request threads."""

    def __init__(self, options: S3Options):
        try:
            import boto3
            import botocore.config
        except ImportError as e:
            raise ImportError("s3:// URLs need boto3: pip install 'zarkload[s3]'") from e

        config = botocore.config.Config(
            region_name=options.region or "us-east-1",
            connect_timeout=options.connect_timeout, read_timeout=options.read_timeout,
            # S3Client retries, within the deadlines.
            retries={"total_max_attempts": 1},
            max_pool_connections=max(10, options.concurrency * 2),
            s3={"addressing_style": "path" if options.endpoint_url else "auto"},
            # Checksums of our own cover the payloads; the optional request
            # checksums of newer clients are not understood by every server.
            request_checksum_calculation="when_required",
            response_checksum_validation="when_required",
        )
        session = boto3.session.Session()
        self.client = session.client(
            # User-info in the endpoint authenticates nothing (requests are
            # signed with the keys), so it is dropped, never printed.
            "s3", endpoint_url=printable_url(options.endpoint_url), config=config,
            aws_access_key_id=options.access_key_id,
            aws_secret_access_key=options.secret_access_key,
            aws_session_token=options.session_token)
        _s3_watch.install(self.client)
        # Its tasks are single requests that never wait for other tasks, so
        # any number of objects and calls can share it.
        self.pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=options.concurrency, thread_name_prefix="zarkload-s3")


_shared: dict[tuple, _Shared] = {}
_shared_lock = threading.Lock()


def _shared_for(options: S3Options) -> _Shared:
    """The client and pool for these settings, made once per process."""
    key = (options.endpoint_url, options.region, options.access_key_id,
           options.secret_access_key, options.session_token, options.connect_timeout,
           options.read_timeout, options.concurrency)
    with _shared_lock:
        shared = _shared.get(key)
        if shared is None:
            shared = _shared[key] = _Shared(options)
        return shared


# Client-side failures and server answers worth another attempt.
_TRANSIENT_CODES = frozenset({"SlowDown", "Throttling", "ThrottlingException", "RequestTimeout",
                              "RequestTimeoutException", "InternalError", "ServiceUnavailable"})


def _transient(e: BaseException) -> bool:
    import botocore.exceptions as bx
    import urllib3.exceptions

    if isinstance(e, bx.ClientError):
        status = _status(e) or 0
        return (status >= 500 or status in (408, 429)
                or e.response.get("Error", {}).get("Code") in _TRANSIENT_CODES)
    return isinstance(e, (bx.ConnectionError, bx.HTTPClientError,
                          urllib3.exceptions.HTTPError, OSError))


class S3Client:
    """One bucket/key's requests, with errors turned into ZarkErrors naming the URL.

    Each request runs under deadlines (see zarkload.sources.s3_watch): an attempt
    is cut after request_timeout seconds, and attempts stop after
    max_attempts or once deadline seconds have passed, whichever comes first.
    """

    def __init__(self, url: str, options: S3Options):
        self.url = url
        self.bucket, self.key = split_url(url)
        self.options = options
        shared = _shared_for(options)
        self._client = shared.client
        self.pool = shared.pool

    # -- deadlines --
    def _deadlines(self, budget: float | None = None) -> Request:
        o = self.options
        deadline = o.deadline if budget is None else min(o.deadline, budget)
        return Request(min(o.request_timeout, deadline), deadline)

    def _call(self, doing: str, function: Any, *, budget: float | None = None,
              **params: Any) -> Any:
        """function(**params), one request, retried on transient failures
        within the attempts and deadlines. A request that timed out or was
        interrupted raises a ZarkError; any other failure is re-raised."""
        with self._deadlines(budget) as request:
            failures = 0
            while True:
                try:
                    return function(**params)
                except Stopped as e:
                    raise self._stopped(e, doing, request) from None
                except Exception as e:
                    failures += 1
                    self._check(request, doing)
                    if not _transient(e) or failures >= self.options.max_attempts:
                        if request.attempt_timed_out or _is_timeout(e):
                            raise self._timed_out(doing, request, failures, e) from None
                        raise
                self._pause(request, failures, doing)

    def _check(self, request: Request, doing: str) -> None:
        try:
            request.check()
        except Stopped as e:
            raise self._stopped(e, doing, request) from None

    def _pause(self, request: Request, failures: int, doing: str) -> None:
        """Backs off before the next attempt, within the deadline."""
        try:
            request.sleep(min(2.0, 0.1 * 2 ** failures))
        except Stopped as e:
            raise self._stopped(e, doing, request) from None

    def _stopped(self, e: Stopped, doing: str, request: Request) -> ZarkError:
        if e.reason == "interrupted":
            return ZarkError(f"{self.url}: {doing}: interrupted")
        return self._timed_out(doing, request, None)

    def _timed_out(self, doing: str, request: Request, attempts: int | None,
                   cause: BaseException | None = None) -> ZarkError:
        """The error of a request that ran out of time: which wait ran out
        (the SDK's connect or read timeout, or our attempt and deadline
        limits), the endpoint waited for, and how long it took in all."""
        import botocore.exceptions as bx

        o = self.options
        tries = f"{attempts} attempts in " if attempts else ""
        spent = f"{tries}{request.elapsed:.1f} s"
        if isinstance(cause, bx.ReadTimeoutError) and not request.attempt_timed_out:
            what = (f"the endpoint {self.endpoint} sent nothing for {o.read_timeout:g} s "
                    f"(storage option read_timeout)")
        elif isinstance(cause, bx.ConnectTimeoutError) and not request.attempt_timed_out:
            what = (f"cannot reach the endpoint {self.endpoint}: no connection within "
                    f"{o.connect_timeout:g} s (storage option connect_timeout)")
        else:
            what = (f"waiting for the endpoint {self.endpoint} (storage options "
                    f"request_timeout={o.request_timeout:g} s, deadline={o.deadline:g} s)")
        return ZarkError(f"{self.url}: {doing}: timed out: {what}; {spent}")

    # -- errors --
    @property
    def endpoint(self) -> str:
        """The endpoint requests go to, as it may be printed: the one given,
        the profile's, or AWS's own."""
        return printable_url(self._client.meta.endpoint_url) or "of AWS"

    def error(self, e: BaseException, doing: str) -> ZarkError:
        import botocore.exceptions as bx
        from botocore.parsers import ResponseParserError

        if isinstance(e, ZarkError):
            return e
        attempts = f"after {self.options.max_attempts} attempts"
        if isinstance(e, bx.ClientError):
            code = str(e.response.get("Error", {}).get("Code", ""))
            status = e.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            text = {
                "NoSuchBucket": f"no such bucket {self.bucket!r}",
                "NoSuchKey": "no such object",
                "404": "no such object (or bucket)",
                "NotFound": "no such object (or bucket)",
                "AccessDenied": "access denied",
                "403": "access denied",
                "InvalidAccessKeyId": "access denied: unknown access key",
                "SignatureDoesNotMatch": "access denied: wrong secret key",
                "PreconditionFailed": "object was replaced since it was opened",
                "412": "object was replaced since it was opened",
                "InvalidRange": "object is shorter than expected (truncated)",
                "QuotaExceeded": "storage quota exceeded",
            }.get(code) or self._refusal(e.response, code, status)
            return ZarkError(f"{self.url}: {doing}: {text}")
        if isinstance(e, bx.ReadTimeoutError):
            return ZarkError(f"{self.url}: {doing}: the endpoint {self.endpoint} sent nothing "
                             f"for {self.options.read_timeout:g} s (storage option "
                             f"read_timeout), {attempts}")
        if isinstance(e, bx.ConnectTimeoutError):
            return ZarkError(f"{self.url}: {doing}: cannot reach the endpoint {self.endpoint}: "
                             f"no connection within {self.options.connect_timeout:g} s "
                             f"(storage option connect_timeout), {attempts}")
        if isinstance(e, bx.EndpointConnectionError):
            return ZarkError(f"{self.url}: {doing}: cannot reach the endpoint {self.endpoint} "
                             f"{attempts} (connection refused or no route)")
        if isinstance(e, bx.ConnectionError):
            return ZarkError(f"{self.url}: {doing}: the connection to the endpoint "
                             f"{self.endpoint} broke, {attempts} ({type(e).__name__})")
        if isinstance(e, bx.NoCredentialsError):
            return ZarkError(f"{self.url}: {doing}: no credentials (set AWS_ACCESS_KEY_ID and "
                             "AWS_SECRET_ACCESS_KEY or storage_options)")
        if isinstance(e, ResponseParserError):
            return ZarkError(f"{self.url}: {doing}: the endpoint {self.endpoint} answered with "
                             "something that is not an S3 response")
        if isinstance(e, bx.ParamValidationError):
            # Names the bucket or key the SDK refuses (credentials never get
            # this far).
            return ZarkError(f"{self.url}: {doing}: {' '.join(str(e).split())}")
        if isinstance(e, bx.BotoCoreError):
            return ZarkError(f"{self.url}: {doing}: {type(e).__name__}")
        if isinstance(e, OSError):
            return ZarkError(f"{self.url}: {doing}: connection failed ({type(e).__name__}: {e})")
        raise e

    def _refusal(self, response: dict, code: str, status: int | None) -> str:
        """What a refusal without a cause of its own says: its status and, when
        the answer had a body, S3's error code and message."""
        import http

        try:
            # No status, like an unknown one, has no phrase.
            reason = f"HTTP {status} {http.HTTPStatus(-1 if status is None else status).phrase}"
        except ValueError:
            reason = f"HTTP {status}"
        headers = response.get("ResponseMetadata", {}).get("HTTPHeaders", {})
        if str(headers.get("content-type", "")).startswith("text/html"):
            # The SDK reports a page in place of S3's answer as a failure
            # of the server, whatever status came with it.
            return (f"the endpoint {self.endpoint} answered with a web page, not as S3 does "
                    "(is it an S3 endpoint?)")
        text = f"the endpoint {self.endpoint} refused the request with {reason}"
        if code and not code.isdigit():
            # A HEAD answer has no body: its code is only the status again.
            message = " ".join(str(response.get("Error", {}).get("Message", "")).split())
            text += f" ({code}{': ' + message[:200] if message else ''})"
        return text

    def not_s3(self, doing: str, what: str) -> ZarkError:
        """A 2xx answer that is not what S3 returns (a web page, a proxy's
        reply): nothing it says can be trusted."""
        return ZarkError(f"{self.url}: {doing}: the endpoint {self.endpoint} answered without "
                         f"{what}; it is not an S3 endpoint, or something in between rewrote "
                         "the answer")

    # -- reading --
    def head(self) -> tuple[int, str]:
        """(size, ETag) of the object."""
        try:
            r = self._call("open", self._client.head_object, Bucket=self.bucket, Key=self.key)
        except Exception as e:
            if _status(e) == 404:
                raise self._missing() from None
            if _status(e) == 403:
                raise self._denied() from None
            raise self.error(e, "open") from None
        size, etag = r.get("ContentLength"), r.get("ETag")
        if not isinstance(size, int) or size < 0 or not etag:
            raise self.not_s3("open", "the object's size and ETag")
        return size, etag

    def _denied(self) -> ZarkError:
        """Why access was denied: a HEAD answer has no body, a GET's names the cause."""
        try:
            self._call("open", self._client.get_object, Bucket=self.bucket, Key=self.key,
                       Range="bytes=0-0")
        except Exception as e:
            return self.error(e, "open")
        return ZarkError(f"{self.url}: open: access denied")

    def _missing(self) -> ZarkError:
        """Tells a missing bucket from a missing key (a HEAD answer has no body)."""
        try:
            self._call("open", self._client.head_bucket, Bucket=self.bucket)
        except Exception as e:
            if _status(e) == 404:
                return ZarkError(f"{self.url}: open: no such bucket {self.bucket!r}")
            return self.error(e, "open")
        return ZarkError(f"{self.url}: open: no such object")

    def read_into(self, start: int, view: memoryview, etag: str) -> None:
        """Fills `view` with the object's bytes from `start`, as of `etag`.

        A failed request is retried and a response cut off while its body
        arrives is resumed from the first missing byte, up to max_attempts
        times in all, with backoff, within the deadlines.
        """
        import urllib3.exceptions

        n = len(view)
        got = 0
        failures = 0
        what = f"read of bytes {start}-{start + n - 1}"
        with self._deadlines() as request:
            while got < n:
                first, last = start + got, start + n - 1
                try:
                    r = self._client.get_object(Bucket=self.bucket, Key=self.key, IfMatch=etag,
                                                Range=f"bytes={first}-{last}")
                    body = r["Body"]
                    try:
                        self._check_answer(r, first, last, etag, what)
                        if r["ResponseMetadata"]["HTTPStatusCode"] == 200:
                            # The whole object, as a server or cache that
                            # ignores Range sends it: the requested part is
                            # taken out of it.
                            _skip(body, first)
                        got += _drain(body, view[got:])
                        cause = "the response ended before its last byte"
                    except (urllib3.exceptions.HTTPError, OSError, _botocore_errors()) as e:
                        got += getattr(e, "zarkload_partial", 0)
                        cause = f"connection lost ({type(e).__name__})"
                    finally:
                        body.close()
                except Stopped as e:
                    raise self._stopped(e, what, request) from None
                except Exception as e:
                    self._check(request, what)
                    if not _transient(e) or failures + 1 >= self.options.max_attempts:
                        if request.attempt_timed_out or _is_timeout(e):
                            raise self._timed_out(what, request, failures + 1, e) from None
                        raise self.error(e, what) from None
                    cause = type(e).__name__
                if got < n:
                    failures += 1
                    self._check(request, what)
                    if request.attempt_timed_out:
                        cause = "timed out"
                    if failures >= self.options.max_attempts:
                        raise ZarkError(f"{self.url}: {what}: got {got} of {n} bytes after "
                                        f"{failures} attempts; {cause}")
                    self._pause(request, failures, what)

    def _check_answer(self, r: dict[str, Any], first: int, last: int, etag: str,
                      what: str) -> None:
        """Refuses a GET answer that is not bytes first..last of the object as
        of `etag`: another version (from a server or cache that ignores
        If-Match), or other bytes than asked for."""
        if not r.get("ETag"):
            raise self.not_s3(what, "an ETag, so the version it sent is unknown")
        if r["ETag"] != etag:
            raise ZarkError(f"{self.url}: {what}: object was replaced since it was opened "
                            f"(the answer's ETag is {r.get('ETag')!r}, not {etag!r})")
        status = r["ResponseMetadata"]["HTTPStatusCode"]
        total = r.get("ContentLength")
        if status == 206:
            expected = f"bytes {first}-{last}/"
            answered = r.get("ContentRange") or ""
            if answered.startswith(expected) and r.get("ContentLength") == last - first + 1:
                return
            got = f"Content-Range {answered!r}" if answered else "no Content-Range"
        elif status == 200:
            if isinstance(total, int) and total > last:
                return
            got = f"HTTP 200 with {total} bytes"
        else:
            got = f"HTTP {status}"
        raise ZarkError(f"{self.url}: {what}: the endpoint {self.endpoint} answered with "
                        f"{got}, not the bytes asked for")

    def list_uploads(self, prefix: str) -> list[dict[str, Any]]:
        """The bucket's incomplete multipart uploads of keys under `prefix`."""
        uploads: list[dict[str, Any]] = []
        params: dict[str, Any] = {"Bucket": self.bucket, "Prefix": prefix}
        try:
            while True:
                page = self._call("listing of multipart uploads",
                                  self._client.list_multipart_uploads, **params)
                uploads += page.get("Uploads", [])
                if not page.get("IsTruncated"):
                    return uploads
                params.update(KeyMarker=page.get("NextKeyMarker", ""),
                              UploadIdMarker=page.get("NextUploadIdMarker", ""))
        except Exception as e:
            raise self.error(e, "listing of multipart uploads") from None

    # -- writing --
    # Every answer a save relies on is checked: an endpoint that answers 200
    # to anything (a web server, a captive portal) must not make a save
    # look done.
    def put(self, data: bytes) -> str:
        """Writes the whole object in one request; its ETag."""
        try:
            r = self._call("upload", self._client.put_object, Bucket=self.bucket,
                           Key=self.key, Body=data)
        except Exception as e:
            raise self.error(e, "upload") from None
        return self._etag_of(r, "upload")

    def start_upload(self) -> str:
        """A new multipart upload's id."""
        doing = "start of multipart upload"
        try:
            r = self._call(doing, self._client.create_multipart_upload,
                           Bucket=self.bucket, Key=self.key)
        except Exception as e:
            raise self.error(e, doing) from None
        upload_id = r.get("UploadId")
        if not isinstance(upload_id, str) or not upload_id:
            raise self.not_s3(doing, "an upload id")
        return upload_id

    def upload_part(self, upload_id: str, number: int, data: bytes) -> dict[str, Any]:
        """Sends part `number`; its entry for complete_upload."""
        doing = "multipart upload (aborted)"
        try:
            r = self._call("multipart upload (aborted)", self._client.upload_part,
                           Bucket=self.bucket, Key=self.key, UploadId=upload_id,
                           PartNumber=number, Body=data)
        except Exception as e:
            raise self.error(e, doing) from None
        return {"PartNumber": number, "ETag": self._etag_of(r, doing)}

    def complete_upload(self, upload_id: str, parts: list[dict[str, Any]]) -> str | None:
        """Completes the upload; the object's ETag, when the answer has one
        (radosgw leaves it empty)."""
        doing = "completion of multipart upload (aborted)"
        try:
            r = self._call(
                doing, self._client.complete_multipart_upload,
                Bucket=self.bucket, Key=self.key, UploadId=upload_id,
                MultipartUpload={"Parts": parts})
        except Exception as e:
            raise self.error(e, doing) from None
        if r.get("Key") != self.key:
            raise self.not_s3(doing, "the completed object's key")
        return r.get("ETag") or None

    def _etag_of(self, r: dict[str, Any], doing: str) -> str:
        etag = r.get("ETag")
        if not isinstance(etag, str) or not etag:
            raise self.not_s3(doing, "an ETag")
        return etag

    def check_stored(self, size: int, etag: str | None) -> None:
        """Refuses a save unless the object now has the size written and the
        ETag the upload's last answer gave (if it gave one)."""
        doing = "check of the saved object"
        try:
            r = self._call(doing, self._client.head_object, Bucket=self.bucket, Key=self.key)
        except Exception as e:
            raise self.error(e, doing) from None
        stored = (r.get("ContentLength"), r.get("ETag"))
        if not stored[1] or stored != (size, etag or stored[1]):
            uploaded = f"{size} bytes" + (f" and ETag {etag!r}" if etag else "")
            raise ZarkError(f"{self.url}: {doing}: after the upload the object has "
                            f"{stored[0]} bytes and ETag {stored[1]!r}, not the {uploaded} "
                            f"uploaded; the endpoint {self.endpoint} did not store them, or "
                            "another writer replaced them at once")

    def abort_upload(self, upload_id: str, budget: float | None = None) -> bool:
        """Drops the upload and its parts, within `budget` seconds when given;
        whether that worked (quietly: the failure that led here is the one to
        report)."""
        try:
            self._call("abort of multipart upload", self._client.abort_multipart_upload,
                       budget=budget, Bucket=self.bucket, Key=self.key, UploadId=upload_id)
        except Exception as e:
            return _status(e) == 404  # already gone
        return True

class _Received:
    """The bytes of response bodies this process has received, for measuring
    what a load fetched (bench/ and the tests read it through bytes_received)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.total = 0

    def add(self, n: int) -> None:
        with self._lock:
            self.total += n


_received = _Received()


def bytes_received() -> int:
    """Bytes of object data received by this process so far."""
    return _received.total


def _drain(body, view: memoryview) -> int:
    """Reads the response body into `view` until it ends or `view` is full;
    the bytes read. A failure partway carries their count as zarkload_partial."""
    raw: Any = getattr(body, "_raw_stream", None)
    # The response underneath urllib3's reads straight into `view`; urllib3's
    # own readinto would first read into a new bytes object of that size.
    direct = getattr(raw, "_fp", None)
    if not isinstance(direct, http.client.HTTPResponse) or raw.headers.get("content-encoding"):
        direct = None
    got = 0
    try:
        while got < len(view):
            if direct is not None:
                k = direct.readinto(view[got:])
                if direct.isclosed():
                    raw.release_conn()  # read to its end: the connection can serve again
            elif raw is not None:
                k = raw.readinto(view[got:])
            else:
                chunk = body.read(min(len(view) - got, 1 << 20))
                k = len(chunk)
                view[got:got + k] = chunk
            if not k:
                break
            got += k
    except Exception as e:
        e.zarkload_partial = got  # type: ignore[attr-defined]  # a mark on any exception
        raise
    finally:
        _received.add(got)
    return got


def _skip(body, n: int) -> None:
    """Reads and drops the first `n` bytes of a response body."""
    scratch = memoryview(bytearray(min(n, 1 << 20)))
    try:
        while n:
            got = _drain(body, scratch[:min(n, len(scratch))])
            if not got:
                break  # the body ended early: the read that follows finds it short
            n -= got
    except Exception as e:
        # None of the bytes asked for had arrived.
        e.zarkload_partial = 0  # type: ignore[attr-defined]
        raise


def _is_timeout(e: BaseException) -> bool:
    import botocore.exceptions as bx
    return isinstance(e, (bx.ReadTimeoutError, bx.ConnectTimeoutError, TimeoutError))


def _botocore_errors() -> type[Exception]:
    import botocore.exceptions
    return botocore.exceptions.BotoCoreError


def _status(e: BaseException) -> int | None:
    response = getattr(e, "response", None)
    if isinstance(response, dict):
        return response.get("ResponseMetadata", {}).get("HTTPStatusCode")
    return None


def results(futures: list[concurrent.futures.Future]) -> list[Any]:
    """Every future's result; on the first failure the rest are cancelled and
    the running ones awaited before it is raised, so no task outlives the call.
    An interrupt first aborts the requests of the call still running."""
    try:
        return [f.result() for f in futures]
    except BaseException as e:
        _stop_all(futures, e)
        raise


def _stop_all(futures: list[concurrent.futures.Future], error: BaseException) -> None:
    """Cancels the futures not started and awaits the running ones (whose
    requests an interrupt aborts first)."""
    abort_on_interrupt(error)
    for f in futures:
        f.cancel()
    concurrent.futures.wait(futures)


def _run_all(pool: concurrent.futures.Executor, calls: Iterable[tuple]) -> list[Any]:
    """The result of every (function, *arguments) call run on `pool`, as
    _results gives them; when submitting fails partway, the calls already
    submitted are cancelled or awaited before the failure is raised. The
    calls' requests join the caller's group of requests (a new one for a
    call that starts here)."""
    futures: list[concurrent.futures.Future] = []
    with _s3_watch.group().entered() as group:
        try:
            for function, *arguments in calls:
                futures.append(pool.submit(group.run, function, *arguments))
        except BaseException as e:
            _stop_all(futures, e)
            raise
        return results(futures)


class PinnedObject:
    """One object as of the ETag seen when this was made: its size and
    concurrent ranged GETs of its bytes, each refused once the object changes.

    close() waits for the reads in progress in other threads and refuses new
    ones, so no read is ever left with work its pool dropped.
    """

    def __init__(self, url: str, options: S3Options):
        self.url = url
        self.options = options
        self._client = S3Client(url, options)
        self._pool = self._client.pool
        self._readers = threading.Condition()
        self._reading = 0
        self._closing = False
        self._closer = weakref.finalize(self, _nothing)
        try:
            self.size, self.etag = self._client.head()
        except BaseException:
            self.close()
            raise

    def read_ranges(self, ranges: list[tuple[int, memoryview]]) -> None:
        """Fills every (start, view), split into part-size GETs run concurrently."""
        part = self.options.part_size
        tasks = []
        for start, view in ranges:
            for off in range(0, len(view), part):
                tasks.append((start + off, view[off:off + part]))
        with self._readers:
            if self._closing:
                raise ZarkError(f"{self.url}: read after the object was closed")
            self._reading += 1
        try:
            if len(tasks) == 1:
                self._client.read_into(tasks[0][0], tasks[0][1], self.etag)
            elif tasks:
                _run_all(self._pool, [(self._client.read_into, s, v, self.etag)
                                      for s, v in tasks])
        finally:
            with self._readers:
                self._reading -= 1
                self._readers.notify_all()

    @property
    def name(self) -> str:
        return self.url

    @property
    def fd(self) -> None:
        return None

    @property
    def part_size(self) -> int:
        return self.options.part_size

    @property
    def concurrency(self) -> int:
        return self.options.concurrency

    def read_into(self, offset: int, view: memoryview) -> None:
        self.read_ranges([(offset, view)])

    def fetch(self, start: int, length: int) -> np.ndarray:
        """A new buffer holding `length` bytes from `start`."""
        buffer = np.empty(length, dtype=np.uint8)
        self.read_ranges([(start, memoryview(buffer))])
        return buffer

    def close(self) -> None:
        """Closes once the reads running in other threads are done."""
        with self._readers:
            self._closing = True
            while self._reading:
                self._readers.wait()
        self._closer()

    @property
    def closed(self) -> bool:
        return not self._closer.alive


def _nothing() -> None:
    pass


class ByteBudget:
    """Bounds the bytes held at once by concurrent tasks; a single request
    larger than the whole budget proceeds alone."""

    def __init__(self, limit: int):
        self._limit = limit
        self._used = 0
        self._cond = threading.Condition()

    @contextlib.contextmanager
    def hold(self, n: int):
        with self._cond:
            self._cond.wait_for(lambda: self._used == 0 or self._used + n <= self._limit)
            self._used += n
        try:
            yield
        finally:
            with self._cond:
                self._used -= n
                self._cond.notify_all()


def download(url: str, destination: str, *,
             storage_options: Mapping[str, Any] | None = None) -> int:
    """Copies the object to a local file with concurrent ranged GETs, all of
    one ETag; returns its size."""

    source = PinnedObject(url, S3Options.resolve(storage_options))
    try:
        with open(destination, "w+b") as out:
            out.truncate(source.size)
            if source.size:
                with mmap.mmap(out.fileno(), source.size) as m:
                    view = memoryview(m)
                    try:
                        source.read_ranges([(0, view)])
                    finally:
                        view.release()
        return source.size
    finally:
        source.close()
