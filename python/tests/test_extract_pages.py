"""extract_pages, extract_pages_from_path and process_pages: page ids and
selection, order, errors, the shared argument rules, and documents that
open only with a password or with bytes before the header."""
import inspect
import threading

import pytest

import _tessera
from fixtures.encrypted import QPDF, encrypt
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document, simple_pdf

LAParams = _tessera.LAParams


def page(text: str, x: int = 72, y: int = 720) -> bytes:
    return f"BT /F1 12 Tf {x} {y} Td ({text}) Tj ET\n".encode()


SIX = simple_pdf([page(f"Page{i}") for i in range(6)])


def texts(pages) -> list[str]:
    return ["".join(item.get_text() for item in p if hasattr(item, "get_text")).strip() for p in pages]


def from_path(tmp_path, data: bytes, **kwargs):
    f = tmp_path / "doc.pdf"
    f.write_bytes(data)
    return _tessera.extract_pages_from_path(str(f), **kwargs)


@pytest.mark.parametrize("kwargs, pageids", [
    ({}, [1, 2, 3, 4, 5, 6]),
    ({"page_numbers": [1]}, [2]),
    ({"page_numbers": [5, 1, 3, 3], "maxpages": 2}, [2, 4]),
    ({"page_numbers": [5, 1, 3, 3]}, [2, 4, 6]),
    ({"page_numbers": (0, 0, 5000)}, [1]),
    ({"page_numbers": range(4, 100)}, [5, 6]),
    ({"page_numbers": []}, []),
    ({"maxpages": 3}, [1, 2, 3]),
    ({"maxpages": 99}, [1, 2, 3, 4, 5, 6]),
])
@pytest.mark.parametrize("variant", ["bytes", "path"])
def test_page_selection(kwargs, pageids, variant, tmp_path):
    if variant == "bytes":
        pages = _tessera.extract_pages(SIX, **kwargs)
    else:
        pages = from_path(tmp_path, SIX, **kwargs)
    assert type(pages) is list
    assert [p.pageid for p in pages] == pageids
    assert texts(pages) == [f"Page{i - 1}" for i in pageids]


def test_pages_come_in_page_order_whatever_finishes_first():
    # The first pages are much heavier than the rest, so later pages finish
    # first on the workers.
    heavy = b"".join(page("x", 10 + i % 500, 10 + i // 500 * 12) for i in range(6000))
    contents = [heavy] * 3 + [page(f"Light{i}") for i in range(40)]
    pages = _tessera.extract_pages(simple_pdf(contents))
    assert [p.pageid for p in pages] == list(range(1, 44))
    assert texts(pages)[3:] == [f"Light{i}" for i in range(40)]
    assert all(len(p) > 0 for p in pages[:3])


def test_pages_are_analysed_with_default_parameters():
    for pages in (_tessera.extract_pages(SIX, maxpages=1),
                  _tessera.process_pages(_tessera.PDFDocument(SIX))[:1]):
        (box,) = list(pages[0])
        assert type(box) is _tessera.LTTextBoxHorizontal


def test_layout_parameters_reach_the_analysis():
    content = page("Left", 72, 700) + page("Right", 400, 700)
    data = simple_pdf([content])
    apart = _tessera.extract_pages(data)[0]
    together = _tessera.extract_pages(data, laparams=LAParams(char_margin=100.0))[0]
    assert len(apart) == 2 and len(together) == 1
    assert len(_tessera.process_pages(_tessera.PDFDocument(data), LAParams(char_margin=100.0))[0]) == 1


def test_caching_off_gives_the_same_pages():
    assert texts(_tessera.extract_pages(SIX, caching=False)) == texts(_tessera.extract_pages(SIX))


def broken_third_page() -> bytes:
    """Five pages whose third page has no media box (none is inherited), so
    it is laid out on US Letter."""
    w = PDFWriter()
    doc = add_simple_document(w, [page(t) for t in ("P0", "P1", "P2", "P3", "P4")])
    w.set(doc.pages[2].num, {"Type": Name("Page"), "Parent": doc.page_tree, "Contents": doc.contents[2],
                             "Resources": {"Font": {"F1": doc.font}}})
    return w.write()


def test_a_page_without_media_box_is_read(tmp_path):
    data = broken_third_page()
    expected = ["P0", "P1", "P2", "P3", "P4"]
    for pages in (_tessera.extract_pages(data), from_path(tmp_path, data),
                  _tessera.process_pages(_tessera.PDFDocument(data))):
        assert texts(pages) == expected
        assert pages[2].bbox == (0.0, 0.0, 612.0, 792.0)
    assert texts(_tessera.extract_pages(data, page_numbers=[4, 2])) == ["P2", "P4"]


def test_pages_outlive_their_document():
    pages = _tessera.extract_pages(SIX)
    import gc

    gc.collect()
    assert texts(pages) == [f"Page{i}" for i in range(6)]


def test_threads_iterating_one_fresh_page_agree():
    (fresh,) = _tessera.extract_pages(simple_pdf([b"".join(page(f"w{i}", 72, 700 - 14 * i) for i in range(40))]))
    results = []
    barrier = threading.Barrier(6)

    def run():
        barrier.wait()
        results.append([(type(i).__name__, i.bbox, i.get_text()) for i in fresh])

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 6 and all(r == results[0] for r in results)
    assert len(results[0]) == len(fresh) > 0


# ---------------------------------------------------------------- images


def image_document() -> bytes:
    """Two pages painting one RGB image once and twice."""
    w = PDFWriter()
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 2, "Height": 3,
                          "ColorSpace": Name("DeviceRGB"), "BitsPerComponent": 8}, bytes(range(18))))
    add_simple_document(w, [b"q 20 0 0 30 400 400 cm /Im1 Do Q",
                            b"q 20 0 0 30 10 10 cm /Im1 Do Q q 5 0 0 5 0 0 cm /Im1 Do Q"],
                        resources={"XObject": {"Im1": image}})
    return w.write()


IMAGES = image_document()


def image_files(directory) -> list[str]:
    return sorted(p.name for p in directory.iterdir())


@pytest.mark.parametrize("variant", ["bytes", "path"])
def test_images_are_written_in_one_sequence_per_call(tmp_path, variant):
    out = tmp_path / "new" / "nested" / "dir"
    if variant == "bytes":
        pages = _tessera.extract_pages_with_images(IMAGES, str(out))
    else:
        f = tmp_path / "doc.pdf"
        f.write_bytes(IMAGES)
        pages = _tessera.extract_pages_with_images_from_path(str(f), str(out))
    assert [p.pageid for p in pages] == [1, 2]
    figures = [[type(i).__name__ for i in p] for p in pages]
    assert figures == [["LTFigure"], ["LTFigure", "LTFigure"]]
    (image,) = list(next(iter(pages[0])))
    assert type(image) is _tessera.LTImage and image.srcsize == (2, 3)
    # One image object painted three times is written once.
    assert image_files(out) == ["Im1_1.bmp"]


def test_images_of_the_selected_pages_only(tmp_path):
    pages = _tessera.extract_pages_with_images(IMAGES, str(tmp_path), page_numbers=[1])
    assert [p.pageid for p in pages] == [2]
    assert image_files(tmp_path) == ["Im1_1.bmp"]


def test_pages_with_images_are_analysed(tmp_path):
    (p,) = _tessera.extract_pages_with_images(SIX, str(tmp_path), maxpages=1)
    (box,) = list(p)
    assert box.get_text() == "Page0\n"


def test_empty_selection_still_makes_the_directory(tmp_path):
    out = tmp_path / "made"
    assert _tessera.extract_pages_with_images(IMAGES, str(out), page_numbers=[7]) == []
    assert out.is_dir() and image_files(out) == []


def test_output_dir_that_cannot_be_made(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"x")
    # The directory fails before any page is read.
    with pytest.raises(ValueError, match=r"^Failed to extract pages: io error: "):
        _tessera.extract_pages_with_images(broken_third_page(), str(blocker / "sub"))
    assert len(_tessera.extract_pages_with_images(broken_third_page(), str(tmp_path / "ok"))) == 5


def test_output_dir_must_be_a_str_or_path_like(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'output_dir': "):
        _tessera.extract_pages_with_images(IMAGES, bytes(tmp_path))
    with pytest.raises(TypeError, match=r"^argument 'output_dir': "):
        _tessera.extract_pages_with_images_from_path(str(tmp_path / "x.pdf"), None)


# ---------------------------------------------------------------- opening


def test_bytes_before_the_header_are_accepted_everywhere(tmp_path):
    data = b"garbage\n" + SIX
    expected = [f"Page{i}" for i in range(6)]
    assert texts(_tessera.extract_pages(data)) == expected
    assert texts(from_path(tmp_path, data)) == expected
    doc = _tessera.PDFDocument(data)
    assert texts(_tessera.process_pages(doc)) == expected
    assert texts([_tessera.process_page(doc, doc.get_page(1), LAParams())]) == ["Page1"]
    assert _tessera.extract_text(data).split("\f")[0].strip() == "Page0"
    assert texts(_tessera.extract_pages_with_images(data, str(tmp_path / "img"))) == expected
    f = tmp_path / "doc.pdf"
    assert texts(_tessera.extract_pages_with_images_from_path(str(f), str(tmp_path / "img"))) == expected


@pytest.mark.skipif(QPDF is None, reason="qpdf is not installed")
@pytest.mark.parametrize("bits", [["128", "--use-aes=y"], ["256"]])
def test_encrypted_document_through_every_function(tmp_path, bits):
    locked = encrypt(tmp_path, SIX, *bits)
    data = locked.read_bytes()
    expected = [f"Page{i}" for i in range(6)]
    assert texts(_tessera.extract_pages(data, password="user")) == expected
    assert texts(_tessera.extract_pages_from_path(str(locked), "owner", [2])) == ["Page2"]
    doc = _tessera.PDFDocument(data, password="user")
    assert texts(_tessera.process_pages(doc)) == expected
    assert texts([_tessera.process_page(doc, doc.get_page(3), LAParams())]) == ["Page3"]
    out = str(tmp_path / "img")
    assert texts(_tessera.extract_pages_with_images(data, out, "user", [0])) == ["Page0"]
    assert texts(_tessera.extract_pages_with_images_from_path(str(locked), out, password="user")) == expected
    with pytest.raises(ValueError, match=r"^Failed to parse PDF: "):
        _tessera.extract_pages(data, password="wrong")


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("kwargs, error, message", [
    ({"password": None}, TypeError, r"^argument 'password': "),
    ({"page_numbers": "0"}, TypeError, r"^argument 'page_numbers': Can't extract `str` to `Vec`$"),
    ({"page_numbers": {0}}, TypeError, r"^argument 'page_numbers': "),
    ({"page_numbers": [-1]}, OverflowError, ""),
    ({"maxpages": -1}, OverflowError, ""),
    ({"caching": 1}, TypeError, r"^argument 'caching': "),
    ({"laparams": {}}, TypeError, r"^argument 'laparams': "),
])
@pytest.mark.parametrize("variant", ["bytes", "path"])
def test_argument_errors(kwargs, error, message, variant, tmp_path):
    with pytest.raises(error, match=message or None):
        if variant == "bytes":
            _tessera.extract_pages(SIX, **kwargs)
        else:
            from_path(tmp_path, SIX, **kwargs)


def test_data_and_path_errors(tmp_path):
    with pytest.raises(TypeError, match=r"^data must be a bytes-like object$"):
        _tessera.extract_pages("file.pdf")
    with pytest.raises(ValueError, match=r"^Failed to parse PDF: "):
        _tessera.extract_pages(b"")
    with pytest.raises(ValueError, match=r"^Failed to open PDF: "):
        _tessera.extract_pages_from_path(str(tmp_path / "missing.pdf"))
    with pytest.raises(ValueError, match=r"^Failed to open PDF: "):
        _tessera.extract_pages_from_path(tmp_path / "missing.pdf")
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        _tessera.extract_pages_from_path(bytes(tmp_path / "missing.pdf"))


def test_boxes_flow_is_checked_before_data_for_bytes_and_after_opening_for_paths(tmp_path):
    bad = LAParams()
    bad.boxes_flow = 2.0
    with pytest.raises(ValueError, match=r"^boxes_flow should be None"):
        _tessera.extract_pages("not bytes", laparams=bad)
    with pytest.raises(ValueError, match=r"^Failed to open PDF: "):
        _tessera.extract_pages_from_path(str(tmp_path / "missing.pdf"), laparams=bad)
    with pytest.raises(ValueError, match=r"^boxes_flow should be None"):
        from_path(tmp_path, SIX, laparams=bad)
    with pytest.raises(ValueError, match=r"^boxes_flow should be None"):
        _tessera.process_pages(_tessera.PDFDocument(SIX), bad)


def test_process_pages_argument_errors():
    with pytest.raises(TypeError, match=r"^argument 'doc': "):
        _tessera.process_pages(SIX)
    with pytest.raises(TypeError, match=r"^argument 'laparams': "):
        _tessera.process_pages(_tessera.PDFDocument(SIX), "x")
    with pytest.raises(TypeError):
        _tessera.process_pages()


@pytest.mark.parametrize("fn, params, doc", [
    (_tessera.extract_pages, ["data", "password", "page_numbers", "maxpages", "caching", "laparams"],
     "Extract pages (layout) from PDF bytes."),
    (_tessera.extract_pages_from_path, ["path", "password", "page_numbers", "maxpages", "caching", "laparams"],
     "Extract pages (layout) from a PDF file path."),
    (_tessera.extract_pages_with_images,
     ["data", "output_dir", "password", "page_numbers", "maxpages", "caching", "laparams"],
     "Extract pages (layout) from PDF bytes while exporting images."),
    (_tessera.extract_pages_with_images_from_path,
     ["path", "output_dir", "password", "page_numbers", "maxpages", "caching", "laparams"],
     "Extract pages (layout) from a PDF file path while exporting images."),
    (_tessera.process_page, ["doc", "page", "laparams"], "Process a PDF page and return its layout."),
    (_tessera.process_pages, ["doc", "laparams"], "Process all PDF pages and return their layouts."),
])
def test_signatures_and_docstrings(fn, params, doc):
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__doc__.strip().startswith(doc)
