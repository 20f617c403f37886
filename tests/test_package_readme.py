"""The README's quick start works as written."""

from __future__ import annotations

import re
from pathlib import Path

from conftest import run_python

README = Path(__file__).parent.parent / "README.md"


def test_quick_start_runs(tmp_path):
    block = re.search(r"```python\n(.*?)```", README.read_text(), re.S).group(1)
    code = f"import os\nos.chdir({str(tmp_path)!r})\n{block}"
    run_python(code)
    assert (tmp_path / "model.zark").exists()
