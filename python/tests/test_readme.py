"""Every python block of the README runs as written, as a script, in a
directory that holds the report.pdf it reads. A coroutine function that a
block defines and never runs is run at its end, as a reader would."""
import ast
import os
import re
import sys
from pathlib import Path

import pytest

from fixtures.pdfwriter import simple_pdf
from fixtures.limited import run_to_end

README = Path(__file__).resolve().parents[2] / "README.md"

# Three pages of text and a ruled table on the first.
REPORT = simple_pdf([
    b"BT /F1 12 Tf 72 720 Td (Quarterly report) Tj ET "
    b"100 600 200 40 re S 200 600 m 200 640 l S 100 620 m 300 620 l S "
    b"BT /F1 10 Tf 110 625 Td (a1) Tj 100 0 Td (b1) Tj -100 -20 Td (a2) Tj 100 0 Td (b2) Tj ET",
    b"BT /F1 12 Tf 72 720 Td (Second page) Tj ET",
    b"BT /F1 12 Tf 72 720 Td (Third page) Tj ET",
])


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def unrun_coroutine_functions(source):
    """Top-level coroutine functions without required arguments that no
    asyncio.run(name()) of the block runs."""
    tree = ast.parse(source)
    defined = [node.name for node in tree.body if isinstance(node, ast.AsyncFunctionDef)
               and not node.args.args and not node.args.posonlyargs and not node.args.kwonlyargs]
    run = {call.args[0].func.id for call in ast.walk(tree)
           if isinstance(call, ast.Call) and ast.unparse(call.func) == "asyncio.run" and call.args
           and isinstance(call.args[0], ast.Call) and isinstance(call.args[0].func, ast.Name)}
    return [name for name in defined if name not in run]


def run_script(source, cwd):
    script = cwd / "block.py"
    script.write_text(source, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A hanging block fails by the hang rule instead of stopping the run.
    return run_to_end([sys.executable, str(script)], cwd=cwd, env=env, text=True)


def test_the_readme_has_python_blocks():
    assert python_blocks()


@pytest.mark.parametrize("block", python_blocks(), ids=lambda block: block.splitlines()[0][:40])
def test_a_readme_block_runs_as_a_script(tmp_path, block):
    (tmp_path / "report.pdf").write_bytes(REPORT)
    tail = "".join(f"\nimport asyncio\nasyncio.run({name}())\n" for name in unrun_coroutine_functions(block))
    proc = run_script(block + tail, tmp_path)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("source, expected", [
    ("async def pages():\n    pass\n", ["pages"]),
    ("import asyncio\nasync def pages():\n    pass\nasyncio.run(pages())\n", []),
    ("async def one(doc):\n    pass\n", []),  # needs an argument: the block must run it itself
    ("def pages():\n    pass\n", []),
])
def test_coroutine_functions_left_unrun_are_found(source, expected):
    assert unrun_coroutine_functions(source) == expected
