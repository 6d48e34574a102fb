"""PDFDocument and PDFStream: opening, cross-reference sections, object
lookup and caches, stream decoding, and the argument rules of both classes."""

import random
import threading
import zlib

import pytest

from _tessera import PDFDocument, PDFStream
from fixtures.pdfwriter import (
    HexString,
    Name,
    PDFWriter,
    Raw,
    Ref,
    Stream,
    add_simple_document,
    simple_pdf,
)
from scrivlet.pdftypes import PDFObjRef
from scrivlet.psparser import PSLiteral

CATALOG = {"Type": Name("Catalog"), "Pages": Ref(2)}


def plain(value):
    """A Python value from the document in the writer's terms, so it can be
    compared with what was written: names as Name, references as Ref,
    streams as ("stream", attrs, raw bytes). Booleans and reals are tagged
    so that True does not pass for 1, nor 2.0 for 2."""
    if isinstance(value, (bool, float)):
        return (type(value).__name__, value)
    if isinstance(value, PSLiteral):
        return Name(value.name)
    if isinstance(value, PDFObjRef):
        return Ref(value.objid)
    if isinstance(value, PDFStream):
        return ("stream", plain(value.attrs), value.rawdata)
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


def written(value):
    """What the document should give back for a value handed to the writer,
    in the terms of plain()."""
    if isinstance(value, (bool, float)):
        return (type(value).__name__, value)
    if isinstance(value, HexString):
        return value.data
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, Ref):
        return Ref(value.num)
    if isinstance(value, Stream):
        attrs, data = value.encoded()
        return ("stream", written(attrs), data)
    if isinstance(value, dict):
        return {key: written(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [written(item) for item in value]
    return value


def all_objids(doc):
    return sorted({n for section in doc.xref_objids for n in section})


def not_found(num):
    return f"Failed to resolve object: PDF object not found: {num}"


def with_table(w, table, trailer=b"<< /Root 1 0 R >>"):
    """The writer's objects followed by a hand-written xref table (the lines
    after "xref"), a trailer and a startxref naming that table."""
    body = w.write(omit_xref=True)
    return body + b"xref\n" + table + b"trailer\n" + trailer + b"\nstartxref\n%d\n%%%%EOF\n" % len(body)


# ---------------------------------------------------------------- sections and objects

# Objects 1..7 of every form; 6 is a stream, so it always lies outside object
# streams.
OBJECTS = {
    1: dict(CATALOG),
    2: {"Type": Name("Pages"), "Kids": [], "Count": 0},
    3: [1, 2.5, True, None, b"str", Name("N"), Ref(1)],
    4: b"just a string",
    5: 42,
    6: Stream({"K": 1}, b"stream payload", compress=True),
    7: {"Nested": {"Deep": [Ref(3), HexString(b"\x00\xff")]}},
}


def write_objects(xref, objstm):
    w = PDFWriter(xref=xref)
    for num, obj in OBJECTS.items():
        w.set(num, obj, objstm=objstm and not isinstance(obj, Stream))
    w.trailer["Root"] = Ref(1)
    w.trailer["Info"] = Ref(7)
    return w.write(), w.layout


# Sections per form, newest first. The writer numbers its own streams after
# the user objects: an object stream (when objects are packed) and then the
# xref stream. A hybrid file keeps the packed objects, their object stream
# and the xref stream out of its table and in the stream named by XRefStm.
@pytest.mark.parametrize(
    "xref, objstm, sections",
    [
        ("table", False, [[1, 2, 3, 4, 5, 6, 7]]),
        ("stream", False, [[1, 2, 3, 4, 5, 6, 7, 8]]),
        ("stream", True, [[1, 2, 3, 4, 5, 6, 7, 8, 9]]),
        ("hybrid", False, [[1, 2, 3, 4, 5, 6, 7], [8]]),
        ("hybrid", True, [[6], [1, 2, 3, 4, 5, 7, 8, 9]]),
    ],
)
def test_every_object_of_every_form_resolves(xref, objstm, sections):
    data, layout = write_objects(xref, objstm)
    doc = PDFDocument(data)
    assert doc.xref_objids == sections
    assert doc.xref_fallbacks == [False] * len(sections)
    for num, obj in OBJECTS.items():
        assert plain(doc.getobj(num)) == written(obj), num
    assert doc.getobj(6).get_data() == b"stream payload"
    # The writer's own streams resolve too.
    rev = layout.revisions[0]
    internal = {n: Name("ObjStm") for n in rev.objstms}
    internal.update({n: Name("XRef") for n, at in rev.offsets.items() if at == rev.xref_stream})
    assert {num: plain(doc.getobj(num))[1]["Type"] for num in all_objids(doc) if num not in OBJECTS} == internal
    assert plain(doc.catalog) == CATALOG
    # Info resolves references all the way down.
    resolved_catalog = {"Type": Name("Catalog"), "Pages": {"Type": Name("Pages"), "Kids": [], "Count": 0}}
    assert plain(doc.info) == written(
        [{"Nested": {"Deep": [[1, 2.5, True, None, b"str", Name("N"), resolved_catalog], b"\x00\xff"]}}]
    )


@pytest.mark.parametrize("xref", ["table", "stream", "hybrid"])
def test_trailers_keep_references_and_names(xref):
    data, _ = write_objects(xref, objstm=xref != "table")
    doc = PDFDocument(data)
    trailer = doc.xrefs[0]
    root = trailer["Root"]
    assert isinstance(root, PDFObjRef) and root.objid == 1 and root.doc is doc
    assert trailer["Size"] == max(all_objids(doc)) + 1
    if xref == "stream":
        # The stream dictionary minus the keys that only describe the stream.
        assert isinstance(trailer["Type"], PSLiteral) and trailer["Type"].name == "XRef"
        assert not {"Length", "Filter", "DecodeParms", "W", "Index"} & set(trailer)
    if xref == "hybrid":
        assert trailer["XRefStm"] > 0 and "Type" not in trailer
    assert isinstance(doc.catalog["Type"], PSLiteral) and doc.catalog["Type"].name == "Catalog"
    assert isinstance(doc.catalog["Pages"], PDFObjRef) and doc.catalog["Pages"].doc is doc
    pages = doc.getobj(2)
    assert isinstance(pages["Type"], PSLiteral) and pages["Type"].name == "Pages"


@pytest.mark.parametrize("broken", [False, True])
def test_hybrid_file_with_a_broken_xrefstm(broken):
    w = PDFWriter(xref="hybrid")
    # 1 catalog, 2 pages, 3 font, 4 page packed into object stream 6; the
    # content stream 5 stays in the table; 7 is the xref stream.
    add_simple_document(w, [b"BT ET"], objstm=True)
    if broken:
        w.trailer["XRefStm"] = 5  # inside the header line: no object there
    doc = PDFDocument(w.write())
    assert w.layout.revisions[0].objstms == [6]
    if not broken:
        assert doc.xref_objids == [[5], [1, 2, 3, 4, 6, 7]]
        assert plain(doc.catalog) == CATALOG
        return
    # Only the table section. The packed objects and their object stream are
    # in no section, so nothing leads to them.
    assert doc.xref_objids == [[5]]
    assert doc.xref_fallbacks == [False]
    assert doc.getobj(5).rawdata == b"BT ET"
    assert doc.catalog == {}
    with pytest.raises(ValueError) as e:
        doc.getobj(1)
    assert str(e.value) == not_found(1)


@pytest.mark.parametrize("base, update", [("table", "table"), ("table", "stream"), ("stream", "stream")])
def test_incremental_update(base, update):
    w = PDFWriter(xref=base)
    add_simple_document(w, 1, info={"Title": b"old"})  # 1 catalog, 2 pages, 3 page, 4 info
    w.start_update(update)
    w.set(4, {"Title": b"new"})
    w.set(10, {"Added": True})
    w.delete(3)
    doc = PDFDocument(w.write())
    old, new = w.layout.revisions
    assert doc.xref_objids == [sorted(new.offsets), sorted(old.offsets)]
    assert 3 not in doc.xref_objids[0] and {4, 10} <= set(doc.xref_objids[0])
    assert doc.xref_fallbacks == [False, False]
    assert doc.xrefs[0]["Prev"] == old.xref
    assert "Prev" not in doc.xrefs[1]
    # The newest definition wins; a free entry makes no entry, so the older
    # definition of 3 is still found.
    assert doc.getobj(4) == {"Title": b"new"}
    assert plain(doc.getobj(10)) == written({"Added": True})
    assert plain(doc.getobj(3))["Type"] == Name("Page")
    # Both trailers name Info 4 0 R: two equal entries, both the newest object.
    assert doc.info == [{"Title": b"new"}, {"Title": b"new"}]


def revisions_with_loop():
    """Three revisions; the middle one's Prev names its own table, so the
    chain runs newest -> middle -> middle and never reaches the first."""
    prev = 0
    for _ in range(5):
        w = PDFWriter()
        add_simple_document(w, 1)
        w.start_update()
        w.set(10, {"Middle": True})
        w.trailer["Prev"] = prev
        w.start_update()
        w.set(11, {"Newest": True})
        data = w.write()
        if w.layout.revisions[1].xref == prev:
            return data
        prev = w.layout.revisions[1].xref
    raise AssertionError("layout did not settle")


def test_prev_loop_ends_the_chain():
    doc = PDFDocument(revisions_with_loop())
    assert doc.xref_objids == [[11], [10]]
    assert doc.xref_fallbacks == [False, False]
    # The first revision was never loaded: its Root and objects are unknown.
    assert doc.catalog == {}
    with pytest.raises(ValueError) as e:
        doc.getobj(2)
    assert str(e.value) == not_found(2)


def damaged_prev_target(where, layout, size):
    header = layout.revisions[0].offsets[2]
    return {
        "inside a header": header + 4,  # at "obj"
        "an object that is no stream": header,
        "beyond the file": size + 100,
        "negative": -1,  # kept as its low bits: far beyond the file
    }[where]


@pytest.mark.parametrize("where", ["inside a header", "an object that is no stream", "beyond the file", "negative"])
def test_damaged_prev_keeps_the_newest_section_and_adds_the_scan(where):
    def make(prev):
        w = PDFWriter()
        add_simple_document(w, 1, info={"Title": b"old"})
        w.start_update()
        w.set(4, {"Title": b"new"})
        w.set(10, {"Added": True})
        if prev is not None:
            w.trailer["Prev"] = prev
        return w.write(), w.layout

    data, layout = make(None)
    target = damaged_prev_target(where, layout, len(data))
    data, _ = make(target)
    doc = PDFDocument(data)
    assert doc.xref_fallbacks == [False, True]
    # The scan sees every header in the file, object 4 twice.
    assert doc.xref_objids == [[4, 10], [1, 2, 3, 4, 10]]
    assert doc.getobj(4) == {"Title": b"new"}
    assert plain(doc.getobj(2))["Type"] == Name("Pages")
    assert plain(doc.catalog) == CATALOG


def test_fallback_scan_keeps_the_last_header_of_a_number():
    w = PDFWriter()
    add_simple_document(w, 1, info={"Title": b"old"})
    w.start_update()
    w.set(4, {"Title": b"new"})
    doc = PDFDocument(w.write(startxref=3))
    assert doc.xref_fallbacks == [True]
    assert doc.getobj(4) == {"Title": b"new"}


def startxref_cases():
    w = PDFWriter()
    add_simple_document(w, 1)
    good = w.write()
    real = w.layout.startxref
    return {
        # (bytes, loads the table)
        "intact": (good, True),
        "offset beyond the file": (w.write(startxref=len(good) + 10), False),
        "offset at an object": (w.write(startxref=w.layout.offsets[1]), False),
        "offset at the header": (w.write(startxref=0), False),
        "no startxref": (w.write(omit_startxref=True), False),
        "later startxref without a number": (good + b"startxref\n%%EOF\n", False),
        "later bad startxref after a good one": (good + b"startxref\n1\n%%EOF\n", False),
        "later good startxref after a bad one": (w.write(startxref=7, append=b"startxref\n%d\n%%%%EOF\n" % real),
                                                 True),
        "startxref outside the last 1024 bytes": (good + b"%" + b"x" * 1100 + b"\n", False),
    }


@pytest.mark.parametrize("case", list(startxref_cases()))
def test_which_startxref_counts(case):
    data, loads_table = startxref_cases()[case]
    doc = PDFDocument(data)
    assert doc.xref_fallbacks == [not loads_table]
    assert doc.xref_objids == [[1, 2, 3]]
    # The scan finds the trailer keyword too, so the catalog is there either way.
    assert plain(doc.catalog) == CATALOG
    assert plain(doc.getobj(3))["Type"] == Name("Page")


def test_fallback_of_a_stream_file_has_no_trailer_and_no_object_streams():
    # Without a "trailer" keyword the scanned section has an empty trailer,
    # and objects packed in object streams are not looked for once every
    # section is a scanned one.
    data = simple_pdf(xref="stream", objstm=True, startxref=3)
    doc = PDFDocument(data)
    assert doc.xref_fallbacks == [True]
    assert doc.xrefs == [{}]
    assert doc.catalog == {}
    with pytest.raises(ValueError) as e:
        doc.getobj(1)
    assert str(e.value) == not_found(1)


@pytest.mark.parametrize(
    "table, sections, bodies",
    [
        # One line ending per entry style; all read the same.
        (b"1 3\n%(1)010d 00000 n\r\n%(2)010d 00000 n\r\n%(3)010d 00000 n\r\n", [[1, 2, 3]], {1: 1, 2: 2, 3: 3}),
        (b"1 3\n%(1)010d 00000 n \n%(2)010d 00000 n \n%(3)010d 00000 n \n", [[1, 2, 3]], {1: 1, 2: 2, 3: 3}),
        (b"1 3\n%(1)010d 00000 n\n%(2)010d 00000 n\n%(3)010d 00000 n\n", [[1, 2, 3]], {1: 1, 2: 2, 3: 3}),
        # A start one too high before the entry of object 0 is lowered.
        (b"1 4\n0000000000 65535 f\r\n%(1)010d 00000 n\r\n%(2)010d 00000 n\r\n%(3)010d 00000 n\r\n",
         [[1, 2, 3]], {1: 1, 2: 2, 3: 3}),
        # A free first entry with another generation is no such entry: the
        # numbers stay shifted, so each entry names another object's header
        # and the scan's section, appended, answers for 2 and 3.
        (b"1 4\n0000000000 00000 f\r\n%(1)010d 00000 n\r\n%(2)010d 00000 n\r\n%(3)010d 00000 n\r\n",
         [[2, 3, 4], [1, 2, 3]], {2: 2, 3: 3}),
        # Two subsections.
        (b"0 2\n0000000000 65535 f\r\n%(1)010d 00000 n\r\n2 2\n%(2)010d 00000 n\r\n%(3)010d 00000 n\r\n",
         [[1, 2, 3]], {1: 1, 2: 2, 3: 3}),
    ],
    ids=["crlf", "space-lf", "lf", "start-repair", "no-repair", "subsections"],
)
def test_xref_table_reading(table, sections, bodies):
    w = PDFWriter()
    for k in (1, 2, 3):
        w.set(k, {"Body": k})
    w.write()
    doc = PDFDocument(with_table(w, table % {b"%d" % num: at for num, at in w.layout.offsets.items()}))
    assert doc.xref_fallbacks == [False, True][:len(sections)]
    assert doc.xref_objids == sections
    assert {num: doc.getobj(num)["Body"] for num in bodies} == bodies


def test_tab_in_a_table_entry_fails_the_section():
    w = PDFWriter()
    for k in (1, 2, 3):
        w.set(k, {"Body": k})
    w.write()
    o = w.layout.offsets
    table = b"0 4\n0000000000 65535 f\r\n%010d\t00000 n\r\n%010d 00000 n\r\n%010d 00000 n\r\n" % (o[1], o[2], o[3])
    doc = PDFDocument(with_table(w, table))
    assert doc.xref_fallbacks == [True]
    assert doc.xref_objids == [[1, 2, 3]]
    assert doc.getobj(2) == {"Body": 2}


@pytest.mark.parametrize(
    "data",
    [b"1 0 obj", b"1 0 obj\n", b"1 0 obj\r"],
)
def test_file_shorter_than_startxref_is_scanned(data):
    doc = PDFDocument(data)
    assert doc.xref_objids == [[1]]
    assert doc.xref_fallbacks == [True]
    assert doc.catalog == {} and doc.info == []
    # There is no object body to read.
    with pytest.raises(ValueError) as e:
        doc.getobj(1)
    assert str(e.value) == not_found(1)


@pytest.mark.parametrize("data", [b"", b"%PDF-1.", b"%PDF-1.7\nno objects here\n%%EOF\n", b"1 0 object"])
def test_file_without_objects_fails_to_open(data):
    with pytest.raises(ValueError) as e:
        PDFDocument(data)
    assert str(e.value) == "Failed to parse PDF: no valid xref table found"


@pytest.mark.parametrize(
    "newest_root, extra",
    [
        (None, None),                  # the update names no Root of its own
        (Ref(99), None),               # a missing object
        (Ref(9), 5),                   # no dictionary
        (Ref(9), {}),                  # an empty dictionary is no catalog either
        (7, None),                     # a direct integer
    ],
)
def test_catalog_comes_from_the_first_usable_root(newest_root, extra):
    w = PDFWriter()
    add_simple_document(w, 1)
    w.start_update()
    w.set(8, {"Filler": True})
    if extra is not None:
        w.set(9, extra)
    if newest_root is not None:
        w.trailer["Root"] = newest_root
    doc = PDFDocument(w.write())
    assert plain(doc.catalog) == CATALOG


def test_no_root_gives_an_empty_catalog():
    w = PDFWriter()
    w.add({"Type": Name("Catalog")})
    w.trailer["Info"] = w.add({"Title": b"t"})
    doc = PDFDocument(w.write())
    assert doc.catalog == {}
    assert doc.info == [{"Title": b"t"}]


@pytest.mark.parametrize("shift", ["beyond", "into a body", "at object 2"])
def test_wrong_table_offsets(shift):
    # Past the end of the file, at no header, or at another object's header:
    # the entry misses object 3, so the scan's section is appended after the
    # table and answers for it.
    w = PDFWriter()
    for k in (1, 2, 3):
        w.set(k, {"Body": k})
    w.write()
    o = w.layout.offsets
    delta = {"beyond": 10**6, "into a body": 9, "at object 2": o[2] - o[3]}[shift]
    doc = PDFDocument(w.write(shift_offsets={3: delta}))
    assert doc.xref_fallbacks == [False, True]
    assert doc.getobj(1) == {"Body": 1}
    assert doc.getobj(3) == {"Body": 3}


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b"5 0 obj\n<< /A 1 >>\nendobj\n", {"A": 1}),
        # A header naming another object is not taken for the one asked for
        # (the generation is not compared).
        (b"6 3 obj\n<< /A 1 >>\nendobj\n", None),
        (b"5 3 obj\n<< /A 1 >>\nendobj\n", {"A": 1}),
        (b"5\r\n0\robj<< /A 1 >>\nendobj\n", {"A": 1}),
        (b"5\t0\tobj\n<< /A 1 >>\nendobj\n", None),
        (b"5 0 ob\n<< /A 1 >>\nendobj\n", None),
        (b"x 0 obj\n<< /A 1 >>\nendobj\n", None),
        (b"5 0 obj\n<< /A 1 \nendobj\n", None),
    ],
    ids=["plain", "other-number", "other-generation", "cr-lf", "tabs", "no-obj", "no-number", "unterminated"],
)
def test_object_headers(raw, expected):
    w = PDFWriter()
    w.set(1, dict(CATALOG))
    w.set(5, Raw(raw), bare=True)
    w.trailer["Root"] = Ref(1)
    doc = PDFDocument(w.write())
    if expected is None:
        with pytest.raises(ValueError) as e:
            doc.getobj(5)
        assert str(e.value) == not_found(5)
    else:
        assert doc.getobj(5) == expected


@pytest.mark.parametrize("num", [0, 4, 99, 2**32 - 1])
def test_missing_objects(num):
    doc = PDFDocument(simple_pdf())
    with pytest.raises(ValueError) as e:
        doc.getobj(num)
    assert str(e.value) == not_found(num)


def test_getobj_argument_range():
    doc = PDFDocument(simple_pdf())
    with pytest.raises(OverflowError):
        doc.getobj(-1)
    with pytest.raises(OverflowError):
        doc.getobj(2**32)
    with pytest.raises(TypeError, match="argument 'objid'"):
        doc.getobj("1")


# ---------------------------------------------------------------- references

def cycle_document():
    w = PDFWriter()
    w.set(1, Raw(b"2 0 R"))
    w.set(2, Raw(b"1 0 R"))
    w.set(3, {"Loop": Ref(1), "Self": Ref(3)})
    w.set(4, dict(CATALOG))
    w.trailer["Root"] = Ref(4)
    w.trailer["Info"] = Ref(3)
    return PDFDocument(w.write())


def test_getobj_returns_references_unresolved():
    doc = cycle_document()
    ref = doc.getobj(1)
    assert isinstance(ref, PDFObjRef)
    assert ref.objid == 2 and ref.doc is doc
    # resolve() goes through getobj: the same cached object, one step only.
    back = ref.resolve()
    assert back is doc.getobj(2)
    assert isinstance(back, PDFObjRef) and back.objid == 1


def test_info_resolves_and_breaks_cycles():
    doc = cycle_document()
    # 1 -> 2 -> 1 ends in None; the dictionary that refers to itself holds
    # None where it would recur.
    assert doc.info == [{"Loop": None, "Self": {"Loop": None, "Self": None}}]
    # The trailers keep the references.
    assert doc.xrefs[0]["Info"].objid == 3


def test_info_reference_repeated_within_one_value():
    w = PDFWriter()
    add_simple_document(w, 1)
    w.set(7, b"x")
    w.set(8, {"K": Name("V")})
    w.set(9, {"Arr": [Ref(7), Ref(7)], "Other": Ref(7), "Nested": Ref(8), "Gone": Ref(99)})
    w.trailer["Info"] = Ref(9)
    doc = PDFDocument(w.write())
    # Each entry starts with no reference seen: only the second 7 inside
    # "Arr" is None; "Other" resolves it again. A missing object is None.
    assert plain(doc.info) == [{"Arr": [b"x", None], "Other": b"x", "Nested": {"K": Name("V")}, "Gone": None}]


# ---------------------------------------------------------------- stream objects

def stream_document(raw_objects, root=True):
    w = PDFWriter()
    if root:
        w.set(1, dict(CATALOG))
        w.trailer["Root"] = Ref(1)
    for num, raw in raw_objects.items():
        w.set(num, Raw(raw), bare=True)
    return PDFDocument(w.write())


@pytest.mark.parametrize(
    "length, rawdata",
    [
        (b"6", b"ABC  \n"),
        (b"3", b"ABC"),
        (b"5 0 R", b"ABC  \n"),   # a reference to 6
        (b"4 0 R", b"ABC"),       # its own object: unreadable, so searched
        (b"99 0 R", b"ABC"),      # missing: searched
        (b"0", b"ABC"),
        (b"-1", b"ABC"),
        (b"1000000", b"ABC"),     # past the end of the file
        (b"(6)", b"ABC"),
        (None, b"ABC"),
    ],
)
def test_stream_length(length, rawdata):
    # A searched end drops the spaces and line ends before "endstream".
    attrs = b"<< >>" if length is None else b"<< /Length " + length + b" >>"
    doc = stream_document({
        4: b"4 0 obj\n" + attrs + b"\nstream\nABC  \nendstream\nendobj\n",
        5: b"5 0 obj\n6\nendobj\n",
    })
    stream = doc.getobj(4)
    assert isinstance(stream, PDFStream)
    assert stream.rawdata == rawdata


@pytest.mark.parametrize(
    "after, length, rawdata",
    [(b"\r\n", 3, b"ABC"), (b"\n", 3, b"ABC"), (b"\r", 3, b"ABC"), (b" ", 4, b" ABC"), (b"\r\n\n", 4, b"\nABC")],
    ids=["crlf", "lf", "cr", "space", "crlf-lf"],
)
def test_stream_data_start(after, length, rawdata):
    doc = stream_document({4: b"4 0 obj\n<< /Length %d >>\nstream%sABC\nendstream\nendobj\n" % (length, after)})
    assert doc.getobj(4).rawdata == rawdata


def test_stream_without_endstream_runs_to_the_end():
    w = PDFWriter()
    w.set(1, Raw(b"1 0 obj\n<< >>\nstream\nABC"), bare=True)
    doc = PDFDocument(w.write(omit_xref=True))
    assert doc.xref_fallbacks == [True]
    # The writer puts "trailer << >>" and "%%EOF" after it.
    assert doc.getobj(1).rawdata == b"ABCtrailer\n<< /Size 2 >>\n%%EOF\n"


def object_stream_file():
    w = PDFWriter(xref="stream", compress=False)
    for k in (1, 2, 3):
        w.add({"K": k}, objstm=True)
    data = w.write()
    assert w.layout.compressed == {1: (4, 0), 2: (4, 1), 3: (4, 2)}
    return data


@pytest.mark.parametrize(
    "old, new, found",
    [
        (None, None, [1, 2, 3]),
        (b"/N 3 ", b"/X 3 ", []),             # no N
        (b"/N 3 ", b"/N 2 ", [1, 2]),         # index 2 >= N
        (b"/N 3 ", b"/N x ", []),             # N no integer
        (b"3 22\n", b"3 /x\n", []),           # a damaged pair spoils every read
        (b"/First 14 ", b"/First 99 ", []),   # First past the data
    ],
    ids=["intact", "no-N", "index-past-N", "N-not-int", "damaged-pair", "first-too-large"],
)
def test_object_stream_faults(old, new, found):
    data = object_stream_file()
    if old is not None:
        assert data.count(old) == 1
        data = data.replace(old, new)
    doc = PDFDocument(data)
    assert doc.xref_objids == [[1, 2, 3, 4, 5]]
    for k in (1, 2, 3):
        if k in found:
            assert doc.getobj(k) == {"K": k}
        else:
            with pytest.raises(ValueError) as e:
                doc.getobj(k)
            assert str(e.value) == not_found(k)


@pytest.mark.parametrize("first", [10, 11])
def test_object_stream_scan_earliest_stream_wins(first):
    # Object 7 is in no section; both object streams list it.
    w = PDFWriter()
    w.set(1, dict(CATALOG))
    w.trailer["Root"] = Ref(1)
    bodies = {10: b"(from ten)", 11: b"(from eleven)"}
    for num in (first, 21 - first):
        w.set(num, Stream({"Type": Name("ObjStm"), "N": 1, "First": 4}, b"7 0\n" + bodies[num]))
    doc = PDFDocument(w.write())
    assert 7 not in all_objids(doc)
    assert doc.getobj(7) == (b"from ten" if first == 10 else b"from eleven")


@pytest.mark.parametrize("opener", ["[", "<<"])
def test_deep_nesting_does_not_crash(opener):
    body = opener.encode() * (1_000_000 // len(opener))
    w = PDFWriter()
    w.set(1, Raw(body))
    w.trailer["Root"] = Ref(1)
    doc = PDFDocument(w.write())
    assert doc.catalog == {}
    with pytest.raises(ValueError) as e:
        doc.getobj(1)
    assert str(e.value) == not_found(1)


# ---------------------------------------------------------------- caches

def test_getobj_returns_the_same_object_each_time():
    doc = PDFDocument(simple_pdf())
    first = doc.getobj(1)
    assert doc.getobj(1) is first
    first["Added"] = 5
    assert doc.getobj(1)["Added"] == 5
    # Other numbers are not touched.
    assert "Added" not in doc.getobj(2)


def test_getobj_hands_out_a_very_large_object_without_keeping_it():
    # Keeping every object a file makes that large could pin gigabytes: an
    # object of 9 MiB is converted at each call; small ones are still kept.
    w = PDFWriter()
    w.trailer["Root"] = w.add({"Type": Name("Catalog")})
    big = w.add(b"x" * (9 << 20))
    small = w.add({"N": 1})
    doc = PDFDocument(w.write())
    first = doc.getobj(big.num)
    assert first == b"x" * (9 << 20)
    again = doc.getobj(big.num)
    assert again == first and again is not first
    assert doc.getobj(small.num) is doc.getobj(small.num)


@pytest.mark.parametrize("xref, objstm", [("table", False), ("stream", True), ("hybrid", True)])
def test_caching_off_gives_equal_results(xref, objstm):
    data, _ = write_objects(xref, objstm)
    cached, uncached = PDFDocument(data), PDFDocument(data, caching=False)
    assert all_objids(cached) == all_objids(uncached)
    for num in all_objids(cached):
        assert plain(uncached.getobj(num)) == plain(cached.getobj(num)), num
    assert plain(uncached.info) == plain(cached.info)
    assert plain(uncached.catalog) == plain(cached.catalog)
    # The Python-side cache still hands back one object per number.
    assert uncached.getobj(3) is uncached.getobj(3)


def test_concurrent_getobj():
    w = PDFWriter(xref="stream", objstm_capacity=50)
    w.trailer["Root"] = w.add({"Type": Name("Catalog")}, objstm=True)
    for k in range(300):
        if k % 10 == 0:
            w.add(Stream({"N": k}, b"data %d" % k, compress=True))
        else:
            w.add({"N": k, "Arr": [k, Name("x%d" % k), b"s%d" % k]}, objstm=True)
    data = w.write()
    expected = {num: plain(PDFDocument(data).getobj(num)) for num in all_objids(PDFDocument(data))}
    assert len(expected) > 300

    for caching in (True, False):
        doc = PDFDocument(data, caching=caching)
        nums = list(expected)
        barrier = threading.Barrier(8)
        results, errors = [None] * 8, []

        def work(index):
            order = nums[:]
            random.Random(index).shuffle(order)
            try:
                barrier.wait()
                results[index] = {num: plain(doc.getobj(num)) for num in order}
            except Exception as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert all(r == expected for r in results)


# ---------------------------------------------------------------- stream decoding

PNG_ROWS = bytes([1, 1, 2, 3, 2, 1, 1, 1])  # Sub row, then Up row
PNG_DECODED = bytes([1, 3, 6, 2, 4, 7])


def bad_adler(data):
    packed = zlib.compress(data)
    return packed[:-4] + bytes(b ^ 0xFF for b in packed[-4:])


TEXT = bytes(range(256)) * 40


@pytest.mark.parametrize(
    "attrs, stored, decoded",
    [
        ({"Filter": Name("FlateDecode")}, zlib.compress(b"hello"), b"hello"),
        ({"Filter": [Name("FlateDecode")]}, zlib.compress(b"hello"), b"hello"),
        ({"Filter": Ref(9)}, zlib.compress(b"hello"), b"hello"),
        ({"Filter": [Name("ASCII85Decode"), Name("FlateDecode")]}, b"stored", b"stored"),
        ({"Filter": Name("LZWDecode")}, b"stored", b"stored"),
        ({"Filter": Name("Fl")}, zlib.compress(b"hello"), zlib.compress(b"hello")),
        ({}, b"plain", b"plain"),
        # Damage: what decodes before it, never an error.
        ({"Filter": Name("FlateDecode")}, zlib.compress(TEXT)[:200],
         zlib.decompressobj().decompress(zlib.compress(TEXT)[:200])),
        ({"Filter": Name("FlateDecode")}, bad_adler(TEXT), TEXT),
        ({"Filter": Name("FlateDecode")}, zlib.compress(TEXT)[2:], b""),  # no zlib header
        # PNG predictors, with or without Flate before them.
        ({"Filter": Name("FlateDecode"), "DecodeParms": {"Predictor": 12, "Columns": 3}},
         zlib.compress(PNG_ROWS), PNG_DECODED),
        ({"DecodeParms": {"Predictor": 12, "Columns": 3}}, PNG_ROWS, PNG_DECODED),
        ({"DecodeParms": [{"Predictor": 12, "Columns": 3}]}, PNG_ROWS + b"\x00", PNG_DECODED),
        ({"DecodeParms": [None, {"Predictor": 12, "Columns": 3}]}, PNG_ROWS, PNG_ROWS),
        ({"Filter": Name("FlateDecode"), "DecodeParms": {"Predictor": 2, "Columns": 3}},
         zlib.compress(PNG_ROWS), PNG_ROWS),
    ],
    ids=["flate", "flate-array", "flate-by-reference", "chain", "lzw", "abbreviated", "none",
         "truncated", "bad-checksum", "raw-deflate", "flate-png", "png", "png-parms-array",
         "png-first-parms-null", "tiff-predictor"],
)
def test_get_data(attrs, stored, decoded):
    w = PDFWriter()
    w.set(1, dict(CATALOG))
    w.trailer["Root"] = Ref(1)
    w.set(9, Name("FlateDecode"))
    w.set(5, Stream(attrs, stored))
    doc = PDFDocument(w.write())
    stream = doc.getobj(5)
    assert stream.rawdata == stored
    assert stream.get_rawdata() == stored
    assert stream.get_data() == decoded


def test_flate_bomb_is_cut_at_256_mib():
    packer = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    bomb = b"".join(packer.compress(chunk) for _ in range(300)) + packer.flush()
    assert len(bomb) < 1 << 20
    w = PDFWriter()
    w.set(1, Stream({"Filter": Name("FlateDecode")}, bomb))
    doc = PDFDocument(w.write())
    data = doc.getobj(1).get_data()
    assert len(data) == 256 << 20
    assert data.count(0) == len(data)


# ---------------------------------------------------------------- PDFStream class

def test_pdfstream_construction():
    attrs = {"Type": "XObject", "N": 3}
    s = PDFStream(attrs, "abc")
    assert s.attrs is attrs
    assert s.rawdata == b"abc" and s.get_rawdata() == b"abc"
    assert s.decipher is None
    assert repr(s) == "PDFStream(3 bytes)"
    assert repr(PDFStream({}, b"")) == "PDFStream(0 bytes)"
    assert PDFStream({}, "é").rawdata == "é".encode("utf-8")
    # Without a document nothing is decoded.
    packed = zlib.compress(b"hello")
    assert PDFStream({"Filter": "FlateDecode"}, packed).get_data() == packed


def test_pdfstream_decodes_through_its_document():
    doc = PDFDocument(simple_pdf())
    packed = zlib.compress(b"hello")
    assert PDFStream({"Filter": "FlateDecode"}, packed, doc).get_data() == b"hello"
    assert PDFStream({"Filter": PSLiteral("FlateDecode")}, packed, doc=doc).get_data() == b"hello"
    # The stream keeps the dictionary it was made with; later changes to it
    # do not reach the decoder.
    s = PDFStream({"Filter": "FlateDecode"}, packed, doc)
    s.attrs["Filter"] = "LZWDecode"
    assert s.get_data() == b"hello"


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], b""), TypeError, "argument 'attrs': 'list' object cannot be converted to 'dict'"),
        ((None, b""), TypeError, "argument 'attrs'"),
        (({}, 5), TypeError, "rawdata must be bytes or str"),
        (({}, None), TypeError, "rawdata must be bytes or str"),
        (({1: 2}, b""), TypeError, "'int' object cannot be converted to 'str'"),
        (({"a": object()}, b""), TypeError, "unsupported PDF object type"),
    ],
)
def test_pdfstream_refused_arguments(args, error, message):
    with pytest.raises(error) as e:
        PDFStream(*args)
    assert str(e.value).startswith(message)


def test_pdfstream_with_something_else_as_document():
    s = PDFStream({}, b"x", "not a document")
    with pytest.raises(TypeError, match="PDFDocument"):
        s.get_data()


# ---------------------------------------------------------------- opening

@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"password": None}, "argument 'password'"),
        ({"password": 5}, "argument 'password'"),
        ({"caching": 1}, "argument 'caching'"),
        ({"caching": None}, "argument 'caching'"),
    ],
)
@pytest.mark.parametrize("from_path", [False, True], ids=["bytes", "path"])
def test_refused_options(tmp_path, from_path, kwargs, message):
    path = _write(tmp_path / "doc.pdf", simple_pdf())
    with pytest.raises(TypeError) as e:
        if from_path:
            PDFDocument.from_path(str(path), **kwargs)
        else:
            PDFDocument(path.read_bytes(), **kwargs)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("data", ["%PDF-1.7", 5, None])
def test_refused_data(data):
    with pytest.raises(TypeError) as e:
        PDFDocument(data)
    assert str(e.value) == "data must be a bytes-like object"


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_bytes_like_inputs(wrap):
    doc = PDFDocument(wrap(simple_pdf()), "", False)
    assert plain(doc.catalog) == CATALOG


def test_from_path(tmp_path):
    path = tmp_path / "doc.pdf"
    path.write_bytes(simple_pdf(info={"Title": b"t"}))
    doc = PDFDocument.from_path(str(path))
    assert plain(doc.catalog) == CATALOG
    assert doc.info == [{"Title": b"t"}]
    # The bytes stay valid after the file is gone.
    path.unlink()
    assert plain(doc.getobj(3))["Type"] == Name("Page")
    # Password and caching by position.
    again = PDFDocument.from_path(str(_write(tmp_path / "again.pdf", simple_pdf())), "", False)
    assert plain(again.catalog) == CATALOG


def _write(path, data):
    path.write_bytes(data)
    return path


def test_from_path_errors(tmp_path):
    with pytest.raises(TypeError) as e:
        PDFDocument.from_path(bytes(tmp_path / "doc.pdf"))
    assert str(e.value).startswith("argument 'path'")
    with pytest.raises(ValueError) as e:
        PDFDocument.from_path(str(tmp_path / "missing.pdf"))
    assert str(e.value) == "Failed to open PDF: No such file or directory"
    with pytest.raises(ValueError) as e:
        PDFDocument.from_path(str(tmp_path))
    assert str(e.value).startswith(("Failed to mmap PDF: ", "Failed to open PDF: "))
    empty = _write(tmp_path / "empty.pdf", b"")
    with pytest.raises(ValueError) as e:
        PDFDocument.from_path(str(empty))
    assert str(e.value) == "Failed to parse PDF: no valid xref table found"


UNSUPPORTED = "Failed to parse PDF: encryption error: Unsupported encryption: "
# A supported (V, R) pair reaches its handler, which then finds no O entry.
REACHES_HANDLER = "Failed to parse PDF: encryption error: Missing O in /Encrypt"


@pytest.mark.parametrize(
    "encrypt, target, message",
    [
        ({"V": 1, "R": 2}, None, REACHES_HANDLER),
        ({"V": 2, "R": 3}, None, REACHES_HANDLER),
        ({"V": 4, "R": 4}, None, REACHES_HANDLER),
        ({"V": 5, "R": 6}, None, REACHES_HANDLER),
        ({"V": 1, "R": 3}, None, UNSUPPORTED + "V=1, R=3"),
        ({"V": 2, "R": 2}, None, UNSUPPORTED + "V=2, R=2"),
        ({"R": 3}, None, UNSUPPORTED + "V=0, R=3"),
        ({"V": Raw(b"2.0"), "R": 3}, None, UNSUPPORTED + "V=0, R=3"),
        ({"V": 2}, None, "Failed to parse PDF: encryption error: Missing R in /Encrypt"),
        ({}, None, None),
        (Ref(9), {"V": 4, "R": 4}, REACHES_HANDLER),
        (Ref(9), {}, None),
        (Ref(99), None, "Failed to parse PDF: PDF object not found: 99"),
        (5, None, "Failed to parse PDF: type error: expected dict, got int"),
    ],
)
def test_encrypt_dictionary(encrypt, target, message):
    w = PDFWriter()
    add_simple_document(w, 1)
    if target is not None:
        w.set(9, target)
    w.trailer["Encrypt"] = encrypt
    w.trailer["ID"] = [b"0123456789abcdef", b"0123456789abcdef"]
    data = w.write()
    if message is None:
        assert plain(PDFDocument(data).catalog) == CATALOG
    else:
        with pytest.raises(ValueError) as e:
            PDFDocument(data)
        assert str(e.value) == message
