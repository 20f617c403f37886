"""PyTorch tensors and modules in ZARK files, as safetensors.torch users know them.

    import zarkload.torch
    zarkload.torch.save_model(model, "model.zark")        # tied weights stored once
    zarkload.torch.load_model(model, "model.zark")        # ties restored
    tensors = zarkload.torch.load_file("model.zark", device="cuda:0")

The functions are thin over the package: tensors reach `zarkload.save`, which
takes torch tensors of every dtype ZARK has, and come back from
`zarkload.open(...).load` as NumPy arrays viewed as torch tensors (host loads)
or through DLPack straight from device memory (GPU loads). What is here is
the dtype table and the handling of tensors that share memory.

Tensors that share memory: a state dict may name one storage several times
(tied embeddings, a weight and a view of it). `save_file` refuses such tensors,
naming them, as safetensors does; `save_model` keeps one name of each group,
preferring the one the model does not declare tied to another
(``_tied_weights_keys``), records each dropped name in the metadata (dropped
name → kept name), and `load_model` counts a dropped name as loaded when the
model ties it to one that was, so loading the file restores the ties.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable, Mapping
from collections.abc import Set as AbstractSet
from typing import Any

import numpy as np

try:
    import torch
except ImportError as e:
    raise ImportError("zarkload.torch needs PyTorch: pip install 'zarkload[torch]'") from e

from .loading import distributed as _distributed
from .loading.arrays import TORCH_DTYPES
from .loading.open import open as _open
from .saving.save import save as _save

__all__ = ["load_file", "load_model", "save_file", "save_model"]

# The torch dtype of each ZARK dtype this torch has (float4_e2m1fn_x2 and
# float8_e8m0fnu came in later releases).
_TORCH_BY_ZARK: dict[str, torch.dtype] = {
    zark: getattr(torch, name) for name, zark in TORCH_DTYPES.items() if hasattr(torch, name)}


def save_file(tensors: Mapping[str, torch.Tensor], filename: str | os.PathLike,
              metadata: Mapping[str, Any] | None = None, **options: Any) -> Any:
    """Saves `tensors` (name → tensor) to the ZARK file `filename`.

    `options` are those of :func:`zarkload.save` (compression, checksum,
    storage_options for an s3:// URL, ...). Tensors that share memory are
    refused with an error naming them: save them with :func:`save_model`, or
    give each its own copy (``.clone()``). Returns zarkload.save's summary.
    """
    shared = [sorted(group) for group in _shared_groups(tensors) if len(group) > 1]
    if shared:
        raise RuntimeError(f"some tensors share memory, which would store them twice and "
                           f"load them as separate tensors: {shared}; save a model with "
                           "zarkload.torch.save_model, or .clone() the tensors to keep")
    return _save(dict(tensors), filename, metadata=metadata, **options)


def load_file(filename: str | os.PathLike, device: str | int | torch.device = "cpu", *,
              threads: int | None = None,
              storage_options: Mapping[str, Any] | None = None, mmap: bool = False,
              verify: bool = True, process_group: Any = None,
              split: Mapping[str, int] | None = None) -> dict[str, torch.Tensor]:
    """Loads every tensor of a ZARK file (or a sharded model: its index or
    directory; or an s3:// URL) as torch tensors on `device`.

    A GPU load ("cuda", "cuda:N", N) reads into device memory and hands it to
    torch through DLPack, without a host copy; the tensors keep their memory
    alive. Other torch devices are loaded on the host and moved. F4 tensors
    come as float4_e2m1fn_x2 (two values a byte) when their last dimension is
    even, and as their packed bytes (uint8) otherwise.

    With `mmap=True` (host loads of local files, as `torch.load(mmap=True)`)
    raw tensors are backed by a copy-on-write mapping of the file: pages come
    in as they are touched and are shared with other processes mapping the
    file; writing to a tensor changes a private copy of the page, never the
    file. `verify=False` skips the checksums of mapped tensors, and of every
    tensor of a GPU load (see `zarkload.load`).

    With a torch.distributed `process_group`, each rank reads a share of the
    model and the group's collectives (on `device`) bring every tensor to
    every rank; `split` ({name pattern: dim}) gives rank r of N only
    ``torch.tensor_split(t, N, dim)[r]`` of the tensors it matches, read
    straight from storage. A rank that fails makes every rank raise.
    """
    target = torch.device("cuda", device) if isinstance(device, int) else torch.device(device)
    if process_group is not None or split is not None:
        return _load_across(filename, target, process_group, split, threads=threads,
                            storage_options=storage_options, mmap=mmap, verify=verify)
    gpu = None
    if target.type == "cuda":
        gpu = ("rocm" if torch.version.hip else "cuda", target.index or 0)
    options: dict[str, Any] = {} if storage_options is None else {
        "storage_options": storage_options}
    if mmap:
        if gpu is not None or target.type != "cpu":
            raise ValueError(f"{filename}: mmap=True maps the file into host memory; "
                             f"load to {target} without it")
        options.update(mmap=True)
    with _open(filename, **options) as f:
        described = {name: (f.info(name).dtype, f.info(name).shape) for name in f.keys()}
        loaded: Mapping[str, Any]
        if gpu is None:
            loaded = f.load(threads=threads, verify=verify)
        else:
            loaded = f.load(device=gpu, threads=threads, verify=verify)
    tensors = {name: _as_torch(value, *described[name]) for name, value in loaded.items()}
    if gpu is None and target.type != "cpu":
        tensors = {name: t.to(target) for name, t in tensors.items()}
    return tensors


def _load_across(filename: str | os.PathLike, target: torch.device, process_group: Any,
                 split: Mapping[str, int] | None, *, threads: int | None,
                 storage_options: Mapping[str, Any] | None, mmap: bool,
                 verify: bool) -> dict[str, torch.Tensor]:
    """load_file over the ranks of `process_group`."""
    path = os.fsdecode(filename)
    _distributed.refuse_options(path, process_group, split, mmap=mmap)
    options = {} if storage_options is None else {"storage_options": storage_options}
    loaded = _distributed.load_path(functools.partial(_open, filename, **options), path, None,
                                    process_group=process_group, split=split, threads=threads,
                                    verify=verify, device=target)
    return {name: _as_torch(t.data, t.dtype, t.shape) for name, t in loaded.items()}


def save_model(model: torch.nn.Module, filename: str | os.PathLike,
               metadata: Mapping[str, Any] | None = None, **options: Any) -> Any:
    """Saves `model.state_dict()` to `filename`, each group of tensors that
    share memory stored once under one of its names; metadata maps every
    dropped name to the name kept (unless `metadata` already has the key).
    A group that no single tensor covers is refused. `options` are those of
    :func:`zarkload.save`."""
    state = model.state_dict()
    meta = dict(metadata or {})
    for kept, dropped in _duplicates(state, discard=_tied_names(model)).items():
        for name in dropped:
            meta.setdefault(name, kept)
            del state[name]
    return _save(state, filename, metadata=meta or None, **options)


def load_model(model: torch.nn.Module, filename: str | os.PathLike, strict: bool = True,
               device: str | int | torch.device = "cpu", **options: Any
               ) -> tuple[list[str], list[str]]:
    """Loads the tensors of `filename` into `model` (load_state_dict); returns
    (missing, unexpected) names.

    A name of the model tied to another (one memory) counts as loaded when
    the file holds the other one, as a file from save_model does; a file that
    holds both names of a tie lists the second as unexpected. With `strict`,
    missing or unexpected names raise RuntimeError, as torch's
    load_state_dict does. `options` are those of :func:`load_file`.
    """
    tensors = load_file(filename, device=device, **options)
    dropped = _duplicates(model.state_dict(), prefer=tensors.keys(), discard=_tied_names(model))
    missing, unexpected = model.load_state_dict(tensors, strict=False)
    missing, unexpected = list(missing), list(unexpected)
    for names in dropped.values():
        for name in names:
            if name in missing:
                missing.remove(name)
            else:
                unexpected.append(name)
    if strict and (missing or unexpected):
        lines = [f"Error(s) in loading state_dict for {type(model).__name__}:"]
        if missing:
            lines.append("    Missing key(s) in state_dict: "
                         + ", ".join(f'"{k}"' for k in sorted(missing)))
        if unexpected:
            lines.append("    Unexpected key(s) in state_dict: "
                         + ", ".join(f'"{k}"' for k in sorted(unexpected)))
        raise RuntimeError("\n".join(lines))
    return missing, unexpected


# ---- dtypes --------------------------------------------------------------------------


def _as_torch(value: Any, dtype: str, shape: tuple[int, ...]) -> torch.Tensor:
    """A loaded tensor as a torch tensor of ZARK dtype `dtype` and logical
    `shape`: host arrays without a copy (through their bytes, since
    torch.from_numpy knows no bfloat16 or 8-bit floats), device tensors
    through DLPack."""
    if isinstance(value, np.ndarray):
        flat = value.reshape(-1).view(np.uint8)
        if not flat.size:
            # No bytes to share; a mapped load makes empty arrays read-only
            # on their own, and those cannot be made writeable again.
            data = torch.empty(0, dtype=torch.uint8)
        else:
            if not flat.flags.writeable:
                # A view of a mapped file: the mapping is copy-on-write and
                # made for this load alone, so torch may have it writeable
                # (as safetensors' mapped tensors are) and a write lands in a
                # private copy of the page.
                flat.flags.writeable = True
            data = torch.from_numpy(flat)
    else:
        data = torch.from_dlpack(value).reshape(-1).view(torch.uint8)
    if dtype == "F4":
        if not shape or shape[-1] % 2 or "F4" not in _TORCH_BY_ZARK:
            return data
        return data.view(_TORCH_BY_ZARK["F4"]).reshape(*shape[:-1], shape[-1] // 2)
    if dtype not in _TORCH_BY_ZARK:
        raise TypeError(f"tensors of dtype {dtype} have no dtype in torch {torch.__version__}")
    return data.view(_TORCH_BY_ZARK[dtype]).reshape(shape)


# ---- tensors that share memory ---------------------------------------------------------


def _byte_range(tensor: torch.Tensor) -> tuple[int, int]:
    """The first and one past the last byte a tensor's elements occupy."""
    if tensor.numel() == 0:
        return tensor.data_ptr(), tensor.data_ptr()
    size = tensor.element_size()
    low = high = tensor.data_ptr()
    for n, stride in zip(tensor.shape, tensor.stride()):
        reach = (n - 1) * stride * size
        low, high = (low + reach, high) if reach < 0 else (low, high + reach)
    return low, high + size


def _shared_groups(tensors: Mapping[str, Any]) -> list[set[str]]:
    """Groups of names whose tensors overlap in memory (a name alone is a
    group of one). Tensors on the meta device, and empty ones, share nothing."""
    by_storage: dict[tuple[Any, int], list[tuple[int, int, str]]] = {}
    for name, t in tensors.items():
        if not isinstance(t, torch.Tensor) or t.device.type == "meta" or t.numel() == 0:
            continue
        try:
            base = t.untyped_storage().data_ptr()
        except (RuntimeError, NotImplementedError):  # no storage to share
            continue
        by_storage.setdefault((t.device, base), []).append((*_byte_range(t), name))
    groups: list[set[str]] = []
    for spans in by_storage.values():
        spans.sort()
        stop = None
        for start, end, name in spans:
            if stop is not None and start < stop:
                groups[-1].add(name)
                stop = max(stop, end)
            else:
                groups.append({name})
                stop = end
    return groups


def _tied_names(model: torch.nn.Module) -> set[str]:
    """The parameter names a model declares tied to another (Hugging Face's
    `_tied_weights_keys`: a mapping of tied name to source, or a list of tied
    names), relative to the model."""
    names: set[str] = set()
    for prefix, module in model.named_modules():
        declared = getattr(module, "_tied_weights_keys", None)
        if isinstance(declared, Mapping):
            declared = declared.keys()
        if isinstance(declared, (list, tuple, set, frozenset, type({}.keys()))):
            names.update(f"{prefix}.{n}" if prefix else n for n in declared
                         if isinstance(n, str))
    return names


def _duplicates(state: Mapping[str, torch.Tensor], *, prefer: Iterable[str] = (),
                discard: AbstractSet[str] = frozenset()) -> dict[str, list[str]]:
    """For each group of names that share memory, the name to keep → the names
    to drop. The kept name's tensor covers every byte of the group; among
    those, a name in `prefer`, then one not in `discard`, then the first in
    `state`'s order."""
    prefer = set(prefer)
    order = {name: i for i, name in enumerate(state)}
    result: dict[str, list[str]] = {}
    for group in _shared_groups(state):
        if len(group) < 2:
            continue
        spans = {name: _byte_range(state[name]) for name in group}
        low = min(s[0] for s in spans.values())
        high = max(s[1] for s in spans.values())
        covering = [n for n in group if spans[n] == (low, high)
                    and state[n].is_contiguous()]
        if not covering:
            raise RuntimeError(f"tensors {sorted(group, key=order.__getitem__)} share memory, "
                               "but none of them covers all of it; store them separately "
                               "(.clone()) or save a tensor that covers them")
        kept = min(covering, key=lambda n: (n not in prefer, n in discard, order[n]))
        result[kept] = sorted((n for n in group if n != kept), key=order.__getitem__)
    return result
