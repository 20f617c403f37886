"""torch tensors in zarkload.save and zarkload.torch: every dtype bit-exact,
the tensors users hold (Parameters, views, other frameworks' arrays), tensors
that share memory, and errors that name the tensor.

The safetensors package is the oracle: its torch functions write and read the
same tensors, and its load_model reports missing and unexpected keys in the
words ours must use.
"""

from __future__ import annotations

import ml_dtypes
import numpy as np
import pytest
import safetensors.torch as sttorch
import torch

import zarkload
import zarkload.torch as zt
from conftest import run_python
from zarkload.loading.arrays import tensor_value

# Every torch dtype with a ZARK counterpart, and that counterpart, written out here.
DTYPES = {
    "BOOL": torch.bool, "I8": torch.int8, "U8": torch.uint8, "I16": torch.int16,
    "U16": torch.uint16, "I32": torch.int32, "U32": torch.uint32, "I64": torch.int64,
    "U64": torch.uint64, "F16": torch.float16, "BF16": torch.bfloat16,
    "F32": torch.float32, "F64": torch.float64, "F8_E4M3": torch.float8_e4m3fn,
    "F8_E5M2": torch.float8_e5m2, "F8_E8M0": torch.float8_e8m0fnu,
}
GEN = torch.Generator().manual_seed(26)


def random_tensor(dtype: torch.dtype, shape: tuple[int, ...]) -> torch.Tensor:
    """Random bytes of `dtype` (NaN payloads and all), 0 or 1 for bool."""
    count = int(np.prod(shape))
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=GEN).bool()
    size = torch.empty((), dtype=dtype).element_size()
    raw = torch.randint(0, 256, (count * size,), dtype=torch.uint8, generator=GEN)
    return raw.view(dtype).reshape(shape)


def as_bytes(t: torch.Tensor) -> bytes:
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def every_dtype() -> dict[str, torch.Tensor]:
    tensors = {f"t.{name.lower()}": random_tensor(dt, (3, 4)) for name, dt in DTYPES.items()}
    tensors["scalar"] = torch.tensor(1.5, dtype=torch.bfloat16)
    tensors["empty"] = torch.zeros((0, 5), dtype=torch.float8_e4m3fn)
    tensors["f4"] = torch.randint(0, 256, (2, 3), dtype=torch.uint8,
                                  generator=GEN).view(torch.float4_e2m1fn_x2)
    return tensors


def assert_same(got: dict[str, torch.Tensor], want: dict[str, torch.Tensor]) -> None:
    assert list(got) == list(want) or sorted(got) == sorted(want)
    for name, t in want.items():
        assert got[name].dtype == t.dtype, name
        assert got[name].shape == t.shape, name
        assert as_bytes(got[name]) == as_bytes(t), name


# ---- every dtype, bit-exact ------------------------------------------------------------


def ours(path, tensors):
    zt.save_file(tensors, path)
    return zt.load_file(path)


def through_safetensors_export(path, tensors):
    zt.save_file(tensors, path)
    zarkload.export(path, path.with_suffix(".safetensors"))
    return sttorch.load_file(path.with_suffix(".safetensors"))


def from_safetensors_convert(path, tensors):
    sttorch.save_file(tensors, path.with_suffix(".safetensors"))
    zarkload.convert(path.with_suffix(".safetensors"), path, compression="zstd")
    return zt.load_file(path)


@pytest.mark.parametrize("route", [ours, through_safetensors_export, from_safetensors_convert])
def test_every_dtype_round_trips_bit_exactly(tmp_path, route):
    tensors = every_dtype()
    assert_same(route(tmp_path / "m.zark", tensors), tensors)


def test_save_takes_torch_tensors_as_numpy_sees_them(tmp_path):
    tensors = every_dtype()
    zarkload.save(tensors, tmp_path / "m.zark")
    with zarkload.open(tmp_path / "m.zark") as f:
        for name, t in tensors.items():
            info = f.info(name)
            if name == "f4":  # two values a byte: the logical shape counts values
                assert (info.dtype, info.shape) == ("F4", (2, 6))
                assert f.get(name).tobytes() == as_bytes(t)
                continue
            assert info.dtype == {v: k for k, v in DTYPES.items()}[t.dtype], name
            array = f.get(name)
            assert array.shape == tuple(t.shape)
            assert array.tobytes() == as_bytes(t)
    assert f.get is not None and zarkload.load(tmp_path / "m.zark")["t.bf16"].dtype == \
        ml_dtypes.bfloat16


# ---- what users hold ---------------------------------------------------------------------

BASE = torch.arange(24, dtype=torch.float32).reshape(4, 6)


class ArrayOnly:
    """An object that only offers __array__, as many array libraries do."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array


class DLPackOnly:
    """A DLPack producer without __array__, handing out a torch tensor's capsule."""

    def __init__(self, tensor):
        self._tensor = tensor

    def __dlpack__(self, **kwargs):
        return self._tensor.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self._tensor.__dlpack_device__()


HELD = [
    ("parameter requiring grad", torch.nn.Parameter(BASE.clone()), BASE),
    ("transposed view", BASE.t(), BASE.t().contiguous()),
    ("strided slice", BASE[::2, 1::3], BASE[::2, 1::3].contiguous()),
    ("expanded", torch.tensor([1, 2, 3], dtype=torch.int16).expand(2, 3),
     torch.tensor([[1, 2, 3], [1, 2, 3]], dtype=torch.int16)),
    ("offset view", BASE.reshape(-1)[5:11], BASE.reshape(-1)[5:11].clone()),
    ("bf16 non-contiguous", BASE.bfloat16().t(), BASE.bfloat16().t().contiguous()),
    ("__array__ bf16", ArrayOnly(np.arange(6, dtype=ml_dtypes.bfloat16).reshape(2, 3)),
     torch.arange(6, dtype=torch.bfloat16).reshape(2, 3)),
    ("__dlpack__ f32", DLPackOnly(BASE), BASE),
    ("__dlpack__ bf16", DLPackOnly(BASE.bfloat16()), BASE.bfloat16()),
    ("__dlpack__ fp8 strided", DLPackOnly(BASE.to(torch.float8_e5m2).t()),
     BASE.to(torch.float8_e5m2).t().contiguous()),
]


@pytest.mark.parametrize("label,value,expected", HELD, ids=[h[0] for h in HELD])
def test_save_takes_what_users_hold(tmp_path, label, value, expected):
    zarkload.save({"w": value}, tmp_path / "m.zark")
    assert_same(zt.load_file(tmp_path / "m.zark"), {"w": expected})


def test_contiguous_cpu_tensors_are_not_copied():
    for dtype in (torch.float32, torch.bfloat16, torch.float8_e4m3fn, torch.bool):
        t = random_tensor(dtype, (8, 8))
        assert tensor_value(t).ctypes.data == t.data_ptr(), dtype
    param = torch.nn.Parameter(torch.ones(4, 4, dtype=torch.float16))
    assert tensor_value(param).ctypes.data == param.data_ptr()


def test_loaded_host_tensors_are_writable_views_of_one_load(tmp_path):
    zt.save_file({"w": BASE.bfloat16()}, tmp_path / "m.zark")
    w = zt.load_file(tmp_path / "m.zark")["w"]
    w += 1  # no warning or error: the loaded memory is the tensor's own
    assert torch.equal(w, BASE.bfloat16() + 1)


def test_kv_save_takes_torch_tensors(tmp_path):
    keys = random_tensor(torch.bfloat16, (2, 16, 8))
    zarkload.kv.save(tmp_path / "c.zkv", [{"layer_id": 0, "data": keys.transpose(0, 1)}])
    with zarkload.kv.open(tmp_path / "c.zkv") as f:
        got = f.get(f.entries[0])
    assert got.dtype == ml_dtypes.bfloat16 and got.tobytes() == as_bytes(keys.transpose(0, 1))


# ---- errors name the tensor -------------------------------------------------------------

REFUSED = [
    ("complex", torch.zeros(2, dtype=torch.complex64), TypeError,
     "tensor 'bad': torch tensors of dtype torch.complex64 cannot be stored"),
    ("fnuz float8", torch.zeros(2, dtype=torch.float8_e4m3fnuz), TypeError,
     "tensor 'bad': torch tensors of dtype torch.float8_e4m3fnuz cannot be stored"),
    ("sparse", torch.eye(3).to_sparse(), TypeError,
     "tensor 'bad': a torch.sparse_coo tensor cannot be stored; make it dense first"),
    ("meta", torch.empty(3, device="meta"), ValueError, "tensor 'bad': "),
    ("object array", np.array([object()]), TypeError,
     "tensor 'bad': arrays of dtype object cannot be stored"),
]


@pytest.mark.parametrize("label,value,kind,message", REFUSED, ids=[r[0] for r in REFUSED])
@pytest.mark.parametrize("save", ["save", "save_file", "kv"])
def test_refused_tensors_are_named(tmp_path, label, value, kind, message, save):
    tensors = {"good": torch.ones(2), "bad": value}
    with pytest.raises(kind, match=message.replace("(", r"\(")) as caught:
        if save == "save":
            zarkload.save(tensors, tmp_path / "m.zark")
        elif save == "save_file":
            zt.save_file(tensors, tmp_path / "m.zark")
        else:
            zarkload.kv.save(tmp_path / "m.zark", [{"name": "bad", "data": value}])
    assert "bad" in str(caught.value)
    assert not (tmp_path / "m.zark").exists()


def test_importing_zarkload_does_not_import_torch(tmp_path):
    run_python(f"""
import sys
import numpy as np
import zarkload
zarkload.save({{"w": np.ones(3, np.float32)}}, {str(tmp_path / "m.zark")!r})
assert zarkload.load({str(tmp_path / "m.zark")!r})["w"].sum() == 3
assert "torch" not in sys.modules, "zarkload imported torch"
""")


# ---- tensors that share memory -----------------------------------------------------------


class Tied(torch.nn.Module):
    """An embedding whose output projection is the same Parameter."""

    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(10, 4)
        self.mid = torch.nn.Linear(4, 4)
        self.head = torch.nn.Linear(4, 10, bias=False)
        self.head.weight = self.embed.weight


class Declared(Tied):
    """The same ties, with the embedding registered after the head and the head
    declared tied, as Hugging Face models declare it."""

    _tied_weights_keys = {"head.weight": "embed.weight"}

    def __init__(self):
        torch.nn.Module.__init__(self)
        self.head = torch.nn.Linear(4, 10, bias=False)
        self.mid = torch.nn.Linear(4, 4)
        self.embed = torch.nn.Embedding(10, 4)
        self.head.weight = self.embed.weight


@pytest.mark.parametrize("cls,kept,dropped", [(Tied, "embed.weight", "head.weight"),
                                              (Declared, "embed.weight", "head.weight")])
def test_save_model_stores_ties_once_and_load_model_restores_them(tmp_path, cls, kept, dropped):
    torch.manual_seed(0)
    model = cls()
    zt.save_model(model, tmp_path / "m.zark", metadata={"format": "pt"})
    with zarkload.open(tmp_path / "m.zark") as f:
        assert sorted(f.keys()) == sorted(set(model.state_dict()) - {dropped})
        assert f.metadata[dropped] == kept and f.metadata["format"] == "pt"
    fresh = cls()
    assert zt.load_model(fresh, tmp_path / "m.zark") == ([], [])
    assert fresh.head.weight is fresh.embed.weight
    assert_same(fresh.state_dict(), model.state_dict())


W = torch.ones(4, 4)
SHARING = [
    ("same tensor twice", {"a": W, "b": W}, True),
    ("a view inside another", {"a": W, "b": W[1:3], "c": torch.ones(2)}, True),
    ("a transposed view", {"b": W, "a": W.t()}, False),  # safetensors fails on its own here
]


@pytest.mark.parametrize("label,tensors,oracle", SHARING, ids=[c[0] for c in SHARING])
def test_save_file_refuses_tensors_sharing_memory(tmp_path, label, tensors, oracle):
    with pytest.raises(RuntimeError, match="share memory") as caught:
        zt.save_file(tensors, tmp_path / "m.zark")
    assert "[['a', 'b']]" in str(caught.value)
    assert not (tmp_path / "m.zark").exists()
    if oracle:
        with pytest.raises(RuntimeError, match="share memory"):
            sttorch.save_file(tensors, tmp_path / "m.safetensors")


def test_disjoint_parts_of_one_buffer_are_not_shared(tmp_path):
    fused = torch.arange(12.0)  # a fused projection, split
    zt.save_file({"q": fused[:6], "k": fused[6:]}, tmp_path / "m.zark")
    assert torch.equal(zt.load_file(tmp_path / "m.zark")["k"], fused[6:])


class Pair(torch.nn.Module):
    def __init__(self, extra: bool = False):
        super().__init__()
        self.a = torch.nn.Linear(3, 3)
        self.b = torch.nn.Linear(3, 2)
        if extra:
            self.c = torch.nn.Linear(2, 2)


def file_pair(tmp_path, tensors):
    """The same tensors as a safetensors file and a ZARK file."""
    sttorch.save_file(tensors, tmp_path / "m.safetensors")
    zt.save_file(tensors, tmp_path / "m.zark")
    return tmp_path / "m.safetensors", tmp_path / "m.zark"


KEYS = [
    ("missing", Pair(extra=True), Pair()),
    ("unexpected", Pair(), Pair(extra=True)),
    ("both tied names in the file", Tied(), None),
]


@pytest.mark.parametrize("label,target,source", KEYS, ids=[k[0] for k in KEYS])
def test_load_model_reports_keys_as_safetensors_does(tmp_path, label, target, source):
    if source is None:  # a file holding the tie twice, as plain tensors
        tensors = {k: v.clone() for k, v in target.state_dict().items()}
    else:
        tensors = source.state_dict()
    st_path, zark_path = file_pair(tmp_path, tensors)
    want = sttorch.load_model(target, st_path, strict=False)
    got = zt.load_model(target, zark_path, strict=False)
    assert (sorted(got[0]), sorted(got[1])) == (sorted(want[0]), sorted(want[1]))
    with pytest.raises(RuntimeError) as st_error:
        sttorch.load_model(target, st_path)
    with pytest.raises(RuntimeError) as our_error:
        zt.load_model(target, zark_path)
    assert str(our_error.value) == str(st_error.value)
