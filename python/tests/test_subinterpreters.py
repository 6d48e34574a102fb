"""Sub-interpreters: the module is refused in every interpreter but the main
one, with an ImportError, and one that tried leaves the main interpreter's
import working. Once a sub-interpreter has existed, CPython no longer tells a
thread whether it holds the interpreter lock: the module's threads (the
async stream's pump, a worker that drops the caller's buffer) and a call
back made with the lock released still take it, so nothing crashes. Every
order runs in a child of its own (a crash there fails that case only)."""

import os

import pytest

from fixtures.limited import run_limited

SUB = r"""
try:
    import _xxsubinterpreters as subs
except ImportError:
    import _interpreters as subs

def sub_import():
    '''What importing the module in a new sub-interpreter raised there (up
    to 3.12 the failure is raised; from 3.13 on it is returned).'''
    sub = subs.create()
    try:
        failure = subs.run_string(sub, "import _tessera")
    except Exception as e:
        failure = e
    finally:
        subs.destroy(sub)
    return "imported" if failure is None else str(getattr(failure, "formatted", failure))
"""

# Every use of the module in the main interpreter whose lock handling a
# sub-interpreter upset: an async stream (its pump wakes the loop), a stream
# over a document that shares the caller's buffer (the pump drops the last
# hold on it), a whole-document call, a worker that drops the last hold on a
# buffer, and a call back made with the lock released.
WORK = r"""
import asyncio, gc, sys
sys.path.insert(0, {tests!r})
import _tessera_testkit as testkit
from fixtures.pdfwriter import simple_pdf

data = simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(6)])

async def read(stream):
    return [p.pageid async for p in stream]

assert asyncio.run(read(extract_pages_async(data))) == [1, 2, 3, 4, 5, 6]
view = memoryview(bytes(data))
stream = extract_pages_async_from_document(PDFDocument(view), page_numbers=[0, 5])
del view
assert asyncio.run(read(stream)) == [1, 6]
del stream
gc.collect()
assert extract_text(data).count("Page") == 6
view = memoryview(bytes(data))
holder = testkit.Holder(view)
del view
holder.drop_on_thread()
assert testkit.call_with_lock_released(lambda: sum(range(10))) == 45
print("main works")
"""


TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("order", [
    "made and destroyed before the import",
    "made and destroyed after the import",
    "alive while the main one works",
    "tries to import before the main one",
    "tries to import after the main one",
])
def test_every_order_of_sub_interpreter_and_import(order):
    setup, code = SUB, ""
    if order == "made and destroyed before the import":
        setup += "subs.destroy(subs.create())\n"
    elif order == "tries to import before the main one":
        setup += "print(sub_import())\n"
    elif order == "made and destroyed after the import":
        code += "subs.destroy(subs.create())\n"
    elif order == "alive while the main one works":
        code += "alive = subs.create()\n"
    else:
        code += "print(sub_import())\n"
    code += WORK.format(tests=TESTS)
    if order == "alive while the main one works":
        code += "subs.destroy(alive)\n"
    out = run_limited(code, setup=setup, seconds=20, megabytes=2048).splitlines()
    if "tries to import" in order:
        assert out[1:] == ["main works"]
        assert "ImportError" in out[0]
        assert "_tessera does not support sub-interpreters: import it in the main interpreter" in out[0]
    else:
        assert out == ["main works"]
