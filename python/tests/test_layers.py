"""Every include of the core points down the layer list of core/tessera/README.md."""

import re
import sys
from pathlib import Path

CORE = Path(__file__).resolve().parents[2] / "core" / "tessera"

# Includes that point up while a move is under way, each with a comment
# saying why: (file under core/tessera, the folder it reaches). Empty when no
# move is open.
ALLOWED_UPWARD = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"tessera/([^"]+)"', re.M)


def layer_order():
    text = (CORE / "README.md").read_text(encoding="utf-8")
    block = text.split("<!-- layers: one folder a line, lowest first -->", 1)[1]
    block = block.split("<!-- end of layers -->", 1)[0]
    folders = re.findall(r"^- `([a-z_]+)/`", block, re.M)
    assert folders, "no layer list in core/tessera/README.md"
    return {name: rank for rank, name in enumerate(folders)}


def folder_of(path):
    """The top folder of a path under core/tessera, or None for a loose file."""
    parts = Path(path).parts
    return parts[0] if len(parts) > 1 else None


def upward_includes(order):
    """(file, included path, why) for every include that breaks the order."""
    found = []
    for source in sorted(CORE.rglob("*")):
        if source.suffix not in (".hpp", ".cpp", ".inc"):
            continue
        rel = source.relative_to(CORE).as_posix()
        own = folder_of(rel)
        for target in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
            other = folder_of(target)
            # Loose headers and generated tables sit under every layer.
            if other is None or other == "data" or other == own:
                continue
            if other not in order:
                found.append((rel, target, "folder missing from the layer list"))
            elif own is None or own == "data":
                found.append((rel, target, "a bottom file includes a layer"))
            elif own not in order:
                found.append((rel, target, "folder missing from the layer list"))
            elif order[other] > order[own] and (rel, other) not in ALLOWED_UPWARD:
                found.append((rel, target, f"{own}/ includes {other}/ above it"))
    return found


def test_every_core_folder_is_in_the_layer_list():
    order = layer_order()
    folders = {p.name for p in CORE.iterdir() if p.is_dir() and p.name != "data"}
    assert folders - order.keys() == set()
    assert order.keys() - folders == set()


def test_no_include_points_up():
    assert upward_includes(layer_order()) == []


def test_allowed_upward_includes_still_exist():
    # An entry whose include is gone must leave the list.
    order = layer_order()
    for rel, other in ALLOWED_UPWARD:
        text = (CORE / rel).read_text(encoding="utf-8")
        assert any(folder_of(t) == other for t in INCLUDE.findall(text)), (rel, other)
        assert order[other] > order[folder_of(rel)]


def test_the_check_sees_an_upward_include(tmp_path, monkeypatch):
    # The same scan over a copy of two layers with one include turned upward.
    fake = tmp_path / "tessera"
    (fake / "utils").mkdir(parents=True)
    (fake / "model").mkdir()
    (fake / "utils" / "a.hpp").write_text('#include "tessera/model/b.hpp"\n#include "tessera/error.hpp"\n')
    (fake / "model" / "b.hpp").write_text('#include "tessera/utils/a.hpp"\n')
    monkeypatch.setattr(sys.modules[__name__], "CORE", fake)
    assert upward_includes({"utils": 0, "model": 1}) == [
        ("utils/a.hpp", "model/b.hpp", "utils/ includes model/ above it")
    ]
