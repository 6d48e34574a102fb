"""LTPage and the layout item classes: what a page's items carry, the lazy
and independent iteration of pages and containers, reprs, the constructors
and setters of the path classes, and process_page."""
import pytest

import _tessera
from fixtures.encrypted import QPDF, encrypt
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document, simple_pdf

LAParams = _tessera.LAParams
HELVETICA = {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")}

# One page painting a character run inside marked content, a dashed line, a
# filled rectangle, an even-odd filled curve, a form XObject holding a line
# and an image.
CONTENT = (b"/P <</MCID 7>> BDC BT 1 0 0 rg 0.5 G /F1 12 Tf 72 720 Td (Hi) Tj ET EMC "
           b"0 0 1 RG 2 w [3 1] 0 d 10 10 m 100 10 l S [] 0 d "
           b"0.25 g 20 20 30 40 re f "
           b"1 w 10 200 m 40 260 l 70 200 l h f* "
           b"q 1 0 0 1 300 300 cm /X1 Do Q q 20 0 0 30 400 400 cm /Im1 Do Q")


def painted_document() -> tuple[bytes, int]:
    """The document's bytes and its page's object number."""
    w = PDFWriter()
    font = w.add(dict(HELVETICA))
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 50, 50],
                         "Resources": {}}, b"0 0 m 10 10 l S"))
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 2, "Height": 3,
                          "ColorSpace": Name("DeviceRGB"), "BitsPerComponent": 8}, bytes(18)))
    doc = add_simple_document(w, [CONTENT], resources={"Font": {"F1": font},
                                                       "XObject": {"X1": form, "Im1": image}})
    return w.write(), doc.pages[0].num


PAINTED, PAINTED_PAGEID = painted_document()


def raw_page():
    doc = _tessera.PDFDocument(PAINTED)
    return _tessera.process_page(doc, doc.get_page(0))


def analysed_page(data=PAINTED):
    doc = _tessera.PDFDocument(data)
    return _tessera.process_page(doc, doc.get_page(0), LAParams())


def by_class(items):
    out = {}
    for item in items:
        out.setdefault(type(item).__name__, []).append(item)
    return out


# ---------------------------------------------------------------- item attributes


def test_page_items_in_painting_order():
    assert [type(i).__name__ for i in raw_page()] == [
        "LTChar", "LTChar", "LTLine", "LTRect", "LTCurve", "LTFigure", "LTFigure"]


def test_char_attributes():
    h, i = by_class(raw_page())["LTChar"]
    assert h.get_text() == "H" and i.get_text() == "i"
    assert h.fontname == "Helvetica"
    assert h.size == 12.0
    assert h.upright is True
    assert h.adv == pytest.approx(8.664)
    assert h.matrix == (1.0, 0.0, 0.0, 1.0, 72.0, 720.0)
    assert i.matrix[4] == pytest.approx(72 + 8.664)
    assert h.bbox == (72.0, 717.0, pytest.approx(80.664), 729.0)
    assert (h.x0, h.y0, h.y1) == (72.0, 717.0, 729.0)
    assert h.width == pytest.approx(8.664) and h.height == 12.0
    assert h.mcid == 7 and h.tag == "P"
    assert h.non_stroking_color == [1.0, 0.0, 0.0]
    assert h.stroking_color == [0.5]
    assert repr(h) == 'LTChar("H", fontname="Helvetica")'


def test_char_dictionary_keys_in_order():
    h = raw_page().__iter__().__next__()
    assert list(h.__dict__) == ["x0", "y0", "x1", "y1", "width", "height", "bbox", "adv", "size", "fontname",
                                "matrix", "upright", "mcid", "tag", "text", "non_stroking_color",
                                "stroking_color"]
    # The dictionary gives plain attribute access to the text.
    assert h.text == "H"
    assert h.__dict__["bbox"] == h.bbox and h.__dict__["matrix"] == h.matrix


def test_char_graphicstate_and_colour_spaces():
    h = by_class(raw_page())["LTChar"][0]
    gs = h.graphicstate
    assert gs.ncolor == (1.0, 0.0, 0.0) and gs.scolor == (0.5,)
    assert gs is not h.graphicstate
    # rg and G set the device colour spaces by name.
    assert h.ncs.name == "DeviceRGB" and gs.ncs.name == "DeviceRGB"
    assert h.scs.name == "DeviceGray"
    import scrivlet.psparser
    assert isinstance(h.ncs, scrivlet.psparser.PSLiteral)


def test_char_outside_marked_content_has_no_mcid():
    page = analysed_page(simple_pdf([b"BT /F1 10 Tf 50 50 Td (x) Tj ET"]))
    (box,) = list(page)
    (line,) = list(box)
    char = next(iter(line))
    assert char.mcid is None and char.tag is None
    assert char.__dict__["mcid"] is None
    # The default fill colour is gray black; nothing set the stroke.
    assert char.non_stroking_color == [0.0]
    gs = char.graphicstate
    assert gs.ncolor == (0.0,)


def test_line_attributes():
    line = by_class(raw_page())["LTLine"][0]
    assert (line.p0, line.p1) == ((10.0, 10.0), (100.0, 10.0))
    assert line.pts == [(10.0, 10.0), (100.0, 10.0)]
    assert line.__dict__["pts"] == [(10.0, 10.0), (100.0, 10.0)]
    assert line.bbox == (10.0, 10.0, 100.0, 10.0) and line.height == 0.0
    assert line.linewidth == 2.0 and line.stroke is True and line.fill is False
    assert line.stroking_color == [0.0, 0.0, 1.0]
    assert line.dashing_style == ([3.0, 1.0], 0.0)
    assert line.original_path == [("m", (10.0, 10.0)), ("l", (100.0, 10.0))]
    assert line.mcid is None and line.tag is None
    assert repr(line) == "LTLine(p0=(10.0, 10.0), p1=(100.0, 10.0))"
    assert not hasattr(line, "evenodd")


def test_rect_attributes():
    rect = by_class(raw_page())["LTRect"][0]
    assert rect.bbox == (20.0, 20.0, 50.0, 60.0)
    assert rect.fill is True and rect.stroke is False
    assert rect.non_stroking_color == [0.25]
    # The dash pattern was reset before the rectangle was painted.
    assert rect.dashing_style == ([], 0.0)
    assert rect.original_path == [("m", (20.0, 20.0)), ("l", (50.0, 20.0)), ("l", (50.0, 60.0)),
                                  ("l", (20.0, 60.0)), ("h",)]
    assert list(rect.__dict__)[7:] == ["linewidth", "stroke", "fill", "non_stroking_color", "stroking_color"]
    assert not hasattr(rect, "pts") and not hasattr(rect, "evenodd")
    assert repr(rect) == "LTRect(bbox=(20.0, 20.0, 50.0, 60.0), linewidth=2)"


def test_curve_attributes():
    curve = by_class(raw_page())["LTCurve"][0]
    assert curve.pts == [(10.0, 200.0), (40.0, 260.0), (70.0, 200.0), (10.0, 200.0)]
    assert curve.bbox == (10.0, 200.0, 70.0, 260.0)
    assert curve.evenodd is True and curve.fill is True and curve.stroke is False
    assert curve.linewidth == 1.0
    assert [seg[0] for seg in curve.original_path] == ["m", "l", "l", "h"]
    assert list(curve.__dict__)[7:] == ["pts", "linewidth", "stroke", "fill", "evenodd", "non_stroking_color",
                                        "stroking_color"]
    assert repr(curve) == "LTCurve(pts=4)"


def test_figures_and_image():
    form, image_figure = by_class(raw_page())["LTFigure"]
    assert form.name == "X1" and form.matrix == (1.0, 0.0, 0.0, 1.0, 300.0, 300.0)
    assert form.bbox == (300.0, 300.0, 350.0, 350.0)
    assert len(form) == 1
    (inner,) = list(form)
    assert type(inner).__name__ == "LTLine" and inner.pts == [(300.0, 300.0), (310.0, 310.0)]
    assert list(form.__dict__)[7:] == ["name", "matrix"]

    assert image_figure.name == "Im1" and image_figure.matrix == (20.0, 0.0, 0.0, 30.0, 400.0, 400.0)
    (image,) = list(image_figure)
    assert type(image) is _tessera.LTImage
    assert image.name == "Im1" and image.srcsize == (2, 3) and image.bits == 8
    assert image.imagemask is False and image.colorspace == ["DeviceRGB"]
    assert image.bbox == (400.0, 400.0, 420.0, 430.0)
    assert list(image.__dict__)[7:] == ["name", "srcsize", "imagemask", "bits", "colorspace"]


def test_text_boxes_and_lines():
    page = analysed_page()
    items = by_class(page)
    (box,) = items["LTTextBoxHorizontal"]
    assert "LTChar" not in items  # the chars moved into the box
    assert box.get_text() == "Hi\n"
    assert box.bbox == (72.0, 717.0, pytest.approx(83.328), 729.0)
    assert list(box.__dict__) == ["x0", "y0", "x1", "y1", "width", "height", "bbox"]
    (line,) = list(box)
    assert type(line) is _tessera.LTTextLineHorizontal and len(box) == 1
    assert line.get_text() == "Hi\n"
    kids = list(line)
    assert [type(k).__name__ for k in kids] == ["LTChar", "LTChar", "LTAnno"]
    assert len(line) == 3
    assert kids[2].__dict__ == {"text": "\n"}
    assert repr(kids[2]) == 'LTAnno("\\n")'


def test_boxes_in_reading_order():
    content = b"".join(f"BT /F1 12 Tf 72 {y} Td ({t}) Tj ET ".encode()
                       for y, t in [(300, "Third"), (700, "First"), (500, "Second")])
    page = analysed_page(simple_pdf([content]))
    # Only the page's items show: the groups the reading order was built
    # from do not.
    boxes = list(page)
    assert [type(b).__name__ for b in boxes] == ["LTTextBoxHorizontal"] * 3
    assert [b.get_text() for b in boxes] == ["First\n", "Second\n", "Third\n"]


def test_vertical_text_gives_vertical_lines_and_boxes():
    content = b"BT /F1 12 Tf 72 720 Td (A) Tj 0 -12 Td (B) Tj 0 -12 Td (C) Tj ET"
    doc = _tessera.PDFDocument(simple_pdf([content]))
    page = _tessera.process_page(doc, doc.get_page(0), LAParams(detect_vertical=True, all_texts=False))
    (box,) = [i for i in page if "TextBox" in type(i).__name__]
    assert type(box) is _tessera.LTTextBoxVertical
    (line,) = list(box)
    assert type(line) is _tessera.LTTextLineVertical
    assert line.get_text() == box.get_text() == "ABC\n"


def hebrew_document() -> bytes:
    w = PDFWriter()
    cmap = "begincmap\n2 beginbfchar\n<41> <05D0>\n<42> <05D1>\nendbfchar\nendcmap\n"
    font = w.add(dict(HELVETICA, ToUnicode=w.add(Stream({}, cmap.encode()))))
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td (AB) Tj ET"], resources={"Font": {"F1": font}})
    return w.write()


def test_right_to_left_line_reads_in_visual_order():
    page = analysed_page(hebrew_document())
    (box,) = list(page)
    (line,) = list(box)
    chars = [c.get_text() for c in line if type(c) is _tessera.LTChar]
    assert chars == ["\u05d0", "\u05d1"]  # stored in logical order
    assert line.get_text() == "\u05d1\u05d0\n"
    assert box.get_text() == line.get_text()


# ---------------------------------------------------------------- the page view


def test_page_attributes_and_repr():
    page = raw_page()
    assert page.pageid == PAINTED_PAGEID
    assert page.bbox == (0.0, 0.0, 612.0, 792.0)
    assert (page.x0, page.y0, page.x1, page.y1, page.width, page.height) == (0, 0, 612, 792, 612, 792)
    assert page.rotate == 0.0 and isinstance(page.rotate, float)
    assert repr(page) == f"LTPage(pageid={PAINTED_PAGEID}, bbox=(0.0, 0.0, 612.0, 792.0))"
    assert page.__dict__ == {}


def test_page_repr_numbers():
    doc = _tessera.PDFDocument(simple_pdf(1, media_box=[0, 0, 595.276, 841.89]))
    page = _tessera.process_page(doc, doc.get_page(0))
    assert repr(page).endswith(", bbox=(0.0, 0.0, 595.276, 841.89))")


def test_len_before_and_after_iteration():
    page = raw_page()
    assert len(page) == 7
    assert len(list(page)) == 7
    assert len(page) == 7


def test_empty_page():
    doc = _tessera.PDFDocument(simple_pdf([None]))
    page = _tessera.process_page(doc, doc.get_page(0), LAParams())
    assert len(page) == 0 and not page
    assert list(page) == []


def test_iterating_twice_gives_new_independent_objects():
    page = raw_page()
    first, second = list(page), list(page)
    assert all(a is not b for a, b in zip(first, second))
    assert [a.bbox for a in first] == [b.bbox for b in second]
    line = by_class(first)["LTLine"][0]
    line.dashing_style = None
    line.__dict__["pts"] = []
    again = by_class(page)["LTLine"][0]
    assert again.dashing_style == ([3.0, 1.0], 0.0) and again.__dict__["pts"] == [(10.0, 10.0), (100.0, 10.0)]


def test_glyphs_of_one_colour_get_lists_of_their_own():
    # Both glyphs of "Hi" carry the same fill colour, which the page keeps
    # once: each object still gets its own list, in its dictionary and from
    # the attribute.
    page = raw_page()
    h, i = by_class(page)["LTChar"]
    assert h.__dict__["non_stroking_color"] is not i.__dict__["non_stroking_color"]
    assert h.non_stroking_color is not i.non_stroking_color
    h.__dict__["non_stroking_color"].append(9.0)
    h.non_stroking_color.append(9.0)
    assert i.__dict__["non_stroking_color"] == i.non_stroking_color == [1.0, 0.0, 0.0]
    assert h.non_stroking_color == [1.0, 0.0, 0.0] and h.graphicstate.ncolor == (1.0, 0.0, 0.0)
    assert [c.__dict__["non_stroking_color"] for c in by_class(page)["LTChar"]] == [[1.0, 0.0, 0.0]] * 2


def test_paths_of_one_style_stay_independent():
    # Both rectangles share one style (colours, dashing, marked content),
    # which the page keeps once, and the third, in another colour, the dash
    # array: each object still gets its own lists, and setting one's dashing
    # leaves the others' alone.
    content = (b"/Span <</MCID 3>> BDC 0 0 1 RG 0.5 g [2 1] 0 d "
               b"10 10 40 40 re B 60 60 20 20 re B 1 0 0 RG 100 100 10 10 re S EMC")
    page = analysed_page(simple_pdf([content]))
    a, b, c = by_class(page)["LTRect"]
    assert c.dashing_style == ([2.0, 1.0], 0.0) and c.stroking_color == [1.0, 0.0, 0.0]
    assert a.dashing_style[0] is not c.dashing_style[0] and a.dashing_style[0] is not a.dashing_style[0]
    for name in ("non_stroking_color", "stroking_color"):
        assert a.__dict__[name] is not b.__dict__[name] and getattr(a, name) is not getattr(b, name)
        a.__dict__[name].append(9.0)
        getattr(a, name).append(9.0)
    assert b.__dict__["stroking_color"] == b.stroking_color == a.stroking_color == [0.0, 0.0, 1.0]
    assert b.__dict__["non_stroking_color"] == b.non_stroking_color == a.non_stroking_color == [0.5]
    assert (a.tag, a.mcid) == (b.tag, b.mcid) == ("Span", 3)
    a.dashing_style[0].append(5.0)
    assert a.dashing_style == b.dashing_style == ([2.0, 1.0], 0.0)
    a.dashing_style = ((4, 4), 2)
    assert a.dashing_style == ([4.0, 4.0], 2.0) and b.dashing_style == c.dashing_style == ([2.0, 1.0], 0.0)
    c.dashing_style = None
    assert c.dashing_style is None and b.dashing_style == ([2.0, 1.0], 0.0)
    assert (a.tag, a.mcid, a.stroking_color, a.non_stroking_color) == ("Span", 3, [0.0, 0.0, 1.0], [0.5])
    again = by_class(page)["LTRect"]
    assert [r.dashing_style for r in again] == [([2.0, 1.0], 0.0)] * 3


def test_recorded_drawing_read_from_every_yielded_path():
    # A curved, five-point drawing: each yielded object rebuilds the same
    # segments, and one given a new path leaves the page's drawing alone.
    doc = _tessera.PDFDocument(simple_pdf([b"10 10 m 20 30 40 50 60 10 c 80 10 l 90 20 l h S"]))
    page = _tessera.process_page(doc, doc.get_page(0))
    drawn = [("m", (10.0, 10.0)), ("c", (20.0, 30.0), (40.0, 50.0), (60.0, 10.0)), ("l", (80.0, 10.0)),
             ("l", (90.0, 20.0)), ("h",)]
    (first,) = list(page)
    assert first.original_path == drawn and first.original_path is not first.original_path
    first.original_path = [("m", (1, 1))]
    (second,) = list(page)
    assert second.original_path == drawn and first.original_path == [("m", (1.0, 1.0))]
    assert second.pts == [(10.0, 10.0), (60.0, 10.0), (80.0, 10.0), (90.0, 20.0), (10.0, 10.0)]


def test_two_iterators_advance_independently_and_stay_exhausted():
    page = raw_page()
    a, b = iter(page), iter(page)
    assert iter(a) is a
    assert type(next(a)).__name__ == "LTChar"
    assert type(next(a)).__name__ == "LTChar"
    assert type(next(a)).__name__ == "LTLine"
    assert type(next(b)).__name__ == "LTChar"
    rest = list(a)
    assert len(rest) == 4
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(a)
    assert type(a).__name__ == "PyLTPageIter" and not hasattr(_tessera, "PyLTPageIter")


def test_containers_iterate_like_pages():
    (box,) = [i for i in analysed_page() if type(i) is _tessera.LTTextBoxHorizontal]
    first, second = list(box), list(box)
    assert first[0] is not second[0] and first[0].bbox == second[0].bbox
    assert len(box) == len(first)


def test_nested_figures_convert_whole():
    w = PDFWriter()
    inner = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 10, 10],
                          "Resources": {}}, b"0 0 5 5 re f"))
    outer = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 100, 100],
                          "Resources": {"XObject": {"In": inner}}}, b"q 1 0 0 1 10 10 cm /In Do Q"))
    add_simple_document(w, [b"q 1 0 0 1 100 100 cm /Out Do Q"], resources={"XObject": {"Out": outer}})
    doc = _tessera.PDFDocument(w.write())
    (fig,) = list(_tessera.process_page(doc, doc.get_page(0)))
    (nested,) = list(fig)
    assert (fig.name, nested.name) == ("Out", "In")
    (rect,) = list(nested)
    assert rect.bbox == (110.0, 110.0, 115.0, 115.0)


def test_page_attributes_are_read_only_but_new_names_are_stored():
    page = raw_page()
    page.note = "mine"
    assert page.__dict__ == {"note": "mine"} and page.note == "mine"
    for name in ("x0", "bbox", "pageid", "rotate", "width"):
        with pytest.raises(AttributeError):
            setattr(page, name, 1)


def test_item_attributes_are_read_only_and_dict_entries_do_not_override():
    h = by_class(raw_page())["LTChar"][0]
    with pytest.raises(AttributeError):
        h.fontname = "other"
    h.__dict__["x0"] = -1.0
    assert h.x0 == 72.0
    h.extra = 1
    assert h.extra == 1


@pytest.mark.parametrize("cls", ["LTPage", "LTChar", "LTImage", "LTFigure", "LTTextLineHorizontal",
                                 "LTTextLineVertical", "LTTextBoxHorizontal", "LTTextBoxVertical"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(_tessera, cls)()


@pytest.mark.parametrize("cls", ["LTPage", "LTChar", "LTAnno", "LTCurve", "LTRect", "LTLine", "LTFigure"])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_tessera, cls),), {})


def test_methods_check_their_receiver():
    with pytest.raises(TypeError):
        _tessera.LTChar.get_text(_tessera.LTAnno("x"))
    with pytest.raises(TypeError):
        _tessera.LTPage.bbox.__get__(_tessera.LTAnno("x"))


# ---------------------------------------------------------------- constructors and setters


@pytest.mark.parametrize("cls, pts, bbox, extra", [
    ("LTCurve", [], (0.0, 0.0, 0.0, 0.0), {"pts": [], "repr": "LTCurve(pts=0)"}),
    ("LTCurve", [(3, 4), (1, 8), (2, 2)], (1.0, 2.0, 3.0, 8.0), {"width": 2.0, "height": 6.0}),
    ("LTCurve", [(1, 1), (float("nan"), 5)], (1.0, 1.0, 1.0, 5.0), {}),
    ("LTLine", [(5, 5)], (5.0, 5.0, 5.0, 5.0), {"p0": (5.0, 5.0), "p1": (5.0, 5.0)}),
    ("LTLine", [(0, 0), (2, 3), (9, 9)], (0.0, 0.0, 2.0, 3.0), {"pts": [(0.0, 0.0), (2.0, 3.0)]}),
    ("LTLine", [], (0.0, 0.0, 0.0, 0.0), {"p0": (0.0, 0.0), "repr": "LTLine(p0=(0.0, 0.0), p1=(0.0, 0.0))"}),
    ("LTRect", [(0, 0), (10, 0), (10, 5.5), (0, 5)], (0.0, 0.0, 10.0, 5.5),
     {"repr": "LTRect(bbox=(0.0, 0.0, 10.0, 5.5), linewidth=1)"}),
])
def test_path_constructors(cls, pts, bbox, extra):
    obj = getattr(_tessera, cls)(1.0, pts, evenodd=True)
    assert obj.bbox == bbox
    for name, value in extra.items():
        assert (repr(obj) if name == "repr" else getattr(obj, name)) == value
    assert obj.original_path is None and obj.mcid is None and obj.tag is None
    assert obj.__dict__ == {}
    assert obj.stroke is False and obj.fill is False and obj.linewidth == 1.0


def test_constructor_text_signatures():
    assert _tessera.LTCurve.__text_signature__ == (
        "(linewidth, pts, stroke=False, fill=False, evenodd=False, stroking_color=None, "
        "non_stroking_color=None, dashing=None)")
    assert _tessera.LTAnno.__text_signature__ == "(text)"


def test_rect_keeps_neither_points_nor_evenodd():
    rect = _tessera.LTRect(1, [(0, 0), (10, 5)], evenodd=True)
    assert not hasattr(rect, "pts") and not hasattr(rect, "evenodd")
    assert _tessera.LTCurve(1, [(0, 0)], evenodd=True).evenodd is True


@pytest.mark.parametrize("kwargs, name, exc", [
    ({"linewidth": "1", "pts": []}, "linewidth", TypeError),
    ({"linewidth": 1, "pts": "ab"}, "pts", TypeError),
    ({"linewidth": 1, "pts": 5}, "pts", TypeError),
    ({"linewidth": 1, "pts": [[1, 2]]}, "pts", TypeError),
    ({"linewidth": 1, "pts": [], "evenodd": 1}, "evenodd", TypeError),
    ({"linewidth": 1, "pts": [], "stroke": 0}, "stroke", TypeError),
    ({"linewidth": 1, "pts": [], "fill": None}, "fill", TypeError),
])
def test_path_constructor_argument_errors(kwargs, name, exc):
    for cls in (_tessera.LTCurve, _tessera.LTRect, _tessera.LTLine):
        with pytest.raises(exc, match=f"^argument '{name}': "):
            cls(**kwargs)


def test_path_constructor_call_shape_errors():
    with pytest.raises(TypeError):
        _tessera.LTCurve(1)
    with pytest.raises(TypeError):
        _tessera.LTCurve(1, [], bogus=1)
    with pytest.raises(TypeError):
        _tessera.LTCurve(1, [], False, False, False, None, None, None, 9)


class Floaty:
    def __float__(self):
        return 0.75


@pytest.mark.parametrize("value, expected", [
    (0.5, [0.5]),
    ((1, 0, 0), [1.0, 0.0, 0.0]),
    ([], []),
    ([True, Floaty()], [1.0, 0.75]),
    (Floaty(), [0.75]),
    ("red", None),
    ({}, None),
    (object(), None),
    ([1, "x"], None),
    (None, None),
])
def test_constructor_colours(value, expected):
    curve = _tessera.LTCurve(1, [], stroking_color=value, non_stroking_color=value)
    assert curve.stroking_color == expected and curve.non_stroking_color == expected


@pytest.mark.parametrize("value, expected", [
    (([3, 1], 0), ([3.0, 1.0], 0.0)),
    (((), 2.5), ([], 2.5)),
    ([[3, 1], 0], None),
    (("ab", 0), None),
    (([3], 0, 1), None),
    ("dash", None),
])
def test_constructor_dashing(value, expected):
    assert _tessera.LTLine(1, [], dashing=value).dashing_style == expected


def test_dashing_style_setter():
    rect = _tessera.LTRect(1, [], dashing=([1], 0))
    rect.dashing_style = ((2, 2), 1)
    assert rect.dashing_style == ([2.0, 2.0], 1.0)
    for bad in ([[3, 1], 0], ("ab", 0), ([1],), 5):
        with pytest.raises(TypeError, match="^argument 'dashing_style': "):
            rect.dashing_style = bad
        assert rect.dashing_style == ([2.0, 2.0], 1.0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del rect.dashing_style
    rect.dashing_style = None
    assert rect.dashing_style is None


@pytest.mark.parametrize("value, expected", [
    ([("m", (0, 0)), ("l", (10, 0)), ("h",)], [("m", (0.0, 0.0)), ("l", (10.0, 0.0)), ("h",)]),
    ([("c", (1, 2), (3, 4), (5, 6))], [("c", (1.0, 2.0), (3.0, 4.0), (5.0, 6.0))]),
    ([("l", [(1, 2), (3, 4)])], [("l", (1.0, 2.0), (3.0, 4.0))]),
    ([["\u00e9", (1, 1)]], [("\u00e9", (1.0, 1.0))]),
    ([], []),
])
def test_original_path_setter(value, expected):
    line = _tessera.LTLine(1, [(0, 0), (1, 1)])
    line.original_path = value
    assert line.original_path == expected
    assert line.bbox == (0.0, 0.0, 1.0, 1.0)  # nothing recomputed


@pytest.mark.parametrize("value, exc, message", [
    ("ml", TypeError, "Can't extract `str` to `Vec`"),
    (["m"], TypeError, "Can't extract `str` to `Vec`"),
    ([()], TypeError, "original_path segment must contain at least a command"),
    ([("", (0, 0))], TypeError, "original_path command cannot be empty"),
    ([("move", (0, 0))], TypeError, "original_path command must be a single character"),
    ([(1, (0, 0))], TypeError, "cannot be converted"),
    ([("l", [1, 2])], TypeError, "cannot be converted"),
    ([("l", (1, 2, 3))], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("c", (1, 2), [3, 4])], TypeError, "cannot be converted"),
    ([("l", ("a", 2))], TypeError, "must be real number"),
    (5, TypeError, "cannot be converted"),
])
def test_original_path_setter_errors(value, exc, message):
    curve = _tessera.LTCurve(1, [])
    curve.original_path = [("m", (1, 1))]
    with pytest.raises(exc, match=message.replace("(", r"\(")):
        curve.original_path = value
    assert curve.original_path == [("m", (1.0, 1.0))]
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del curve.original_path


@pytest.mark.parametrize("text, shown", [(" ", 'LTAnno(" ")'), ("", 'LTAnno("")'),
                                         ('a"\\\t', 'LTAnno("a\\"\\\\\\t")'), ("é", 'LTAnno("é")')])
def test_anno(text, shown):
    anno = _tessera.LTAnno(text)
    assert repr(anno) == shown and anno.get_text() == text and anno.text == text
    assert not hasattr(anno, "bbox")


def test_anno_needs_a_str():
    with pytest.raises(TypeError, match="^argument 'text': "):
        _tessera.LTAnno(b"x")


@pytest.mark.parametrize("linewidth, shown", [(0.5, "0.5"), (1e16, "1" + "0" * 16), (1e-7, "0.0000001"),
                                              (-0.0, "-0"), (float("inf"), "inf")])
def test_rect_repr_line_width_in_plain_digits(linewidth, shown):
    assert repr(_tessera.LTRect(linewidth, [(0, 0)])) == f"LTRect(bbox=(0.0, 0.0, 0.0, 0.0), linewidth={shown})"


def test_line_repr_in_debug_digits():
    assert repr(_tessera.LTLine(1, [(1e-5, 1e16), (-0.0, 2)])) == "LTLine(p0=(1e-5, 1e16), p1=(-0.0, 2.0))"


# ---------------------------------------------------------------- process_page


def test_process_page_without_and_with_layout_parameters():
    raw = by_class(raw_page())
    assert "LTTextBoxHorizontal" not in raw and len(raw["LTChar"]) == 2
    analysed = by_class(analysed_page())
    assert "LTTextBoxHorizontal" in analysed and "LTChar" not in analysed


def test_process_page_argument_errors():
    doc = _tessera.PDFDocument(PAINTED)
    page = doc.get_page(0)
    with pytest.raises(TypeError, match="^argument 'doc': "):
        _tessera.process_page(PAINTED, page)
    with pytest.raises(TypeError, match="^argument 'page': "):
        _tessera.process_page(doc, 0)
    with pytest.raises(TypeError, match="^argument 'laparams': "):
        _tessera.process_page(doc, page, {})
    with pytest.raises(ValueError, match="boxes_flow"):
        _tessera.process_page(doc, page, LAParams(boxes_flow=2.0))


def test_process_page_resolves_resources_in_the_given_document():
    # A page of one document passed with another: its content comes from its
    # own document, its font from the other one's objects.
    doc = _tessera.PDFDocument(PAINTED)
    other = _tessera.PDFDocument(simple_pdf([b"BT /F1 12 Tf 72 720 Td (Other) Tj ET"]))
    page = _tessera.process_page(other, doc.get_page(0))
    assert page.pageid == PAINTED_PAGEID
    assert "LTLine" in by_class(page)


@pytest.mark.skipif(QPDF is None, reason="qpdf is not installed")
def test_process_page_on_an_encrypted_document(tmp_path):
    locked = encrypt(tmp_path, PAINTED, "256")
    doc = _tessera.PDFDocument(locked.read_bytes(), password="user")
    page = _tessera.process_page(doc, doc.get_page(0), LAParams())
    (box,) = by_class(page)["LTTextBoxHorizontal"]
    assert box.get_text() == "Hi\n"
