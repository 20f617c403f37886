"""The package's import graph: imports made while a module loads form no cycle.

The graph is read from the source with `ast`, so a cycle is found even where
the import order happens to let it load today. Imports under
`if TYPE_CHECKING:` never run and are left out. Imports inside functions run
late and cannot break loading, but a cycle through them still ties the modules
together; the ones that exist are listed below, and no new one may appear.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest
from conftest import run_python

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "zarkload"

# Every import edge that lies on a cycle once imports inside functions count,
# as "importer -> imported". Remove an entry when its cycle is broken.
KNOWN_CYCLE_EDGES: frozenset[str] = frozenset()


def module_name(path: Path) -> str:
    """A module's dotted name inside the package ("loading.container"); a
    subpackage's __init__ is the subpackage, the package's own stays "__init__"."""
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if parts[-1] == "__init__" and len(parts) > 1:
        parts.pop()
    return ".".join(parts)


def package_paths() -> list[Path]:
    return sorted(p for p in PACKAGE.rglob("*.py") if "__pycache__" not in p.parts)


def package_modules() -> set[str]:
    return {module_name(p) for p in package_paths()} | {module_name(p) for p in PACKAGE.glob("*.pyi")}


def imported_modules(node: ast.stmt, importer: str, package: list[str],
                     modules: set[str]) -> set[str]:
    """The package modules one import statement names (none for other statements).
    `package` is the importer's package, as the parts below zarkload."""
    if isinstance(node, ast.ImportFrom):
        if node.level >= 1:
            if node.level - 1 > len(package):
                return set()
            anchor = package[:len(package) - (node.level - 1)]
        elif node.module and node.module.split(".")[0] == "zarkload":
            anchor = []
        else:
            return set()
        tail = node.module or ""
        if node.level == 0:
            tail = tail.partition(".")[2]
        base = ".".join(anchor + ([tail] if tail else []))
        # "from .p import a" names the module p.a where there is one, else p.
        found = set()
        for alias in node.names:
            member = f"{base}.{alias.name}" if base else alias.name
            if member in modules:
                found.add(member)
            else:
                found.add(base or "__init__")
    elif isinstance(node, ast.Import):
        found = {alias.name.partition(".")[2] for alias in node.names
                 if alias.name.startswith("zarkload.")}
    else:
        return set()
    return (found & modules) - {importer}


def is_type_checking(test: ast.expr) -> bool:
    return ((isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
            or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"))


def import_edges() -> set[tuple[str, str, bool]]:
    """(importer, imported, inside a function) for every import in the package."""
    modules = package_modules()
    edges: set[tuple[str, str, bool]] = set()

    def visit(node: ast.AST, importer: str, package: list[str], in_function: bool) -> None:
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and is_type_checking(child.test):
                children: list[ast.AST] = list(child.orelse)
            else:
                children = [child]
            for stmt in children:
                if isinstance(stmt, ast.stmt):
                    for target in imported_modules(stmt, importer, package, modules):
                        edges.add((importer, target, in_function))
                visit(stmt, importer, package, in_function or isinstance(
                    stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)))

    for path in package_paths():
        package = list(path.relative_to(PACKAGE).parent.parts)
        visit(ast.parse(path.read_text(), str(path)), module_name(path), package, False)
    return edges


def strongly_connected(edges: set[tuple[str, str]]) -> list[set[str]]:
    """The graph's strongly connected components of more than one module."""
    graph: dict[str, set[str]] = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    components: list[set[str]] = []

    def connect(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in sorted(graph[v]):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                components.append(component)

    for v in sorted(graph):
        if v not in index:
            connect(v)
    return components


def a_cycle(edges: set[tuple[str, str]], component: set[str]) -> list[str]:
    """One cycle through a strongly connected component, as a path back to its start."""
    start = min(component)
    parents: dict[str, str] = {}
    frontier = [start]
    while frontier:
        v = frontier.pop(0)
        for a, b in sorted(edges):
            if a != v or b not in component:
                continue
            if b == start:
                path = [v]
                while path[-1] != start:
                    path.append(parents[path[-1]])
                return path[::-1] + [start]
            if b not in parents:
                parents[b] = v
                frontier.append(b)
    raise AssertionError(f"no cycle through {sorted(component)}")


def cycle_edges(edges: set[tuple[str, str]]) -> set[str]:
    components = strongly_connected(edges)
    return {f"{a} -> {b}" for a, b in edges
            if any(a in c and b in c for c in components)}


@pytest.mark.parametrize("graph", [
    {("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")},
    {("a", "b"), ("b", "a")},
])
def test_the_check_finds_cycles(graph):
    # The checks below pass on an empty result, so first show that a cycle is seen.
    (component,) = strongly_connected(graph)
    path = a_cycle(graph, component)
    assert path[0] == path[-1] and set(path) == component
    assert all((a, b) in graph for a, b in zip(path, path[1:]))
    assert "c -> d" not in cycle_edges(graph)


def test_the_check_reads_the_package():
    # A parse that found nothing would pass every check vacuously.
    edges = import_edges()
    assert ("loading.container", "loading.device", False) in edges
    assert ("__init__", "kv", False) in edges
    assert ("cli", "converting", False) in edges, "subpackages are walked, and their faces seen"
    assert not any(a == "loading.device" and b == "kv" for a, b, _ in edges), \
        "imports under TYPE_CHECKING never run"


def test_imports_at_load_time_form_no_cycle():
    edges = {(a, b) for a, b, in_function in import_edges() if not in_function}
    cycles = [" -> ".join(a_cycle(edges, c)) for c in strongly_connected(edges)]
    assert cycles == [], "import cycles:\n" + "\n".join(cycles)


def test_no_new_cycle_through_imports_inside_functions():
    edges = {(a, b) for a, b, _ in import_edges()}
    new = sorted(cycle_edges(edges) - KNOWN_CYCLE_EDGES)
    assert new == [], "imports that close a new cycle:\n" + "\n".join(new)


def test_no_package_import_inside_a_function():
    # An import inside a function hides which way two modules depend on each
    # other; inside functions only optional dependencies (torch, boto3) are
    # imported late.
    late = sorted(f"{a} -> {b}" for a, b, in_function in import_edges() if in_function)
    assert late == [], "package imports inside functions:\n" + "\n".join(late)


# Private names that are not ours to define: the named-tuple API, and the
# botocore internals the S3 watchdog hooks into.
FOREIGN_PRIVATE = frozenset({"_fields", "_make", "_asdict", "_replace",
                             "_endpoint", "_pool_classes_by_scheme", "_manager"})


def private_names_defined(tree: ast.AST) -> set[str]:
    """The private names a module gives a meaning: functions, classes,
    attributes it assigns and class-level names."""
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store):
            names.add(node.attr)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return {n for n in names if n.startswith("_")}


def foreign_private_uses(tree: ast.AST) -> list[ast.Attribute]:
    """Reads of private attributes of other objects that the module does not define."""
    own = private_names_defined(tree) | FOREIGN_PRIVATE
    return [node for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and node.attr.startswith("_")
            and not node.attr.startswith("__") and node.attr not in own
            and not (isinstance(node.value, ast.Name) and node.value.id in ("self", "cls"))]


def test_no_private_attribute_is_used_outside_its_module():
    # `f._fd` in another module ties it to how ZarkFile happens to keep its
    # descriptor; what modules share of each other is named without "_".
    found = [f"{module_name(path)}:{node.lineno}: {ast.unparse(node)}"
             for path in package_paths()
             for node in foreign_private_uses(ast.parse(path.read_text(), str(path)))]
    assert found == [], "private attributes used outside their module:\n" + "\n".join(found)


@pytest.mark.parametrize("source, used", [
    ("def read(f):\n    return f._fd\n", ["f._fd"]),
    ("class A:\n    def __init__(self):\n        self._fd = 1\n"
     "def read(a):\n    return a._fd\n", []),
    ("def read(f):\n    return f.__class__, f.fd\n", []),
])
def test_the_private_attribute_check_reads_the_module(source, used):
    assert [ast.unparse(n) for n in foreign_private_uses(ast.parse(source))] == used


def test_a_missing_optional_dependency_names_its_extra():
    # Importing zarkload never needs torch or boto3; the parts that do say
    # which extra brings them.
    proc = run_python("""
        import sys
        sys.modules["torch"] = None      # as if not installed
        sys.modules["boto3"] = None
        import zarkload
        for attempt in (lambda: __import__("zarkload.torch"),
                        lambda: zarkload.load("s3://bucket/model.zark")):
            try:
                attempt()
            except ImportError as e:
                print(e)
    """)
    assert proc.stdout.splitlines() == [
        "zarkload.torch needs PyTorch: pip install 'zarkload[torch]'",
        "s3:// URLs need boto3: pip install 'zarkload[s3]'",
    ]
