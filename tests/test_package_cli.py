"""The `zarkload` command line, run as a user runs it."""

from __future__ import annotations

import hashlib
import json
import math
import os
import struct
import subprocess
import sys
import zlib

import ml_dtypes
import numpy as np
import pytest

import zarkload
from conftest import clean_env
from zark_builder import ARRAY, F64, Chunk, Container, Tensor, Typed


def zl(*args: str, check_code: int | None = 0) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env=clean_env(COLUMNS="250"))
    if check_code is not None:
        assert proc.returncode == check_code, proc.stdout + proc.stderr
    return proc


@pytest.fixture
def arrays():
    rng = np.random.default_rng(3)
    return {
        "embed": rng.standard_normal((64, 16)).astype(np.float32),
        "zeros": np.zeros((256, 64), np.float16),
        "ids": np.arange(10, dtype=np.int64),
        "bf": rng.standard_normal(8).astype(ml_dtypes.bfloat16),
    }


@pytest.fixture
def packed(tmp_path, arrays):
    src = tmp_path / "src.npz"
    raw = {k: (v.view(np.uint16) if k == "bf" else v) for k, v in arrays.items()}
    raw["__zarkload_dtypes__"] = np.array(json.dumps({"bf": "BF16"}))
    np.savez(src, **raw)
    out = tmp_path / "model.zark"
    zl("pack", src, out, "--zstd", "3", "--checksum", "crc32",
       "--metadata", "general.name=tiny", "--metadata", "layers=2", "--metadata", "chat=true")
    return out


def test_pack_then_inspect_json(packed, arrays):
    d = json.loads(zl("inspect", packed, "--json").stdout)
    assert d["metadata"] == {"general.name": "tiny", "layers": 2, "chat": True}
    by_name = {t["name"]: t for t in d["tensors"]}
    assert list(by_name) == list(arrays)
    assert by_name["zeros"]["compression"] == "zstd"
    assert by_name["bf"]["dtype"] == "BF16" and by_name["embed"]["checksum"] == "crc32"


def test_inspect_table(packed):
    text = zl("inspect", packed).stdout
    for word in ("embed", "zeros", "ids", "F32", "zstd", "general.name"):
        assert word in text


def test_pack_from_directory_of_npy(tmp_path, arrays):
    folder = tmp_path / "npy"
    folder.mkdir()
    for name in ("embed", "ids"):
        np.save(folder / f"{name}.npy", arrays[name])
    zl("pack", folder, tmp_path / "d.zark")
    got = zarkload.load(tmp_path / "d.zark")
    assert sorted(got) == ["embed", "ids"] and np.array_equal(got["ids"], arrays["ids"])


def test_verify_ok_and_corrupted(packed):
    proc = zl("verify", packed)
    assert "OK, 4 tensors decoded, 4 checksums verified" in proc.stdout
    with zarkload.open(packed) as f:
        where = f.header_length + f.info("ids").payload_offset
    data = bytearray(packed.read_bytes())
    data[where] ^= 0xFF
    packed.write_bytes(bytes(data))
    proc = zl("verify", packed, check_code=1)
    fails = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    assert len(fails) == 1 and fails[0].startswith("FAIL ids:") and "checksum mismatch" in fails[0]
    assert "1 of 4 tensors failed" in proc.stdout


def test_verify_unreadable_file(tmp_path):
    junk = tmp_path / "junk.zark"
    junk.write_bytes(b"garbage" * 10)
    proc = zl("verify", junk, check_code=1)
    assert proc.stdout.startswith("FAIL")


def test_unpack_round_trips_through_pack(tmp_path, packed, arrays):
    out = tmp_path / "out.npz"
    zl("unpack", packed, out)
    zl("pack", out, tmp_path / "again.zark")
    got = zarkload.load(tmp_path / "again.zark")
    for name, expected in arrays.items():
        assert got[name].dtype == expected.dtype
        assert got[name].tobytes() == expected.tobytes()


def test_overlays_stack_and_keep_earlier_overrides(packed):
    zl("overlay", packed, "layers=3", "note=first")
    zl("overlay", packed, "chat=false")
    d = json.loads(zl("inspect", packed, "--json").stdout)
    assert d["metadata"] == {"general.name": "tiny", "layers": 3, "chat": False, "note": "first"}
    assert d["footer_overlay"]["present"] and d["footer_overlay"]["generation"] == 2
    zl("verify", packed)


@pytest.mark.parametrize("args,message", [
    (("overlay", "{f}", "general.alignment=64"), "general.alignment"),
    (("overlay", "{f}", "novalue"), "expected key=value"),
    (("inspect", "{f}.missing"), "No such file"),
])
def test_user_errors(packed, args, message):
    proc = zl(*(a.format(f=packed) for a in args), check_code=None)
    assert proc.returncode != 0
    assert message in proc.stdout + proc.stderr


def test_bench_reports_throughput(packed):
    proc = zl("bench", packed, "--repeat", "2")
    assert "GiB/s" in proc.stdout and "decode_payload_fd" in proc.stdout


# ---- verify: every checksum, coverage, and damage it must survive -------------------


def checksummed_file(path, kind: str, shape) -> None:
    """One I32 tensor "a" with the checksum of the bytes of np.arange(4), declared
    with `shape` (a zeroed dimension stands for a header altered after writing),
    and an intact tensor "b"."""
    payload = np.arange(4, dtype=np.int32).tobytes()
    field = (struct.pack("<I", zlib.crc32(payload)) + bytes(28) if kind == "crc32"
             else hashlib.sha256(payload).digest())
    code = {"crc32": 1, "sha256": 2}[kind]
    path.write_bytes(Container([Tensor("a", "I32", shape, 0, checksum_type=code, checksum=field),
                                Tensor("b", "I32", (4,), 16)], payload=payload * 2).build())


@pytest.mark.parametrize("kind", ["crc32", "sha256"])
def test_verify_checks_the_checksum_of_an_emptied_tensor(tmp_path, kind):
    path = tmp_path / "m.zark"
    checksummed_file(path, kind, (4,))
    assert "OK" in zl("verify", path).stdout
    checksummed_file(path, kind, (0,))
    proc = zl("verify", path, check_code=1)
    fails = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    assert len(fails) == 1 and fails[0].startswith("FAIL a:") and "checksum" in fails[0]
    assert "1 of 2 tensors failed" in proc.stdout


@pytest.mark.parametrize("checksum,uncovered", [(None, 4), ("crc32", 0), ("sha256", 0)])
def test_verify_reports_tensors_without_checksum(tmp_path, arrays, checksum, uncovered):
    path = tmp_path / "m.zark"
    zarkload.save(arrays, path, checksum=checksum)
    proc = zl("verify", path)
    if uncovered:
        assert f"{uncovered} of 4 tensors are not covered by any checksum" in proc.stdout
        assert "FAIL" in zl("verify", "--strict", path, check_code=1).stdout
    else:
        assert "every tensor is covered by a checksum" in proc.stdout
        zl("verify", "--strict", path)


def test_verify_names_a_tensor_that_cannot_load_and_goes_on(tmp_path):
    # A few bytes claiming a compressed tensor of a pebibyte, before an intact one.
    frame = bytes.fromhex("28b52ffd2000010000")  # an empty ZSTD frame
    path = tmp_path / "m.zark"
    path.write_bytes(Container(
        [Tensor("huge", "U8", (1 << 50,), 0, stored_nbytes=len(frame), tensor_flags=1, codec=1),
         Tensor("bad", "I32", (4,), 16, checksum_type=1, checksum=bytes(32)),
         Tensor("fine", "I32", (4,), 32)],
        payload=frame.ljust(16, b"\0") + bytes(32)).build())
    proc = zl("verify", path, check_code=1)
    assert "Traceback" not in proc.stdout + proc.stderr
    fails = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    assert [f.split(":")[0] for f in fails] == ["FAIL huge", "FAIL bad"]
    assert "2 of 3 tensors failed" in proc.stdout


# ---- what inspect shows of a file's contents --------------------------------------------


def test_inspect_shows_markup_and_escapes_literally(tmp_path):
    path = tmp_path / "m.zark"
    names = ["[/]", "[bold red]loud", "\x1b[2J\x1b[31mforged", "rtl\u202eevil"]
    zarkload.save({n: np.zeros(1, np.int8) for n in names}, path,
                  metadata={"note": "[/]", "esc": "\x1b]0;title\x07"})
    proc = zl("inspect", path)
    assert "\x1b" not in proc.stdout and "\u202e" not in proc.stdout
    for shown in ("[/]", "[bold red]loud", "\\x1b[2J\\x1b[31mforged", "rtl\\u202eevil"):
        assert shown in proc.stdout
    assert "\\x1b]0;title\\x07" in proc.stdout


def test_inspect_json_writes_non_finite_floats_as_strings(tmp_path):
    path = tmp_path / "f.zark"
    path.write_bytes(Container([Tensor("a", "F32", (2,))], payload=bytes(8), metadata={
        "nan": Typed(F64, math.nan), "inf": Typed(F64, math.inf), "ninf": Typed(F64, -math.inf),
        "list": Typed(ARRAY, [1.0, math.nan], F64), "x": Typed(F64, 0.5)}).build())

    def refuse(constant):
        raise AssertionError(f"not JSON: {constant}")

    d = json.loads(zl("inspect", path, "--json").stdout, parse_constant=refuse)
    assert d["metadata"] == {"nan": "NaN", "inf": "Infinity", "ninf": "-Infinity",
                             "list": [1.0, "NaN"], "x": 0.5}


# ---- unpack writes whatever names the tensors have --------------------------------------


def test_unpack_keeps_tensors_named_like_savez_arguments(tmp_path):
    tensors = {"allow_pickle": np.arange(3), "file": np.ones(2, np.float16),
               "a/b": np.zeros(1, np.int8), "bf": np.ones(2, ml_dtypes.bfloat16)}
    zarkload.save(tensors, tmp_path / "m.zark")
    zl("unpack", tmp_path / "m.zark", tmp_path / "out.npz")
    with np.load(tmp_path / "out.npz") as z:
        assert sorted(z.files) == sorted([*tensors, "__zarkload_dtypes__"])
        assert np.array_equal(z["allow_pickle"], tensors["allow_pickle"])
        assert np.array_equal(z["file"], tensors["file"])
    zl("pack", tmp_path / "out.npz", tmp_path / "again.zark")
    got = zarkload.load(tmp_path / "again.zark")
    for name, expected in tensors.items():
        assert got[name].dtype == expected.dtype and got[name].tobytes() == expected.tobytes()


# ---- one-line errors -------------------------------------------------------------------


@pytest.mark.parametrize("command", [
    ("inspect", "{fifo}"), ("inspect", "--json", "{fifo}"), ("verify", "{fifo}"),
    ("unpack", "{fifo}", "{dir}/o.npz"), ("overlay", "{fifo}", "a=1"), ("bench", "{fifo}"),
    ("pack", "{fifo}", "{dir}/o.zark"), ("pack", "{npz}", "{fifo}"),
    ("unpack", "{model}", "{fifo}"),
])
def test_fifo_paths_fail_at_once(tmp_path, packed, command):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    np.savez(tmp_path / "a.npz", a=np.arange(3))
    args = [a.format(fifo=fifo, dir=tmp_path, npz=tmp_path / "a.npz", model=packed)
            for a in command]
    proc = zl(*args, check_code=1)
    assert "not a regular file" in proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr


@pytest.mark.parametrize("args,message", [
    (("pack", "{empty}", "{model}"), "no arrays to pack"),
    (("pack", "{empty_npz}", "{model}"), "no arrays to pack"),
    (("pack", "{npz}", "{model}", "--metadata", "zark.chunk_directory.count=0"),
     "'zark.chunk_directory.count' describes the file's layout"),
    (("pack", "{npz}", "{model}", "--metadata", "general.alignment=64"), "disagrees"),
    (("pack", "{npz}", "{model}", "--metadata", f"x={-2**64}"), f"x={-2**64}: integers below"),
    (("overlay", "{model}", f"x={-2**64}"), f"x={-2**64}: integers below"),
    (("overlay", "{model}", "zark.moe.expert_table.format=v2"), "describes the file's layout"),
    (("pack", "{npz}", "{tmp}/missing/o.zark"), "missing/o.zark"),
])
def test_refused_commands_leave_the_file_and_say_why_in_one_line(tmp_path, packed, args,
                                                                   message):
    (tmp_path / "empty").mkdir()
    np.savez(tmp_path / "empty.npz")
    np.savez(tmp_path / "a.npz", a=np.arange(3))
    before = packed.read_bytes()
    proc = zl(*(a.format(empty=tmp_path / "empty", empty_npz=tmp_path / "empty.npz",
                         npz=tmp_path / "a.npz", model=packed, tmp=tmp_path) for a in args),
              check_code=1)
    assert message in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert packed.read_bytes() == before
    zl("verify", packed)


def test_pack_of_a_single_npy(tmp_path):
    np.save(tmp_path / "w.npy", np.arange(5, dtype=np.int16))
    zl("pack", tmp_path / "w.npy", tmp_path / "w.zark")
    assert np.array_equal(zarkload.load(tmp_path / "w.zark")["w"], np.arange(5, dtype=np.int16))


@pytest.mark.parametrize("target", ["directory", "file"])
def test_clean_removes_stale_partial_files(tmp_path, packed, target):
    from zarkload.saving import replace as _replace
    stale = tmp_path / f"{_replace.partial_prefix(packed.name)}0123abcd.zkpart"
    other = tmp_path / f"{_replace.partial_prefix('other.zark')}0123abcd.zkpart"
    for p in (stale, other):
        p.write_bytes(b"left by a killed save")
    proc = zl("clean", tmp_path if target == "directory" else packed)
    removed = 2 if target == "directory" else 1
    assert f"{removed} stale partial files removed" in proc.stdout and not stale.exists()
    assert packed.exists() and other.exists() == (target == "file")


def chunked_file(path, checksummed: list[bool], corrupt: int | None = None) -> None:
    """One chunked I32 tensor "c" of 8 elements in two raw chunks of 16 bytes;
    the chunks flagged in `checksummed` carry a CRC-32, and chunk `corrupt`
    has a stored byte changed after its checksum was taken."""
    payload = bytearray(np.arange(8, dtype=np.int32).tobytes())
    chunks = []
    for i, has in enumerate(checksummed):
        part = bytes(payload[16 * i:16 * i + 16])
        chunks.append(Chunk(0, i, 16 * i, 16, 16 * i, 16, checksum_type=int(has),
                            checksum=struct.pack("<I", zlib.crc32(part)) + bytes(28) if has
                            else bytes(32)))
    if corrupt is not None:
        payload[16 * corrupt] ^= 1
    path.write_bytes(Container([Tensor("c", "I32", (8,), 0, storage_format="chunked_raw_dense")],
                               chunks=chunks, payload=bytes(payload)).build())


@pytest.mark.parametrize("checksummed,corrupt,code,line", [
    ([True, True], None, 0, "every tensor is covered by a checksum"),
    ([True, False], None, 0, "1 of 1 tensors are not covered by any checksum"),
    ([True, True], 1, 1, "FAIL c: "),
    ([False, True], 1, 1, "chunk 1 CRC-32 checksum mismatch"),
])
def test_verify_checks_every_chunk(tmp_path, checksummed, corrupt, code, line):
    path = tmp_path / "c.zark"
    chunked_file(path, checksummed, corrupt)
    assert line in zl("verify", path, check_code=code).stdout


@pytest.mark.parametrize("writer,lines,coverage", [
    ("save", ["directory checksum verified", "header checksum verified"], "header"),
    ("directory-only", ["directory checksum verified", "the metadata carries no checksum"],
     "directories"),
    ("older", ["the directory carries no checksum"], None),
])
def test_verify_says_which_checksums_cover_the_header(tmp_path, writer, lines, coverage):
    path = tmp_path / "m.zark"
    payload = np.arange(4, dtype=np.int32).tobytes()
    if writer == "save":
        zarkload.save({"a": np.arange(4, dtype=np.int32)}, path, checksum="crc32")
    else:
        crc = struct.pack("<I", zlib.crc32(payload)) + bytes(28)
        c = Container([Tensor("a", "I32", (4,), checksum_type=1, checksum=crc)], payload=payload)
        path.write_bytes((c.sealed() if writer == "directory-only" else c).build())
    # Files from before directory checksums still pass --strict on their tensors.
    proc = zl("verify", "--strict", path)
    assert "every tensor is covered by a checksum" in proc.stdout
    for line in lines:
        assert line in proc.stdout
    assert ("header checksum verified" in proc.stdout) == (coverage == "header")
    assert json.loads(zl("verify", "--json", path).stdout)["headers_without_checksum"] == \
        ([] if coverage == "header" else [str(path)])
    assert json.loads(zl("inspect", "--json", path).stdout)["header_checksum"] == coverage


@pytest.mark.parametrize("checksummed,shown", [
    ([True, True], "crc32"),
    ([True, False], "crc32 on 1 of 2 chunks"),
    ([False, False], None),
])
def test_inspect_shows_the_checksums_chunks_carry(tmp_path, checksummed, shown):
    path = tmp_path / "c.zark"
    chunked_file(path, checksummed)
    assert json.loads(zl("inspect", path, "--json").stdout)["tensors"][0]["checksum"] == shown
    row = next(line for line in zl("inspect", path).stdout.splitlines()
               if line.split("\t")[0] == "c")
    assert (shown in row) if shown else ("crc32" not in row)


def test_inspect_shows_the_checksum_of_a_saved_chunked_tensor(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"w": np.arange(4096, dtype=np.float32)}, path, compression="zstd",
                  chunk_size=4096, checksum="sha256")
    tensor = json.loads(zl("inspect", path, "--json").stdout)["tensors"][0]
    assert tensor["chunks"] == 4 and tensor["checksum"] == "sha256"


@pytest.mark.parametrize("options,code,line", [
    ({"checksum": "crc32"}, 0, "every tensor is covered by a checksum (2 empty"),
    ({"checksum": "sha256", "compression": "zstd"}, 0, "every tensor is covered"),
    ({"checksum": "crc32", "compression": "zstd", "chunk_size": 64}, 0, "every tensor is covered"),
    ({}, 1, "1 of 3 tensors are not covered by any checksum"),
])
def test_strict_verify_does_not_count_empty_tensors(tmp_path, options, code, line):
    path = tmp_path / "m.zark"
    zarkload.save({"w": np.arange(100, dtype=np.float32), "empty": np.zeros((0, 4), np.float32),
                   "none": np.zeros(0, np.int8)}, path, **options)
    assert line in zl("verify", "--strict", path, check_code=code).stdout


# ---- destinations that name a directory ---------------------------------------------


@pytest.fixture
def sources(tmp_path):
    import safetensors.numpy
    model, npz, st = tmp_path / "m.zark", tmp_path / "a.npz", tmp_path / "m.safetensors"
    arrays = {"a": np.arange(300, dtype=np.float32), "b": np.ones((4, 4), np.int16)}
    zarkload.save(arrays, model)
    np.savez(npz, **arrays)
    safetensors.numpy.save_file(arrays, str(st))
    return {"model": model, "npz": npz, "st": st}


@pytest.mark.parametrize("command,message", [
    (("export", "{model}", "{model}/"), "a file of that name is there"),
    (("convert", "{st}", "{out}/"), "needs shard_size"),
    (("convert", "{npz}", "{out}/"), "needs shard_size"),
    (("pack", "{npz}", "{out}/"), "ends in a separator"),
    (("unpack", "{model}", "{out}/"), "ends in a separator"),
])
def test_one_file_is_not_written_where_a_directory_is_named(tmp_path, sources, command,
                                                              message):
    before = sorted(os.listdir(tmp_path))
    proc = zl(*(a.format(out=tmp_path / "out", **sources) for a in command), check_code=1)
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert proc.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


def test_export_into_a_directory_named_makes_it(tmp_path, sources):
    zl("export", sources["model"], f"{tmp_path / 'out'}/")
    assert os.listdir(tmp_path / "out") == ["model.safetensors"]


@pytest.mark.parametrize("source", ["st", "npz"])
def test_sharded_convert_makes_the_directory_named(tmp_path, sources, source):
    zl("convert", sources[source], f"{tmp_path / 'out'}/", "--shard-size", "1KiB")
    assert (tmp_path / "out" / "model.zark.index.json").is_file()
    got = zarkload.load(tmp_path / "out")
    assert np.array_equal(got["a"], np.arange(300, dtype=np.float32))


SAME_FILE = [
    ("convert", "st", "the same name"), ("convert", "st", "a hard link"),
    ("export", "model", "the same name"), ("export", "model", "a symbolic link"),
    ("pack", "npz", "the same name"), ("pack", "npy", "a symbolic link"),
    ("unpack", "model", "the same name"), ("unpack", "model", "a hard link"),
]


@pytest.mark.parametrize("command,source,form", SAME_FILE,
                         ids=[f"{c[0]}-{c[2]}" for c in SAME_FILE])
def test_a_destination_that_is_the_source_is_refused(tmp_path, sources, command, source, form):
    if source == "npy":
        sources["npy"] = tmp_path / "a.npy"
        np.save(sources["npy"], np.arange(5, dtype=np.int32))
    src = sources[source]
    dst = src if form == "the same name" else tmp_path / "other"
    if form == "a hard link":
        os.link(src, dst)
    elif form == "a symbolic link":
        dst.symlink_to(src)
    before = src.read_bytes()
    proc = zl(command, src, dst, check_code=1)
    assert f"'{src}' and '{dst}' are the same file" in proc.stderr
    assert src.read_bytes() == before


# ---- clean ----------------------------------------------------------------------------


@pytest.mark.parametrize("target,code,line", [
    ("/no/such/dir", 1, "No such file or directory"),
    ("{dir}/missing.zark", 1, "no partial files of that name"),
    ("{dir}/model.zark/", 1, "Not a directory"),
    ("{dir}/gone.zark", 0, "1 stale partial files removed"),   # its first save was killed
    ("{dir}", 0, "1 stale partial files removed"),
])
def test_clean_of_a_path_that_is_not_there(tmp_path, packed, target, code, line):
    from zarkload.saving import replace as _replace
    stale = tmp_path / f"{_replace.partial_prefix('gone.zark')}0123abcd.zkpart"
    stale.write_bytes(b"left by a killed first save")
    proc = zl("clean", target.format(dir=tmp_path), check_code=code)
    assert line in (proc.stdout if code == 0 else proc.stderr)
    assert stale.exists() == (code != 0) and packed.exists()


# ---- a reader that goes away ------------------------------------------------------------


@pytest.mark.parametrize("command", [
    ("inspect", "--json", "{model}"), ("inspect", "{model}"), ("verify", "{model}"),
    ("clean", "{dir}"), ("overlay", "{model}", "a=1"),
])
def test_closed_pipe_ends_the_command_quietly(tmp_path, packed, command):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([sys.executable, "-m", "zarkload",
                               *(a.format(model=packed, dir=tmp_path) for a in command)],
                              stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=120,
                              env=clean_env(COLUMNS="250"))
    finally:
        os.close(write_end)
    assert (proc.returncode, proc.stderr) == (141, "")


def _output(kind: str) -> tuple[list[str], int | None, list[int]]:
    """(the command's prefix, the descriptor it gets as standard output,
    descriptors to close after) for standard output `kind`."""
    if kind == "closed":  # as the shell's 1>&- leaves it
        return ["sh", "-c", 'exec "$@" 1>&-', "sh"], None, []
    if kind == "read-only":
        fd = os.open(os.devnull, os.O_RDONLY)
        return [], fd, [fd]
    if kind == "full":
        fd = os.open("/dev/full", os.O_WRONLY)
        return [], fd, [fd]
    # A terminal whose other side has gone: every write fails with EIO.
    leader, follower = os.openpty()
    os.close(leader)
    return [], follower, [follower]


@pytest.mark.parametrize("output, words", [
    ("closed", "standard output is closed"),           # 1>&-
    ("read-only", "Bad file descriptor"),              # 1</dev/null
    ("full", "No space left on device"),               # >/dev/full
    ("hung-up terminal", "Input/output error"),
])
@pytest.mark.parametrize("command", [("inspect", "{model}"), ("inspect", "--json", "{model}"),
                                     ("verify", "--json", "{model}")])
def test_standard_output_that_takes_no_writes_is_one_line_and_a_failure(packed, output, words,
                                                                        command):
    prefix, stdout, opened = _output(output)
    try:
        proc = subprocess.run([*prefix, sys.executable, "-m", "zarkload",
                               *(a.format(model=packed) for a in command)],
                              stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120,
                              env=clean_env())
    finally:
        for fd in opened:
            os.close(fd)
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and len(lines) == 1, proc.stderr
    assert lines[0].startswith(f"zarkload {command[0]}: ") and words in lines[0], lines


def test_reader_that_stops_early_ends_inspect_quietly(tmp_path):
    path = tmp_path / "many.zark"
    zarkload.save({f"layers.{i}.weight": np.zeros(2, np.float32) for i in range(2000)}, path)
    proc = subprocess.Popen([sys.executable, "-m", "zarkload", "inspect", "--json", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    assert proc.stdout.readline() == b"{\n"
    proc.stdout.close()  # as `head -1` does
    _, stderr = proc.communicate(timeout=120)
    assert (proc.returncode, stderr) == (141, b"")
