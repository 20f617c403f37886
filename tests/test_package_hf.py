"""Hugging Face model directories through convert and export, with the real
transformers: tiny models built from configs with random weights, saved by
save_pretrained, converted, loaded back three ways, and compared by logits.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
import safetensors
import safetensors.torch
import torch
import transformers
from transformers import (AutoConfig, AutoModelForCausalLM, LlamaConfig, MixtralConfig,
                          Qwen2MoeConfig)

import zarkload
import zarkload.torch as zt
from conftest import clean_env

TINY = dict(vocab_size=96, hidden_size=32, intermediate_size=48, num_hidden_layers=2,
            num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=64)
CONFIGS = {
    "llama-tied": lambda: LlamaConfig(**TINY, tie_word_embeddings=True),
    "llama": lambda: LlamaConfig(**TINY, tie_word_embeddings=False),
    "mixtral": lambda: MixtralConfig(**TINY, num_local_experts=4, num_experts_per_tok=2),
    "qwen2-moe": lambda: Qwen2MoeConfig(**TINY, num_experts=4, num_experts_per_tok=2,
                                        moe_intermediate_size=24,
                                        shared_expert_intermediate_size=24),
}
# Files a model directory carries besides its weights, as a hub snapshot has them.
COMPANIONS = {"tokenizer.json": b'{"version": "1.0", "model": {"type": "BPE"}}\n',
              "tokenizer_config.json": b'{"model_max_length": 64}\n',
              "README.md": "# tiny\n\nmodel card \u2713\n".encode()}
TOKENS = torch.tensor([[1, 5, 9, 33, 2, 70, 41, 8]])


def logits(model) -> torch.Tensor:
    with torch.no_grad():
        return model(TOKENS).logits


@pytest.fixture(params=list(CONFIGS))
def hf_dir(request, tmp_path):
    """A saved tiny model of the kind asked for, in bf16: (directory, the
    model as transformers loads it from there)."""
    torch.manual_seed(3)
    config = CONFIGS[request.param]()
    path = tmp_path / "hf"
    AutoModelForCausalLM.from_config(config, dtype=torch.bfloat16).save_pretrained(path)
    for name, data in COMPANIONS.items():
        (path / name).write_bytes(data)
    return path, AutoModelForCausalLM.from_pretrained(path).eval()


def companions_of(directory) -> dict[str, bytes]:
    return {n: (directory / n).read_bytes() for n in sorted(os.listdir(directory))
            if not n.endswith((".safetensors", ".zark", ".index.json"))}


@pytest.mark.parametrize("shard_size", [None, "20KiB"])
def test_converted_directory_loads_into_transformers(tmp_path, hf_dir, shard_size):
    src, model = hf_dir
    out = tmp_path / "out"
    zarkload.convert(src, f"{out}/", shard_size=shard_size, compression="zstd")
    assert companions_of(out) == companions_of(src)
    assert set(companions_of(out)) >= {"config.json", "generation_config.json", *COMPANIONS}

    config = AutoConfig.from_pretrained(out)
    cls = getattr(transformers, config.architectures[0])
    loaded = cls.from_pretrained(None, config=config, state_dict=zt.load_file(out)).eval()
    assert torch.equal(logits(loaded), logits(model))


# Only models whose parameter names are those of their files: transformers 5
# keeps MoE experts fused in memory and one tensor per expert in files, a
# conversion from_pretrained(state_dict=...) makes and load_state_dict does not.
@pytest.mark.parametrize("hf_dir", ["llama-tied", "llama"], indirect=True)
def test_load_model_fills_a_model_built_from_its_config(tmp_path, hf_dir):
    src, model = hf_dir
    zarkload.convert(src, f"{tmp_path}/out/")
    fresh = AutoModelForCausalLM.from_config(AutoConfig.from_pretrained(tmp_path / "out"),
                                             dtype=torch.bfloat16).eval()
    assert zt.load_model(fresh, tmp_path / "out") == ([], [])
    assert torch.equal(logits(fresh), logits(model))
    if model.config.tie_word_embeddings:
        assert fresh.lm_head.weight is fresh.model.embed_tokens.weight


@pytest.mark.parametrize("shard_size", [None, "24KiB"])
def test_exported_directory_is_what_from_pretrained_reads(tmp_path, hf_dir, shard_size):
    src, model = hf_dir
    zarkload.convert(src, f"{tmp_path}/out/", compression="zstd", checksum="crc32")
    hf2 = tmp_path / "hf2"
    zarkload.export(tmp_path / "out", f"{hf2}/", shard_size=shard_size)
    assert companions_of(hf2) == companions_of(src)

    weights = sorted(n for n in os.listdir(hf2) if n.endswith(".safetensors"))
    if shard_size is None:
        assert weights == ["model.safetensors"]
    else:
        assert len(weights) > 1 and not (hf2 / "model.safetensors").exists()
        assert weights == [f"model-{i:05d}-of-{len(weights):05d}.safetensors"
                           for i in range(1, len(weights) + 1)]
        index = json.loads((hf2 / "model.safetensors.index.json").read_text())
        held = {}
        for name in weights:
            with safetensors.safe_open(hf2 / name, "pt") as f:
                assert f.metadata() == {"format": "pt"}
                held.update({k: name for k in f.keys()})
                assert os.path.getsize(hf2 / name) < 24 * 1024 + 4096
        assert index["weight_map"] == held
        assert index["metadata"]["total_size"] == sum(
            t.numel() * t.element_size() for t in zt.load_file(tmp_path / "out").values())

    again = AutoModelForCausalLM.from_pretrained(hf2).eval()
    assert again.dtype == torch.bfloat16
    assert torch.equal(logits(again), logits(model))


def test_export_into_a_directory_replaces_the_other_layout(tmp_path):
    zt.save_file({"a": torch.ones(4096), "b": torch.zeros(4096)}, tmp_path / "m.zark")
    out = tmp_path / "hf"
    zarkload.export(tmp_path / "m.zark", f"{out}/", shard_size="16KiB")
    assert (out / "model.safetensors.index.json").exists()
    zarkload.export(tmp_path / "m.zark", out)
    names = sorted(os.listdir(out))
    # The stale index would have sent readers to the shards, not to model.safetensors.
    assert "model.safetensors.index.json" not in names and "model.safetensors" in names
    with safetensors.safe_open(out / "model.safetensors", "pt") as f:
        assert sorted(f.keys()) == ["a", "b"] and f.metadata() == {"format": "pt"}


def test_cli_converts_and_exports_model_directories(tmp_path):
    torch.manual_seed(5)
    model = AutoModelForCausalLM.from_config(CONFIGS["llama-tied"]())
    model.save_pretrained(tmp_path / "hf")
    (tmp_path / "hf" / "tokenizer.json").write_bytes(COMPANIONS["tokenizer.json"])

    def cli(*args):
        done = subprocess.run([sys.executable, "-m", "zarkload", *args], env=clean_env(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    cli("convert", f"{tmp_path}/hf/", f"{tmp_path}/out/", "--zstd", "1")
    assert sorted(os.listdir(tmp_path / "out")) == [
        "config.json", "generation_config.json", "model.zark", "tokenizer.json"]
    cli("export", f"{tmp_path}/out/", f"{tmp_path}/hf2/", "--shard-size", "40KiB")
    assert (tmp_path / "hf2" / "model.safetensors.index.json").exists()
    again = AutoModelForCausalLM.from_pretrained(tmp_path / "hf2")
    assert torch.equal(logits(again), logits(model))


COPY_CASES = [
    ("weights of other formats", ["pytorch_model.bin", "pytorch_model-00001-of-00002.bin",
                                  "pytorch_model.bin.index.json", "tf_model.h5",
                                  "flax_model.msgpack"], []),
    ("non-weight .bin and dot files", ["training_args.bin", ".gitattributes"],
     ["training_args.bin", ".gitattributes"]),
]


@pytest.mark.parametrize("label,extra,copied", COPY_CASES, ids=[c[0] for c in COPY_CASES])
def test_which_files_are_copied(tmp_path, label, extra, copied):
    # Laid out as a hub cache: the snapshot's files are links into the blobs.
    repo = tmp_path / "models--org--tiny"
    src = repo / "snapshots" / "0123abc"
    src.mkdir(parents=True)
    (repo / "blobs").mkdir()
    safetensors.torch.save_file({"w": torch.ones(3)}, src / "model.safetensors",
                                metadata={"format": "pt"})
    (src / "config.json").write_text("{}")
    for name in extra:
        (src / name).write_bytes(b"x")
    (src / "sub").mkdir()  # directories are not copied
    (src / "sub" / "inner.txt").write_text("no")
    (repo / "blobs" / "e3b0c442").write_text("linked")
    os.symlink("../../blobs/e3b0c442", src / "vocab.txt")
    os.mkfifo(src / "pipe")  # neither copied nor waited on
    zarkload.convert(src, f"{tmp_path}/out/")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(
        ["config.json", "model.zark", "vocab.txt", *copied])
    assert (tmp_path / "out" / "vocab.txt").read_text() == "linked"
    assert not (tmp_path / "out" / "vocab.txt").is_symlink()
    assert zarkload.open(tmp_path / "out").metadata["safetensors.metadata.format"] == "pt"
