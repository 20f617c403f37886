"""Progress of long commands, on standard error.

On a terminal a rich bar shows bytes done, total, throughput and time left.
Elsewhere (a log file, a pipe, a CI job), when progress is asked for, a plain
line is printed and flushed every few seconds, so a log shows the job moving
while it runs rather than all at once when it ends. Every figure is in binary
units (KiB, MiB, GiB and MiB/s), as `size` writes them.
"""

from __future__ import annotations

import contextlib
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, TextIO

# Seconds between two plain progress lines.
LINE_INTERVAL = 5.0
_UNITS = ("KiB", "MiB", "GiB", "TiB", "PiB")


def size(n: float) -> str:
    """A byte count in binary units: "512 B", "1.5 MiB", "2.0 GiB"."""
    if n < 1024:
        return f"{int(n)} B"
    value = float(n)
    for unit in _UNITS:
        value /= 1024
        if value < 1024 or unit == _UNITS[-1]:
            break
    return f"{value:.1f} {unit}"


def rate(nbytes: float, seconds: float) -> str:
    """A throughput in binary units ("120.3 MiB/s")."""
    return f"{size(nbytes / seconds) if seconds > 0 else '-'}/s"


def _bar_columns() -> list[Any]:
    from rich.progress import (BarColumn, DownloadColumn, ProgressColumn, TextColumn,
                               TimeRemainingColumn)
    from rich.text import Text

    class Speed(ProgressColumn):
        """Throughput in the binary units the rest of the output uses (rich's
        own speed column counts in powers of 1000)."""

        def render(self, task: Any) -> Text:
            speed = task.finished_speed or task.speed
            return Text("?" if speed is None else f"{size(speed)}/s", style="progress.data.speed")

    return [TextColumn("{task.description:<12}"), BarColumn(),
            DownloadColumn(binary_units=True), Speed(), TimeRemainingColumn()]


class Meter:
    """Progress of one command, step by step (`phase`).

    `enabled` asks for progress: a bar when standard error is a terminal,
    plain lines otherwise; without it nothing is shown.
    """

    def __init__(self, enabled: bool, stream: TextIO | None = None):
        self._stream = stream or sys.stderr
        self._bar = None
        self._lines = False
        if not enabled:
            return
        if _is_terminal(self._stream):
            from rich.console import Console
            from rich.progress import Progress
            self._bar = Progress(*_bar_columns(), transient=True,
                                 console=Console(file=self._stream, highlight=False))
        else:
            self._lines = True

    def __enter__(self) -> Meter:
        if self._bar is not None:
            self._bar.start()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._bar is not None:
            self._bar.stop()

    @contextlib.contextmanager
    def phase(self, label: str, total: int, poll: Callable[[], int] | None = None
              ) -> Iterator[Callable[[int], None]]:
        """Shows one step of `total` bytes. While the block runs, `poll()`
        (bytes done so far) is sampled a few times a second; the block may also
        report progress itself through the function it is given."""
        if self._bar is None and not self._lines:
            yield lambda n: None
            return
        done = [0]
        lock = threading.Lock()

        def advance(n: int) -> None:
            with lock:
                done[0] += n

        def current() -> int:
            if poll is not None:
                with contextlib.suppress(OSError, ValueError):
                    with lock:
                        done[0] = max(done[0], poll())
            return min(done[0], total)

        show = self._bar_task(label, total) if self._bar is not None else \
            self._line_writer(label, total)
        stop = threading.Event()
        interval = 0.2 if self._bar is not None else LINE_INTERVAL

        def sample() -> None:
            while not stop.wait(interval):
                show(current(), False)

        sampler = threading.Thread(target=sample, daemon=True)
        show(0, False)
        sampler.start()
        try:
            yield advance
        finally:
            stop.set()
            sampler.join()
        show(total, True)

    def _bar_task(self, label: str, total: int) -> Callable[[int, bool], None]:
        bar = self._bar
        assert bar is not None
        task = bar.add_task(label, total=total)
        return lambda completed, _last: bar.update(task, completed=completed)

    def _line_writer(self, label: str, total: int) -> Callable[[int, bool], None]:
        start = time.monotonic()

        def show(completed: int, last: bool) -> None:
            seconds = time.monotonic() - start
            percent = f"{100 * completed / total:.0f}%" if total else "100%"
            state = "done" if last else percent
            line = (f"{label}: {size(completed)} of {size(total)}, {state}, "
                    f"{seconds:.0f} s, {rate(completed, seconds)}")
            with contextlib.suppress(OSError, ValueError):
                self._stream.write(line + "\n")
                self._stream.flush()
        return show


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def wanted(requested: bool) -> bool:
    """Whether a command shows progress: on a terminal always, elsewhere when
    asked (`--progress`)."""
    return bool(requested) or _is_terminal(sys.stderr)
