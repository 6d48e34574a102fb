"""Tests for the PDF fixture writer.

The files are read back two ways: with the small format readers below (which
know nothing of the writer's internals) and, where installed, with qpdf.
"""

import base64
import json
import re
import shutil
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fixtures.limited import run_to_end  # noqa: E402
from fixtures.pdfwriter import (  # noqa: E402
    HELVETICA, LETTER, HexString, Name, PDFWriter, Raw, Ref, Stream,
    add_simple_document, serialize, simple_pdf,
)

QPDF = shutil.which("qpdf")
needs_qpdf = pytest.mark.skipif(QPDF is None, reason="qpdf not installed")

OBJ_HEADER = re.compile(rb"(\d+) (\d+) obj\b")


# --- independent readers for what the writer produces -------------------------

def startxrefs(data):
    """Values of every "startxref N %%EOF" tail, in file order."""
    return [int(v) for v in re.findall(rb"startxref\s+(\d+)\s+%%EOF", data)]


def header_at(data, pos):
    """(num, gen) of the "N G obj" line starting exactly at pos, or None."""
    m = OBJ_HEADER.match(data, pos)
    return (int(m[1]), int(m[2])) if m else None


def int_entry(dict_text, key):
    m = re.search(rb"/" + key.encode() + rb" (\d+)", dict_text)
    return int(m[1]) if m else None


def read_table(data, pos):
    """Classic xref section at pos -> ({num: (field, gen, b"n"|b"f")},
    [(first, count), ...], trailer dictionary text)."""
    assert data.startswith(b"xref\n", pos)
    pos += 5
    entries, subsections = {}, []
    while m := re.compile(rb"(\d+) (\d+)\n").match(data, pos):
        first, count = int(m[1]), int(m[2])
        subsections.append((first, count))
        pos = m.end()
        for i in range(count):
            row = re.fullmatch(rb"(\d{10}) (\d{5}) ([nf])(?:\r\n| \n| \r)", data[pos:pos + 20])
            assert row, data[pos:pos + 20]
            entries[first + i] = (int(row[1]), int(row[2]), row[3])
            pos += 20
    trailer = re.compile(rb"trailer\n(<<.*?>>)\n(?:startxref|%%EOF)", re.S).match(data, pos)
    assert trailer, data[pos:pos + 40]
    return entries, subsections, trailer[1]


def read_stream(data, pos):
    """Stream object at pos -> (num, dictionary text, data bytes).  Takes
    exactly /Length bytes and requires endstream right after them."""
    m = re.compile(rb"(\d+) (\d+) obj\n(<<.*?>>)\nstream\n", re.S).match(data, pos)
    assert m, data[pos:pos + 40]
    length = int_entry(m[3], "Length")
    body = data[m.end():m.end() + length]
    assert data.startswith(b"\nendstream", m.end() + length), "/Length is off"
    return int(m[1]), m[3], body


def decoded(dict_text, body):
    return zlib.decompress(body) if b"/FlateDecode" in dict_text else body


def read_xref_stream(data, pos):
    """Xref stream at pos -> ({num: (type, field2, field3)}, dictionary text)."""
    _, d, body = read_stream(data, pos)
    assert b"/Type /XRef" in d
    widths = [int(x) for x in re.search(rb"/W \[(\d+) (\d+) (\d+)\]", d).groups()]
    index = [int(x) for x in re.search(rb"/Index \[([\d ]*)\]", d)[1].split()]
    rows = decoded(d, body)
    assert len(rows) == sum(widths) * sum(index[1::2])
    entries, at = {}, 0
    for first, count in zip(index[::2], index[1::2]):
        for num in range(first, first + count):
            fields = []
            for w in widths:
                fields.append(int.from_bytes(rows[at:at + w], "big"))
                at += w
            entries[num] = tuple(fields)
    return entries, d


def read_objstm(data, pos):
    """Object stream at pos -> [(num, object bytes), ...] in stream order."""
    _, d, body = read_stream(data, pos)
    assert b"/Type /ObjStm" in d
    content = decoded(d, body)
    n, first = int_entry(d, "N"), int_entry(d, "First")
    numbers = [int(x) for x in content[:first].split()]
    assert len(numbers) == 2 * n
    nums, offsets = numbers[::2], numbers[1::2]
    assert offsets == sorted(offsets)
    ends = offsets[1:] + [len(content) - first]
    return [(num, content[first + start:first + end].strip())
            for num, start, end in zip(nums, offsets, ends)]


def in_use(entries):
    return {num: e[0] for num, e in entries.items() if e[2] == b"n"}


# --- qpdf ---------------------------------------------------------------------

def run_qpdf(tmp_path, data, *args):
    path = tmp_path / "fixture.pdf"
    path.write_bytes(data)
    return run_to_end([QPDF, *args, str(path)], text=True)


def qpdf_xref(tmp_path, data):
    """qpdf's view of the newest xref: ({num: offset}, {num: (stream, index)})."""
    out = run_qpdf(tmp_path, data, "--show-xref").stdout
    offsets = {int(n): int(o) for n, o in re.findall(r"(\d+)/\d+: uncompressed; offset = (\d+)", out)}
    packed = {int(n): (int(s), int(i))
              for n, s, i in re.findall(r"(\d+)/\d+: compressed; stream = (\d+), index = (\d+)", out)}
    return offsets, packed


def qpdf_objects(tmp_path, data):
    """qpdf's JSON of every object; stream data raw (base64), not decoded."""
    result = run_qpdf(tmp_path, data, "--json", "--json-key=qpdf", "--json-stream-data=inline",
                      "--decode-level=none")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)["qpdf"][1]


# --- object serialization -----------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    (None, b"null"),
    (True, b"true"),
    (False, b"false"),
    (612, b"612"),
    (-3, b"-3"),
    (0.5, b"0.5"),
    (612.0, b"612"),                       # integral reals drop the ".0"
    (-0.0, b"0"),
    (1e-05, b"0.00001"),                   # repr() would say 1e-05
    (1e16, b"10000000000000000"),
    (Name("Type"), b"/Type"),
    (Name("A B#(/)"), b"/A#20B#23#28#2F#29"),
    (Name(b"\xe9\x7f!~"), b"/#E9#7F!~"),   # 0x21 and 0x7E are the printable bounds
    (Name(""), b"/"),
    (b"plain text", b"(plain text)"),
    (b"a(b)\\c", b"(a\\(b\\)\\\\c)"),
    (b"\n\x00\xff1", b"(\\012\\000\\3771)"),  # 3-digit octal keeps the "1" separate
    ("\u00e9", b"(\\303\\251)"),           # str is written as its UTF-8 bytes
    (HexString(b"\x01\xab"), b"<01AB>"),
    (HexString(b""), b"<>"),
    (Ref(12), b"12 0 R"),
    (Ref(3, 2), b"3 2 R"),
    ([1, [Name("X")], Ref(4)], b"[1 [/X] 4 0 R]"),
    ((), b"[]"),
    ({"Type": Name("Page"), "Count": 2}, b"<< /Type /Page /Count 2 >>"),
    ({Name("A B"): None}, b"<< /A#20B null >>"),
    ({}, b"<< >>"),
    (Raw(b"1 0 R ]] >>"), b"1 0 R ]] >>"),
    ([Raw(b"junk"), 1], b"[junk 1]"),
])
def test_serialize(value, expected):
    assert serialize(value) == expected


@pytest.mark.parametrize("value", [0.1, 1 / 3, -2.5, 1e-7, 123456789.125, 1e20, 72.00000000000001])
def test_reals_round_trip_without_exponent(value):
    text = serialize(value)
    assert re.fullmatch(rb"-?\d+(\.\d+)?", text), text
    assert float(text) == value


@pytest.mark.parametrize("call, error", [
    (lambda: serialize(float("nan")), ValueError),
    (lambda: serialize(float("inf")), ValueError),
    (lambda: serialize(object()), TypeError),
    (lambda: serialize(Stream({"Filter": Name("LZWDecode")}, b"x", compress=True)), ValueError),
    (lambda: PDFWriter(xref="xrefs"), ValueError),
    (lambda: PDFWriter().add({}, objstm=True), ValueError),  # a table cannot point into one
    (lambda: PDFWriter(xref="stream").add(Stream({}, b""), objstm=True), ValueError),
    (lambda: PDFWriter(xref="stream").set(4, {}, gen=1, objstm=True), ValueError),
    (lambda: PDFWriter().set(1, b"not raw", bare=True), TypeError),
])
def test_rejected_input(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("compress", [False, True])
def test_stream_length_counts_the_written_data(compress):
    content = b"BT /F1 12 Tf (stream body) Tj ET\n" * 20
    out = serialize(Stream({"Type": Name("XObject")}, content, compress))
    m = re.fullmatch(rb"(<<.*>>)\nstream\n(.*)\nendstream", out, re.S)
    assert int_entry(m[1], "Length") == len(m[2])
    assert (b"/Filter /FlateDecode" in m[1]) == compress
    assert (len(m[2]) < len(content)) == compress
    assert decoded(m[1], m[2]) == content


def test_stream_keeps_an_explicit_length():
    out = serialize(Stream({"Length": Ref(9)}, b"abc"))
    assert out.count(b"/Length") == 1 and b"/Length 9 0 R" in out


# --- classic table --------------------------------------------------------------

def test_table_offsets_subsections_and_trailer():
    w = PDFWriter()
    w.set(1, {"Type": Name("Catalog"), "Pages": Ref(2)})
    w.set(2, {"Type": Name("Pages"), "Kids": [], "Count": 0})
    w.set(5, Stream({}, b"data"))
    w.set(9, b"generation three", gen=3)
    w.trailer["Root"] = Ref(1)
    w.trailer["ID"] = [HexString(b"\x01" * 16), HexString(b"\x02" * 16)]
    data = w.write()

    assert data.startswith(b"%PDF-1.7\n%")
    assert all(byte >= 0x80 for byte in data.split(b"\n")[1][1:5])
    [pos] = startxrefs(data)
    entries, subsections, trailer = read_table(data, pos)
    # Gaps at 3-4 and 6-8 split the table; object 0 heads the free list.
    assert subsections == [(0, 3), (5, 1), (9, 1)]
    assert entries[0] == (0, 65535, b"f")
    for num, (offset, gen, kind) in entries.items():
        if kind == b"n":
            assert header_at(data, offset) == (num, gen)
    assert in_use(entries) == w.layout.offsets
    assert sorted(w.layout.offsets) == [1, 2, 5, 9]
    assert int_entry(trailer, "Size") == 10
    assert b"/Root 1 0 R" in trailer and b"/ID [<0101" in trailer


@pytest.mark.parametrize("version, start", [("1.4", b"%PDF-1.4\n%"), ("2.0", b"%PDF-2.0\n%"),
                                            (None, b"1 0 obj\n")])
def test_header_version(version, start):
    w = PDFWriter(version)
    w.add(None)
    assert w.write().startswith(start)


def test_raw_objects_bare_and_wrapped():
    w = PDFWriter()
    w.set(1, Raw(b"<< /Broken [1 2 >>"))
    w.set(2, Raw(b"2 0 obj\n<< /NoEndobj true >>\n"), bare=True)
    w.add(b"after")
    data = w.write()
    entries, _, _ = read_table(data, startxrefs(data)[0])
    assert data[entries[1][0]:].startswith(b"1 0 obj\n<< /Broken [1 2 >>\nendobj\n")
    assert data[entries[2][0]:].startswith(b"2 0 obj\n<< /NoEndobj true >>\n3 0 obj")


# --- xref streams and object streams --------------------------------------------

@pytest.mark.parametrize("compress", [False, True])
def test_xref_stream(compress):
    w = PDFWriter(xref="stream", compress=compress)
    doc = add_simple_document(w, [b"q Q"])
    data = w.write()
    [pos] = startxrefs(data)
    entries, d = read_xref_stream(data, pos)
    own = header_at(data, pos)[0]
    assert entries[own] == (1, pos, 0)  # the xref stream lists itself
    assert entries[0] == (0, 0, 65535)
    assert (b"/FlateDecode" in d) == compress
    assert b"/Root %d 0 R" % doc.catalog.num in d  # trailer keys live in the stream dict
    assert int_entry(d, "Size") == max(entries) + 1
    assert b"trailer" not in data
    for num, (kind, offset, gen) in entries.items():
        if kind == 1:
            assert header_at(data, offset) == (num, gen)


def test_object_streams():
    w = PDFWriter(xref="stream", objstm_capacity=2)
    values = [{"Type": Name("Catalog"), "Pages": Ref(2)},
              {"Type": Name("Pages"), "Kids": [], "Count": 0},
              [1, 2.5, b"s(1)"], Name("last")]
    refs = [w.add(value, objstm=True) for value in values]
    plain = w.add(Stream({}, b"xyz"))
    w.trailer["Root"] = refs[0]
    data = w.write()

    entries, _ = read_xref_stream(data, startxrefs(data)[0])
    stored = {}
    for ref, value in zip(refs, values):
        kind, stm, index = entries[ref.num]
        assert kind == 2
        assert entries[stm][0] == 1
        objects = stored.setdefault(stm, read_objstm(data, entries[stm][1]))
        assert objects[index] == (ref.num, serialize(value))
    assert len(stored) == 2  # four objects, at most two per stream
    assert w.layout.compressed == {ref.num: entries[ref.num][1:] for ref in refs}
    assert entries[plain.num][0] == 1


def test_hybrid_keeps_compressed_objects_out_of_the_table():
    w = PDFWriter(xref="hybrid")
    doc = add_simple_document(w, [b"q Q"], objstm=True)
    data = w.write()
    [pos] = startxrefs(data)
    table, _, trailer = read_table(data, pos)
    hidden, _ = read_xref_stream(data, int_entry(trailer, "XRefStm"))

    packed = {num for num, e in hidden.items() if e[0] == 2}
    assert packed == {doc.catalog.num, doc.page_tree.num, doc.font.num, doc.pages[0].num}
    assert packed.isdisjoint(table)
    assert header_at(data, table[doc.contents[0].num][0]) == (doc.contents[0].num, 0)
    for stm in {hidden[num][1] for num in packed}:
        assert header_at(data, hidden[stm][1]) == (stm, 0)
    assert int_entry(trailer, "Size") > max([*table, *hidden])
    assert b"/Root 1 0 R" in trailer


# --- incremental updates ---------------------------------------------------------

def test_incremental_updates_chain_through_prev():
    w = PDFWriter()
    doc = add_simple_document(w, 1)
    page = doc.pages[0]
    w.start_update()
    w.set(page.num, {"Type": Name("Page"), "Parent": doc.page_tree, "MediaBox": [0, 0, 200, 200]})
    w.start_update(xref="stream")
    extra = w.add(b"added later")
    w.start_update(xref="table")
    w.delete(extra.num)
    data = w.write()

    # Walk back from the last startxref through /Prev: every stop must be an
    # xref section, and the chain must visit the sections newest first.
    chain, pos = [], startxrefs(data)[-1]
    while pos is not None:
        chain.append(pos)
        if data.startswith(b"xref", pos):
            trailer = read_table(data, pos)[2]
        else:
            trailer = read_xref_stream(data, pos)[1]
        assert b"/Root 1 0 R" in trailer  # every revision repeats the trailer
        pos = int_entry(trailer, "Prev")
    assert chain == startxrefs(data)[::-1]
    assert len(chain) == 4 and data.count(b"%%EOF") == 4

    first, _, _ = read_table(data, chain[3])
    second, _, _ = read_table(data, chain[2])
    third, _ = read_xref_stream(data, chain[1])
    last, _, _ = read_table(data, chain[0])
    assert data[second[page.num][0]:].startswith(b"%d 0 obj\n" % page.num)
    assert second[page.num][0] > first[page.num][0]
    assert b"/MediaBox [0 0 200 200]" in data[second[page.num][0]:chain[2]]
    assert third[extra.num][0] == 1
    assert last[extra.num] == (0, 1, b"f")  # freed, next generation 1
    assert last[0] == (extra.num, 65535, b"f")  # free list head points at it
    assert extra.num not in w.layout.offsets


# --- damage -------------------------------------------------------------------------

def _baseline():
    w = PDFWriter()
    add_simple_document(w, [b"q Q"])
    return w


def _check_shift_all(good, bad, w):
    pos = startxrefs(good)[0]
    assert bad[:pos] == good[:pos]
    assert in_use(read_table(bad, pos)[0]) == {n: o + 7 for n, o in in_use(read_table(good, pos)[0]).items()}


def _check_shift_one(good, bad, w):
    pos = startxrefs(good)[0]
    expected = in_use(read_table(good, pos)[0])
    expected[2] -= 3
    assert in_use(read_table(bad, pos)[0]) == expected


def _check_startxref(good, bad, w):
    assert startxrefs(bad) == [3]
    assert re.sub(rb"startxref\n\d+", b"", bad) == re.sub(rb"startxref\n\d+", b"", good)


def _check_no_startxref(good, bad, w):
    assert b"startxref" not in bad and bad.endswith(b">>\n%%EOF\n")
    assert bad == re.sub(rb"startxref\n\d+\n", b"", good)


def _check_no_eof(good, bad, w):
    assert b"%%EOF" not in bad and bad + b"%%EOF\n" == good


def _check_truncate(good, bad, w):
    assert bad == good[:300]


def _check_prepend(good, bad, w):
    assert bad == b"GARBAGE\n" + good
    for num, offset in w.layout.offsets.items():  # layout gives real positions
        assert header_at(bad, offset) == (num, 0)
    entries, _, _ = read_table(bad, startxrefs(bad)[0] + 8)  # the file's own offsets do not move
    assert all(header_at(good, offset) for offset in in_use(entries).values())


def _check_append(good, bad, w):
    assert bad == good + b"junk 99 0 obj"


def _check_no_xref(good, bad, w):
    assert b"startxref" not in bad and b"\nxref\n" not in bad
    assert re.search(rb"trailer\n<< /Size \d+ /Root 1 0 R >>\n%%EOF\n$", bad)
    for num, offset in w.layout.offsets.items():
        assert header_at(bad, offset) == (num, 0)


DAMAGE = [
    # options, check, whether qpdf has to repair the result
    (dict(shift_offsets=7), _check_shift_all, True),
    (dict(shift_offsets={2: -3}), _check_shift_one, True),
    (dict(startxref=3), _check_startxref, True),
    (dict(omit_startxref=True), _check_no_startxref, True),
    (dict(eof=False), _check_no_eof, False),
    (dict(truncate=300), _check_truncate, True),
    (dict(prepend=b"GARBAGE\n"), _check_prepend, False),
    (dict(append=b"junk 99 0 obj"), _check_append, False),
    (dict(omit_xref=True), _check_no_xref, True),
]


@pytest.mark.parametrize("options, check, _", DAMAGE, ids=[c.__name__[7:] for _, c, _ in DAMAGE])
def test_damage_options(options, check, _):
    w = _baseline()
    good = w.write()
    bad = w.write(**options)
    check(good, bad, w)


@needs_qpdf
@pytest.mark.parametrize("options, _, repaired", DAMAGE, ids=[c.__name__[7:] for _, c, _ in DAMAGE])
def test_damage_as_qpdf_sees_it(tmp_path, options, _, repaired):
    result = run_qpdf(tmp_path, _baseline().write(**options), "--check")
    assert ("file is damaged" in result.stderr) == repaired, result.stderr


def test_tail_damage_hits_only_the_last_revision():
    w = _baseline()
    w.start_update()
    w.add(b"added")
    good = w.write()
    bad = w.write(startxref=3, eof=False)
    first = startxrefs(good)[0]
    assert [int(v) for v in re.findall(rb"startxref\n(\d+)", bad)] == [first, 3]
    assert bad.count(b"%%EOF") == 1 and bad.endswith(b"startxref\n3\n")


@pytest.mark.parametrize("options", [dict(shift_offsets=5), dict(shift_offsets={1: 5})])
def test_shift_in_xref_stream(options):
    w = PDFWriter(xref="stream")
    add_simple_document(w, 1, objstm=True)
    good, bad = w.write(), w.write(**options)
    pos = startxrefs(good)[0]
    assert bad[:pos] == good[:pos]
    before, _ = read_xref_stream(good, pos)
    after, _ = read_xref_stream(bad, pos)
    shift = options["shift_offsets"]
    for num, (kind, offset, gen) in before.items():
        delta = shift if isinstance(shift, int) else shift.get(num, 0)
        assert after[num] == ((kind, offset + delta, gen) if kind == 1 else (kind, offset, gen))


def test_stream_form_without_xref_leaves_no_trailer():
    w = PDFWriter(xref="stream")
    add_simple_document(w, 1, objstm=True)
    bad = w.write(omit_xref=True)
    assert b"/XRef" not in bad and b"trailer" not in bad and b"startxref" not in bad
    assert b"/Type /ObjStm" in bad


# --- simple documents -----------------------------------------------------------------

def test_simple_pdf_defaults():
    data = simple_pdf(3)
    entries, _, trailer = read_table(data, startxrefs(data)[0])
    objects = {num: data[offset:data.index(b"endobj", offset)] for num, offset in in_use(entries).items()}
    pages = [text for text in objects.values() if b"/Type /Page " in text]
    assert len(pages) == 3
    assert all(b"/MediaBox [0 0 612 792]" in page and b"/Resources << >>" in page for page in pages)
    assert b"/Contents" not in data and b"/Font" not in data
    assert b"/Count 3" in objects[2] and b"/Pages 2 0 R" in objects[1]
    assert b"/Root 1 0 R" in trailer


XREF_FORMS = [
    ("table", dict(xref="table")),
    ("stream", dict(xref="stream")),
    ("stream-objstm", dict(xref="stream", objstm=True)),
    ("hybrid-objstm", dict(xref="hybrid", objstm=True)),
]


@needs_qpdf
@pytest.mark.parametrize("options", [o for _, o in XREF_FORMS], ids=[i for i, _ in XREF_FORMS])
def test_simple_pdf_content_as_qpdf_reads_it(tmp_path, options):
    content = b"BT /F1 12 Tf 72 720 Td (Hello) Tj ET"
    data = simple_pdf([content, None], media_box=[(0, 0, 100, 200), (0, 0, 300, 400.5)],
                      info={"Title": b"fixture"}, compress_content=True, **options)
    assert run_qpdf(tmp_path, data, "--show-npages").stdout.strip() == "2"
    objects = qpdf_objects(tmp_path, data)

    def get(ref):
        return objects[f"obj:{ref}"]

    root = get(objects["trailer"]["value"]["/Root"])["value"]
    kids = get(root["/Pages"])["value"]["/Kids"]
    first, second = (get(kid)["value"] for kid in kids)
    assert first["/MediaBox"] == [0, 0, 100, 200] and second["/MediaBox"] == [0, 0, 300, 400.5]
    assert "/Contents" not in second
    stream = get(first["/Contents"])["stream"]
    assert stream["dict"]["/Filter"] == "/FlateDecode"
    assert zlib.decompress(base64.b64decode(stream["data"])) == content
    font = get(first["/Resources"]["/Font"]["/F1"])["value"]
    assert font == {f"/{k}": f"/{v.value}" for k, v in HELVETICA.items()}
    info = get(objects["trailer"]["value"]["/Info"])["value"]
    assert info["/Title"] == "u:fixture"


# --- qpdf cross-checks on valid files --------------------------------------------------

def _incremental():
    w = PDFWriter(xref="hybrid")
    doc = add_simple_document(w, [b"q Q"], objstm=True)
    w.start_update(xref="stream")
    w.set(doc.pages[0].num, {"Type": Name("Page"), "Parent": doc.page_tree,
                             "MediaBox": list(LETTER)}, objstm=True)
    w.start_update(xref="table")
    w.delete(doc.contents[0].num)
    w.add(b"new object")
    return w


def _writer(xref, objstm, **options):
    def build():
        w = PDFWriter(xref=xref, **options)
        add_simple_document(w, [b"BT /F1 12 Tf (Hi) Tj ET", None], objstm=objstm)
        return w
    return build


VALID = [
    ("table", _writer("table", False)),
    ("stream", _writer("stream", False)),
    ("objstm-uncompressed", _writer("stream", True, compress=False)),
    ("objstm-split", _writer("stream", True, objstm_capacity=2)),
    ("hybrid", _writer("hybrid", True)),
    ("incremental", _incremental),
]


@needs_qpdf
@pytest.mark.parametrize("build", [b for _, b in VALID], ids=[i for i, _ in VALID])
def test_qpdf_accepts_and_agrees_on_layout(tmp_path, build):
    w = build()
    data = w.write()
    result = run_qpdf(tmp_path, data, "--check")
    assert result.returncode == 0 and "WARNING" not in result.stdout + result.stderr, \
        result.stdout + result.stderr
    offsets, packed = qpdf_xref(tmp_path, data)
    assert offsets == w.layout.offsets
    assert packed == w.layout.compressed


@needs_qpdf
def test_qpdf_reads_values_back(tmp_path):
    w = PDFWriter()
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": Ref(2)})
    w.add({"Type": Name("Pages"), "Kids": [], "Count": 0})
    values = w.add({"A#B": Name("a b/c(d)"), "S": b"a(b)\\\r\n\x00\xff9",
                    "H": HexString(b"\x01\xab"), "U": "\u00e9",
                    "Nums": [0.5, 612.0, -0.25, 1e-05, True, False, -3]})
    value = qpdf_objects(tmp_path, w.write())[f"obj:{values.num} 0 R"]["value"]
    assert value == {
        "/A#B": "/a b/c(d)",
        "/S": "b:" + b"a(b)\\\r\n\x00\xff9".hex(),
        "/H": "b:01ab",
        "/U": "b:c3a9",
        "/Nums": [0.5, 612, -0.25, 0.00001, True, False, -3],
    }
