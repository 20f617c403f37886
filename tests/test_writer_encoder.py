"""encode_file_tensors: tensors stored raw or as one ZSTD frame each, and the
round trip through write_file, the parser and the decoder."""

from __future__ import annotations

import math
import os
import random
import subprocess

import pytest
import zstandard

import zarkload.cpp as zc
from payload_cases import Destination, io_log, open_fds

COMPRESSIBLE = b"weights " * 2048        # 16 KiB, compresses well
RANDOM = os.urandom(4096)               # does not compress
OUTPUT_KEYS = ["name", "shape", "logical_dtype", "storage_format", "payload_offset",
               "logical_nbytes", "stored_nbytes", "tensor_flags", "compression_codec",
               "shuffle_elem_size", "src_filename", "src_offset"]


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "source.bin"
    path.write_bytes(COMPRESSIBLE + RANDOM)
    return str(path)


def tensor(src, name, dtype, shape, nbytes, src_offset, **extra):
    return dict(name=name, logical_dtype=dtype, shape=list(shape), logical_nbytes=nbytes,
                stored_nbytes=nbytes, src_filename=src, src_offset=src_offset, **extra)


def mixed(src):
    return [tensor(src, "dense", "F32", [64, 64], 16384, 0),
            tensor(src, "noise", "U8", [4096], 4096, 16384),
            tensor(src, "empty", "BF16", [0, 3], 0, 0),
            tensor(src, "half", "F16", [2, 1024], 4096, 2048, storage_format="tiles")]


def encode(tmp_path, tensors, codec=1, level=3, min_ratio=1.0, name="encoded.bin"):
    path = str(tmp_path / name)
    return path, zc.encode_file_tensors(path, tensors, codec, level, min_ratio)


def test_output_records(tmp_path, source):
    path, out = encode(tmp_path, mixed(source))
    assert [list(r) for r in out] == [OUTPUT_KEYS] * 4
    summary = [(r["name"], r["shape"], r["logical_dtype"], r["storage_format"],
                r["tensor_flags"], r["compression_codec"], r["shuffle_elem_size"]) for r in out]
    assert summary == [("dense", [64, 64], "F32", "raw_dense", 1, 1, 0),
                       ("noise", [4096], "U8", "raw_dense", 0, 0, 0),
                       ("empty", [0, 3], "BF16", "raw_dense", 0, 0, 0),
                       ("half", [2, 1024], "F16", "tiles", 1, 1, 0)]
    total = 0
    for r in out:
        assert r["payload_offset"] == r["src_offset"] == total
        assert r["src_filename"] == path
        total += r["stored_nbytes"]
    assert os.path.getsize(path) == total
    assert out[1]["stored_nbytes"] == 4096 and out[2]["stored_nbytes"] == 0


def test_frames_decompress_with_independent_tools(tmp_path, source):
    path, out = encode(tmp_path, mixed(source), level=5)
    encoded = open(path, "rb").read()
    sources = open(source, "rb").read()
    for r, t in zip(out, mixed(source)):
        stored = encoded[r["payload_offset"]:r["payload_offset"] + r["stored_nbytes"]]
        logical = sources[t["src_offset"]:t["src_offset"] + t["logical_nbytes"]]
        if r["compression_codec"]:
            assert zstandard.ZstdDecompressor().decompress(stored) == logical
            cli = subprocess.run(["zstd", "-d", "-q", "-c"], input=stored, capture_output=True,
                                 check=True).stdout
            assert cli == logical
        else:
            assert stored == logical


def test_codec_0_concatenates_the_source_ranges(tmp_path, source):
    path, out = encode(tmp_path, mixed(source), codec=0)
    sources = open(source, "rb").read()
    expected = b"".join(sources[t["src_offset"]:t["src_offset"] + t["logical_nbytes"]]
                        for t in mixed(source))
    assert open(path, "rb").read() == expected
    assert all(r["stored_nbytes"] == r["logical_nbytes"] and r["tensor_flags"] == 0 and
               r["compression_codec"] == 0 for r in out)


def test_all_ones_codec_behaves_as_zstd(tmp_path, source):
    path1, out1 = encode(tmp_path, mixed(source), codec=1, name="one.bin")
    path2, out2 = encode(tmp_path, mixed(source), codec=0xFFFFFFFF, name="ones.bin")
    assert open(path1, "rb").read() == open(path2, "rb").read()
    assert [dict(r, src_filename=None) for r in out1] == [dict(r, src_filename=None) for r in out2]


def test_min_ratio_keeps_a_frame_only_at_or_below_the_ratio(tmp_path, source):
    one = [tensor(source, "dense", "F32", [4096], 16384, 0)]
    _, (r,) = encode(tmp_path, one)
    ratio = r["stored_nbytes"] / 16384
    _, (kept,) = encode(tmp_path, one, min_ratio=ratio)
    _, (dropped,) = encode(tmp_path, one, min_ratio=math.nextafter(ratio, 0))
    assert kept["compression_codec"] == 1 and kept["stored_nbytes"] == r["stored_nbytes"]
    assert dropped["compression_codec"] == 0 and dropped["stored_nbytes"] == 16384


def test_level_reaches_the_compressor(tmp_path):
    # Text-like bytes, where level 19 finds clearly more than level 1 (on
    # repeated words plus noise the two could tie to the byte).
    rnd = random.Random(7)
    words = [bytes(rnd.choice(b"abcdefghij") for _ in range(rnd.randint(2, 9)))
             for _ in range(300)]
    text = tmp_path / "text.bin"
    text.write_bytes(b" ".join(rnd.choice(words) for _ in range(4000))[:20480])
    one = [tensor(str(text), "n", "U8", [20480], 20480, 0)]
    sizes = [encode(tmp_path, one, level=lv)[1][0]["stored_nbytes"] for lv in (1, 19)]
    assert sizes[1] < sizes[0] < 20480


def test_empty_list_gives_an_empty_file(tmp_path):
    path, out = encode(tmp_path, [])
    assert out == [] and os.path.getsize(path) == 0


# ---- failures --------------------------------------------------------------------------

@pytest.mark.parametrize("codec,min_ratio,message", [
    (2, 0.0, "ZARK compression codec is unknown"),
    (0xFFFFFFFE, 1.0, "ZARK compression codec is unknown"),
    (1, 0.0, "ZARK compression min_ratio must be in (0, 1]"),
    (1, -0.5, "ZARK compression min_ratio must be in (0, 1]"),
    (0, 1.5, "ZARK compression min_ratio must be in (0, 1]"),
    (1, math.nan, "ZARK compression min_ratio must be in (0, 1]"),
])
def test_arguments_are_checked_before_any_file_work(tmp_path, codec, min_ratio, message):
    with pytest.raises(RuntimeError) as e:
        zc.encode_file_tensors(str(tmp_path / "new.bin"), [], codec, 3, min_ratio)
    assert str(e.value) == message
    assert not (tmp_path / "new.bin").exists()


def drop(key):
    return lambda src: [{k: v for k, v in t.items() if k != key} for t in mixed(src)]


@pytest.mark.parametrize("tensors,error,message", [
    (drop("stored_nbytes"), KeyError, None),
    (drop("logical_nbytes"), KeyError, None),
    (lambda src: mixed(src)[:1] + [42], TypeError,
     "encode_file_tensors: tensors[1] must be a dict, not int"),
    (lambda src: [dict(mixed(src)[0], src_offset=-1)], RuntimeError, None),
], ids=["no-stored-nbytes", "no-logical-nbytes", "not-a-dict", "negative"])
def test_record_faults_leave_an_existing_file_untouched(tmp_path, source, tensors, error, message):
    out = tmp_path / "existing.bin"
    out.write_bytes(b"keep me")
    with pytest.raises(error) as e:
        zc.encode_file_tensors(str(out), tensors(source), 1, 3, 1.0)
    if message:
        assert str(e.value) == message
    assert out.read_bytes() == b"keep me"


@pytest.mark.parametrize("bad,message", [
    (dict(src_filename="missing.bin", logical_nbytes=0), "missing.bin: failed to open tensor source file"),
    (dict(src_offset=20000), "{src}: failed to read ZARK tensor payload"),
    (dict(logical_nbytes=1 << 50), "{src}: failed to read ZARK tensor payload"),
], ids=["missing-source-empty-tensor", "short-source", "huge-size"])
def test_source_faults_close_every_descriptor(tmp_path, source, bad, message):
    tensors = mixed(source)[:2] + [dict(mixed(source)[3], **bad)]
    before = open_fds()
    with pytest.raises(RuntimeError) as e:
        encode(tmp_path, tensors)
    assert str(e.value) == message.format(src=source)
    assert open_fds() == before


def test_output_that_cannot_be_opened(tmp_path):
    with pytest.raises(RuntimeError) as e:
        zc.encode_file_tensors(str(tmp_path), [], 1, 3, 1.0)
    assert str(e.value) == f"{tmp_path}: failed to open encoded ZARK payload file"


def test_file_phase_runs_without_the_interpreter_lock(fakes, tmp_path, source):
    code = f"""
        import zarkload.cpp as zc
        zc.encode_file_tensors({str(tmp_path / "e.bin")!r}, {mixed(source)!r}, 1, 3, 1.0)
    """
    reads = [line for line in io_log(fakes, tmp_path, code) if line.startswith("pread count=16384")]
    assert reads == ["pread count=16384 gil=0"]


# ---- round trip: encode, write, parse, decode -------------------------------------------

# One tensor per dtype class, with odd shapes: packed F4, a scalar, empty ones.
DTYPES = [("BOOL", [7]), ("I8", [3, 5]), ("U8", [4097]), ("F8_E5M2", [9]), ("F8_E4M3", [2, 2]),
          ("F8_E8M0", [1]), ("I16", [33]), ("U16", [3, 3]), ("F16", [1000]), ("BF16", [64, 8]),
          ("I32", [5]), ("U32", [0]), ("F32", [256, 4]), ("I64", [3]), ("U64", []),
          ("F64", [100]), ("F4", [9]), ("F4", [0, 2])]


def nbytes(dtype, shape):
    count = math.prod(shape)
    if dtype == "F4":
        return (count + 1) // 2
    size = {"I16": 2, "U16": 2, "F16": 2, "BF16": 2, "I32": 4, "U32": 4, "F32": 4, "I64": 8,
            "U64": 8, "F64": 8}.get(dtype, 1)
    return count * size


def sample_model(path):
    """Source bytes for every DTYPES entry: even ones compressible, odd ones random."""
    blobs, tensors, offset = [], [], 0
    for i, (dtype, shape) in enumerate(DTYPES):
        n = nbytes(dtype, shape)
        blob = (bytes([i]) * n) if i % 2 == 0 else os.urandom(n)
        tensors.append(tensor(str(path), f"t{i}.{dtype}", dtype, shape, n, offset))
        blobs.append(blob)
        offset += n
    path.write_bytes(b"".join(blobs))
    return tensors, blobs


@pytest.mark.parametrize("codec", [0, 1])
def test_round_trip_gives_back_every_source_byte(tmp_path, codec):
    tensors, blobs = sample_model(tmp_path / "model.bin")
    encoded, records = encode(tmp_path, tensors, codec=codec)
    container = str(tmp_path / "model.zark")
    zc.write_file(container, records, {"general.alignment": 64}, 64)

    fd = os.open(container, os.O_RDONLY)
    try:
        parsed = zc.parse_metadata_fd(fd, container, os.path.getsize(container))
        base = parsed["header_length"]
        with open(container, "rb") as f:
            assert f.read()[base:] == open(encoded, "rb").read()
        for rec, blob in zip(parsed["tensor_records"], blobs):
            (name, _, _, _, offset, logical, stored, flags, codec_, shuffle_size, kind, field,
             _, _) = rec
            dst = Destination(logical)
            zc.decode_payload_fd(fd, container, name, base + offset, stored, logical, flags, codec_,
                                 shuffle_size, kind, field, dst.address, False)
            assert dst.bytes == blob, name
    finally:
        os.close(fd)
    compressed = [r["name"] for r in records if r["compression_codec"]]
    assert bool(compressed) == bool(codec)


def test_tensors_must_be_a_list(tmp_path, source):
    with pytest.raises(TypeError):
        zc.encode_file_tensors(str(tmp_path / "e.bin"), tuple(mixed(source)), 1, 3, 1.0)
    assert not (tmp_path / "e.bin").exists()
