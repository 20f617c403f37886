"""Row slices of containers in a real S3 server (scripts/ceph-s3): every
storage kind and index form against NumPy indexing of the whole array, and
raw or chunked slices fetching only part of the object, counted by a relay
in front of the server."""

from __future__ import annotations

import numpy as np
import pytest

import zarkload
import s3_server
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20

STORAGE = {
    "raw": {},
    "zstd-frame": {"compression": "zstd", "chunk_size": None},
    "crc32": {"checksum": "crc32"},
    "chunked-zstd": {"compression": "zstd", "checksum": "sha256", "chunk_size": 1000},
    "chunked-raw": {"chunk_size": 1000},
}

INDEXES = [
    5, -1, np.int64(3), slice(2, 7), slice(None), slice(None, None, 3), slice(17, 2, -4),
    slice(4, 4), slice(-5, None), (slice(1, 9), 2), (6, slice(None, 3)),
    (slice(None, None, 2), slice(1, None)), Ellipsis, (Ellipsis, 0), [1, 3],
    (slice(None, None, 2), [0, 1]), (slice(None, None, -1), [2, 1, 0]),
    (slice(1, None, 3), Ellipsis, [4, 0]),
]


def tensors() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(11)
    return {
        "w": np.sin(np.arange(23 * 40, dtype=np.float32) / 9).reshape(23, 40),
        "ids": rng.integers(-2**40, 2**40, (19, 3, 5), dtype=np.int64),
        "flat": rng.integers(0, 256, 3001, dtype=np.uint8),
    }


@pytest.fixture(scope="module", params=list(STORAGE))
def stored(request, bucket):
    url = f"s3://{bucket}/slices-{request.param}.zark"
    zarkload.save(tensors(), url, **STORAGE[request.param])
    with zarkload.open(url) as f:
        yield f


@pytest.mark.parametrize("index", INDEXES, ids=repr)
def test_slices_match_numpy_indexing(stored, index):
    for name, whole in tensors().items():
        try:
            expected = whole[index]
        except IndexError:
            with pytest.raises(IndexError):
                stored.get_slice(name)[index]
            continue
        got = stored.get_slice(name)[index]
        assert got.dtype == expected.dtype and got.shape == expected.shape, (name, index)
        assert got.tobytes() == expected.tobytes(), (name, index)


def test_out_of_range_row_is_an_index_error(stored):
    with pytest.raises(IndexError):
        stored.get_slice("w")[23]


@pytest.mark.parametrize("options,least,most", [
    ({}, 10 * 4096, 64 << 10),     # the rows' bytes and a response header or two
    ({"compression": "zstd", "chunk_size": 256 << 10}, 1, 1 * MiB),   # a chunk or two
], ids=["raw", "chunked"])
def test_slices_fetch_only_part_of_the_object(bucket, options, least, most):
    rng = np.random.default_rng(5)
    whole = rng.integers(0, 4, (4096, 1024), dtype=np.int32)   # 16 MiB, compressible
    url = f"s3://{bucket}/partial-{len(options)}.zark"
    zarkload.save({"big": whole}, url, **options)
    proxy = s3_server.CuttingProxy(cuts=0, cut_after=0)
    try:
        with zarkload.open(url, storage_options={"endpoint_url": proxy.url}) as f:
            assert f.info("big").storage_format == ("chunked_raw_dense" if options else "raw_dense")
            before = proxy.relayed
            rows = f.get_slice("big")[1000:1010]
            fetched = proxy.relayed - before
    finally:
        proxy.close()
    assert np.array_equal(rows, whole[1000:1010])
    assert least <= fetched < most, fetched
