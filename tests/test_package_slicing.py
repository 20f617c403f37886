"""Row slices of local containers against NumPy indexing of the whole array:
a seeded random differential over every kind of index, and a table of the
keys that once came back with a different array."""

from __future__ import annotations

import numpy as np
import pytest

import zarkload

SHAPES = {"cube": (7, 4, 3), "plane": (9, 5), "line": (11,)}

STORAGE = {
    "raw": {},
    "chunked-zstd": {"compression": "zstd", "chunk_size": 40, "checksum": "crc32"},
    "raw-crc32": {"checksum": "crc32"},
}


def arrays() -> dict[str, np.ndarray]:
    return {name: np.arange(np.prod(shape), dtype=np.float32).reshape(shape) * 1.5 - 7
            for name, shape in SHAPES.items()}


@pytest.fixture(scope="module", params=list(STORAGE))
def stored(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("slices") / "m.zark"
    zarkload.save(arrays(), path, **STORAGE[request.param])
    with zarkload.open(path) as f:
        yield f


def random_index(rng: np.random.Generator, size: int):
    """One index component for an axis of `size` (or out of step with it)."""
    kind = rng.integers(0, 10)
    bound = lambda: None if rng.random() < 0.3 else int(rng.integers(-size - 3, size + 4))
    if kind <= 2:
        return int(rng.integers(-size - 1, size + 1))
    if kind <= 5:
        step = None if rng.random() < 0.3 else int(rng.choice([-3, -2, -1, 1, 2, 3]))
        return slice(bound(), bound(), step)
    if kind == 6:
        return [int(i) for i in rng.integers(-size, size, rng.integers(0, 4))]
    if kind == 7:
        return rng.random(size + int(rng.random() < 0.1)) < 0.5
    if kind == 8:
        return rng.integers(-size, size, (2, 2))
    return [Ellipsis, None, np.int64(rng.integers(0, size)), True][rng.integers(0, 4)]


def random_key(rng: np.random.Generator, shape: tuple[int, ...]):
    parts = tuple(random_index(rng, shape[min(i, len(shape) - 1)])
                  for i in range(rng.integers(1, len(shape) + 2)))
    return parts[0] if len(parts) == 1 and rng.random() < 0.5 else parts


def assert_same_as_numpy(f, name: str, whole: np.ndarray, key) -> None:
    try:
        expected = whole[key]
    except (IndexError, TypeError, ValueError) as e:
        with pytest.raises(type(e)):
            f.get_slice(name)[key]
        return
    got = f.get_slice(name)[key]
    assert isinstance(got, (np.ndarray, np.generic)), (name, key)
    assert got.dtype == expected.dtype and got.shape == expected.shape, (name, key)
    assert np.array_equal(got, expected), (name, key)


def test_random_keys_match_numpy(stored):
    rng = np.random.default_rng(2024)
    for name, whole in arrays().items():
        for _ in range(700):
            assert_same_as_numpy(stored, name, whole, random_key(rng, whole.shape))


@pytest.mark.parametrize("key", [
    (slice(None, None, 2), [0, 1]),
    (slice(None, None, -1), [1, 2, 3]),
    (slice(1, None, 3), np.array([True, False, True, True, False])),
    (slice(None, None, -2), slice(None), [2, 0]),
    (slice(5, 0, -2), [[0, 1], [2, 3]], 1),
    (slice(None, None, 3), Ellipsis, [0, 2]),
    (slice(6, None, -3), None, [1]),
], ids=repr)
def test_stepped_first_index_with_array_indices(stored, key):
    assert_same_as_numpy(stored, "cube", arrays()["cube"], key)
