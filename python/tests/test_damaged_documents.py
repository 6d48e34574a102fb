"""Damaged documents that poppler and MuPDF read: each fixture has the shape
of a real file that used to fail whole or come out empty without an error."""

import ast
import os
import re
import shutil
import warnings
import zlib

import pytest

import _tessera
from fixtures.limited import run_limited, run_to_end
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Raw, Ref, Stream, add_simple_document, serialize

LETTER = (0.0, 0.0, 612.0, 792.0)


def shown(text):
    return b"BT /F1 12 Tf 72 700 Td (%s) Tj ET" % text.encode()


def page_texts(data):
    return [p.strip() for p in _tessera.extract_text(data).split("\f")[:-1]]


def add_pages(w, texts, parent, **entries):
    """Pages showing `texts`, each under `parent`, with `entries` added."""
    font = w.add(dict(HELVETICA))
    refs = []
    for text in texts:
        contents = w.add(Stream({}, shown(text)))
        refs.append(w.add({"Type": Name("Page"), "Parent": parent, "Contents": contents,
                           "Resources": {"Font": {"F1": font}}, **entries}))
    return refs


def test_scanned_pages_inherit_their_box_through_parent():
    # The catalog names no page tree, so the pages are found by the scan; the
    # Pages node they name as Parent holds their MediaBox and Rotate.
    w = PDFWriter()
    w.trailer["Root"] = w.add({"Type": Name("Catalog")})
    node = w.add(None)
    kids = add_pages(w, ["one", "two"], node)
    w.set(node.num, {"Type": Name("Pages"), "Kids": kids, "MediaBox": [0, 0, 300, 400], "Rotate": 90})
    data = w.write()
    doc = _tessera.PDFDocument(data)
    pages = doc.get_pages()
    assert [p.mediabox for p in pages] == [(0.0, 0.0, 300.0, 400.0)] * 2
    assert [p.rotate for p in pages] == [90, 90]
    assert doc.get_page(1).mediabox == (0.0, 0.0, 300.0, 400.0)
    assert doc.page_mediaboxes() == [(0.0, 0.0, 300.0, 400.0)] * 2
    assert ["".join(t.split()) for t in page_texts(data)] == ["one", "two"]  # turned by Rotate


def test_file_cut_in_half_counts_and_reads_the_pages_it_holds():
    # pdfTeX's order: pages first, the page tree and the catalog at the end.
    # Cut in the middle, the file has no tree, no catalog and no xref.
    w = PDFWriter()
    tree = Ref(100)
    texts = [f"page{i}" for i in range(10)]
    kids = add_pages(w, texts, tree, MediaBox=[0, 0, 612, 792])
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": 10})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    full = w.write()
    data = full[:w.layout.offsets[kids[6].num - 1]]  # up to the contents of page 6
    doc = _tessera.PDFDocument(data)
    assert doc.page_count() == 6
    assert len(doc.get_pages()) == 6 and len(doc.page_mediaboxes()) == 6
    assert page_texts(data) == texts[:6]
    assert len(_tessera.extract_pages(data)) == 6


def numbered_document(xref, first=10):
    """Three pages showing "p0".."p2", every object numbered from `first`
    up so that each header has two digits."""
    w = PDFWriter(xref=xref)
    for _ in range(first - 1):
        w.add(None)
    tree = w.add(None)
    kids = add_pages(w, ["p0", "p1", "p2"], tree, MediaBox=[0, 0, 612, 792])
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": 3})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    return w


@pytest.mark.parametrize("xref", ["table", "stream"])
@pytest.mark.parametrize("shift", [-1, -2, 1, 3])
def test_offsets_off_by_a_few_bytes(xref, shift):
    # -1 and -2 point at the line end before "N 0 obj"; 1 makes "12 0 obj"
    # read as object 2's header, and 3 points into the keyword.
    w = numbered_document(xref)
    data = w.write(shift_offsets=shift)
    doc = _tessera.PDFDocument(data)
    assert doc.page_count() == 3 and len(doc.get_pages()) == 3
    assert page_texts(data) == ["p0", "p1", "p2"]


def test_offset_naming_another_object_is_not_taken_for_it():
    # Object 12's entry points at object 13's header: the table's own
    # entries stay in use and the scan answers for the one that misses.
    w = numbered_document("table")
    w.write()
    offsets = w.layout.offsets
    data = w.write(shift_offsets={12: offsets[13] - offsets[12]})
    doc = _tessera.PDFDocument(data)
    assert type(doc.getobj(12)).__name__ == "PDFStream"  # page 0's contents, not page 0
    assert doc.getobj(13)["Type"].name == "Page"
    assert page_texts(data) == ["p0", "p1", "p2"]


def test_object_stream_past_65535_objects_with_a_two_byte_index():
    # One object stream of 70,000 objects, its cross-reference stream's
    # index field 2 bytes wide: the catalog, the page tree and the page sit
    # past index 65535, so their stored indices name annotations.
    import struct
    import zlib

    count = 70000
    special = {count - 3: b"<</Type/Catalog/Pages 3 0 R>>",
               count - 2: b"<</Type/Pages/Kids[4 0 R]/Count 1>>",
               count - 1: b"<</Type/Page/Parent 3 0 R/MediaBox[0 0 612 792]/Contents 1 0 R"
                          b"/Resources<</Font<</F1 5 0 R>>>>>>"}
    numbers = {count - 3: 2, count - 2: 3, count - 1: 4}  # the rest: 100 + k
    bodies, pairs, at = [], [], 0
    for k in range(count):
        body = special.get(k, b"<</Type/Annot/Subtype/Link>>")
        pairs.append(b"%d %d" % (numbers.get(k, 100 + k), at))
        bodies.append(body)
        at += len(body) + 1
    head = b" ".join(pairs) + b"\n"
    stm = zlib.compress(head + b"\n".join(bodies))

    out = bytearray(b"%PDF-1.7\n")
    offsets = {}

    def obj(num, body):
        offsets[num] = len(out)
        out.extend(b"%d 0 obj\n" % num + body + b"\nendobj\n")

    content = shown("big")
    obj(1, b"<</Length %d>>stream\n" % len(content) + content + b"\nendstream")
    obj(5, b"<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>")
    obj(6, b"<</Type/ObjStm/N %d/First %d/Filter/FlateDecode/Length %d>>stream\n" % (count, len(head), len(stm))
        + stm + b"\nendstream")
    rows = {0: (0, 0, 0xFFFF)}
    for num in (1, 5, 6):
        rows[num] = (1, offsets[num], 0)
    for k in range(count):
        rows[numbers.get(k, 100 + k)] = (2, 6, k & 0xFFFF)  # the wrapped index
    xref_at = len(out)
    rows[7] = (1, xref_at, 0)
    nums = sorted(rows)
    data = b"".join(struct.pack(">BIH", *rows[n]) for n in nums)
    index = b" ".join(b"%d 1" % n for n in nums)
    obj(7, b"<</Type/XRef/W[1 4 2]/Size %d/Index[%s]/Root 2 0 R/Length %d>>stream\n" % (nums[-1] + 1, index, len(data))
        + data + b"\nendstream")
    out.extend(b"startxref\n%d\n%%%%EOF\n" % xref_at)

    doc = _tessera.PDFDocument(bytes(out))
    assert doc.page_count() == 1
    assert [p.pageid for p in doc.get_pages()] == [4]
    assert doc.getobj(100)["Type"].name == "Annot"
    assert page_texts(bytes(out)) == ["big"]


# ---------------------------------------------------------------- unusable font Encoding

def limited_text(data):
    """extract_text of `data`, run in a limited child process."""
    return ast.literal_eval(run_limited("print(ascii(extract_text(DATA)))", data=data))


# A simple font's Encoding in every form a damaged file gives it, as the
# bytes written after the key. Objects n and n + 1 (the first numbers the
# file did not use) name each other, n + 2 holds a number, and n + 10 does
# not exist. Each unusable form counts as no Encoding; a name and a
# dictionary are the controls.
EXTRA_OBJECTS = "{n} 0 obj\n{m} 0 R\nendobj\n\n{m} 0 obj\n{n} 0 R\nendobj\n\n{j} 0 obj\n3\nendobj\n\n"
ENCODINGS = {
    "null": "null",
    "missing object": "{k} 0 R",
    "reference cycle": "{n} 0 R",
    "number": "3",
    "indirect number": "{j} 0 R",
    "array": "[/WinAnsiEncoding]",
    "name": "/WinAnsiEncoding",
    "dictionary": "<< /Differences [72 /J 105 /j] >>",
}
UNUSABLE = ["null", "missing object", "reference cycle", "number", "indirect number", "array"]


def numbered(text, n):
    return text.format(n=n, m=n + 1, j=n + 2, k=n + 10).encode()


@pytest.mark.parametrize("form", ENCODINGS)
def test_simple_font_with_unusable_encoding_decodes_one_byte_per_code(form):
    # ToUnicode gives code 1 its text; "i" has only the encoding's: with an
    # unusable Encoding, StandardEncoding's, as without one.
    w = PDFWriter()
    tounicode = w.add(Stream({}, b"1 begincodespacerange <00> <FF> endcodespacerange\n"
                                 b"1 beginbfchar <01> <0048> endbfchar\n"))
    font = w.add(None)
    add_simple_document(w, [b"BT /F1 12 Tf 72 700 Td (\\001i) Tj ET"], resources={"Font": {"F1": font}})
    n = w.add(None).num
    w.set(n, Ref(n + 1))
    w.set(n + 1, Ref(n))
    w.set(n + 2, 3)
    w.set(font.num, {**HELVETICA, "ToUnicode": tounicode, "Encoding": Raw(numbered(ENCODINGS[form], n))})
    expected = {"dictionary": "Hj"}.get(form, "Hi")
    assert limited_text(w.write()).split() == [expected]


TEX_TEXT = rb"Hello fine World"


@pytest.fixture(scope="module")
def pdftex_qdf(tmp_path_factory):
    """pdfTeX's Computer Modern text with ToUnicode and the program's own
    encoding (no Encoding entry), laid out anew by qpdf in QDF form."""
    if any(shutil.which(tool) is None for tool in ("pdftex", "qpdf", "fix-qdf")):
        pytest.skip("needs pdftex, qpdf and fix-qdf")
    d = tmp_path_factory.mktemp("pdftex")
    (d / "doc.tex").write_bytes(rb"\pdfgentounicode=1 \input glyphtounicode \nopagenumbers "
                                rb"\font\f=cmr10 \f " + TEX_TEXT + rb" \bye")
    run_to_end(["pdftex", "-interaction=batchmode", "doc.tex"], cwd=d, check=True)
    run_to_end(["qpdf", "--qdf", "--object-streams=disable", "doc.pdf", "qdf.pdf"], cwd=d, check=True)
    return (d / "qdf.pdf").read_bytes()


def edit_qdf(qdf, entry=None, tounicode=True):
    """The QDF file with the form `entry` written as the font's Encoding
    (and the objects it may name added), its ToUnicode dropped unless `tounicode`;
    qpdf's fix-qdf then writes the cross-reference table anew."""
    n = int(re.search(rb"/Size (\d+)", qdf)[1])
    font = b"  /Type /Font\n"
    assert qdf.count(font) == 1
    if entry is not None:
        qdf = qdf.replace(font, b"  /Encoding " + numbered(ENCODINGS[entry], n) + b"\n" + font)
        qdf = qdf.replace(b"\nxref\n", b"\n" + numbered(EXTRA_OBJECTS, n) + b"xref\n")
    if not tounicode:
        qdf, dropped = re.subn(rb"  /ToUnicode \d+ 0 R\n", b"", qdf)
        assert dropped == 1
    return run_to_end(["fix-qdf"], input=qdf, check=True).stdout


@pytest.mark.parametrize("tounicode", [True, False], ids=["ToUnicode", "no ToUnicode"])
@pytest.mark.parametrize("form", ENCODINGS)
def test_unusable_encoding_of_a_pdftex_font_counts_as_absent(pdftex_qdf, form, tounicode):
    # Without ToUnicode the text comes from the program's own encoding,
    # which an unusable Encoding leaves in force (the ligature "fi" at code
    # 12 among it); a name takes its place, a dictionary's Differences go
    # over it.
    as_written = limited_text(edit_qdf(pdftex_qdf, tounicode=tounicode))
    hello, fine, world = as_written.split()
    text = limited_text(edit_qdf(pdftex_qdf, form, tounicode))
    if form in UNUSABLE or tounicode:
        assert text == as_written
    elif form == "name":
        assert text.split() == [hello, "(cid:12)ne", world]
    else:
        assert text.split() == ["Jello", fine, world]


# ---------------------------------------------------------------- Lengths inside object streams

def packed_stream(objects, length=None):
    """A Flate object stream of `objects` (number, value), written without a
    Type, so that its Length is read as any stream's; `length` as given, or
    the right number when None."""
    pairs, body = [], b""
    for num, obj in objects:
        pairs.append(b"%d %d" % (num, len(body)))
        body += serialize(obj) + b"\n"
    table = b" ".join(pairs) + b"\n"
    entries = {"N": len(objects), "First": len(table), "Filter": Name("FlateDecode")}
    if length is not None:
        entries["Length"] = length
    return Stream(entries, zlib.compress(table + body))


def lengths_in_object_streams(streams, cycle):
    """Eight pages whose Resources lie in turn in object streams S0, S1, ...
    (`streams` of them, objects 1000 on), each naming a form that shows the
    page's marker. Each stream's Length (objects 2000 on) lies in the next.
    With `cycle`, the last one's lies in S0 and all hold a wrong number (as
    from a writer that cannot know them); without, each holds the right one
    and the last stream's is direct. The pages share a content stream (object
    3) whose Length lies in S0 and counts the line end that ends its data."""
    w = PDFWriter(xref="stream")
    tree = Ref(2)
    w.trailer["Root"] = w.set(1, {"Type": Name("Catalog"), "Pages": tree})
    drawn = b"/Fm0 Do\n"
    contents = w.set(3, Stream({"Length": Ref(4)}, drawn))
    packed = [[] for _ in range(streams)]
    packed[0].append((4, len(drawn)))
    kids = []
    for k in range(8):
        form = w.set(10 + k, Stream({"Subtype": Name("Form"), "BBox": [0, 0, 612, 792],
                                     "Resources": {"Font": {"F1": dict(HELVETICA)}}}, shown(f"pg{k}")))
        packed[k % streams].append((100 + k, {"XObject": {"Fm0": form}}))
        kids.append(w.set(200 + k, {"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                                    "Resources": Ref(100 + k), "Contents": contents}))
    w.set(2, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    for i in range(streams):
        if cycle:
            packed[i].append((2000 + (i - 1) % streams, 5))
            stream = packed_stream(packed[i], Ref(2000 + i))
        else:
            stream = packed_stream(packed[i], None if i == streams - 1 else Ref(2000 + i))
            if i + 1 < streams:
                packed[i + 1].append((2000 + i, len(stream.data)))
        w.set(1000 + i, stream)
        for index, (num, _) in enumerate(packed[i]):
            w.point(num, Ref(1000 + i), index)
    return w.write()


# Each page's text through extract_text and extract_pages, and the
# warnings, on one CPU and on all.
TEXTS_ON_ONE_CPU_AND_ALL = """
import os, warnings
def text(item):
    if hasattr(item, "get_text"):
        return item.get_text()
    return "".join(text(i) for i in item) if hasattr(item, "__iter__") else ""
every = sorted(os.sched_getaffinity(0))
for cpus in ([ONE_CPU], every):
    os.sched_setaffinity(0, cpus)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        texts = [p.strip() for p in extract_text(DATA).split(chr(12))[:-1]]
        pages = [text(p).strip() for p in extract_pages(DATA)]
    print(ascii((texts, pages, [str(w.message) for w in caught])))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")
@pytest.mark.parametrize("streams, cycle", [(2, True), (40, True), (2, False)],
                         ids=["two in each other's", "a ring past the nesting bound", "no cycle"])
def test_object_streams_whose_lengths_lie_in_each_other_are_read_to_their_end(streams, cycle):
    # Reading S0's Length needs S1, whose Length needs S0 (or the next, and
    # so on round a ring deeper than fetches may nest): whichever stream a
    # page meets first, the numbers read end nowhere near endstream, so each
    # stream is read to its endstream. The content stream's Length, stored
    # in S0 too, ends at endstream and still ends it (its last line end kept,
    # which the search for endstream would drop); so does every Length of the
    # twin.
    data = lengths_in_object_streams(streams, cycle)
    markers = [f"pg{k}" for k in range(8)]
    one, every = (ast.literal_eval(line) for line in
                  run_limited(TEXTS_ON_ONE_CPU_AND_ALL, data=data, megabytes=1024).splitlines())
    assert one == every == (markers, markers, [])
    doc = _tessera.PDFDocument(data)
    assert doc.getobj(3).get_rawdata() == b"/Fm0 Do\n"
    assert [doc.getobj(100 + k)["XObject"]["Fm0"].objid for k in range(8)] == list(range(10, 18))


# ---------------------------------------------------------------- streams written without endstream

def contents_before_endobj(pages, length, end, xref="stream", tail=64 * 1024, endobj=b"endobj\n", gen=b"0"):
    """`pages` pages, page k showing pgk from a content stream of its own
    written without endstream: its data, `end`, then `endobj`, under the
    header "num `gen` obj". Each stream's Length is an object of its own
    (packed in an object stream under a stream xref) holding the data's
    length plus `length`; None leaves the Length out. An array of `tail`
    bytes of numbers follows the streams."""
    packed = xref == "stream"
    w = PDFWriter(xref=xref)
    tree = Ref(2)
    w.trailer["Root"] = w.set(1, {"Type": Name("Catalog"), "Pages": tree}, objstm=packed)
    font = w.set(3, dict(HELVETICA), objstm=packed)
    kids = []
    for k in range(pages):
        content, num = shown(f"pg{k}"), 10 + 3 * k
        entries = {} if length is None else {"Length": Ref(num + 1)}
        w.set(num, Raw(b"%d %s obj\n%s\nstream\n%s%s%s" % (num, gen, serialize(entries), content, end, endobj)),
              bare=True)
        if length is not None:
            w.set(num + 1, len(content) + length, objstm=packed)
        kids.append(w.set(num + 2, {"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                                    "Resources": {"Font": {"F1": font}}, "Contents": Ref(num)}, objstm=packed))
    w.set(2, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)}, objstm=packed)
    numbers = b" ".join(b"%d" % (k % 1000) for k in range(tail // 2))[:tail]
    w.set(9, Raw(b"9 0 obj\n[%s]\nendobj\n" % numbers), bare=True)
    return w.write()


def text_of(page):
    return "".join(item.get_text() for item in page if hasattr(item, "get_text"))


@pytest.mark.parametrize("xref, length, end, kept", [
    ("stream", 0, b"\n", b""),
    ("stream", 0, b"\r\n", b""),
    ("stream", 1, b" \r\n", b" "),     # the Length keeps the space a search drops
    ("stream", 2, b"  ", b"  "),
    ("stream", 1, b"  ", b" "),
    ("stream", -7, b"\n", b""),        # lands in the data: the end is searched
    ("stream", None, b"\n", b""),
    ("table", None, b"\n", b""),
], ids=["right", "right-crlf", "crlf-between", "spaces-before", "spaces-around", "7-short", "none", "none-table"])
def test_stream_without_endstream_ends_at_its_endobj(testkit, xref, length, end, kept):
    # Each content stream ends where its data do: at its right Length, when
    # only line ends and spaces lie between it and endobj, or else at the end
    # searched for, before endobj, never at the next endstream of the file
    # (which ran each page over every later page's stream and the tail). So
    # each page shows its own marker, and the pages together run each stored
    # content byte once.
    pages = 300
    data = contents_before_endobj(pages, length, end, xref)
    markers = [f"pg{k}" for k in range(pages)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert page_texts(data) == markers
        assert [text_of(page).strip() for page in _tessera.extract_pages(data)] == markers
    assert [str(w.message) for w in caught] == []
    stored = sum(len(shown(marker) + kept) for marker in markers)
    assert [testkit.budgets_used(call, data)["page content bytes"] for call in ("text", "pages")] == [stored] * 2


@pytest.mark.parametrize("length", [0, None], ids=["length-in-object-stream", "none"])
def test_stream_under_a_signed_generation_ends_at_the_next_header(testkit, length):
    # Streams written with neither endstream nor endobj, one after another
    # under headers "num -0 obj" that the object reader reads: each ends at
    # the next header, as when the generation has no sign, and not at the
    # end of the file (which ran each page over every later page's stream).
    pages = 300
    data = contents_before_endobj(pages, length, b"\n", endobj=b"", gen=b"-0")
    markers = [f"pg{k}" for k in range(pages)]
    assert page_texts(data) == markers
    assert [text_of(page).strip() for page in _tessera.extract_pages(data)] == markers
    stored = sum(len(shown(marker)) for marker in markers)
    assert [testkit.budgets_used(call, data)["page content bytes"] for call in ("text", "pages")] == [stored] * 2


# ---------------------------------------------------------------- stream ends inside the data

def stream_ends_inside(pages, inside, xref="table", length=None):
    """`pages` pages, page k's content stream showing onek, then holding
    `inside` (PDF syntax, quoted or not), then showing twok, then endstream
    and endobj. length None leaves the Length out; "short" makes it one byte
    short; "inside" makes it end where `inside` begins (after its first line
    end), stored in an object stream under a stream xref. xref "scanned" is a
    table whose offsets are all 3 bytes off, so that the file is read by the
    scan."""
    packed = xref == "stream"
    w = PDFWriter(xref="table" if xref == "scanned" else xref)
    tree = Ref(2)
    w.trailer["Root"] = w.set(1, {"Type": Name("Catalog"), "Pages": tree}, objstm=packed)
    font = w.set(3, dict(HELVETICA), objstm=packed)
    kids = []
    for k in range(pages):
        first = b"BT /F1 12 Tf 72 700 Td (one%d) Tj ET" % k
        content = first + inside + b"BT /F1 12 Tf 72 600 Td (two%d) Tj ET" % k
        num = 10 + 3 * k
        sizes = {"short": len(content) - 1, "inside": len(first) + inside.index(b"\n") + 1}
        entries = {}
        if length == "inside" and packed:
            entries["Length"] = w.set(num + 1, sizes[length], objstm=True)
        elif length is not None:
            entries["Length"] = sizes[length]
        w.set(num, Raw(b"%d 0 obj\n%s\nstream\n%s\nendstream\nendobj\n" % (num, serialize(entries), content)),
              bare=True)
        kids.append(w.set(num + 2, {"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                                    "Resources": {"Font": {"F1": font}}, "Contents": Ref(num)}, objstm=packed))
    w.set(2, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)}, objstm=packed)
    return w.write(shift_offsets=3 if xref == "scanned" else 0)


QUOTES = [
    (b"(5 0 obj) Tj", "5 0 obj"),
    (b"(6 0 obj << /Type /Catalog >> endobj) Tj", "6 0 obj << /Type /Catalog >> endobj"),
    (b"(a \\) (b) 4 0 obj) Tj", "a ) (b) 4 0 obj"),
]


def assert_pages_whole_with_content_run_once(testkit, data, texts, inside):
    """Every page of a file of stream_ends_inside shows `texts` through
    extract_text and extract_pages with no warning, each running its stored
    content bytes once (`inside` in each stream)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert [" ".join(page.split()) for page in page_texts(data)] == texts
        assert [" ".join(text_of(page).split()) for page in _tessera.extract_pages(data)] == texts
    assert [str(w.message) for w in caught] == []
    stored = len(texts) * len(inside) + sum(len(b"BT /F1 12 Tf 72 700 Td (one%d) Tj ET" % k) * 2
                                            for k in range(len(texts)))
    assert [testkit.budgets_used(call, data)["page content bytes"] for call in ("text", "pages")] == [stored] * 2


@pytest.mark.parametrize("quote, text", QUOTES, ids=["header", "object", "nested-escaped"])
def test_header_quoted_in_a_damaged_file_ends_no_stream(testkit, quote, text):
    # A file read by the scan, whose Lengths are one short, so that each
    # stream's end is searched for: a content stream that quotes PDF syntax
    # ends at its endstream, not at the header inside its string.
    pages = 300
    inside = b"\nBT /F1 12 Tf 72 650 Td " + quote + b" ET\n"
    data = stream_ends_inside(pages, inside, "scanned", "short")
    assert _tessera.PDFDocument(data).xref_fallbacks == [False, True]  # the table's offsets lead nowhere
    texts = [f"one{k} {text} two{k}" for k in range(pages)]
    assert_pages_whole_with_content_run_once(testkit, data, texts, inside)


@pytest.mark.parametrize("xref, length", [("table", None), ("stream", "inside"), ("scanned", "inside")],
                         ids=["none", "in-object-stream", "scanned-direct"])
def test_endobj_inside_stream_data_ends_no_stream(testkit, xref, length):
    # An endobj line (then a header at which no object parses) inside the
    # data, with endstream after it, does not end the data: the second
    # marker is kept, whether the end is searched for or a Length (stored in
    # an object stream, or direct in a file read by the scan) lands on it.
    pages = 300
    inside = b"\nendobj\n7 0 obj BT\n"
    data = stream_ends_inside(pages, inside, xref, length)
    texts = [f"one{k} two{k}" for k in range(pages)]
    assert_pages_whole_with_content_run_once(testkit, data, texts, inside)
