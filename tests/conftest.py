"""Shared fixtures: the stand-in GPU libraries and fresh-interpreter runs.

Loader state is process-wide, so every test that loads a runtime does it in a
fresh subprocess, pointed explicitly at the stand-ins built here.
"""

from __future__ import annotations

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

FAKES_SRC = Path(__file__).parent / "fakes"

# Under the sanitizer builds the interpreter runs with the sanitizer runtime
# preloaded. Python subprocesses need it too (the module cannot load without
# it); compilers, openssl and zstd must not get it, since their own deliberate
# leaks at exit would fail them. So it is taken out of the environment here and
# put back by clean_env() for every Python subprocess.
SANITIZER_PRELOAD = ""
if re.search(r"lib(asan|tsan)\.so", os.environ.get("LD_PRELOAD", "")):
    SANITIZER_PRELOAD = os.environ.pop("LD_PRELOAD")


@dataclass(frozen=True)
class FakeVariant:
    source: str
    file_name: str
    defines: tuple[str, ...] = ()


# Every stand-in library the tests use, each built into a directory of its own
# so that LD_LIBRARY_PATH can select exactly one variant per name.
FAKE_VARIANTS: dict[str, FakeVariant] = {
    "cuda": FakeVariant("fake_gpu_runtime.c", "libcudart.so"),
    "hip": FakeVariant("fake_gpu_runtime.c", "libamdhip64.so", ("-DFAKE_HIP",)),
    "cuda_no_async": FakeVariant("fake_gpu_runtime.c", "libcudart.so", ("-DOMIT_MEMCPY_ASYNC",)),
    "cuda_no_malloc": FakeVariant("fake_gpu_runtime.c", "libcudart.so", ("-DOMIT_MALLOC",)),
    "cuda_no_count": FakeVariant("fake_gpu_runtime.c", "libcudart.so", ("-DOMIT_GET_DEVICE_COUNT",)),
    "hip_no_version": FakeVariant(
        "fake_gpu_runtime.c", "libamdhip64.so", ("-DFAKE_HIP", "-DOMIT_DRIVER_GET_VERSION")
    ),
    "cufile": FakeVariant("fake_cufile.c", "libcufile.so.0"),
    "cufile_no_version": FakeVariant("fake_cufile.c", "libcufile.so.0", ("-DOMIT_GET_VERSION",)),
    "cufile_no_read": FakeVariant("fake_cufile.c", "libcufile.so.0", ("-DOMIT_READ",)),
    "hipfile": FakeVariant("fake_cufile.c", "libhipfile.so", ("-DFAKE_HIPFILE",)),
    "numa": FakeVariant("fake_numa.c", "libnuma.so.1"),
    "numa_no_symbol": FakeVariant("fake_numa.c", "libnuma.so.1", ("-DOMIT_RUN_ON_NODE",)),
    "file_io": FakeVariant("fake_file_io.c", "libfakefileio.so"),
}


class Fakes:
    """Paths of the built stand-in libraries."""

    def __init__(self, root: Path):
        self.root = root

    def dir(self, variant: str) -> Path:
        return self.root / variant

    def path(self, variant: str) -> str:
        return str(self.root / variant / FAKE_VARIANTS[variant].file_name)

    def library_path(self, *variants: str) -> str:
        return os.pathsep.join(str(self.dir(v)) for v in variants)


def build_shared_library(source: Path, out: Path, *flags: str) -> None:
    """Compiles the C file `source` into the shared library `out`."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.fail("a C compiler is needed to build the test libraries")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", *flags, "-o", str(out), str(source)],
                   check=True)


@pytest.fixture(scope="session")
def fakes(tmp_path_factory) -> Fakes:
    root = tmp_path_factory.mktemp("fakes")
    for name, v in FAKE_VARIANTS.items():
        out = root / name
        out.mkdir()
        build_shared_library(FAKES_SRC / v.source, out / v.file_name,
                             "-Wall", "-Werror", "-fvisibility=hidden", *v.defines)
    return Fakes(root)


def clean_env(**overrides: str) -> dict[str, str]:
    """The current environment without any of our switches or stand-in settings,
    for a Python subprocess (a sanitizer runtime stays preloaded first)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZARKLOAD_", "FAKE_")) and k != "LD_LIBRARY_PATH"}
    env.update(overrides)
    return with_sanitizer(env)


def with_sanitizer(env: dict[str, str]) -> dict[str, str]:
    """`env` with the sanitizer runtime of a sanitizer run preloaded first, as
    every Python subprocess needs it; `env` itself otherwise."""
    if SANITIZER_PRELOAD:
        env["LD_PRELOAD"] = " ".join(filter(None, [SANITIZER_PRELOAD, env.get("LD_PRELOAD")]))
    return env


def run_python(code: str, *, env: dict[str, str] | None = None, check: bool = True,
               timeout: float = 120, executable: str | None = None,
               memory_cap: int | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter and returns the finished process.

    With `memory_cap` the interpreter's address space is limited to that many
    bytes before `code` runs. AddressSanitizer reserves terabytes of address
    space for its shadow memory, so under it each single allocation is capped
    instead (and fails as a null result, i.e. MemoryError)."""
    code = textwrap.dedent(code)
    env = clean_env() if env is None else dict(env)
    if memory_cap is not None:
        if "libasan" in SANITIZER_PRELOAD:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                env.get("ASAN_OPTIONS"), "allocator_may_return_null=1",
                f"max_allocation_size_mb={max(memory_cap >> 20, 1)}"]))
        else:
            code = (f"import resource; resource.setrlimit(resource.RLIMIT_AS, "
                    f"({memory_cap}, {memory_cap}))\n" + code)
    proc = subprocess.run(
        [executable or sys.executable, "-c", code],
        env=env,
        capture_output=True, text=True, timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"subprocess failed ({proc.returncode})\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


def run_json(code: str, **kwargs) -> tuple[object, subprocess.CompletedProcess]:
    """Runs `code`, whose last stdout line is a JSON document, and decodes it."""
    proc = run_python(code, **kwargs)
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]), proc


def flush_c_stdio() -> None:
    """Flushes the C library's stdout and stderr, which the native lines use."""
    ctypes.CDLL(None).fflush(None)


def normalize(text: str) -> list[str]:
    """Lines of `text` with addresses shown as ADDR and durations as N us."""
    text = re.sub(r"(0x)+[0-9a-f]+|\(nil\)", "ADDR", text)
    text = re.sub(r"=\d+ us", "=N us", text)
    return text.splitlines()


@pytest.fixture
def native_lines(capfd):
    """Reads what native code wrote to stdout and stderr so far, normalized."""
    def read() -> tuple[list[str], list[str]]:
        flush_c_stdio()
        out, err = capfd.readouterr()
        return normalize(out), normalize(err)
    return read


@pytest.fixture
def debug_log():
    """Turns the debug log on for one test."""
    import zarkload.cpp as zc
    zc.set_debug_log(True)
    yield
    zc.set_debug_log(False)


@pytest.fixture
def host_memory():
    """Allocates 4096-aligned host memory holding the given bytes; freed after the test."""
    import zarkload.cpp as zc
    addresses = []

    def allocate(data: bytes) -> int:
        address = zc.cpu_malloc(max(len(data), 1))
        assert address
        ctypes.memmove(address, data, len(data))
        addresses.append(address)
        return address

    yield allocate
    for address in addresses:
        zc.cpu_free(address)


@dataclass
class DataFile:
    path: Path
    data: bytes
    fd: int


@pytest.fixture
def data_file(tmp_path):
    """Writes a file of reproducible random bytes and opens it read-only."""
    import random
    opened = []

    def make(size: int, name: str = "data.bin") -> DataFile:
        data = random.Random(size).randbytes(size)
        path = tmp_path / name
        path.write_bytes(data)
        fd = os.open(path, os.O_RDONLY)
        opened.append(fd)
        return DataFile(path, data, fd)

    yield make
    for fd in opened:
        os.close(fd)
