"""How saves replace files: beside and renamed, checked, keeping mode, owner and links,
and what a failed or killed save leaves behind."""

from __future__ import annotations

import fcntl
import os
import signal
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zarkload
from conftest import clean_env, run_python
from zarkload.saving import replace as _replace

OLD = {"old": np.arange(3, dtype=np.int32)}
NEW = {"new": np.arange(1 << 16, dtype=np.int64)}


def save_container(path, tensors=NEW, **kwargs):
    zarkload.save(tensors, path, **kwargs)


def save_kv(path, tensors=NEW, **kwargs):
    zarkload.kv.save(path, [{"name": k, "data": v} for k, v in tensors.items()], **kwargs)


def names_in(path) -> list[str]:
    """The tensor (or block) names in the file at `path`, whichever kind it is."""
    with open(path, "rb") as fh:
        magic = fh.read(4)
    if magic == b"ZRKV":
        with zarkload.kv.open(path) as f:
            return [e.name for e in f.entries]
    with zarkload.open(path) as f:
        return f.keys()


# Each replacement rule holds for both kinds of file the package saves.
SAVERS = pytest.mark.parametrize("saver", [save_container, save_kv], ids=["save", "kv.save"])


@SAVERS
def test_replaced_file_keeps_its_mode(tmp_path, saver):
    path = tmp_path / "private.bin"
    saver(path, OLD)
    os.chmod(path, 0o600)
    saver(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert names_in(path) == ["new"]


@SAVERS
@pytest.mark.skipif(os.geteuid() != 0, reason="changing a file's owner needs root")
def test_replaced_file_keeps_its_owner(tmp_path, saver):
    path = tmp_path / "owned.bin"
    saver(path, OLD)
    os.chown(path, 4321, 4322)
    saver(path)
    st = os.stat(path)
    assert (st.st_uid, st.st_gid) == (4321, 4322)


@SAVERS
def test_symlink_keeps_pointing_at_the_replaced_file(tmp_path, saver):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "model.bin"
    saver(real, OLD)
    link = tmp_path / "link.bin"
    link.symlink_to(os.path.relpath(real, tmp_path))
    saver(link)
    assert link.is_symlink() and names_in(real) == ["new"]
    assert sorted(os.listdir(tmp_path / "real")) == ["model.bin"]


@SAVERS
def test_new_file_through_dangling_symlink(tmp_path, saver):
    link = tmp_path / "link.bin"
    link.symlink_to("target.bin")
    saver(link)
    assert link.is_symlink() and names_in(tmp_path / "target.bin") == ["new"]


@SAVERS
def test_name_at_the_file_system_limit(tmp_path, saver):
    path = tmp_path / ("m" * 255)
    saver(path)
    assert names_in(path) == ["new"]
    assert os.listdir(tmp_path) == ["m" * 255]


@SAVERS
@pytest.mark.parametrize("target,message", [
    ("missing/model.bin", "No such file or directory"),
    ("a_directory", "Is a directory"),
    ("a_fifo", "not a regular file"),
    # A separator at the end names a directory, even where there is none.
    ("new_directory/", "ends in a separator"),
    ("a_directory/", "ends in a separator"),
    ("a_file/", "ends in a separator"),
])
def test_unreplaceable_destination_is_named(tmp_path, saver, target, message):
    (tmp_path / "a_directory").mkdir()
    os.mkfifo(tmp_path / "a_fifo")
    (tmp_path / "a_file").write_bytes(b"kept")
    path = os.path.join(tmp_path, target)
    with pytest.raises(OSError, match=message) as e:
        saver(path)
    assert e.value.filename == path
    assert sorted(os.listdir(tmp_path)) == ["a_directory", "a_fifo", "a_file"]
    assert (tmp_path / "a_file").read_bytes() == b"kept"
    assert os.listdir(tmp_path / "a_directory") == []


@SAVERS
def test_bytes_path(tmp_path, saver):
    saver(os.fsencode(tmp_path / "b.bin"))
    assert names_in(tmp_path / "b.bin") == ["new"]


LIMITED_SAVE = """
    import os, resource, signal, numpy as np, zarkload
    data = np.random.default_rng(0).integers(0, 2**63, 1 << 16)  # does not compress
    signal.signal(signal.SIGXFSZ, signal.{action})
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
    try:
        {save}
    except zarkload.ZarkError as e:
        print(e)
"""

SAVE_CALLS = {
    "save": ("zarkload.save({{'new': data}}, {path!r})", save_container),
    "save-zstd": ("zarkload.save({{'new': data}}, {path!r}, compression='zstd')", save_container),
    "kv.save": ("zarkload.kv.save({path!r}, [{{'data': data}}])", save_kv),
}


def save_over_limit(path, call: str, action: str) -> subprocess.CompletedProcess:
    """Saves over an existing file at `path` in a process whose file size limit
    is smaller than the new file; SIGXFSZ is ignored (the write fails, as on a
    full disk) or left at its default (the process is killed in the write)."""
    code, saver = SAVE_CALLS[call]
    saver(path, OLD)
    return run_python(LIMITED_SAVE.format(action=action, save=code.format(path=str(path))),
                      check=False)


FILE_KINDS = {"save": "ZARK container", "save-zstd": "ZARK container", "kv.save": "ZARKKV file"}


@pytest.mark.parametrize("call", SAVE_CALLS)
def test_write_failure_keeps_old_file(tmp_path, call):
    path = tmp_path / "m.bin"
    proc = save_over_limit(path, call, "SIG_IGN")
    assert proc.returncode == 0, proc.stderr
    # The file's kind and the system's reason, as a full disk would give its own.
    assert f"failed to write {FILE_KINDS[call]}: File too large" in proc.stdout
    assert "left unchanged" in proc.stdout
    assert str(path) in proc.stdout and ".zkpart" not in proc.stdout
    assert names_in(path) == ["old"]
    assert os.listdir(tmp_path) == ["m.bin"]


@pytest.mark.parametrize("call", SAVE_CALLS)
def test_killed_save_leaves_old_file_and_only_a_cleanable_partial(tmp_path, call):
    path = tmp_path / "m.bin"
    proc = save_over_limit(path, call, "SIG_DFL")
    assert proc.returncode == -signal.SIGXFSZ
    assert names_in(path) == ["old"]
    left = sorted(set(os.listdir(tmp_path)) - {"m.bin"})
    assert all(_replace.is_partial_name(n) for n in left) and len(left) <= 1
    # The next save of the same file removes what the killed one left.
    SAVE_CALLS[call][1](path)
    assert os.listdir(tmp_path) == ["m.bin"]


def test_raw_save_writes_the_model_once(tmp_path):
    # No staging copy of the arrays: the bytes written are about one model size.
    data = np.arange(8 << 20, dtype=np.uint8)
    written = run_python(f"""
        import numpy as np, zarkload
        def wchar():
            return int(open("/proc/self/io").read().split("wchar: ")[1].split()[0])
        data = np.arange({data.nbytes}, dtype=np.uint8)
        before = wchar()
        zarkload.save({{"a": data}}, {str(tmp_path / "m.zark")!r})
        print(wchar() - before)
    """).stdout
    assert data.nbytes <= int(written) < 1.25 * data.nbytes


def test_saves_leave_no_other_file(tmp_path):
    # The arrays go straight from memory into the container: no scratch file.
    tensors = {"a": np.arange(100, dtype=np.float32), "b": np.arange(7, dtype=">i2")}
    for compression in (None, "zstd"):
        zarkload.save(tensors, tmp_path / "m.zark", compression=compression, checksum="crc32")
        got = zarkload.load(tmp_path / "m.zark")
        assert np.array_equal(got["a"], tensors["a"]) and np.array_equal(got["b"], tensors["b"])
    assert os.listdir(tmp_path) == ["m.zark"]


def test_result_that_does_not_parse_never_replaces(tmp_path):
    path = tmp_path / "m.zark"
    save_container(path, OLD)
    before = path.read_bytes()
    check = _replace.parses("container", zarkload.cpp.parse_metadata_fd, lambda found: True)
    with pytest.raises(zarkload.ZarkError, match="does not parse.*left unchanged"):
        with _replace.replacing(str(path), check) as partial:
            with open(partial.path, "wb") as fh:
                fh.write(b"ZARK" + bytes(60))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["m.zark"]


HOLD_LOCK = """
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()
"""


def test_only_stale_partials_are_cleaned(tmp_path):
    name = "m.zark"
    prefix = _replace.partial_prefix(name)
    stale = tmp_path / f"{prefix}0badc0de.zkpart"
    live = tmp_path / f"{prefix}11111111.zkpart"
    other_target = tmp_path / f"{_replace.partial_prefix('other.zark')}22222222.zkpart"
    lookalike = tmp_path / f".{name}~notours.zkpart"
    for p in (stale, other_target, lookalike):
        p.write_bytes(b"x")
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLD_LOCK), str(live)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=clean_env())
    try:
        assert holder.stdout.readline() == "locked\n"
        save_container(tmp_path / name)
        assert sorted(os.listdir(tmp_path)) == sorted([name, live.name, other_target.name,
                                                        lookalike.name])
        assert _replace.clean_stale(str(tmp_path)) == [str(other_target)]
    finally:
        holder.communicate("")
    assert _replace.clean_stale(str(tmp_path), name) == [str(live)]
    assert sorted(os.listdir(tmp_path)) == sorted([name, lookalike.name])


LONG = "a-model-name-well-past-the-prefix.zark"


@pytest.mark.parametrize("entry,ours", [
    (_replace.partial_prefix("m.zark") + "0123abcd.zkpart", True),
    (_replace.partial_prefix("x~1~2.zark") + "00000000.zkpart", True),
    (_replace.partial_prefix("model-weights-00001.zark") + "ffffffff.zkpart", True),  # 24
    (_replace.partial_prefix(LONG) + "00c0ffee.zkpart", True),  # its file is in the directory
    (_replace.partial_prefix("päckchen.zark") + "12345678.zkpart", True),
    # Look-alikes: a name part longer than a partial name carries, a tag that
    # is not the name's, a cut name whose file is not there, other spellings.
    (".my-notes-about-the-project-2024.txt~00000000~00000000.zkpart", False),
    (".todo~00000000~00000000.zkpart", False),
    (".m.zark~" + _replace._name_tag("n.zark") + "~00000000.zkpart", False),
    (_replace.partial_prefix(LONG.replace("model", "mode1")) + "00000000.zkpart", False),
    (_replace.partial_prefix("m.zark") + "0123ABCD.zkpart", False),
    (_replace.partial_prefix("m.zark") + "0123abc.zkpart", False),
    (_replace.partial_prefix("m.zark") + "0123abcd.zkpart.bak", False),
    (_replace.partial_prefix("m.zark")[1:] + "0123abcd.zkpart", False),
    (".~" + _replace._name_tag("") + "~00000000.zkpart", False),
])
def test_clean_removes_only_names_a_save_can_have_made(tmp_path, entry, ours):
    (tmp_path / LONG).write_bytes(b"model")
    (tmp_path / entry).write_bytes(b"left behind")
    assert _replace.clean_stale(str(tmp_path)) == ([str(tmp_path / entry)] if ours else [])
    assert (tmp_path / entry).exists() != ours and (tmp_path / LONG).exists()


def test_partial_is_locked_while_written(tmp_path):
    with _replace.replacing(str(tmp_path / "m.zark")) as partial:
        fd = os.open(partial.path, os.O_RDONLY)
        try:
            with pytest.raises(BlockingIOError):
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)
        assert _replace.clean_stale(str(tmp_path)) == []
        with open(partial.path, "wb") as fh:
            fh.write(b"done")
    assert (tmp_path / "m.zark").read_bytes() == b"done"


@pytest.mark.parametrize("unnamed", [True, False])
def test_scratch_files_are_gone_when_closed(tmp_path, unnamed):
    with _replace.Scratch(str(tmp_path), "m.zark", unnamed=unnamed) as scratch:
        with open(scratch.path, "wb") as fh:
            fh.write(b"staged")
        with open(scratch.path, "rb") as fh:
            assert fh.read() == b"staged"
        shown = os.listdir(tmp_path)
        assert shown == ([] if unnamed else [os.path.basename(scratch.path)])
        assert all(_replace.is_partial_name(n) for n in shown)
        assert _replace.clean_stale(str(tmp_path)) == []  # in use
    assert os.listdir(tmp_path) == []


# ---- Arrays changed while they are being saved ----------------------------------

# Each a way a payload gets a checksum: its own (whole or chunked, raw or
# compressed), or the CRC-32 a compressed save gives chunks that stay raw.
CHANGED_DURING_SAVE = {
    "raw-crc32": dict(checksum="crc32"),
    "raw-chunks-sha256": dict(checksum="sha256", chunk_size=1 << 20),
    "zstd-raw-chunks": dict(compression="zstd"),
    "zstd-whole-crc32": dict(compression="zstd", checksum="crc32", chunk_size=None),
}


@pytest.mark.parametrize("options", CHANGED_DURING_SAVE.values(), ids=CHANGED_DURING_SAVE)
def test_an_array_changed_during_save_never_gives_a_file_that_fails(tmp_path, options):
    import threading

    from zarkload.loading.verify import check_tensor
    path = tmp_path / "m.zark"
    zarkload.save(OLD, path)
    # Incompressible, so that raw payloads are written from the array's memory.
    data = np.random.default_rng(1).integers(0, 2**63, 2 << 20, dtype=np.int64)
    stop = threading.Event()

    def keep_changing():
        while not stop.is_set():
            np.add(data, 1, out=data)  # releases the interpreter lock

    changer = threading.Thread(target=keep_changing)
    changer.start()
    try:
        for _ in range(3):
            try:
                zarkload.save({"new": data}, path, **options)
            except zarkload.ZarkError as e:
                assert "tensor new changed while it was being saved" in str(e)
                assert f"{path} was left unchanged" in str(e)
            # Whatever the outcome, what is at the path is whole and checks out.
            with zarkload.open(path) as f:
                for name in f.keys():
                    check_tensor(f, name)
                    f.get(name)
    finally:
        stop.set()
        changer.join()
