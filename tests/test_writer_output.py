"""The output file of both writers, write_file and encode_file_tensors: an
output that is one of the call's own sources is refused before anything is
written, and a close that reports a lost write fails the call."""

from __future__ import annotations

import os

import pytest

import zarkload.cpp as zc
from conftest import clean_env, run_json

DATA = bytes(range(256)) * 16  # 4 KiB


def records(src: str) -> list[dict]:
    return [dict(name="w", logical_dtype="U8", shape=[len(DATA)], payload_offset=0,
                 logical_nbytes=len(DATA), stored_nbytes=len(DATA), src_filename=src,
                 src_offset=0)]


WRITERS = {
    "write_file": lambda out, src: zc.write_file(out, records(src), {}, 32),
    "encode_file_tensors": lambda out, src: zc.encode_file_tensors(out, records(src), 1, 3, 1.0),
}


# Ways of naming the source file as the output; each returns the output path.
def same_path(src):
    return src


def other_spelling(src):
    return os.path.join(os.path.dirname(src), ".", "..", os.path.basename(os.path.dirname(src)),
                        os.path.basename(src))


def hard_link(src):
    os.link(src, src + ".link")
    return src + ".link"


def symlink(src):
    os.symlink(src, src + ".sym")
    return src + ".sym"


SPELLINGS = [same_path, other_spelling, hard_link, symlink]


@pytest.mark.parametrize("spell", SPELLINGS, ids=[s.__name__ for s in SPELLINGS])
@pytest.mark.parametrize("writer", WRITERS)
def test_output_that_is_a_source_is_refused_untouched(tmp_path, writer, spell):
    src = tmp_path / "source.bin"
    src.write_bytes(DATA)
    out = spell(str(src))
    with pytest.raises(RuntimeError) as info:
        WRITERS[writer](out, str(src))
    assert str(info.value) == f"{out}: output file is also a tensor source"
    assert src.read_bytes() == DATA


@pytest.mark.parametrize("writer", WRITERS)
def test_output_beside_its_source_is_written(tmp_path, writer):
    # Same directory, same size, different file: nothing to refuse.
    src = tmp_path / "source.bin"
    src.write_bytes(DATA)
    out = tmp_path / "out.bin"
    out.write_bytes(DATA)
    WRITERS[writer](str(out), str(src))
    assert src.read_bytes() == DATA and out.read_bytes() != DATA


# The preloaded file-I/O stand-in reports EIO from the close of the output, as
# a file system does that finds only then that buffered bytes were lost.
CLOSE_FAILS = """
    import json
    import zarkload.cpp as zc
    src, out = {src!r}, {out!r}
    def record(src):
        return dict(name="w", logical_dtype="U8", shape=[16], payload_offset=0,
                    logical_nbytes=16, stored_nbytes=16, src_filename=src, src_offset=0)
    calls = {{
        "write_file": lambda: zc.write_file(out, [record(src)], {{}}, 32),
        "encode_file_tensors": lambda: zc.encode_file_tensors(out, [record(src)], 0, 3, 1.0),
    }}
    try:
        calls[{writer!r}]()
        print(json.dumps("written"))
    except RuntimeError as e:
        print(json.dumps(str(e)))
"""


CLOSED_KINDS = {"write_file": "ZARK container", "encode_file_tensors": "encoded ZARK payload file"}


@pytest.mark.parametrize("writer", WRITERS)
def test_failed_close_fails_the_write(fakes, tmp_path, writer):
    src = tmp_path / "source.bin"
    src.write_bytes(DATA)
    out = tmp_path / "lost.out"
    env = clean_env(LD_PRELOAD=fakes.path("file_io"), FAKE_CLOSE_EIO_SUFFIX="lost.out")
    got, _ = run_json(CLOSE_FAILS.format(src=str(src), out=str(out), writer=writer), env=env)
    assert got == f"{out}: failed to write {CLOSED_KINDS[writer]}: Input/output error"
