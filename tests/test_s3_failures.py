"""Failures over S3 give clear ZarkErrors within bounded time, never a
partial result, a mixed read or a partial object (real radosgw on 127.0.0.1,
see tests/s3_server.py)."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

import zarkload
from zarkload import ZarkError

import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20
# Fail fast: two attempts, short timeouts.
QUICK = {"max_attempts": 2, "connect_timeout": 2.0, "read_timeout": 5.0}


@pytest.fixture(scope="module")
def saved(bucket):
    url = f"s3://{bucket}/model.zark"
    zarkload.save({"a": np.arange(100, dtype=np.int32)}, url)
    return url


@pytest.mark.parametrize("make_url,options,message", [
    (lambda b: f"s3://{b}/no-such-key.zark", {}, "no such object"),
    (lambda b: "s3://zt-no-such-bucket-7f3a/model.zark", {},
     "no such bucket 'zt-no-such-bucket-7f3a'"),
    (lambda b: f"s3://{b}/model.zark", {"secret_access_key": "not-the-secret"},
     "access denied: wrong secret key"),
    (lambda b: f"s3://{b}/model.zark", {"access_key_id": "NOSUCHKEY0000000"},
     "access denied: unknown access key"),
])
def test_open_failures_name_the_cause(bucket, saved, make_url, options, message):
    url = make_url(bucket)
    with pytest.raises(ZarkError) as e:
        zarkload.open(url, storage_options={**QUICK, **options})
    assert str(e.value).startswith(url + ": ")
    assert message in str(e.value)
    assert "not-the-secret" not in str(e.value)


def test_unreachable_endpoint_fails_within_bounded_time(saved):
    # A loopback port nothing listens on.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    began = time.monotonic()
    unreachable = f"http://127.0.0.1:{port}"
    expected = f"cannot reach the endpoint {unreachable} after 2 attempts"
    with pytest.raises(ZarkError, match=expected):
        zarkload.load(saved, storage_options={**QUICK, "endpoint_url": unreachable})
    assert time.monotonic() - began < 30


@pytest.mark.parametrize("bad", [
    {"part_size": 1 << 20}, {"concurrency": 0}, {"max_attempts": True}, {"no_such_option": 1},
])
def test_bad_storage_options_are_refused(saved, bad):
    with pytest.raises(ValueError):
        zarkload.open(saved, storage_options=bad)


def test_replaced_object_fails_instead_of_mixing(s3, bucket):
    key = "replaced.zark"
    url = f"s3://{bucket}/{key}"
    old = np.zeros(3 * MiB, np.uint8)
    new = np.full(3 * MiB, 7, np.uint8)
    zarkload.save({"x": old}, url)
    with zarkload.open(url) as f:
        zarkload.save({"x": new}, url)  # same layout, other bytes
        with pytest.raises(ZarkError, match="object was replaced since it was opened"):
            f.load()
    assert (zarkload.load(url)["x"] == 7).all()


def test_replacement_racing_a_load_gives_old_bytes_or_an_error(s3, bucket):
    # Many small GETs in flight while the object is replaced: each load either
    # sees only the object it opened or fails; never a mix.
    key = "race.zark"
    url = f"s3://{bucket}/{key}"
    versions = [np.full(20 * MiB, v, np.uint8) for v in (1, 2)]
    zarkload.save({"x": versions[0]}, url, storage_options={"part_size": 5 * MiB})
    outcomes = []
    for round_ in range(3):
        f = zarkload.open(url, storage_options={"part_size": 5 * MiB, "concurrency": 2})
        replacer = threading.Thread(target=zarkload.save,
                                    args=({"x": versions[(round_ + 1) % 2]}, url))
        try:
            replacer.start()
            try:
                x = f.load()["x"]
                assert len(set(np.unique(x).tolist())) == 1, "mixed old and new bytes"
                outcomes.append("consistent")
            except ZarkError as e:
                assert "object was replaced" in str(e)
                outcomes.append("refused")
        finally:
            replacer.join(60)
            f.close()
    assert len(outcomes) == 3


def test_truncated_object_is_reported(s3, bucket, tmp_path):
    local = tmp_path / "t.zark"
    zarkload.save({"a": np.arange(10000, dtype=np.int64)}, local)
    s3.put_object(Bucket=bucket, Key="truncated.zark", Body=local.read_bytes()[:-1000])
    with pytest.raises(ZarkError, match="tensor payload range exceeds file size"):
        zarkload.open(f"s3://{bucket}/truncated.zark")


def test_failed_multipart_upload_leaves_no_object(s3, bucket):
    # A bucket quota of 12 MiB: the upload of a 30 MiB container fails at a
    # later part; the upload is aborted and no object (and no upload) remains.
    quota_bucket = s3_server.new_bucket(s3)
    s3_server.radosgw_admin("quota", "set", "--quota-scope=bucket", f"--bucket={quota_bucket}",
                            "--max-size=12582912")
    s3_server.radosgw_admin("quota", "enable", "--quota-scope=bucket", f"--bucket={quota_bucket}")
    url = f"s3://{quota_bucket}/too-big.zark"
    with pytest.raises(ZarkError, match="multipart upload \\(aborted\\)"):
        zarkload.save({"x": np.ones(30 * MiB, np.uint8)}, url,
                      storage_options={"part_size": 5 * MiB, "concurrency": 1})
    assert s3_server.object_keys(s3, quota_bucket) == []
    assert s3.list_multipart_uploads(Bucket=quota_bucket).get("Uploads", []) == []
    # A small container still fits: the failure was the quota, not the bucket.
    zarkload.save({"y": np.ones(10, np.uint8)}, f"s3://{quota_bucket}/small.zark")
    assert s3_server.object_keys(s3, quota_bucket) == ["small.zark"]


def test_server_stopped_mid_load_fails_clearly(s3, bucket):
    url = f"s3://{bucket}/stopped.zark"
    zarkload.save({f"t{i}": np.full(6 * MiB, i, np.uint8) for i in range(8)}, url,
                  storage_options={"part_size": 5 * MiB})
    options = {**QUICK, "part_size": 5 * MiB, "concurrency": 2}
    f = zarkload.open(url, storage_options=options)
    result: list = []

    def load():
        try:
            result.append(f.load())
        except BaseException as e:  # reported below
            result.append(e)

    loader = threading.Thread(target=load)
    began = time.monotonic()
    try:
        loader.start()
        time.sleep(0.05)
        s3_server.kill_gateway_now()
        loader.join(120)
        assert not loader.is_alive(), "load hangs after the server stopped"
        elapsed = time.monotonic() - began
    finally:
        f.close()
        s3_server.start_gateway()
    (outcome,) = result
    print(f"load outcome after the gateway was killed: {type(outcome).__name__}, "
          f"{elapsed:.1f} s")
    if isinstance(outcome, dict):
        # The whole load finished before the kill took effect: it must be whole.
        assert all((outcome[f"t{i}"] == i).all() for i in range(8))
    else:
        assert isinstance(outcome, ZarkError), repr(outcome)
        assert "cannot reach the endpoint" in str(outcome) or "connection" in str(outcome)
        assert elapsed < 60
    # After the restart the same object loads again.
    assert (zarkload.load(url)["t3"] == 3).all()


@pytest.mark.parametrize("cuts,cut_after,outcome", [
    # Fewer cuts than attempts: each range resumes where it was cut, bit-exact.
    (2, 3 * MiB, "resumed"),
    # Every connection cut after 100 KiB: a 5 MiB range cannot complete within
    # its attempts and fails clearly.
    (1000, 100 << 10, "refused"),
])
def test_responses_cut_mid_body(bucket, cuts, cut_after, outcome):
    url = f"s3://{bucket}/cut.zark"
    data = np.arange(12 * MiB // 8, dtype=np.uint64)
    zarkload.save({"x": data}, url)
    proxy = s3_server.CuttingProxy(cuts=cuts, cut_after=cut_after)
    options = {**QUICK, "endpoint_url": proxy.url, "part_size": 5 * MiB, "concurrency": 2,
               "max_attempts": 3}
    began = time.monotonic()
    try:
        if outcome == "resumed":
            assert np.array_equal(zarkload.load(url, storage_options=options)["x"], data)
        else:
            cause = "(connection lost|the response ended before its last byte)"
            with pytest.raises(ZarkError, match=f"after 3 attempts; {cause}"):
                zarkload.load(url, storage_options=options)
        assert proxy.cuts_made >= min(cuts, 2)
    finally:
        proxy.close()
    assert time.monotonic() - began < 60


def test_closing_the_object_waits_for_reads_in_other_threads(s3, bucket):
    # Closing used to shut the read pool down with its queued GETs cancelled:
    # a read in another thread then raised CancelledError, or waited forever
    # for GETs no worker would run.
    data = os.urandom(40 * MiB)
    s3.put_object(Bucket=bucket, Key="blob", Body=data)
    from zarkload.sources.s3 import PinnedObject, S3Options

    options = S3Options.resolve({"part_size": 5 * MiB, "concurrency": 2})
    for delay in (0.0, 0.02, 0.1):
        source = PinnedObject(f"s3://{bucket}/blob", options)
        got: list = []
        reader = threading.Thread(target=lambda: got.append(_outcome(
            lambda: source.fetch(0, source.size))), daemon=True)
        reader.start()
        time.sleep(delay)
        source.close()
        reader.join(60)
        assert not reader.is_alive(), "the read hangs after close"
        (outcome,) = got
        if isinstance(outcome, np.ndarray):
            assert outcome.tobytes() == data
        else:  # closed before the read began
            assert isinstance(outcome, ZarkError) and "closed" in str(outcome), repr(outcome)
        with pytest.raises(ZarkError, match="read after the object was closed"):
            source.fetch(0, 10)


def test_closing_a_file_while_threads_load_from_it(bucket):
    url = f"s3://{bucket}/closing.zark"
    tensors = {f"t{i}": np.full(3 * MiB, i, np.uint8) for i in range(6)}
    zarkload.save(tensors, url, compression="zstd", chunk_size=None)
    for delay in (0.0, 0.05, 0.2):
        f = zarkload.open(url, storage_options={"part_size": 5 * MiB, "concurrency": 2})
        got: list = []
        loaders = [threading.Thread(target=lambda: got.append(_outcome(f.load)), daemon=True)
                   for _ in range(3)]
        for t in loaders:
            t.start()
        time.sleep(delay)
        f.close()
        for t in loaders:
            t.join(60)
        assert not any(t.is_alive() for t in loaders)
        for outcome in got:
            # Whole, as for a local file, or refused because the file was closed first.
            if isinstance(outcome, dict):
                assert all((outcome[n] == t).all() for n, t in tensors.items())
            else:
                assert isinstance(outcome, ValueError) and "file is closed" in str(outcome), \
                    repr(outcome)


def _outcome(call):
    try:
        return call()
    except BaseException as e:  # the test checks which
        return e
