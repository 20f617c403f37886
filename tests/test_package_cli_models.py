"""The command line on sharded models, in pipes, logs and terminals, and with
typed metadata values: each command run as a user runs it, in a subprocess."""

from __future__ import annotations

import fcntl
import json
import os
import re
import struct
import subprocess
import sys
import termios
import time
import zipfile

import ml_dtypes
import numpy as np
import pytest
import safetensors.numpy

import zarkload
from conftest import clean_env
from zarkload.loading.sharded import index_document

LONG_NAME = "model.layers.0.self_attn.q_proj.weight_with_a_name_wider_than_any_column"


def zl(*args: object, check_code: int | None = 0, **env: str) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=clean_env(**env))
    if check_code is not None:
        assert proc.returncode == check_code, proc.stdout + proc.stderr
    return proc


def in_terminal(*args: object, columns: int = 100) -> tuple[int, str]:
    """Runs a command with standard output and error on a pseudo-terminal;
    returns its status and everything it showed there."""
    leader, follower = os.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    env = clean_env(TERM="xterm-256color")
    env.pop("COLUMNS", None)
    proc = subprocess.Popen([sys.executable, "-m", "zarkload", *map(str, args)],
                            stdin=subprocess.DEVNULL, stdout=follower, stderr=follower, env=env)
    os.close(follower)
    shown = bytearray()
    while True:
        try:
            block = os.read(leader, 65536)
        except OSError:  # EIO: every writer has gone
            break
        if not block:
            break
        shown += block
    os.close(leader)
    return proc.wait(timeout=120), shown.decode("utf-8", "replace")


@pytest.fixture
def weights():
    rng = np.random.default_rng(5)
    return {f"model.layers.{i}.mlp.up_proj.weight": rng.normal(0, 0.02, (64, 64)).astype(
        np.float32) for i in range(4)} | {LONG_NAME: np.arange(12, dtype=np.int32)}


@pytest.fixture
def sharded(tmp_path, weights):
    """A sharded model of three or more containers, converted from safetensors."""
    source = tmp_path / "model.safetensors"
    safetensors.numpy.save_file(weights, str(source))
    out = tmp_path / "out"
    zl("convert", source, f"{out}/", "--shard-size", "20KiB", "--checksum", "crc32")
    assert len(list(out.glob("*.zark"))) >= 3
    return out


# ---- sharded models in every command that reads one -----------------------------


@pytest.mark.parametrize("form", ["directory", "index"])
def test_inspect_and_verify_span_every_container(sharded, weights, form):
    target = sharded if form == "directory" else sharded / "model.zark.index.json"
    d = json.loads(zl("inspect", "--json", target).stdout)
    assert [t["name"] for t in d["tensors"]] == list(weights)
    assert len(d["containers"]) == len(list(sharded.glob("*.zark")))
    assert {t["container"] for t in d["tensors"]} == {
        os.path.basename(c["path"]) for c in d["containers"]}
    report = json.loads(zl("verify", "--json", target).stdout)
    assert report["ok"] and report["checksums_verified"] == len(weights)
    assert [(t["name"], t["status"], t["checksum"]) for t in report["tensors"]] == [
        (n, "ok", "crc32") for n in weights]
    text = zl("verify", target).stdout
    assert f"OK, {len(weights)} tensors in {len(d['containers'])} containers decoded" in text


def test_verify_of_a_sharded_model_reports_a_damaged_container_and_goes_on(sharded, weights):
    container = sorted(sharded.glob("*.zark"))[0]
    with zarkload.open(container) as f:
        name = f.keys()[0]
        info = f.info(name)
        start = f.header_length + info.chunks[0]["payload_offset"] if info.chunks else \
            f.header_length + info.payload_offset
    data = bytearray(container.read_bytes())
    data[start + 5] ^= 0xFF
    container.write_bytes(bytes(data))
    report = json.loads(zl("verify", "--json", sharded, check_code=1).stdout)
    failed = [t for t in report["tensors"] if t["status"] == "failed"]
    assert [t["name"] for t in failed] == [name] and "checksum mismatch" in failed[0]["error"]
    assert len(report["tensors"]) == len(weights) and not report["ok"]
    assert f"1 of {len(weights)} tensors in" in zl("verify", sharded, check_code=1).stdout


def damage_payload(container) -> str:
    """Flips a byte of the first tensor's stored bytes; returns its name."""
    with zarkload.open(container) as f:
        name = f.keys()[0]
        info = f.info(name)
        start = f.header_length + (info.chunks[0]["payload_offset"] if info.chunks
                                   else info.payload_offset)
    data = bytearray(container.read_bytes())
    data[start + 5] ^= 0xFF
    container.write_bytes(bytes(data))
    return name


# (what is done to the container, words of the error beside its name); the
# parser's own words for a damaged file are its business, not this test's.
CONTAINER_FAULTS = {
    "missing": (lambda c: c.unlink(), "No such file or directory"),
    "not a container": (lambda c: c.write_bytes(b"junk" * 64), ""),
    "cut short": (lambda c: c.write_bytes(c.read_bytes()[:40]), ""),
    # A container the index was not written with: the shard set says so first.
    "another container": (lambda c: zarkload.save({"stray": np.zeros(3)}, c),
                          "comes from another conversion than the index"),
}


@pytest.mark.parametrize("fault", CONTAINER_FAULTS)
def test_verify_of_a_sharded_model_reports_every_container(sharded, weights, fault):
    """A container missing or unusable is an entry of its own, naming the
    index; the other containers are still checked, damage in them included."""
    make, words = CONTAINER_FAULTS[fault]
    containers = sorted(sharded.glob("*.zark"))
    index = sharded / "model.zark.index.json"
    document = json.loads(index.read_text())
    listed = document["weight_map"]
    bad, damaged = containers[1], containers[-1]
    with zarkload.open(bad) as f:
        lost = f.keys()
    broken = damage_payload(damaged)
    make(bad)
    report = json.loads(zl("verify", "--json", sharded, check_code=1).stdout)
    assert not report["ok"] and report["containers"] == len(containers)
    (entry,) = report["failed_containers"]
    assert entry["container"] == bad.name and entry["index"] == str(index)
    assert bad.name in entry["error"] and words in entry["error"]
    assert entry["listed_tensors"] == lost
    checked = [t["name"] for t in report["tensors"]]
    stray = ["stray"] if fault == "another container" else []
    assert checked == [n for shard in document["shards"]
                       for n in (stray if shard == bad.name else
                                 [t for t in listed if listed[t] == shard])]
    assert [t["name"] for t in report["tensors"] if t["status"] == "failed"] == [broken]
    text = zl("verify", sharded, check_code=1).stdout
    assert f"FAIL {index}: container {bad.name}: " in text and f"FAIL {broken}: " in text
    assert f"{sharded}: 1 of {len(containers)} containers failed" in text
    assert f"{sharded}: 1 of {len(checked)} tensors in " in text


@pytest.mark.parametrize("form", ["directory", "index"])
def test_unpack_and_bench_take_a_sharded_model(tmp_path, sharded, weights, form):
    target = sharded if form == "directory" else sharded / "model.zark.index.json"
    zl("unpack", target, tmp_path / "all.npz")
    with np.load(tmp_path / "all.npz") as z:
        assert sorted(z.files) == sorted(weights)
        assert all(np.array_equal(z[n], weights[n]) for n in weights)
    text = zl("bench", target, "--repeat", "1").stdout
    total = sum(a.nbytes for a in weights.values())
    row = next(line.split("\t") for line in text.splitlines() if line.startswith("zarkload.load"))
    assert row[1] == str(len(weights)) and row[2] == zarkload.common.progress.size(total)


# ---- converting again into the same directory -----------------------------------------


def test_reconverting_with_fewer_shards_removes_the_containers_left_over(tmp_path, sharded,
                                                                          weights):
    before = sorted(p.name for p in sharded.glob("*.zark"))
    unrelated = sharded / "notes-00001-of-00002.zark"
    unrelated.write_bytes(b"not ours to remove")
    zl("convert", tmp_path / "model.safetensors", sharded, "--shard-size", "1GiB")
    assert sorted(p.name for p in sharded.glob("*.zark")) == sorted(
        ["model-00001-of-00001.zark", unrelated.name])
    assert "model-00001-of-00001.zark" not in before
    got = zarkload.load(sharded)
    assert all(np.array_equal(got[n], weights[n]) for n in weights)


def test_a_failed_reconversion_keeps_the_old_model(tmp_path, sharded, weights):
    before = sorted(p.name for p in sharded.glob("*.zark"))
    (tmp_path / "bad.safetensors").write_bytes(b"\x10" + b"\0" * 7 + b'{"a": 1}' + b"\0" * 8)
    zl("convert", tmp_path / "bad.safetensors", sharded, "--shard-size", "1GiB", check_code=1)
    assert sorted(p.name for p in sharded.glob("*.zark")) == before
    assert sorted(zarkload.load(sharded)) == sorted(weights)


@pytest.mark.parametrize("newer", [False, True])
def test_clean_removes_containers_the_index_no_longer_lists(sharded, newer):
    orphan = sharded / "model-00007-of-00009.zark"
    orphan.write_bytes(b"ZARK left by an earlier conversion")
    index = sharded / "model.zark.index.json"
    stamp = index.stat().st_mtime
    # A container newer than the index belongs to a conversion still running.
    os.utime(orphan, (stamp + 60, stamp + 60) if newer else (stamp - 60, stamp - 60))
    link = sharded / "model-00008-of-00009.zark"
    link.symlink_to(orphan)
    os.utime(link, (stamp - 60, stamp - 60), follow_symlinks=False)
    text = zl("clean", sharded).stdout
    assert orphan.exists() == newer and link.is_symlink()
    assert ("containers of earlier conversions removed" in text) != newer
    zarkload.load(sharded)


CLEAN_CASES = {
    # case: whether clean removes the container a-00009-of-00009.zark (or its suffixed form)
    "listed by another index": False,
    "named in the alternate form, listed by none": True,
    "listed by none, beside an index that cannot be read": False,
}


@pytest.mark.parametrize("case", list(CLEAN_CASES))
def test_clean_removes_only_containers_no_index_lists(tmp_path, weights, case):
    d = tmp_path / "d"
    d.mkdir()
    safetensors.numpy.save_file(weights, str(tmp_path / "w.safetensors"))
    zl("convert", tmp_path / "w.safetensors", d / "a.zark.index.json", "--shard-size", "20KiB")
    index = d / "a.zark.index.json"
    name = ("a-00001-of-00003.alt.zark" if case.startswith("named")
            else "a-00009-of-00009.zark")
    zarkload.save({"x": np.ones(3, np.float32)}, d / name)
    stamp = index.stat().st_mtime
    os.utime(d / name, (stamp - 60, stamp - 60))
    if case == "listed by another index":
        (d / "b.zark.index.json").write_text(json.dumps(
            index_document([name], {"x": name})))
    elif case.endswith("cannot be read"):
        (d / "c.zark.index.json").write_text("{not json")
    zl("clean", d)
    assert (d / name).exists() != CLEAN_CASES[case]
    assert sorted(zarkload.load(index)) == sorted(weights)
    if case == "listed by another index":
        assert sorted(zarkload.load(d / "b.zark.index.json")) == ["x"]


# ---- output for pipes, logs and terminals ---------------------------------------------


def test_piped_inspect_prints_whole_names_in_tab_separated_rows(sharded, weights):
    text = zl("inspect", sharded, COLUMNS="40").stdout
    rows = [line.split("\t") for line in text.splitlines() if not line.startswith("#")]
    header = next(r for r in rows if r[0] == "name")
    assert header[-1] == "container"
    names = [r[0] for r in rows[rows.index(header) + 1:]]
    assert names == list(weights)
    assert "─" not in text and "…" not in text
    grep = subprocess.run(f"{sys.executable} -m zarkload inspect {sharded} | grep self_attn",
                          shell=True, capture_output=True, text=True, env=clean_env())
    assert grep.stdout.split("\t")[0] == LONG_NAME


def test_inspect_on_a_terminal_draws_a_table(sharded):
    code, shown = in_terminal("inspect", sharded)
    assert code == 0 and "┏" in shown and "name" in shown and "\t" not in shown


def test_verify_json_keeps_the_exit_status(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.zeros(8, np.float32), "e": np.zeros(0, np.int8)}, path)
    for strict, code in ((False, 0), (True, 1)):
        args = ["verify", "--json", path] + (["--strict"] if strict else [])
        report = json.loads(zl(*args, check_code=code).stdout)
        assert report["ok"] == (code == 0) and report["uncovered"] == 1
        assert report["tensors"][0] == {"name": "a", "status": "ok", "checksum": None,
                                        "covered": False, "error": None}
    (tmp_path / "junk.zark").write_bytes(b"junk" * 10)
    report = json.loads(zl("verify", "--json", tmp_path / "junk.zark", check_code=1).stdout)
    assert not report["ok"] and report["error"]


@pytest.fixture
def npz(tmp_path):
    path = tmp_path / "w.npz"
    np.savez(path, **{f"w{i}": np.full((256, 256), i, np.float32) for i in range(6)})
    return path


@pytest.mark.parametrize("command", [
    ("convert", "{st}", "{tmp}/c.zark"),
    ("export", "{model}", "{tmp}/e.safetensors"),
    ("pack", "{npz}", "{tmp}/p.zark"),
    ("pack", "{npy}", "{tmp}/q.zark"),
    ("unpack", "{model}", "{tmp}/u.npz"),
    ("verify", "{model}"),
])
def test_progress_into_a_log_is_plain_lines_in_binary_units(tmp_path, npz, command):
    model = tmp_path / "m.zark"
    with np.load(npz) as z:
        arrays = {k: z[k] for k in z.files}
    zarkload.save(arrays, model)
    safetensors.numpy.save_file(arrays, str(tmp_path / "m.safetensors"))
    (tmp_path / "npy").mkdir()
    np.save(tmp_path / "npy" / "w0.npy", arrays["w0"])
    args = [a.format(tmp=tmp_path, st=tmp_path / "m.safetensors", model=model, npz=npz,
                     npy=tmp_path / "npy") for a in command]
    assert zl(*args).stderr == ""  # nothing unless asked, off a terminal
    log = zl(*args, "--progress").stderr
    lines = log.splitlines()
    assert lines and all(re.fullmatch(r"[\w .-]+: [\d.]+ (B|KiB|MiB) of [\d.]+ (B|KiB|MiB), "
                                      r"(\d+%|done), \d+ s, ([\d.]+ (B|KiB|MiB|GiB)|-)/s", line)
                         for line in lines), log
    assert lines[-1].split(", ")[1] == "done" and "\x1b" not in log and "MB" not in log


def test_progress_line_is_in_the_log_while_the_job_runs(tmp_path):
    """The first line is flushed when a step starts, not when the command ends."""
    path = tmp_path / "big.npz"
    with zipfile.ZipFile(path, "w") as z:
        for i in range(3):
            with z.open(f"w{i}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.zeros(8 << 20, np.float32))
    log = open(tmp_path / "log", "wb")
    proc = subprocess.Popen([sys.executable, "-m", "zarkload", "pack", str(path),
                             str(tmp_path / "o.zark"), "--zstd", "1", "--progress"],
                            stdout=subprocess.DEVNULL, stderr=log, env=clean_env())
    seen_while_running = False
    while proc.poll() is None and not seen_while_running:
        time.sleep(0.05)
        seen_while_running = "writing" in (tmp_path / "log").read_text() \
            and proc.poll() is None
    assert proc.wait(timeout=120) == 0
    log.close()
    assert seen_while_running, (tmp_path / "log").read_text()


def test_progress_on_a_terminal_is_a_bar_in_binary_units(tmp_path, npz):
    code, shown = in_terminal("pack", npz, tmp_path / "p.zark", "--zstd", "1")
    assert code == 0 and "MiB" in shown and "MB/s" not in shown and "None" not in shown


def test_version_and_help():
    assert zl("--version").stdout.strip() == f"zarkload {zarkload.__version__}"
    top = zl("--help").stdout
    for command in ("inspect", "verify", "pack", "unpack", "overlay", "bench", "clean",
                    "convert", "export"):
        assert re.search(rf"^\s+{command}\s+\w", top, re.M), command
    for command in ("inspect", "verify", "unpack", "bench", "export"):
        assert "shard index" in zl(command, "--help").stdout
    for command in ("pack", "convert", "overlay"):
        assert "KEY:json=" in zl(command, "--help", COLUMNS="100").stdout


# ---- typed values -----------------------------------------------------------------------


@pytest.mark.parametrize("given,stored", [
    ("v=1.10", "1.10"),
    ("v=0123", "0123"),
    ("v=2.50", "2.50"),
    ("v=1e06", "1e06"),
    ("v=1e5", 100000.0),
    ("v=1.0", 1.0),
    ("v=+5", "+5"),
    ("v=nan", "nan"),
    ("v=12", 12),
    ("v=-3", -3),
    ("v=0.5", 0.5),
    ("v=True", True),
    ("v:str=12", "12"),
    ("v:str=true", "true"),
    ("v:int=0123", 123),
    ("v:float=1.10", 1.1),
    ("v:bool=false", False),
    ("v:json=[1,2]", [1, 2]),
    ('v:json=["a","b"]', ["a", "b"]),
    ("v:json=3.5", 3.5),
    ("a:b=c", None),  # an unknown type is part of the key
])
def test_typed_values(tmp_path, given, stored):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.zeros(2, np.float32)}, path)
    zl("overlay", path, given)
    expected = {"a:b": "c"} if stored is None else {"v": stored}
    assert zarkload.open(path).metadata == expected
    src = tmp_path / "s.npz"
    np.savez(src, a=np.zeros(2, np.float32))
    zl("pack", src, tmp_path / "p.zark", "--metadata", given)
    zl("convert", src, tmp_path / "c.zark", "--metadata", given)
    for out in ("p.zark", "c.zark"):
        meta = zarkload.open(tmp_path / out).metadata
        assert {k: v for k, v in meta.items() if k in expected} == expected
        assert all(type(meta[k]) is type(v) for k, v in expected.items())


@pytest.mark.parametrize("given,message", [
    ("v:int=1.5", "not a int value"),
    ("v:bool=yes", "a bool is true or false"),
    ("v:json=[1,", "not a json value"),
    (":int=3", "no key"),
    ("v:json=[[1]]", "a list must hold only str or only numbers"),
])
def test_typed_values_refused(tmp_path, given, message):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.zeros(2, np.float32)}, path)
    before = path.read_bytes()
    proc = zl("overlay", path, given, check_code=1)
    assert message in proc.stderr and "Traceback" not in proc.stderr
    assert path.read_bytes() == before


# ---- pack's sources -----------------------------------------------------------------------


@pytest.mark.parametrize("content,message", [
    (b"shopping list\nmilk\n", "not an .npz archive or .npy file"),
    (b"", "not an .npz archive or .npy file"),
    (b"\x0f" + b"\0" * 7 + b'{"a": "b"}     ', "is a safetensors file; convert it with "
                                                "`zarkload convert`"),
])
def test_pack_names_what_its_source_is_not(tmp_path, content, message):
    (tmp_path / "notes.txt").write_bytes(content)
    proc = zl("pack", tmp_path / "notes.txt", tmp_path / "o.zark", check_code=1)
    assert message in proc.stderr and "allow_pickle" not in proc.stderr
    assert not (tmp_path / "o.zark").exists()


def test_pack_of_an_npz_keeps_dtypes_alignment_and_options(tmp_path):
    bf = np.arange(6, dtype=np.float32).astype(ml_dtypes.bfloat16)
    src = tmp_path / "a.npz"
    np.savez(src, bf=bf.view(np.uint16), w=np.ones((300, 300), np.float32),
             __zarkload_dtypes__=np.array(json.dumps({"bf": "BF16"})))
    zl("pack", src, tmp_path / "o.zark", "--zstd", "1", "--checksum", "sha256",
       "--alignment", "4096", "--segments", "none")
    with zarkload.open(tmp_path / "o.zark") as f:
        assert f.info("bf").dtype == "BF16" and f.info("w").checksum_kind == "sha256"
        assert f.info("w").compression == "zstd" and f.metadata["general.alignment"] == 4096
        assert f.header_length % 4096 == 0
        assert np.array_equal(f.get("bf"), bf)
    np.savez(tmp_path / "empty.npz")
    assert "no arrays to pack" in zl("pack", tmp_path / "empty.npz", tmp_path / "e.zark",
                                     check_code=1).stderr
