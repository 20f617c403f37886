"""Endpoints that bend the rules: every answer a load or a save relies on is
checked, and what went wrong is said once, in plain words.

The endpoints are small HTTP servers of the tests' own on 127.0.0.1
(s3_server.RuleBendingS3): a server or cache that ignores Range or If-Match,
a web server answering 200 to everything, one that forgets what it stored,
one that never answers.
"""

from __future__ import annotations

import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import zarkload
from conftest import clean_env
from zarkload import ZarkError

from s3_server import RuleBendingS3

MiB = 1 << 20
KEYS = {"access_key_id": "AKIDRULEBENDER01", "secret_access_key": "not/a+real-secret"}
QUICK = {**KEYS, "max_attempts": 2, "connect_timeout": 2.0, "read_timeout": 5.0}
URL = "s3://bkt/model.zark"


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    """A container over 1 MiB, so that its header, tail and tensors come
    from separate ranges: raw, compressed and chunked tensors."""
    rng = np.random.default_rng(3)
    tensors = {"raw": rng.integers(0, 255, 3 * MiB, dtype=np.uint8),
               "zstd": np.repeat(np.arange(50_000, dtype=np.int32), 4),
               "chunked": rng.standard_normal(100_000).astype(np.float32)}
    path = tmp_path_factory.mktemp("answers") / "model.zark"
    zarkload.save(tensors, path, compression="zstd", checksum="crc32", chunk_size=64 << 10)
    return tensors, path.read_bytes()


def _load(server: RuleBendingS3, **options):
    return zarkload.load(URL, storage_options={**QUICK, "endpoint_url": server.url, **options})


@pytest.mark.parametrize("get,refusal", [
    ("honest", None),
    # The whole object instead of a range: the part asked for is taken out.
    ("ignores Range", None),
    ("sends other bytes", "answered with Content-Range 'bytes "),
    ("no Content-Range", "answered with no Content-Range"),
    ("short whole object", "answered with HTTP 200 with"),
    ("ignores If-Match", "object was replaced since it was opened"),
    ("no ETag", "answered without an ETag"),
])
def test_every_ranged_answer_is_checked(container, get, refusal):
    tensors, data = container
    with RuleBendingS3(get=get) as server:
        server.put("bkt/model.zark", data)
        if refusal is None:
            loaded = _load(server)
            assert all(np.array_equal(loaded[k], v) for k, v in tensors.items())
        else:
            with pytest.raises(ZarkError) as e:
                _load(server)
            text = str(e.value)
            assert text.startswith(URL + ": ") and refusal in text, text
            assert text.count(URL) == 1


@pytest.mark.parametrize("everything,size,words", [
    # Answers 200 and nothing else to everything: a single PUT, and a
    # multipart upload that never gets an upload id.
    ("empty 200", 1000, "answered without an ETag"),
    ("empty 200", 12 * MiB, "answered without an upload id"),
    # A web server answering 200 and a page to everything.
    ("html", 1000, "answered with a web page"),
    ("html", 12 * MiB, "answered with a web page"),
    # Answers as S3 does, keeps nothing: the object is looked at afterwards.
    ("forgets", 1000, "check of the saved object: no such object"),
    ("forgets", 12 * MiB, "check of the saved object: no such object"),
])
def test_a_save_is_done_only_when_the_object_is_there(everything, size, words):
    with RuleBendingS3(everything=everything) as server:
        with pytest.raises(ZarkError) as e:
            zarkload.save({"x": np.ones(size, np.uint8)}, URL,
                          storage_options={**QUICK, "endpoint_url": server.url,
                                           "part_size": 5 * MiB})
        assert str(e.value).startswith(URL + ": ") and words in str(e.value), str(e.value)
        assert server.store == {}


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _profile(tmp_path, monkeypatch, endpoint: str) -> None:
    config = tmp_path / "aws-config"
    config.write_text(f"[profile bent]\nendpoint_url = {endpoint}\n")
    for name in ("AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_PROFILE", "bent")


# (server behaviour or None for a closed port, how the endpoint is given,
#  words that must appear, words that must not)
ERRORS = {
    "read timeout": ("silent", "option", ["sent nothing for 1 s", "read_timeout"],
                     ["cannot reach"]),
    "bare 400": ("status 400", "option", ["refused the request with HTTP 400 Bad Request"],
                 ["(HTTP 400)"]),
    "web page": ("html", "option", ["answered without the object's size and ETag"],
                 ["KeyError"]),
    "endpoint of a profile": (None, "profile", ["cannot reach the endpoint http://127.0.0.1:"],
                              ["of AWS"]),
    "credentials in the endpoint": (None, "credentials",
                                    ["cannot reach the endpoint http://127.0.0.1:"],
                                    ["AKIDRULEBENDER01", "not/a+real-secret", "@"]),
    "credentials in a silent endpoint": ("silent", "credentials", ["http://127.0.0.1:"],
                                         ["AKIDRULEBENDER01", "not/a+real-secret", "@"]),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_say_what_happened(case, tmp_path, monkeypatch):
    behaviour, given, present, absent = ERRORS[case]
    server = RuleBendingS3(everything=behaviour) if behaviour else None
    endpoint = server.url if server else f"http://127.0.0.1:{_closed_port()}"
    options = {**QUICK, "read_timeout": 1.0}
    if given == "profile":
        _profile(tmp_path, monkeypatch, endpoint)
    elif given == "credentials":
        options["endpoint_url"] = endpoint.replace(
            "//", f"//{KEYS['access_key_id']}:{KEYS['secret_access_key']}@")
    else:
        options["endpoint_url"] = endpoint
    began = time.monotonic()
    try:
        with pytest.raises(ZarkError) as e:
            zarkload.open(URL, storage_options=options)
    finally:
        if server:
            server.__exit__()
    text = str(e.value)
    assert text.startswith(URL + ": open: ") and text.count(URL) == 1, text
    assert all(p in text for p in present), text
    assert not any(a in text for a in absent), text
    assert time.monotonic() - began < 30


def test_verify_names_the_url_once(tmp_path):
    with RuleBendingS3(everything="status 400") as server:
        done = subprocess.run(
            [sys.executable, "-m", "zarkload", "verify", URL], capture_output=True, text=True,
            timeout=120, env=clean_env(AWS_ENDPOINT_URL=server.url,
                                       AWS_ACCESS_KEY_ID=KEYS["access_key_id"],
                                       AWS_SECRET_ACCESS_KEY=KEYS["secret_access_key"]))
    assert done.returncode == 1
    assert done.stdout.count(URL) == 1 and "HTTP 400 Bad Request" in done.stdout, done.stdout


def test_a_bucket_name_the_sdk_refuses_is_named():
    url = "s3://no_such!bucket/model.zark"
    options = {**QUICK, "endpoint_url": f"http://127.0.0.1:{_closed_port()}"}
    with pytest.raises(ZarkError, match='open: .*Invalid bucket name "no_such!bucket"'):
        zarkload.open(url, storage_options=options)
