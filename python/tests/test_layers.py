"""The layer check (scripts/check-layers): the core passes it, and it sees an
include that points up. `make test` runs the check itself as its first stage."""

import importlib.machinery
import importlib.util
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layers", loader))
    loader.exec_module(module)
    return module


layers = load_check()


def test_every_core_folder_is_in_the_layer_list():
    assert layers.unlisted_folders(layers.layer_order()) == ([], [])


def test_no_include_points_up():
    assert layers.upward_includes(layers.layer_order()) == []


def test_allowed_upward_includes_still_exist():
    # An entry whose include is gone must leave the list.
    assert layers.stale_allowances(layers.layer_order()) == []


def test_the_check_sees_an_upward_include(tmp_path):
    # The same scan over a copy of two layers with one include turned upward.
    fake = tmp_path / "tessera"
    (fake / "utils").mkdir(parents=True)
    (fake / "model").mkdir()
    (fake / "utils" / "a.hpp").write_text('#include "tessera/model/b.hpp"\n#include "tessera/error.hpp"\n')
    (fake / "model" / "b.hpp").write_text('#include "tessera/utils/a.hpp"\n')
    assert layers.upward_includes({"utils": 0, "model": 1}, core=fake) == [
        ("utils/a.hpp", "model/b.hpp", "utils/ includes model/ above it")
    ]
    assert layers.unlisted_folders({"utils": 0, "model": 1, "gone": 2}, core=fake) == ([], ["gone"])
