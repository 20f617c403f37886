"""Servers that stall or trickle, and callers that give up: every S3 call
ends within its deadlines with a ZarkError saying it timed out, and an
interrupt ends a stalled transfer at once (the tests' own stalling servers on
127.0.0.1, and the real radosgw frozen with SIGSTOP, see tests/s3_server.py)."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import zarkload
from zarkload import ZarkError

import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20
# Small deadlines keep the tests short; the read timeout (between bytes) is
# longer than the trickle's interval, so only the deadlines can end a call.
DEADLINES = {"request_timeout": 1.5, "deadline": 3.0, "read_timeout": 5.0,
             "connect_timeout": 2.0}
# What a call may overrun its deadline by: the last backoff, the
# watchdog's cut and a loaded machine's scheduling.
SLACK = 4.0


@pytest.fixture(scope="module")
def saved(bucket):
    url = f"s3://{bucket}/stall.zark"
    zarkload.save({f"t{i}": np.full(6 * MiB, i, np.uint8) for i in range(4)}, url,
                  storage_options={"part_size": 5 * MiB})
    return url


def _load(url, options):
    return zarkload.load(url, storage_options=options)


def _save(url, options):
    zarkload.save({"x": np.ones(12 * MiB, np.uint8)}, url,
                  storage_options={**options, "part_size": 5 * MiB})


@pytest.mark.parametrize("mode", ["silent", "trickle"])
@pytest.mark.parametrize("call", [_load, _save], ids=["load", "save"])
def test_stalling_server_times_out_within_the_deadline(bucket, mode, call):
    url = f"s3://{bucket}/model.zark"
    with s3_server.StallingServer(mode) as server:
        began = time.monotonic()
        with pytest.raises(ZarkError) as e:
            call(url, {**DEADLINES, "endpoint_url": server.url})
        elapsed = time.monotonic() - began
        assert server.accepted >= 1
    assert str(e.value).startswith(url + ": ")
    assert "timed out" in str(e.value), str(e.value)
    assert elapsed < DEADLINES["deadline"] + SLACK, elapsed


def settle(s3, bucket, key):
    """Waits a little for a resumed gateway to act on the requests it held
    (an upload start among them)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not any(
            u["Key"] == key for u in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])):
        time.sleep(0.2)


@pytest.mark.parametrize("call", ["load", "save"])
def test_paused_gateway_times_out_within_the_deadline(s3, bucket, saved, call):
    options = {**DEADLINES, "part_size": 5 * MiB, "concurrency": 2}
    f = zarkload.open(saved, storage_options=options)
    url = saved if call == "load" else f"s3://{bucket}/paused-save.zark"
    try:
        with s3_server.paused_gateway():
            began = time.monotonic()
            with pytest.raises(ZarkError) as e:
                if call == "load":
                    f.load()
                else:
                    _save(url, options)
            elapsed = time.monotonic() - began
    finally:
        f.close()
    assert str(e.value).startswith(url + ": ")
    assert "timed out" in str(e.value), str(e.value)
    assert elapsed < DEADLINES["deadline"] + SLACK, elapsed
    # The gateway answers again: the same object loads whole.
    assert (zarkload.load(saved)["t2"] == 2).all()
    if call == "save":
        # The upload starts the frozen gateway took in but never answered
        # are aborted by the next save of the key.
        settle(s3, bucket, "paused-save.zark")
        zarkload.save({"y": np.arange(3)}, url)
        assert s3.list_multipart_uploads(Bucket=bucket, Prefix="paused-save").get(
            "Uploads", []) == []


@pytest.mark.parametrize("bad", [
    {"deadline": 0}, {"request_timeout": -1.0}, {"deadline": "10"}, {"request_timeout": True},
])
def test_bad_deadlines_are_refused(saved, bad):
    with pytest.raises(ValueError, match="must be a positive number of seconds"):
        zarkload.open(saved, storage_options=bad)


# A subprocess loads or saves with the default deadlines (tens of seconds),
# so only the interrupt can end it within the test's few seconds.
CHILD = textwrap.dedent("""
    import sys, numpy as np, zarkload
    what, url = sys.argv[1], sys.argv[2]
    options = {"part_size": 5 << 20, "concurrency": 2}
    if what == "load":
        f = zarkload.open(url, storage_options=options)
        print("ready", flush=True)
        sys.stdin.readline()
        f.load()
    else:
        tensors = {f"t{i}": np.full(6 << 20, i, np.uint8) for i in range(8)}
        print("ready", flush=True)
        sys.stdin.readline()
        zarkload.save(tensors, url, storage_options=options)
    print("finished", flush=True)
""")


@pytest.mark.parametrize("what", ["load", "save"])
def test_interrupt_ends_a_stalled_transfer_promptly(s3, bucket, saved, tmp_path, what):
    url = saved if what == "load" else f"s3://{bucket}/interrupted.zark"
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    child = subprocess.Popen([sys.executable, "-c", CHILD, what, url], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        with s3_server.paused_gateway():
            child.stdin.write("go\n")
            child.stdin.flush()
            time.sleep(1.5)  # the transfer is under way, or stalled at its start
            began = time.monotonic()
            child.send_signal(signal.SIGINT)
            try:
                child.wait(15)
            except subprocess.TimeoutExpired:
                pytest.fail("the interrupted call did not end")
            elapsed = time.monotonic() - began
    finally:
        child.kill()
        out, err = child.communicate()
    assert "finished" not in out
    assert "KeyboardInterrupt" in err, err[-2000:]
    # The abort on the way out waits a few seconds at most for the frozen gateway.
    assert elapsed < 8.0, elapsed
    if what == "save":
        # Whatever upload the frozen gateway kept from being aborted is
        # recorded, and a clean of the prefix removes it.
        settle(s3, bucket, "interrupted.zark")
        done = subprocess.run([sys.executable, "-m", "zarkload", "clean", f"s3://{bucket}/"],
                              capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        assert s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []) == []
        assert os.listdir(tmp_path / f"zarkload-s3-{os.geteuid()}") == []

