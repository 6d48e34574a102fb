import io
import pathlib

import pytest

import _tessera
from fixtures.limited import run_to_end
from fixtures.pdfwriter import simple_pdf

INVERTED = b"%PDF-1.4\n/MediaBox [612 792 0 0] /CropBox[10 20 5 30]\n"
REPAIRED = b"%PDF-1.4\n/MediaBox [0 0 612 792] /CropBox[5 20 10 30]\n"


@pytest.mark.parametrize(
    "make",
    [
        lambda p: INVERTED,
        lambda p: bytearray(INVERTED),
        lambda p: memoryview(INVERTED),
        lambda p: memoryview(bytearray(INVERTED)),
        lambda p: str(p),
        lambda p: p,
        lambda p: io.BytesIO(INVERTED),
        lambda p: open(p, "rb"),
    ],
    ids=["bytes", "bytearray", "memoryview", "writable-memoryview", "str-path", "pathlib", "bytesio", "file"],
)
def test_accepted_inputs(tmp_path, make):
    path = tmp_path / "inverted.pdf"
    path.write_bytes(INVERTED)
    source = make(path)
    try:
        out = _tessera.repair_pdf(source)
    finally:
        if hasattr(source, "close"):
            source.close()
    assert type(out) is bytes
    assert out == REPAIRED


@pytest.mark.parametrize("bad", [None, 42, 1.5, "/no/such/file.pdf", ["a"], object()])
def test_refused_inputs(bad):
    with pytest.raises(TypeError) as e:
        _tessera.repair_pdf(bad)
    assert str(e.value) == "expected bytes-like object, file-like object, or path-like"


def test_text_mode_file_is_refused(tmp_path):
    path = tmp_path / "a.pdf"
    path.write_bytes(b"%PDF")
    with open(path, "r") as f, pytest.raises(TypeError) as e:
        _tessera.repair_pdf(f)
    assert str(e.value) == "Can't extract `str` to `Vec`"


def test_directory_path_is_refused(tmp_path):
    with pytest.raises(TypeError):
        _tessera.repair_pdf(str(tmp_path))


def test_argument_errors():
    with pytest.raises(TypeError, match=r"repair_pdf\(\) missing 1 required positional argument: 'data'"):
        _tessera.repair_pdf()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        _tessera.repair_pdf(b"", b"")
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'path'"):
        _tessera.repair_pdf(path=b"")
    assert _tessera.repair_pdf(data=INVERTED) == REPAIRED


def test_whole_document_keeps_offsets():
    data = simple_pdf(pages=[b"BT ET", None], media_box=[[612, 792, 0, 0], [0, 0, 595, 842]])
    out = _tessera.repair_pdf(data)
    assert len(out) == len(data)
    assert b"/MediaBox [0 0 612 792]" in out
    assert b"/MediaBox [0 0 595 842]" in out
    # Nothing but the box bytes moved.
    diff = [i for i, (a, b) in enumerate(zip(data, out)) if a != b]
    first = data.index(b"[612 792 0 0]")
    assert diff and all(first <= i < first + len(b"[612 792 0 0]") for i in diff)


def test_no_boxes_comes_back_unchanged():
    data = b"%PDF-1.7\n1 0 obj << /TrimBox [9 9 1 1] >> endobj\n"
    assert _tessera.repair_pdf(data) == data
    assert _tessera.repair_pdf(b"") == b""


def test_qpdf_accepts_a_repaired_file(tmp_path):
    qpdf = pytest.importorskip("shutil").which("qpdf")
    if not qpdf:
        pytest.skip("qpdf not installed")
    
    data = simple_pdf(pages=[b"BT ET"], media_box=[612, 792, 0, 0])
    path = tmp_path / "r.pdf"
    path.write_bytes(_tessera.repair_pdf(data))
    run_to_end([qpdf, "--check", str(path)], check=True)


def test_lock_released_during_repair():
    # With a huge switch interval the main thread never yields the lock on
    # its own, so the other thread can only tick while the repair runs
    # without it.
    import sys
    import threading
    import time

    big = b"/MediaBox [612 792 0 0]\n" * 400_000
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.0001)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    t = threading.Thread(target=spin)
    t.start()
    try:
        # Repairs until the other thread ticked: on a busy machine it may
        # not be scheduled within the first few (a thousand take a minute
        # on a quiet one).
        before, repairs = len(ticks), 0
        while len(ticks) == before and repairs < 1000:
            _tessera.repair_pdf(big)
            repairs += 1
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    assert during > 0, f"no tick during {repairs} repairs"
