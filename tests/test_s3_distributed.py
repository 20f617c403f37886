"""Loads shared by the ranks of a gloo group, from the real radosgw (see
tests/s3_server.py): every rank ends with what a single-process load of the
same model from a local file gives, the ranks together receive about one
model's bytes from the server, `split` gives each rank torch.tensor_split's
part, and a failure on one rank is raised on all.

The models are uploaded with an independent client (boto3); the bytes each
rank received are zarkload's count of S3 response bytes.
"""

from __future__ import annotations

import pytest

import zarkload
import zarkload.torch as zt
from distributed_ranks import (SPLIT, as_record, assert_no_errors, expected_parts, model_arrays,
                               run_ranks, save_models)
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20
# What opening a container fetches at most besides tensors a rank is given:
# the first MiB of the object and its last 64 KiB, where the headers are.
OPEN_FETCH = MiB + (64 << 10)


@pytest.fixture(scope="module")
def models(s3, bucket, tmp_path_factory):  # noqa: F811 (fixtures)
    """name -> (local path, s3:// URL, the objects' sizes); a 16 MiB model,
    so that what each rank fetches to open it stays small beside it."""
    local = save_models(tmp_path_factory.mktemp("models"), big_rows=4000)
    found = {}
    for name, path in local.items():
        files = sorted(path.iterdir()) if path.is_dir() else [path]
        for f in files:
            key = f"{name}/{f.name}" if path.is_dir() else f.name
            s3.put_object(Bucket=bucket, Key=key, Body=f.read_bytes())
        url = f"s3://{bucket}/" + (f"{name}/m.zark.index.json" if path.is_dir() else path.name)
        found[name] = (path, url, [f.stat().st_size for f in files if f.suffix == ".zark"])
    return found


@pytest.mark.parametrize("world", [2, 3])
@pytest.mark.parametrize("model", ["raw", "compressed", "sharded"])
def test_every_rank_gets_the_whole_model_fetching_its_share(models, tmp_path, model, world):
    path, url, sizes = models[model]
    results = run_ranks(tmp_path, world, call="torch", path=url)
    assert_no_errors(results)
    expected = {n: as_record(t) for n, t in zt.load_file(path).items()}
    for r in results:
        assert r["tensors"] == expected
    received = [r["s3_bytes"] for r in results]
    opening = sum(min(size, OPEN_FETCH) for size in sizes)
    assert 0.95 * sum(sizes) <= sum(received) <= sum(sizes) + world * opening + (64 << 10), \
        received
    assert sum(received) < 1.5 * sum(sizes), received


@pytest.mark.parametrize("world", [2, 3])
def test_split_parts_come_from_the_object(models, tmp_path, world):
    path, url, _ = models["compressed"]
    results = run_ranks(tmp_path, world, call="torch", path=url, split=SPLIT)
    assert_no_errors(results)
    whole = zt.load_file(path)
    for rank, r in enumerate(results):
        expected = expected_parts(whole, SPLIT, world, rank)
        assert r["tensors"] == {n: as_record(t) for n, t in expected.items()}, rank


def test_a_corrupt_object_is_raised_on_every_rank(s3, bucket, models, tmp_path):  # noqa: F811
    path, _, _ = models["compressed"]
    import zarkload
    with zarkload.open(path) as f:
        info = f.info("blocks.1.w")
        at = f.header_length + info.payload_offset + info.stored_nbytes // 2
    data = bytearray(path.read_bytes())
    data[at] ^= 0xFF
    s3.put_object(Bucket=bucket, Key="corrupt.zark", Body=bytes(data))
    url = f"s3://{bucket}/corrupt.zark"
    results = run_ranks(tmp_path, 3, call="torch", path=url)
    for r in results:
        assert r["error"][0] == "CorruptFileError", r["error"]
        assert url in r["error"][1] and "blocks.1.w" in r["error"][1]


def test_an_object_missing_for_one_rank_is_raised_on_every_rank(models, bucket, tmp_path):  # noqa: F811
    _, url, _ = models["raw"]
    missing = f"s3://{bucket}/no-such-model.zark"
    results = run_ranks(tmp_path, 2, call="torch", paths=[url, missing])
    assert {r["error"][:2] for r in results} == {
        (results[1]["error"][0], results[1]["error"][1])}
    assert "ZarkError" in results[0]["error"][2] and "no-such-model.zark" in results[0]["error"][1]


def test_two_versions_of_an_object_are_refused_by_their_etags(s3, bucket, tmp_path):  # noqa: F811
    """Raw versions in one layout, without checksums: nothing in the objects'
    bytes that the ranks compare differs, only the ETags they were pinned to."""
    urls = []
    for version, seed in (("v1", 29), ("v2", 31)):
        path = tmp_path / f"{version}.zark"
        zarkload.save(model_arrays(seed=seed), path)
        s3.put_object(Bucket=bucket, Key=f"versions/{version}.zark", Body=path.read_bytes())
        urls.append(f"s3://{bucket}/versions/{version}.zark")
    with zarkload.open(tmp_path / "v1.zark") as one, zarkload.open(tmp_path / "v2.zark") as two:
        assert one.directory_crc32 == two.directory_crc32
    results = run_ranks(tmp_path / "run", 2, cases=[{"call": "torch", "paths": urls},
                                                    {"call": "torch", "paths": urls[:1] * 2}])
    refused, same = ([r[i] for r in results] for i in range(2))
    for r in refused:
        kind, message, _ = r["error"]
        assert kind == "ZarkError" and "in what identifies the stored bytes" in message, message
    assert_no_errors(same)
