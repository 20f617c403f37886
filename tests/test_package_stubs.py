"""The type stubs of the native modules against the modules as built.

A stub that falls behind its module misleads the type checker without any
error, so every function, class and class member the module defines must be
declared, nothing more, with the parameter names the module reports.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import re
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "zarkload"
MODULES = ["cpp", "_native"]

# Members every bound class carries that are no part of its interface.
BINDING_MEMBERS = {"_pybind11_conduit_v1_"}


def stub_tree(module: str) -> ast.Module:
    return ast.parse((PACKAGE / f"{module}.pyi").read_text())


def stub_parameters(function: ast.FunctionDef) -> list[tuple[str, bool]]:
    """(name, positional only) of each parameter a stub declares."""
    args = function.args
    named = [(a.arg, True) for a in args.posonlyargs] + [(a.arg, False) for a in args.args]
    return named + [(a.arg, False) for a in args.kwonlyargs]


def stub_members(body: list[ast.stmt]) -> dict[str, ast.stmt]:
    members: dict[str, ast.stmt] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            members[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members[node.target.id] = node
    return members


def split_top_level(text: str) -> list[str]:
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, "", ""
    for ch in text:
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current)
    return [p.strip() for p in parts]


def bound_parameters(obj: object) -> list[str] | None:
    """The parameter names in a bound function's signature line, or None if it has none."""
    doc = getattr(obj, "__doc__", None) or ""
    name = getattr(obj, "__name__", "")
    match = re.match(rf"{re.escape(name)}\((.*?)\) ->", doc.split("\n", 1)[0])
    if not match:
        return None
    return [part.split(":")[0].split("=")[0].strip()
            for part in split_top_level(match.group(1))]


def module_members(module: object) -> dict[str, object]:
    """The functions and classes a module defines, and its version string."""
    return {name: value for name, value in vars(module).items()
            if name == "__version__" or not name.startswith("__")
            and (inspect.isbuiltin(value) or inspect.isclass(value))}


def class_members(cls: type) -> dict[str, object]:
    """The members a binding gives a class: its methods, properties and constructor."""
    return {name: value for name, value in vars(cls).items()
            if name not in BINDING_MEMBERS
            and (not name.startswith("__") or type(value).__name__ == "instancemethod")}


def signature_mismatch(where: str, stub: ast.FunctionDef, bound: object) -> str | None:
    actual = bound_parameters(bound)
    if actual is None:
        return None
    # The binding calls the parameters it leaves unnamed arg0, arg1, ... after
    # self; the stub makes them positional only.
    expected, position = [], 0
    for name, positional_only in stub_parameters(stub):
        if name == "self" and not expected:
            expected.append(name)
            continue
        expected.append(f"arg{position}" if positional_only else name)
        position += 1
    if actual != expected:
        return f"{where}: stub {expected}, module {actual}"
    return None


@pytest.mark.parametrize("module", MODULES)
def test_stub_declares_exactly_what_the_module_defines(module):
    native = importlib.import_module(f"zarkload.{module}")
    declared = stub_members(stub_tree(module).body)
    defined = module_members(native)
    assert sorted(set(defined) - set(declared)) == [], "missing from the stub"
    assert sorted(set(declared) - set(defined)) == [], "declared but not in the module"
    for name, node in declared.items():
        if isinstance(node, ast.ClassDef):
            assert inspect.isclass(defined[name]), name
            members = class_members(defined[name])
            stubbed = stub_members(node.body)
            assert sorted(set(members) ^ set(stubbed)) == [], f"members of {name}"
        elif isinstance(node, ast.AnnAssign):
            assert isinstance(defined[name], str), name
        else:
            assert isinstance(node, ast.FunctionDef) and callable(defined[name]), name


@pytest.mark.parametrize("module", MODULES)
def test_stub_parameter_names_match_the_module(module):
    # Names missing on either side are the other test's finding.
    native = importlib.import_module(f"zarkload.{module}")
    functions = []
    for name, node in stub_members(stub_tree(module).body).items():
        if isinstance(node, ast.FunctionDef):
            functions.append((name, node, getattr(native, name, None)))
        elif isinstance(node, ast.ClassDef):
            cls = getattr(native, name, None)
            functions += [(f"{name}.{member}", sub, getattr(cls, member, None))
                          for member, sub in stub_members(node.body).items()
                          if isinstance(sub, ast.FunctionDef)]
    mismatches = [signature_mismatch(where, stub, bound)
                  for where, stub, bound in functions if bound is not None]
    assert [m for m in mismatches if m] == []
