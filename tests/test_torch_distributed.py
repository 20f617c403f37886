"""Loads shared by the ranks of a torch.distributed group (gloo, on this
machine): every rank ends with what a single-process load gives, bit for bit,
the ranks together read about one model from storage, `split` gives each rank
torch.tensor_split's part, and a failure on one rank is raised on all.

Each group is 2 or 3 fresh interpreters started by distributed_ranks.py. The
oracles are a single-process load in this process, torch.tensor_split of the
whole tensor, and the kernel's count of bytes each rank read (rchar).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import zarkload
import zarkload.torch as zt
from conftest import with_sanitizer
from distributed_ranks import (SPLIT, as_record, assert_no_errors, can_rename_host,
                               expected_parts, model_arrays, run_ranks, save_models)

KiB = 1 << 10
# What a rank reads besides its share, per container: opening it reads its
# headers in a block of up to 64 KiB (and a sharded model's index).
HEADER_READS = 80 * KiB


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return save_models(tmp_path_factory.mktemp("models"))


def model_bytes(path) -> int:
    return sum(p.stat().st_size for p in path.iterdir()) if path.is_dir() else path.stat().st_size


def header_reads(path) -> int:
    return HEADER_READS * (len(list(path.glob("*.zark"))) if path.is_dir() else 1)


def single_process(path, **options) -> dict:
    return {n: as_record(t) for n, t in zt.load_file(path, **options).items()}


@pytest.mark.parametrize("world", [2, 3])
@pytest.mark.parametrize("model", ["raw", "compressed", "sharded"])
def test_every_rank_gets_the_whole_model_reading_its_share(models, tmp_path, model, world):
    path = models[model]
    results = run_ranks(tmp_path, world, call="torch", path=str(path))
    assert_no_errors(results)
    expected = single_process(path)
    for r in results:
        assert list(r["tensors"]) == list(expected)
        assert r["tensors"] == expected
    read = [r["rchar"] for r in results]
    size = model_bytes(path)
    # Each rank also reads the headers (and the index) to plan; no rank reads
    # the model alone, and together they read it about once.
    assert 0.95 * size <= sum(read) <= size + world * header_reads(path), read
    assert max(read) < 0.8 * size, read


@pytest.mark.parametrize("world", [2, 3])
@pytest.mark.parametrize("model", ["raw", "compressed"])
def test_split_gives_each_rank_its_tensor_split_part(models, tmp_path, model, world):
    path = models[model]
    results = run_ranks(tmp_path, world, call="torch", path=str(path), split=SPLIT)
    assert_no_errors(results)
    whole = zt.load_file(path)
    for rank, r in enumerate(results):
        expected = expected_parts(whole, SPLIT, world, rank)
        assert r["tensors"] == {n: as_record(t) for n, t in expected.items()}, rank


def test_row_split_reads_only_each_ranks_rows(models, tmp_path):
    """Parts along dim 0 come straight from storage: the group still reads
    about one model, though nothing of the split tensors is broadcast."""
    path = models["raw"]
    split = {"big": 0, "embed": 0, "blocks.*": 0, "empty": 0}
    results = run_ranks(tmp_path, 3, call="torch", path=str(path), split=split)
    assert_no_errors(results)
    assert sum(r["rchar"] for r in results) <= model_bytes(path) + 3 * header_reads(path)
    whole = zt.load_file(path)
    for rank, r in enumerate(results):
        for name in ("big", "embed", "blocks.0.w", "empty"):
            assert r["tensors"][name] == as_record(torch.tensor_split(whole[name], 3)[rank])


@pytest.mark.parametrize("call, model, world, split", [
    ("open", "sharded", 2, None),
    ("load", "compressed", 3, {"blocks.*": 0}),
])
def test_numpy_loads_take_a_group_too(models, tmp_path, call, model, world, split):
    path = models[model]
    results = run_ranks(tmp_path, world, call=call, path=str(path), split=split)
    assert_no_errors(results)
    whole = zarkload.load(path)
    for rank, r in enumerate(results):
        for name, a in whole.items():
            expected = np.array_split(a, world)[rank] if name.startswith("blocks.") and split \
                else a
            assert r["tensors"][name] == as_record(expected), (rank, name)


def corrupt_payload(path, name):
    with zarkload.open(path) as f:
        info = f.info(name)
        at = f.header_length + info.payload_offset + info.stored_nbytes // 2
    with open(path, "r+b") as fh:
        fh.seek(at)
        byte = fh.read(1)
        fh.seek(at)
        fh.write(bytes([byte[0] ^ 0xFF]))


def test_a_corrupt_tensor_is_raised_on_every_rank(models, tmp_path):
    path = tmp_path / "corrupt.zark"
    shutil.copy(models["compressed"], path)
    corrupt_payload(path, "blocks.1.w")
    results = run_ranks(tmp_path / "run", 3, call="torch", path=str(path))
    for r in results:
        kind, message, classes = r["error"]
        assert kind == "CorruptFileError"
        assert str(path) in message and "blocks.1.w" in message
    assert len({r["error"][1] for r in results}) == 1


def test_a_file_missing_on_one_rank_is_raised_on_every_rank(models, tmp_path):
    partial = tmp_path / "partial"
    shutil.copytree(models["sharded"], partial)
    (partial / "m-2.zark").unlink()
    paths = [str(models["sharded"]), str(partial), str(models["sharded"])]
    results = run_ranks(tmp_path / "run", 3, call="torch", paths=paths)
    errors = {r["error"][:2] for r in results}
    assert len(errors) == 1, errors
    kind, message = errors.pop()
    assert "ZarkError" in results[0]["error"][2]
    assert "m-2.zark" in message


@pytest.mark.parametrize("paths, options, kind, words", [
    (["raw", "compressed"], {}, "ZarkError", "the ranks of the group see different models"),
    (["raw", "raw"], {"split": {"embed": 2}}, "InvalidArgumentError",
     "tensor embed: split dimension 2 is out of range for its 2 dimensions"),
    (["raw", "raw"], {"split": {"count": 0}}, "InvalidArgumentError",
     "tensor count: split dimension 0"),
    (["sharded", "sharded"], {"call": "load", "names": ["embed", "nope"]}, "NotFoundError",
     "no tensor named 'nope'"),
])
def test_refusals_are_the_same_on_every_rank(models, tmp_path, paths, options, kind, words):
    job = {"call": "torch", **options}
    results = run_ranks(tmp_path, 2, paths=[str(models[p]) for p in paths], **job)
    for r in results:
        assert r["error"][0] == kind and words in r["error"][1], r["error"]


@pytest.fixture(scope="module")
def versions(tmp_path_factory):
    """Two versions of one model in the same layout (other values): raw, and
    raw with CRC-32 checksums; and a copy of the first raw one."""
    root = tmp_path_factory.mktemp("versions")
    for version, seed in (("v1", 29), ("v2", 31)):
        arrays = model_arrays(seed=seed)
        zarkload.save(arrays, root / f"raw-{version}.zark")
        zarkload.save(arrays, root / f"crc-{version}.zark", checksum="crc32")
    shutil.copy(root / "raw-v1.zark", root / "raw-v1-copy.zark")
    with zarkload.open(root / "raw-v1.zark") as one, zarkload.open(root / "raw-v2.zark") as two:
        # Nothing in the files tells the raw versions apart.
        assert one.directory_crc32 == two.directory_crc32 and one.size == two.size
    return root


def refusal(result: dict) -> tuple[str, str]:
    """A rank's error class and message, without the path it opened (which
    differs between ranks given different paths)."""
    kind, message, _ = result["error"]
    return kind, message.partition(": ")[2]


DIFFERENT_FILES = "the ranks of the group see different files (ranks 0 and 1, both on host "
DIFFERENT_BYTES = ("the ranks of the group see different models (rank 2 differs from rank 0 "
                   "in what identifies the stored bytes")


def test_ranks_on_one_host_refuse_other_files_and_split_empty_tensors(models, versions,
                                                                       tmp_path):
    """One group of three ranks on this machine runs the table of cases."""
    v = {name: str(versions / f"{name}.zark") for name in ("raw-v1", "raw-v2", "raw-v1-copy",
                                                          "crc-v1", "crc-v2")}
    cases = [
        # (the job, the error every rank raises or None)
        ({"call": "torch", "paths": [v["raw-v1"], v["raw-v2"], v["raw-v1"]]}, DIFFERENT_FILES),
        ({"call": "load", "paths": [v["raw-v1"], v["raw-v1-copy"], v["raw-v1"]]},
         DIFFERENT_FILES),
        ({"call": "torch", "paths": [v["crc-v1"], v["crc-v1"], v["crc-v2"]]}, DIFFERENT_BYTES),
        ({"call": "torch", "path": str(models["raw"]), "split": {"empty": 1, "embed": 1}},
         None),
        ({"call": "load", "path": str(models["compressed"]), "split": {"empty": -1}}, None),
        ({"call": "open", "path": str(models["sharded"]), "split": {"empty": 1}}, None),
    ]
    results = run_ranks(tmp_path, 3, cases=[job for job, _ in cases])
    for i, (job, error) in enumerate(cases):
        got = [r[i] for r in results]
        if error is not None:
            assert len(set(map(refusal, got))) == 1, (job, got)
            kind, message, _ = got[0]["error"]
            assert kind == "ZarkError" and error in message, (job, message)
            continue
        assert_no_errors(got)
        torch_call = job["call"] == "torch"
        whole = zt.load_file(job["path"]) if torch_call else zarkload.load(job["path"])
        for rank, r in enumerate(got):
            parts = expected_parts(whole, job["split"], 3, rank) if torch_call else {
                n: np.array_split(a, 3, axis=job["split"][n])[rank] if n in job["split"] else a
                for n, a in whole.items()}
            assert r["tensors"] == {n: as_record(t) for n, t in parts.items()}, (job, rank)


@pytest.mark.skipif(not can_rename_host(), reason="no UTS namespaces for a second host name")
def test_ranks_on_other_hosts_compare_what_the_files_say_of_their_bytes(versions, tmp_path):
    """Rank 1 runs under a host name of its own, as on another machine: a
    copy of the file is no longer another file, but checksums still differ."""
    v = {name: str(versions / f"{name}.zark") for name in ("raw-v1", "raw-v1-copy", "crc-v1",
                                                          "crc-v2")}
    cases = [{"call": "torch", "paths": [v["raw-v1"], v["raw-v1-copy"]]},
             {"call": "torch", "paths": [v["crc-v1"], v["crc-v2"]]}]
    results = run_ranks(tmp_path, 2, cases=cases, hostnames={"1": "zarkload-other-host"})
    copies, versions_apart = ([r[i] for r in results] for i in range(2))
    assert_no_errors(copies)
    assert all(r["tensors"] == single_process(v["raw-v1"]) for r in copies)
    assert len(set(map(refusal, versions_apart))) == 1
    kind, message, _ = versions_apart[0]["error"]
    assert kind == "ZarkError" and "in what identifies the stored bytes" in message


def test_a_rank_that_never_joins_ends_the_others_at_the_groups_timeout(models, tmp_path):
    results = run_ranks(tmp_path, 3, call="torch", path=str(models["raw"]), absent_rank=2,
                        timeout=5, wait=60)
    for r in results[:2]:
        assert r["error"][0] == "ZarkError", r["error"]
        assert "between the ranks failed" in r["error"][1]


def test_a_subgroup_loads_as_the_world_does(models, tmp_path):
    results = run_ranks(tmp_path, 2, call="torch", path=str(models["sharded"]), subgroup=True)
    assert_no_errors(results)
    expected = single_process(models["sharded"])
    assert all(r["tensors"] == expected for r in results)


@pytest.mark.parametrize("options, words", [
    ({"split": {"*": 0}}, "split cuts tensors between the ranks of a process_group"),
    ({"process_group": object(), "device": ("cuda", 0)}, "gives NumPy arrays on the host"),
    ({"process_group": object(), "mmap": True}, "leave mmap out"),
    ({"process_group": object(), "split": ["embed"]}, "split must map name patterns"),
    ({"process_group": object(), "split": {"embed": 1.0}}, r"not 'embed': 1\.0"),
])
def test_options_a_group_load_cannot_take(models, options, words):
    with zarkload.open(models["raw"]) as f, pytest.raises((ValueError, TypeError), match=words):
        f.load(**options)


def test_the_readme_example_runs_under_torchrun(tmp_path):
    example = Path(__file__).resolve().parent.parent / "examples" / "distributed.py"
    done = subprocess.run(
        [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc-per-node", "2",
         str(example), str(tmp_path / "model.zark")],
        capture_output=True, text=True, timeout=180,
        env=with_sanitizer({**os.environ, "OMP_NUM_THREADS": "1"}))
    assert done.returncode == 0, done.stderr[-3000:]
    for rank in (0, 1):
        assert f"rank {rank}: attn.o_proj.weight (64, 32) torch.bfloat16" in done.stdout
