"""Threads of both readers: blocking on a busy slot, destruction with reads
still running, and release of the interpreter lock by the switch.

The stand-in runtime and driver sleep in every copy and read, so a read
takes a known time. Each case runs in a fresh interpreter.
"""

from __future__ import annotations

import pytest

from conftest import clean_env, run_json

DELAY_S = 0.3

SETUP = """
    import json, os, threading, time
    import zarkload.cpp as zc
    zc.load_library_functions({runtime!r})
    path = {path!r}
    size = os.path.getsize(path)
    base = zc.cpu_malloc(size * 4)
    dst = zc.gds_device_buffer(base, size * 4, True)
    if {kind!r} == "nogds":
        fd = os.open(path, os.O_RDONLY)
        reader = zc.nogds_file_reader(False, 64, {threads}, True, -1)
        submit = lambda i: reader.submit_read(fd, dst, 0, size, i * size)
        expected = lambda i: base + i * size
    else:
        fh = zc.gds_file_handle(path, False, True)
        reader = zc.gds_file_reader({threads}, True, -1)
        submit = lambda i: reader.submit_read(fh, dst, 0, size, i * size, size)
        expected = lambda i: size

    def timed(call):
        start = time.monotonic()
        value = call()
        return value, time.monotonic() - start
"""

# The reader goes first: its destruction joins any read still landing in base.
TEARDOWN = """
    reader = None
    zc.cpu_free(base)
"""

READERS = [pytest.param("nogds", id="nogds"), pytest.param("gds", id="gds")]


def run_threads(fakes, data_file, kind, threads, body, **env_settings):
    f = data_file(4096)
    delay_ms = str(int(DELAY_S * 1000))
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("cufile"),
                    FAKE_CUDA_COPY_DELAY_MS=delay_ms, FAKE_CUFILE_READ_DELAY_MS=delay_ms,
                    **env_settings)
    code = SETUP.format(runtime=fakes.path("cuda"), path=str(f.path), kind=kind,
                        threads=threads) + body + TEARDOWN
    got, _ = run_json(code, env=env)
    return got


@pytest.mark.parametrize("kind", READERS)
def test_submission_blocks_while_its_slot_is_busy(fakes, data_file, kind):
    got = run_threads(fakes, data_file, kind, 2, """
    ids, times = zip(*[timed(lambda: submit(i)) for i in range(3)])
    results = [reader.wait_read(id_) == expected(n) for n, id_ in enumerate(ids)]
    print(json.dumps([list(ids), list(times), results]))
    """)
    ids, times, results = got
    assert ids == [1, 2, 3]
    assert results == [True] * 3
    # Reads 1 and 2 take free slots; read 3 waits for read 1 to finish.
    assert times[0] < DELAY_S / 2 and times[1] < DELAY_S / 2
    assert times[2] > DELAY_S * 0.6


@pytest.mark.parametrize("kind", READERS)
def test_destruction_waits_for_running_reads(fakes, data_file, kind):
    got = run_threads(fakes, data_file, kind, 2, """
    for i in range(2):
        submit(i)
    start = time.monotonic()
    del reader
    elapsed = time.monotonic() - start
    data = open(path, "rb").read()
    landed = [zc.read_buffer(base + i * size, size) == data for i in range(2)]
    print(json.dumps([elapsed, landed, zc.get_cpp_metrics().bounce_buffer_bytes]))
    """)
    elapsed, landed, bounce = got
    assert elapsed > DELAY_S * 0.6
    assert landed == [True, True]
    assert bounce == 0


GIL_PROBE = """
    {switch}
    samples = []
    stop = False

    def spin():
        while not stop:
            samples.append(time.monotonic())
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    first = submit(0)
    # The slot is busy: this submission blocks until the first read is done.
    second, submit_window = timed(lambda: submit(1))
    submit_end = time.monotonic()
    result, wait_window = timed(lambda: reader.wait_read(second))
    wait_end = time.monotonic()
    stop = True
    spinner.join()

    def progress(end, length):
        return sum(1 for s in samples if end - length + 0.05 < s < end - 0.05)

    print(json.dumps([progress(submit_end, submit_window), progress(wait_end, wait_window),
                      result == expected(1), zc.get_gil_release()]))
"""


@pytest.mark.parametrize("kind", READERS)
@pytest.mark.parametrize("env_value,switch,released", [
    (None, "zc.set_gil_release(True)", True),
    (None, "", False),
    ("on", "", True),
    ("on", "zc.set_gil_release(False)", False),
], ids=["set-on", "default-off", "env-on", "env-on-set-off"])
def test_gil_is_released_exactly_when_the_switch_is_on(fakes, data_file, kind, env_value, switch,
                                                       released):
    settings = {} if env_value is None else {"ZARKLOAD_ENABLE_GIL_RELEASE": env_value}
    got = run_threads(fakes, data_file, kind, 1, GIL_PROBE.format(switch=switch), **settings)
    during_submit, during_wait, ok, switch_state = got
    assert ok and switch_state is released
    if released:
        # Another Python thread kept running while the calls blocked.
        assert during_submit > 10 and during_wait > 10
    else:
        assert during_submit == 0 and during_wait == 0


@pytest.mark.parametrize("kind", READERS)
def test_one_reader_driven_from_two_threads_serialises(fakes, data_file, kind):
    # A misuse, but one that must neither abort the process nor mix up
    # results: each thread gets back exactly its own reads.
    f = data_file(4096)
    env = clean_env(LD_LIBRARY_PATH=fakes.library_path("cufile"))
    code = SETUP.format(runtime=fakes.path("cuda"), path=str(f.path), kind=kind,
                        threads=2) + """
    zc.set_gil_release(True)
    outcomes = [[], []]

    def drive(t):
        for n in range(200):
            slot = 2 * (n % 2) + t
            outcomes[t].append(reader.wait_read(submit(slot)) == expected(slot))

    workers = [threading.Thread(target=drive, args=(t,)) for t in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps([all(o) and len(o) == 200 for o in outcomes]))
    """ + TEARDOWN
    got, _ = run_json(code, env=env)
    assert got == [True, True]
