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


def test_pytorch_section_runs(tmp_path):
    section = README.read_text().split("## PyTorch and Hugging Face", 1)[1]
    block = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    run_python(f"import os\nos.chdir({str(tmp_path)!r})\n{block}\n"
               "assert sorted(os.listdir('out')) == ['config.json', 'generation_config.json', "
               "'model.zark']\n"
               "assert os.path.exists('hf-again/model.safetensors')\n")
