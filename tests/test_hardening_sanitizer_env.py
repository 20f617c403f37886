"""The settings `make test-sanitize` runs under must carry every subprocess
through the leak check at exit.

GCC 12's runtime, when it intercepts __tls_get_addr, takes the 16 bytes before
a dynamic TLS block that starts 16 bytes into a page as the block's bounds.
Current glibc takes small blocks from malloc, so one block in 64 starts there
and the bytes read are the allocator's chunk header: the leak check then scans
from a near-null address and the process dies with "Tracer caught signal 11".
Threads that exist before a library is opened get such heap blocks, so a
hundred of them each touching a small TLS variable meet the layout for sure.
Only meaningful with AddressSanitizer preloaded; skipped otherwise.
"""

from __future__ import annotations

import pytest

from conftest import SANITIZER_PRELOAD, build_shared_library, clean_env, run_python

pytestmark = pytest.mark.skipif("libasan" not in SANITIZER_PRELOAD,
                                reason="needs the AddressSanitizer runtime preloaded")

TLS_LIBRARY = r"""
__thread volatile char block[40];
void touch(void) { block[0] = 1; }
"""

THREADS_HOLDING_TLS = r"""
import ctypes, threading
go, hold, ready = threading.Event(), threading.Event(), threading.Semaphore(0)
lib = None
def worker():
    go.wait(); lib.touch(); ready.release(); hold.wait()
for _ in range(100):
    threading.Thread(target=worker, daemon=True).start()
lib = ctypes.CDLL(LIBRARY)
go.set()
for _ in range(100):
    ready.acquire()
"""


def test_leak_check_survives_threads_with_dynamic_tls_blocks(tmp_path):
    source = tmp_path / "tls.c"
    source.write_text(TLS_LIBRARY)
    library = tmp_path / "libtls.so"
    build_shared_library(source, library)
    proc = run_python(THREADS_HOLDING_TLS.replace("LIBRARY", repr(str(library))),
                      env=clean_env(), check=False)
    assert "Tracer caught signal" not in proc.stderr
    assert proc.returncode == 0, proc.stderr
