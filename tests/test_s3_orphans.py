"""Saves to s3:// that are killed or terminated leave no incomplete multipart
upload and no staging file behind: SIGTERM aborts on the way out, and what a
SIGKILL leaves is removed by the next save of the key or by `zarkload clean`
(real radosgw on 127.0.0.1, see tests/s3_server.py)."""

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

import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20

# Saves a model large enough to be caught mid-upload (one part at a time).
CHILD = textwrap.dedent("""
    import sys, numpy as np, zarkload
    tensors = {f"t{i}": np.full(6 << 20, i, np.uint8) for i in range(24)}
    zarkload.save(tensors, sys.argv[1], storage_options={"part_size": 5 << 20,
                                                        "concurrency": 1})
    print("finished", flush=True)
""")


def uploads(s3, bucket, key=None):
    found = s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    return [u for u in found if key is None or u["Key"] == key]


def staging_files(tmp_path):
    directory = tmp_path / f"zarkload-s3-{os.geteuid()}"
    return sorted(os.listdir(directory)) if directory.exists() else []


def start_and_signal(s3, bucket, key, tmp_path, signum):
    """Runs the saving child until its upload has begun, then sends `signum`."""
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    child = subprocess.Popen([sys.executable, "-c", CHILD, f"s3://{bucket}/{key}"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 60
        while not uploads(s3, bucket, key):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the upload never began"
            time.sleep(0.05)
        time.sleep(0.3)
        child.send_signal(signum)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert "finished" not in out
    return child.returncode, err, env


@pytest.mark.parametrize("signum,returncode", [
    (signal.SIGTERM, -signal.SIGTERM),
    (signal.SIGINT, -signal.SIGINT),   # an uncaught KeyboardInterrupt ends by SIGINT
], ids=["SIGTERM", "SIGINT"])
def test_a_terminated_save_aborts_its_upload(s3, bucket, tmp_path, signum, returncode):
    key = f"terminated-{signum}.zark"
    code, err, _ = start_and_signal(s3, bucket, key, tmp_path, signum)
    assert code == returncode, err[-2000:]
    assert uploads(s3, bucket, key) == []
    assert staging_files(tmp_path) == []
    assert key not in s3_server.object_keys(s3, bucket)


@pytest.mark.parametrize("after", ["next save", "clean"])
def test_what_a_killed_save_leaves_is_removed_later(s3, bucket, tmp_path, after):
    key = f"killed-{after.replace(' ', '-')}.zark"
    url = f"s3://{bucket}/{key}"
    code, err, env = start_and_signal(s3, bucket, key, tmp_path, signal.SIGKILL)
    assert code == -signal.SIGKILL
    (left,) = uploads(s3, bucket, key)
    assert len(staging_files(tmp_path)) == 2   # the staging file and its upload's record
    if after == "next save":
        done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys, numpy as np, zarkload
            zarkload.save({"y": np.arange(10)}, sys.argv[1])
        """), url], capture_output=True, text=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        assert (zarkload.load(url)["y"] == np.arange(10)).all()
    else:
        clean = [sys.executable, "-m", "zarkload", "clean"]
        listed = subprocess.run(clean + ["--dry-run", f"s3://{bucket}/killed-"],
                                capture_output=True, text=True, env=env, timeout=60)
        assert listed.returncode == 0, listed.stderr
        assert f"would abort {url} upload {left['UploadId']}" in listed.stdout
        assert uploads(s3, bucket, key) != []   # listed only
        assert len(staging_files(tmp_path)) == 2
        done = subprocess.run(clean + [f"s3://{bucket}/killed-"], capture_output=True,
                              text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        assert f"aborted {url} upload {left['UploadId']} (its save was killed)" in done.stdout
    assert uploads(s3, bucket, key) == []
    assert staging_files(tmp_path) == []


def test_clean_leaves_uploads_it_cannot_tell_are_abandoned(s3, bucket, tmp_path):
    # An upload no killed save on this machine recorded may belong to a save
    # still running elsewhere: aborted only once older than --older-than.
    key = "elsewhere/model.zark"
    upload_id = s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    clean = [sys.executable, "-m", "zarkload", "clean", f"s3://{bucket}/elsewhere/"]
    try:
        kept = subprocess.run(clean, capture_output=True, text=True, env=env, timeout=60)
        assert kept.returncode == 0, kept.stderr
        assert [u["UploadId"] for u in uploads(s3, bucket, key)] == [upload_id]
        time.sleep(2.5)
        done = subprocess.run(clean + ["--older-than", "1"], capture_output=True, text=True,
                              env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        assert f"aborted s3://{bucket}/{key} upload {upload_id}" in done.stdout
        assert uploads(s3, bucket, key) == []
    finally:
        if uploads(s3, bucket, key):
            s3.abort_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id)
