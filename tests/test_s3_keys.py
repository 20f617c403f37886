"""Which object an s3:// URL names, and what is printed of it.

An s3://bucket/key URL names the key after the bucket's slash character for
character; the real server (scripts/ceph-s3, see tests/s3_server.py) holds
the objects, and an independent client checks which keys exist. Credentials
never travel in a URL nor appear in anything printed.
"""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

import zarkload
from conftest import clean_env
from zarkload.sources.s3 import S3Options, split_url
from zarkload.loading.sharded import index_document

import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)

# Keys a web-address parser would cut, decode or trim.
ODD_KEYS = [
    "model?v=2.zark",
    "notes#1.zark",
    "100%25 done%.zark",
    "with space.zark",
    "/leading-slash.zark",
    "dir?a#b/ünïcødé 模型.zark",
]


@pytest.mark.parametrize("key", ODD_KEYS)
def test_split_url_keeps_every_character_of_the_key(key):
    assert split_url(f"s3://bkt/{key}") == ("bkt", key)


@pytest.mark.parametrize("url", ["s3://bkt", "s3://bkt/", "s3:///key", "http://bkt/key",
                                 "s3:/bkt/key"])
def test_split_url_refuses_what_names_no_object(url):
    with pytest.raises(ValueError, match="is not an s3://bucket/key URL"):
        split_url(url)


@pytest.mark.parametrize("key", ODD_KEYS)
def test_odd_keys_name_exactly_their_object(s3, bucket, key):
    url = f"s3://{bucket}/{key}"
    # What a parser cutting at '?' or '#', or trimming the slash, would hit.
    decoy = key.lstrip("/").split("?")[0].split("#")[0]
    if decoy != key:
        s3.put_object(Bucket=bucket, Key=decoy, Body=b"not a container")
    x = np.arange(1000, dtype=np.float32) + len(key)
    zarkload.save({"x": x}, url, compression="zstd")
    assert s3.head_object(Bucket=bucket, Key=key)["ContentLength"] > 0
    if decoy != key:
        assert s3.get_object(Bucket=bucket, Key=decoy)["Body"].read() == b"not a container"
    assert np.array_equal(zarkload.load(url)["x"], x)
    with zarkload.open(url) as f:
        assert f.path == url and f.keys() == ["x"]
    inspected = subprocess.run([sys.executable, "-m", "zarkload", "inspect", "--json", url],
                               capture_output=True, text=True, timeout=120, env=clean_env())
    assert inspected.returncode == 0, inspected.stderr
    assert json.loads(inspected.stdout)["path"] == url


def test_shard_names_in_an_index_are_kept_whole(s3, bucket):
    folder = "sharded?v=1#x/"
    shards = ["part 1?.zark", "part#2%20.zark"]
    tensors = [{"a": np.arange(10, dtype=np.int64)}, {"b": np.ones(7, np.float16)}]
    for name, t in zip(shards, tensors):
        zarkload.save(t, f"s3://{bucket}/{folder}{name}")
    index = index_document(shards, {"a": shards[0], "b": shards[1]})
    s3.put_object(Bucket=bucket, Key=f"{folder}model.zark.index.json",
                  Body=json.dumps(index).encode())
    with zarkload.open(f"s3://{bucket}/{folder}model.zark.index.json") as f:
        assert [s.path for s in f.shards] == [f"s3://{bucket}/{folder}{n}" for n in shards]
        loaded = f.load()
    assert np.array_equal(loaded["a"], tensors[0]["a"])
    assert np.array_equal(loaded["b"], tensors[1]["b"])


SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY"
ACCESS_KEY = "AKIDEXAMPLE7Q3Z"


@pytest.mark.parametrize("url", [
    f"s3://{ACCESS_KEY}:{SECRET}@bkt/model.zark",
    f"s3://{ACCESS_KEY}@bkt/model.zark",
    f"s3://{ACCESS_KEY}:{SECRET}@bkt/a@b.zark",
])
@pytest.mark.parametrize("call", ["open", "load", "save", "cli inspect", "cli verify",
                                  "cli pack"])
def test_credentials_in_an_s3_url_are_refused_unprinted(url, call, tmp_path):
    if call.startswith("cli"):
        command = call.split()[1]
        args = [str(tmp_path / "in.npz"), url] if command == "pack" else [url]
        np.savez(tmp_path / "in.npz", x=np.ones(3))
        done = subprocess.run([sys.executable, "-m", "zarkload", command, *args],
                              capture_output=True, text=True, timeout=120, env=clean_env())
        assert done.returncode == 1
        text = done.stdout + done.stderr
    else:
        with pytest.raises(ValueError) as e:
            if call == "save":
                zarkload.save({"x": np.ones(3)}, url)
            else:
                getattr(zarkload, call)(url)
        text = str(e.value)
    assert "credentials do not belong in an s3:// URL" in text
    assert "storage_options" in text and "environment" in text
    assert "s3://bkt/" in text
    for secret in (SECRET, SECRET.split("/")[0], SECRET.split("/")[1], ACCESS_KEY):
        assert secret not in text


def test_repr_of_options_masks_every_key():
    options = S3Options.resolve({"access_key_id": ACCESS_KEY, "secret_access_key": SECRET,
                                 "session_token": "TOKEN-9f8e",
                                 "endpoint_url": f"http://{ACCESS_KEY}:{SECRET}@127.0.0.1:9"})
    text = repr(options)
    for secret in (ACCESS_KEY, SECRET, "TOKEN-9f8e"):
        assert secret not in text
    assert "access_key_id='***'" in text and "endpoint_url='http://127.0.0.1:9'" in text
