"""Pages of a document: the page tree walk and its fallback scan, inherited
attributes, boxes and rotation, page lookup errors, media boxes, the
declared page count, and the PDFPage class."""

import pytest

from _tessera import PDFDocument
from fixtures.pdfwriter import Name, PDFWriter, Raw, Ref
from scrivlet.pdftypes import PDFObjRef

LETTER = [0, 0, 612, 792]
A4 = [0, 0, 595, 842]


def page(**entries):
    return {"Type": Name("Page"), **entries}


def node(kids, **entries):
    return {"Type": Name("Pages"), "Kids": kids, **entries}


def open_doc(objects, pages=Ref(2), **catalog):
    """A document whose catalog is object 1 with `pages` as its /Pages entry;
    `objects` maps object numbers to their values."""
    w = PDFWriter()
    w.set(1, {"Type": Name("Catalog"), "Pages": pages, **catalog})
    for num, obj in sorted(objects.items()):
        w.set(num, obj)
    w.trailer["Root"] = Ref(1)
    return PDFDocument(w.write())


def pageids(doc):
    return [p.pageid for p in doc.get_pages()]


def floats(box):
    return tuple(float(v) for v in box)


# ---------------------------------------------------------------- inheritance

def test_inherited_attributes_come_from_the_nearest_ancestor():
    # catalog: MediaBox
    # 2 Pages: Resources (a reference)      -> 3 Pages, 4 Page
    # 3 Pages: MediaBox A4, Rotate 90, CropBox -> 5 Page, 6 Page
    doc = open_doc(
        {
            2: node([Ref(3), Ref(4)], Resources=Ref(8)),
            3: node([Ref(5), Ref(6)], MediaBox=A4, Rotate=90, CropBox=[10, 10, 300, 400]),
            4: page(),
            5: page(),
            6: page(MediaBox=LETTER, Rotate=0, Resources={}),
            8: {"Font": {"F1": Ref(9)}},
            9: {"Type": Name("Font"), "BaseFont": Name("Helvetica")},
        },
        MediaBox=[0, 0, 100, 200],
    )
    got = doc.get_pages()
    # Depth first: the kids of 3 come before 4.
    assert [p.pageid for p in got] == [5, 6, 4]
    p5, p6, p4 = got

    assert p5.mediabox == floats(A4) and p5.rotate == 90
    assert p5.cropbox == (10.0, 10.0, 300.0, 400.0)
    # The inherited entries are added to the page's attributes as stored.
    assert p5.attrs["MediaBox"] == A4 and p5.attrs["Rotate"] == 90
    assert p5.resources["Font"]["F1"].objid == 9

    # The page's own entries win; CropBox still comes from node 3.
    assert p6.mediabox == floats(LETTER) and p6.rotate == 0
    assert p6.cropbox == (10.0, 10.0, 300.0, 400.0)
    assert p6.resources == {}

    # Nothing below the catalog has a MediaBox for page 4.
    assert p4.mediabox == (0.0, 0.0, 100.0, 200.0) and p4.cropbox == p4.mediabox
    assert p4.rotate == 0
    assert p4.attrs["MediaBox"] == [0, 0, 100, 200]
    assert set(p4.resources) == {"Font"}

    assert doc.page_mediaboxes() == [floats(A4), floats(LETTER), (0.0, 0.0, 100.0, 200.0)]
    for i, expected in enumerate(got):
        single = doc.get_page(i)
        assert (single.pageid, single.mediabox, single.cropbox, single.rotate) == (
            expected.pageid, expected.mediabox, expected.cropbox, expected.rotate)


def test_catalog_mediabox_reaches_every_page_without_its_own():
    doc = open_doc(
        {
            2: node([Ref(3), Ref(4), Ref(5)]),
            3: page(),
            4: page(MediaBox=A4),
            5: page(),
        },
        MediaBox=LETTER,
    )
    assert [p.mediabox for p in doc.get_pages()] == [floats(LETTER), floats(A4), floats(LETTER)]
    assert doc.page_mediaboxes() == [floats(LETTER), floats(A4), floats(LETTER)]


# ---------------------------------------------------------------- boxes

@pytest.mark.parametrize(
    "own_box, extra, expected",
    [
        # An unusable box of the page's own gives way to the ancestor's.
        ([0, 0, 612], {}, floats(A4)),
        (None, {}, floats(A4)),
        ([0, 0, 612, 792, 1], {}, floats(A4)),
        (Name("Letter"), {}, floats(A4)),
        ([0, 0, b"612", 792], {}, floats(A4)),
        ([0, 0, Ref(7), 792], {7: Name("W")}, floats(A4)),
        (Ref(7), {7: [0, 0, 300, 400]}, (0.0, 0.0, 300.0, 400.0)),
        # Numbers stored as objects of their own are followed.
        ([Ref(7), Ref(8), Ref(9), Ref(10)], {7: 0, 8: 0, 9: 612, 10: Ref(11), 11: 792}, floats(LETTER)),
        ([612, 792, 0, 0], {}, (612.0, 792.0, 0.0, 0.0)),  # kept as stored
        ([0.5, -1, 100.25, 200], {}, (0.5, -1.0, 100.25, 200.0)),
    ],
)
def test_page_mediabox_as_stored(own_box, extra, expected):
    doc = open_doc({2: node([Ref(3)], MediaBox=A4), 3: page(MediaBox=own_box), **extra})
    (p,) = doc.get_pages()
    assert p.mediabox == expected
    assert doc.get_page(0).mediabox == expected
    assert doc.page_mediaboxes() == [expected]


def test_other_boxes_fall_back_or_stay_absent():
    doc = open_doc({
        2: node([Ref(3)]),
        3: page(MediaBox=LETTER, CropBox=[0, 0, Name("x"), 100], BleedBox=Ref(4), ArtBox=[1, 2, 3, 4.5]),
        4: [5, 5, 600, 780],
    })
    (p,) = doc.get_pages()
    assert p.cropbox == p.mediabox == floats(LETTER)
    assert p.bleedbox == (5.0, 5.0, 600.0, 780.0)
    assert p.trimbox is None
    assert p.artbox == (1.0, 2.0, 3.0, 4.5)


@pytest.mark.parametrize(
    "rotate, expected",
    [
        (0, 0), (90, 90), (-90, 270), (-270, 90), (360, 0), (450, 90),
        (-360, 0), (-450, -90), (-720, 0), (45, 45),
        (Raw(b"90.0"), 0),  # a real is not a rotation
        (Ref(7), 0),  # neither is a reference to one
        (Name("R90"), 0),
    ],
)
def test_rotation(rotate, expected):
    doc = open_doc({2: node([Ref(3)]), 3: page(MediaBox=LETTER, Rotate=rotate), 7: 90})
    assert doc.get_pages()[0].rotate == expected
    assert doc.get_page(0).rotate == expected


def test_inherited_rotation_is_normalised_on_the_page():
    doc = open_doc({2: node([Ref(3), Ref(4)], Rotate=-90), 3: page(MediaBox=LETTER), 4: page(MediaBox=LETTER, Rotate=None)})
    # Page 4's own null wins over the inherited value and counts as no rotation.
    assert [p.rotate for p in doc.get_pages()] == [270, 0]


# ---------------------------------------------------------------- tree walk

def p(**entries):
    return page(MediaBox=LETTER, **entries)


@pytest.mark.parametrize(
    "objects, expected",
    [
        pytest.param({2: node([Ref(3), Ref(4), Ref(3)]), 3: p(), 4: p()}, [3, 4], id="duplicate-kid"),
        pytest.param({2: node([Ref(3), Ref(5)]), 3: node([Ref(4), Ref(2)]), 4: p(), 5: p()}, [4, 5],
                     id="kid-back-to-ancestor"),
        pytest.param({2: node([Ref(2), Ref(3)]), 3: p()}, [3], id="node-lists-itself"),
        pytest.param({2: node([4, Ref(3)]), 3: p(), 4: p()}, [4, 3], id="integer-kid"),
        pytest.param({2: node([p(), Ref(3), Name("x"), None, b"4"]), 3: p(), 4: p()}, [3], id="inline-kids-ignored"),
        pytest.param({2: node([Ref(9), Ref(7), Ref(3)]), 3: p(), 7: 42}, [3], id="missing-and-non-dict-kids"),
        pytest.param({2: node(Ref(6)), 6: [Ref(4), Ref(3)], 3: p(), 4: p()}, [4, 3], id="kids-by-reference"),
        # Tree order 5, 4 shows these came from the walk, not the ascending scan.
        pytest.param({2: node([Ref(3)]), 3: {"type": Name("Pages"), "Kids": [Ref(5), Ref(4)]},
                      4: p(), 5: {"type": Name("Page"), "MediaBox": LETTER}}, [5, 4], id="lowercase-type"),
        pytest.param({2: node([Ref(3), Ref(4)]),
                      3: {"Type": Name("Other"), "type": Name("Pages"), "Kids": [Ref(5)]}, 4: p(), 5: p()},
                     [4], id="Type-wins-over-type"),
        pytest.param({2: node([Ref(3), Ref(4)]), 3: {"Kids": [Ref(5)]}, 4: p(), 5: p()}, [4],
                     id="untyped-node-skipped-with-subtree"),
        pytest.param({2: node([Ref(3)]), 3: p(), 4: p()}, [3], id="orphan-page-not-scanned"),
        pytest.param({2: p()}, [2], id="root-is-a-page"),
    ],
)
def test_tree_walk(objects, expected):
    doc = open_doc(objects)
    assert pageids(doc) == expected
    assert [doc.get_page(i).pageid for i in range(len(expected))] == expected
    assert len(doc.page_mediaboxes()) == len(expected)


# ---------------------------------------------------------------- fallback scan

@pytest.mark.parametrize(
    "pages, objects, expected",
    [
        pytest.param(Ref(2), {2: node([Ref(3)], Rotate=90), 3: {"Kids": [Ref(5), Ref(4)]}, 4: p(), 5: p()},
                     [4, 5], id="untyped-node-leaves-tree-empty"),
        pytest.param(Ref(2), {2: node([]), 3: p()}, [3], id="empty-tree"),
        pytest.param(Ref(2), {2: node([Ref(9)]), 4: p(), 3: p()}, [3, 4], id="tree-of-missing-kid"),
        pytest.param(Ref(9), {4: p(), 3: p()}, [3, 4], id="pages-missing-object"),
        pytest.param(None, {4: p(), 3: p()}, [3, 4], id="pages-null"),
        pytest.param(node([Ref(5), Ref(3)], Count=2, Rotate=90), {3: p(), 5: p()}, [3, 5], id="pages-direct-dict"),
        pytest.param(node([Ref(3), Ref(4)]), {3: {"type": Name("Page"), "MediaBox": LETTER}, 4: p()}, [4],
                     id="scan-ignores-lowercase-type"),
    ],
)
def test_fallback_scan_takes_pages_in_object_order(pages, objects, expected):
    doc = open_doc(objects, pages=pages)
    got = doc.get_pages()
    assert [pg.pageid for pg in got] == expected
    # Pages found by the scan inherit only through a Parent link; these have none.
    assert [pg.rotate for pg in got] == [0] * len(expected)
    assert [doc.get_page(i).pageid for i in range(len(expected))] == expected
    assert doc.page_mediaboxes() == [floats(LETTER)] * len(expected)


def test_direct_pages_dict_loses_inherited_mediabox():
    # The direct Pages dictionary has no object the page could name as its
    # Parent, so object 5 has no box anywhere and takes US Letter.
    doc = open_doc({3: p(), 5: page(), 6: page(MediaBox=A4)}, pages=node([Ref(6), Ref(5), Ref(3)], MediaBox=A4, Count=3))
    # Ascending object order.
    assert pageids(doc) == [3, 5, 6]
    assert [doc.get_page(i).mediabox for i in range(3)] == [floats(LETTER), floats(LETTER), floats(A4)]
    assert doc.page_mediaboxes() == [floats(LETTER), floats(LETTER), floats(A4)]
    assert "MediaBox" not in doc.get_page(1).attrs
    assert doc.page_count() == 3


# ---------------------------------------------------------------- lookup errors

def test_page_index_out_of_range():
    doc = open_doc({2: node([Ref(3), Ref(4), Ref(5)]), 3: p(), 4: p(), 5: p()})
    assert doc.get_page(2).pageid == 5
    for index in (3, 4, 2**32 - 1):
        with pytest.raises(ValueError) as err:
            doc.get_page(index)
        assert str(err.value) == f"Failed to get page {index}: invalid argument: page index out of range"


def test_document_without_pages():
    doc = open_doc({2: node([], Count=0)})
    assert doc.get_pages() == []
    assert doc.page_mediaboxes() == []
    assert doc.page_count() == 0
    with pytest.raises(ValueError) as err:
        doc.get_page(0)
    assert str(err.value) == "Failed to get page 0: invalid argument: page index out of range"


def test_page_without_usable_box_among_good_ones():
    doc = open_doc({2: node([Ref(3), Ref(4), Ref(5), Ref(6)]), 3: p(), 4: p(), 5: page(MediaBox=[0, 0, 1]),
                    6: page(MediaBox=A4)})
    assert pageids(doc) == [3, 4, 5, 6]
    assert doc.get_page(2).mediabox == floats(LETTER) and doc.get_page(2).cropbox == floats(LETTER)
    assert doc.page_mediaboxes() == [floats(LETTER)] * 3 + [floats(A4)]


@pytest.mark.parametrize("index", [-1, 2**32, "0", 1.0, None])
def test_get_page_refuses_bad_index_types(index):
    doc = open_doc({2: node([Ref(3)]), 3: p()})
    with pytest.raises((TypeError, OverflowError)):
        doc.get_page(index)


# ---------------------------------------------------------------- page count

@pytest.mark.parametrize(
    "count, expected",
    [
        (2, 2),
        (5, 5),  # more than the tree holds: reported as declared
        (1, 1),
        (0, 0),
        (Ref(9), 0),  # a reference is not followed
        (Raw(b"2.0"), 0),
        (Name("Two"), 0),
        # A negative Count is unreadable, never 2^64 - 1 pages.
        (-1, 0),
        (-(2**63), 0),
        (2**63 - 1, 2**63 - 1),
    ],
)
def test_page_count_is_the_declared_count(count, expected):
    doc = open_doc({2: node([Ref(3), Ref(4)], Count=count), 3: p(), 4: p(), 9: 2})
    assert doc.page_count() == expected
    assert len(doc.get_pages()) == 2


def test_page_count_without_count_entry_or_tree():
    # A tree that gives pages reports its Count as declared, 0 without one.
    assert open_doc({2: node([Ref(3)]), 3: p()}).page_count() == 0
    # Without a usable tree the scan's pages are counted: the count, the
    # page index and the page walk agree.
    for doc in (open_doc({3: p(), 4: p()}, pages=Ref(9)), open_doc({3: p(), 4: p()}, pages=None),
                open_doc({2: node([Ref(9)], Count=7), 3: p(), 4: p()})):
        assert doc.page_count() == 2
        assert len(doc.get_pages()) == 2 and doc.get_page(1).pageid == 4
        assert len(doc.page_mediaboxes()) == 2


# ---------------------------------------------------------------- PDFPage

@pytest.mark.parametrize(
    "box, rotate, text",
    [
        (LETTER, 0, "PDFPage(pageid=3, mediabox=Some((0.0, 0.0, 612.0, 792.0)), rotate=0)"),
        ([0.5, -1, 0.00001, 10**16], -90, "PDFPage(pageid=3, mediabox=Some((0.5, -1.0, 1e-5, 1e16)), rotate=270)"),
    ],
)
def test_page_repr(box, rotate, text):
    doc = open_doc({2: node([Ref(3)]), 3: page(MediaBox=box, Rotate=rotate)})
    assert repr(doc.get_pages()[0]) == text
    assert repr(doc.get_page(0)) == text


def test_page_attributes():
    doc = open_doc({
        2: node([Ref(3)]),
        3: page(MediaBox=LETTER, TrimBox=[1, 1, 611, 791], Rotate=180),
    })
    pg = doc.get_page(0)
    assert pg.pageid == 3
    assert pg.mediabox == floats(LETTER) and pg.cropbox == floats(LETTER)
    assert pg.trimbox == (1.0, 1.0, 611.0, 791.0)
    assert pg.bleedbox is None and pg.artbox is None
    assert pg.rotate == 180
    assert pg.label is None  # no page labels in this document
    assert isinstance(pg.pageid, int) and isinstance(pg.rotate, int)
    for name in ("pageid", "mediabox", "rotate", "label", "attrs"):
        with pytest.raises(AttributeError):
            setattr(pg, name, None)


def test_attrs_is_converted_once_and_kept():
    doc = open_doc({2: node([Ref(3)]), 3: p(Resources=Ref(8)), 8: {"Font": {"F1": Ref(9)}}, 9: {"Type": Name("Font")}})
    pg = doc.get_page(0)
    attrs = pg.attrs
    assert pg.attrs is attrs
    attrs["Added"] = 1
    assert pg.attrs["Added"] == 1
    # Another page object of the same page starts with its own dictionary.
    assert "Added" not in doc.get_page(0).attrs
    # attrs follows references (names as str); resources keeps them.
    assert attrs["Type"] == "Page"
    assert attrs["Resources"] == {"Font": {"F1": {"Type": "Font"}}}
    resources = pg.resources
    assert pg.resources is resources
    ref = resources["Font"]["F1"]
    assert isinstance(ref, PDFObjRef) and ref.objid == 9
    assert ref.resolve()["Type"].name == "Font"


@pytest.mark.parametrize(
    "annots, expected",
    [
        ([None, Ref(99), Ref(10), {"Subtype": Name("Link")}],
         [{"Type": "Annot", "Subtype": "Text"}, {"Subtype": "Link"}]),
        (Ref(11), [{"Type": "Annot", "Subtype": "Text"}]),
        ({"Subtype": Name("Link")}, []),
        (Ref(99), []),
        (Ref(10), []),  # a reference to a dictionary, not an array
        ([], []),
    ],
)
def test_annots(annots, expected):
    doc = open_doc({
        2: node([Ref(3), Ref(4)]),
        3: p(Annots=annots),
        4: p(),
        10: {"Type": Name("Annot"), "Subtype": Name("Text")},
        11: [Ref(10)],
    })
    pg, bare = doc.get_pages()
    got = pg.annots
    assert got == expected
    assert pg.annots is got
    assert bare.annots == []
