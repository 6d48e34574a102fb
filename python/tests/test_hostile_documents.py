"""Small hostile files that used to cost exponential or quadratic time, huge
memory or the process itself: each now opens and walks within 100 MB, in a
child process so that a regression fails only its own test (its CPU limit a
far backstop against a hang). Where the work was reading objects again and
again, the bytes the document's fetches parsed (counted by the test kit's
copy of the library) stay a few times the file's size."""

import os
import shutil
import struct
import zlib

import pytest

from _tessera import PDFDocument
from fixtures.counted import KIT, counted_of
from fixtures.limited import SANITIZED, run_limited, run_to_end
from fixtures.pdfwriter import (HELVETICA, Name, PDFWriter, Ref, Stream, add_simple_document, page_tree_pdf,
                                simple_pdf)

PAGES_AND_LABELS = """
doc = PDFDocument(DATA)
print([p.pageid for p in doc.get_pages()])
try:
    labels = doc.get_page_labels()
    print(len(labels), labels[:3])
except ValueError as e:
    print("labels:", e)
"""


def pages_and_labels(data):
    return run_limited(PAGES_AND_LABELS, data=data).splitlines()


# Each object read once, the fetches of a document parse a few times the
# file (its objects, and what their values build); read again from every
# header, to the end of the file, they would parse its square.
PARSED_PER_FILE_BYTE = 16


def read_once(code: str, data: bytes) -> str:
    """What `code` prints over `data`, once the bytes that the test kit's
    walk of the same document's pages parsed are within a few times the
    file's size."""
    parsed, out = counted_of(run_limited(KIT + code + "\nprint_counted(kit_run('text')['parsed'])\n", data=data))
    assert parsed <= PARSED_PER_FILE_BYTE * len(data), (parsed, len(data))
    return out


def objstm_file(bodies, root=1):
    """A file whose objects (number -> body bytes) all sit in one Flate object
    stream, found through a cross-reference stream."""
    nums = sorted(bodies)
    stm, xref = nums[-1] + 1, nums[-1] + 2
    pairs, body = [], bytearray()
    for num in nums:
        pairs.append(b"%d %d" % (num, len(body)))
        body += bodies[num] + b"\n"
    header = b" ".join(pairs) + b"\n"
    packed = zlib.compress(header + bytes(body))
    out = bytearray(b"%PDF-1.7\n")
    stm_offset = len(out)
    out += b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (
        stm, len(nums), len(header), len(packed))
    out += packed + b"\nendstream\nendobj\n"
    xref_offset = len(out)
    index = {num: i for i, num in enumerate(nums)}
    rows = bytearray()
    for num in range(xref + 1):
        if num in index:
            rows += b"\x02" + stm.to_bytes(4, "big") + index[num].to_bytes(4, "big")
        elif num == stm:
            rows += b"\x01" + stm_offset.to_bytes(4, "big") + bytes(4)
        elif num == xref:
            rows += b"\x01" + xref_offset.to_bytes(4, "big") + bytes(4)
        else:
            rows += bytes(9)
    rows = zlib.compress(bytes(rows))
    out += b"%d 0 obj\n<< /Type /XRef /W [1 4 4] /Size %d /Root %d 0 R /Filter /FlateDecode /Length %d >>\nstream\n" % (
        xref, xref + 1, root, len(rows))
    out += rows + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_offset
    return bytes(out)


# ---------------------------------------------------------------- page labels

def test_number_tree_sharing_one_subtree_is_read_once():
    # Each node lists the next one twice: 2^40 paths through 41 nodes.
    w = PDFWriter()
    add_simple_document(w, 3)
    w.set(1, {"Type": Name("Catalog"), "Pages": Ref(2), "PageLabels": Ref(20)})
    for k in range(20, 60):
        w.set(k, {"Kids": [Ref(k + 1), Ref(k + 1)]})
    w.set(60, {"Nums": [0, {"S": Name("r")}]})
    assert pages_and_labels(w.write()) == ["[3, 4, 5]", "3 ['i', 'ii', 'iii']"]


def zero_width_xref_streams(count, trailer=b"", prev=None, prefix=b"%PDF-1.7\n"):
    """`count` cross-reference streams chained by Prev, each with fields of
    zero width and an Index of 8388608 entries, but no data at all."""
    out = bytearray(prefix)
    for k in range(count):
        offset = len(out)
        link = b"" if prev is None else b" /Prev %d" % prev
        out += (b"%d 0 obj\n<< /Type /XRef /W [0 0 0] /Index [0 8388608] /Size 8388608%s%s /Length 0 >>\n"
                b"stream\n\nendstream\nendobj\n") % (9000 + k, link, trailer)
        prev = offset
    return bytes(out) + b"startxref\n%d\n%%%%EOF\n" % prev


@pytest.mark.parametrize("sections", [1, 5])
def test_zero_width_xref_stream_lists_no_entries(sections):
    data = zero_width_xref_streams(sections)
    out = run_limited("doc = PDFDocument(DATA)\nprint(len(doc.xrefs), doc.xref_objids[0][:3], len(doc.get_pages()))",
                      data=data)
    assert out.split() == [str(sections), "[]", "0"]


def test_labels_stop_at_the_real_pages():
    # A declared Count of 8388608, a label prefix of 1000 bytes, and a newest
    # section that lists 8388608 objects without carrying any of them.
    w = PDFWriter()
    add_simple_document(w, 3)
    w.set(1, {"Type": Name("Catalog"), "Pages": Ref(2),
              "PageLabels": {"Nums": [0, {"S": Name("D"), "P": "x" * 1000}]}})
    w.set(2, {"Type": Name("Pages"), "Kids": [Ref(3), Ref(4), Ref(5)], "Count": 8388608})
    base = w.write()
    table = base.rindex(b"xref\n")
    data = zero_width_xref_streams(1, trailer=b" /Root 1 0 R", prev=table, prefix=base)
    out = run_limited("doc = PDFDocument(DATA)\nlabels = doc.get_page_labels()\n"
                      "print(doc.page_count(), len(labels), [len(l) for l in labels], "
                      "[p.label[-1] for p in doc.get_pages()])", data=data)
    assert out.strip().split(maxsplit=2) == ["8388608", "3", "[1001, 1001, 1001] ['1', '2', '3']"]


# ---------------------------------------------------------------- encryption

def test_encrypt_dictionary_references_are_bounded():
    # The crypt filters sit behind references that loop back on themselves
    # and fan out into a shared tree of 2^40 paths. Resolving them ends, and
    # the handler finds StdCF: the open then fails on the password (these O
    # and U values fit no password), not on a missing crypt filter.
    w = PDFWriter()
    add_simple_document(w, 1)
    w.set(10, {"StdCF": Ref(11), "Loop": Ref(10), "Fan": Ref(20)})
    w.set(11, {"CFM": Name("AESV2"), "Self": Ref(11)})
    for k in range(20, 60):
        w.set(k, {"A": Ref(k + 1), "B": Ref(k + 1), "S": b"x" * 200})
    w.set(60, {"End": True})
    w.set(5, {"Filter": Name("Standard"), "V": 4, "R": 4, "O": b"o" * 32, "U": b"u" * 32, "P": -4,
              "CF": Ref(10), "StmF": Name("StdCF"), "StrF": Name("StdCF")})
    w.trailer["Encrypt"] = Ref(5)
    w.trailer["ID"] = [b"0123456789abcdef", b"0123456789abcdef"]
    code = "try:\n    PDFDocument(DATA)\nexcept ValueError as e:\n    print(e)\n"
    out = run_limited(code, data=w.write(omit_xref=True, omit_startxref=True))
    assert out.strip() == "Failed to parse PDF: encryption error: Incorrect password"


# ---------------------------------------------------------------- stream ends

def unterminated_streams(n):
    return b"".join(b"%d 0 obj<<>>stream\n" % k for k in range(1, n + 1))


def test_many_unterminated_streams_without_xref():
    data = b"%PDF-1.7\n" + unterminated_streams(100_000)
    out = read_once("doc = PDFDocument(DATA)\nprint(len(doc.xref_objids[0]), doc.get_pages())", data)
    assert out.split() == ["100000", "[]"]


def test_many_unterminated_streams_reached_through_the_object_stream_index():
    # The only section lists object 1; the missing Root sends the lookup to
    # the index of object streams, which scans every header in the file.
    body = b"%PDF-1.7\n" + unterminated_streams(100_000)
    xref = len(body)
    data = body + (b"xref\n0 2\n0000000000 65535 f\r\n0000000009 00000 n\r\n"
                   b"trailer\n<< /Size 2 /Root 200000 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref)
    out = run_limited("doc = PDFDocument(DATA)\nprint(doc.catalog, doc.get_pages())", data=data)
    assert out.split() == ["{}", "[]"]


def planted_headers(opener, n=100_000, tail=b""):
    """`n` object headers, each followed by `opener`, so that every header
    lies inside what the one before it opened."""
    return b"%PDF-1.7\n" + b"".join(b"%d 0 obj " % k + opener for k in range(1, n + 1)) + tail


def missing_root_table(body):
    """`body` followed by a table that lists only object 1 and a trailer whose
    Root is missing, so that lookups go to the index of object streams."""
    return body + (b"xref\n0 2\n0000000000 65535 f\r\n0000000009 00000 n\r\n"
                   b"trailer\n<< /Size 2 /Root 200000 0 R >>\nstartxref\n%d\n%%%%EOF\n" % len(body))


# Each header's object would be read to the end of the file (or of the
# nesting): the page scan over every object and the scan for object streams
# used to cost the square of the file's size.
PLANTED = {
    "unterminated string": planted_headers(b"("),
    "unterminated strings in arrays": planted_headers(b"[("),
    "unterminated strings in dictionaries": planted_headers(b"<< /A ("),
    "unterminated hexadecimal strings": planted_headers(b"<"),
    "comments without a line end": planted_headers(b"%"),
    "comments ending at the last byte": planted_headers(b"%", tail=b"\n"),
    "nested strings closed at the end": planted_headers(b"(", tail=b")" * 100_000),
}


@pytest.mark.parametrize("name", PLANTED)
def test_planted_headers_without_xref(name):
    out = read_once("doc = PDFDocument(DATA)\nprint(len(doc.xref_objids[0]), doc.get_pages())", PLANTED[name])
    assert out.split() == ["100000", "[]"]


@pytest.mark.parametrize("name", ["unterminated string", "nested strings closed at the end"])
def test_planted_headers_reached_through_the_object_stream_index(name):
    data = missing_root_table(PLANTED[name])
    out = run_limited("doc = PDFDocument(DATA)\nprint(doc.catalog, doc.get_pages())", data=data)
    assert out.split() == ["{}", "[]"]


def test_getobj_of_every_object_of_nested_strings_keeps_memory_bounded():
    # Each object opens a string that the parentheses at the end of the file
    # close, so each one fetched is as large as the rest of the file (300 KB):
    # the document's object cache and getobj's cache used to keep all 600,
    # half a gigabyte.
    n, filler = 600, 300_000
    data = b"%PDF-1.7\n" + b"".join(b"%d 0 obj (" % k for k in range(1, n + 1)) + b"x" * filler + b")" * n
    code = (f"doc = PDFDocument(DATA)\nfirst = doc.getobj(1)\n"
            f"sizes = [len(doc.getobj(k)) for k in range({n}, 0, -1)]\n"
            f"print(min(sizes) >= {filler}, doc.getobj(1) is first, doc.getobj({n}) == doc.getobj({n}))")
    out = run_limited(code, data=data, megabytes=256)
    assert out.split() == ["True", "True", "True"]


def chained_object_streams(n):
    """`n` object-stream headers whose data all begin with a zlib header and
    the same chain of stored blocks, each block holding the next header:
    from every header the bytes inflate to the end of the file."""
    heads = [b"%d 0 obj<</Type/ObjStm/N 1/First 100000000/Filter/FlateDecode>>stream\n" % k
             for k in range(1, n + 1)]
    out = bytearray(b"%PDF-1.7\n")
    for k, head in enumerate(heads):
        out += head + b"\x78\x01"
        if k + 1 < n:
            size = len(heads[k + 1]) + 2
            out += b"\x00" + struct.pack("<HH", size, size ^ 0xFFFF)
    return bytes(out + b"\x01" + struct.pack("<HH", 0, 0xFFFF) + b"\nendstream\n")


def test_object_streams_sharing_their_data():
    data = missing_root_table(chained_object_streams(100_000))
    out = run_limited("doc = PDFDocument(DATA)\nprint(doc.catalog, doc.get_pages())", data=data)
    assert out.split() == ["{}", "[]"]


def test_planted_strings_inside_an_object_stream():
    # 50,000 objects of one object stream, each an opening parenthesis: read
    # from its own start, each ran to the end of the decoded data.
    bodies = {k: b"(" for k in range(1, 50_001)}
    out = read_once("doc = PDFDocument(DATA)\nprint(doc.get_pages())", objstm_file(bodies, root=60_000))
    assert out.strip() == "[]"


@pytest.mark.parametrize("run", [b"1", b" "])
def test_table_entries_sharing_one_long_run(run):
    # 50,000 entries of a table all point at a header whose first number (or
    # the spaces after it) runs for a megabyte; the page scan reads each entry.
    body = b"%PDF-1.7\n1" + run * 1_000_000 + b"\n"
    data = body + (b"xref\n0 50001\n0000000000 65535 f\r\n" + b"0000000009 00000 n\r\n" * 50_000 +
                   b"trailer\n<< /Size 50001 >>\nstartxref\n%d\n%%%%EOF\n" % len(body))
    out = read_once("doc = PDFDocument(DATA)\nprint(len(doc.xref_objids[0]), doc.get_pages())", data)
    assert out.split() == ["50000", "[]"]


@pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf is not installed")
def test_planted_streams_of_an_encrypted_file(tmp_path):
    # An RC4-encrypted file without a catalog, followed by 100,000 stream
    # headers without an end: every stream runs to the end of the file, and
    # the page scan decrypted each one. The real page is still found.
    w = PDFWriter("1.4")
    add_simple_document(w, 1)
    (tmp_path / "in.pdf").write_bytes(w.write())
    run_to_end(["qpdf", "--allow-weak-crypto", "--object-streams=disable", "--encrypt", "", "owner", "128",
                    "--use-aes=n", "--", str(tmp_path / "in.pdf"), str(tmp_path / "out.pdf")],
               check=True)
    encrypted = (tmp_path / "out.pdf").read_bytes()
    assert b"/Encrypt" in encrypted
    planted = b"".join(b"%d 0 obj<<>>stream\n" % k for k in range(1000, 101_000))
    data = encrypted.replace(b"/Root", b"/Roox") + planted
    out = run_limited("doc = PDFDocument(DATA)\nprint(doc.catalog, [p.pageid for p in doc.get_pages()])", data=data)
    assert out.split() == ["{}", "[3]"]


def test_pages_found_by_the_scan_keep_planted_header_text():
    # A sane file without a page tree whose strings quote object headers:
    # the scan over every object still finds both pages, strings intact.
    w = PDFWriter()
    w.set(1, {"Type": Name("Catalog")})
    w.set(2, {"Type": Name("Page"), "MediaBox": [0, 0, 10, 10], "Note": b"see 3 0 obj (here"})
    w.set(3, {"Type": Name("Page"), "MediaBox": [0, 0, 20, 20], "Note": b"4 0 obj << /Type /Page"})
    code = ("doc = PDFDocument(DATA)\n"
            "print([(p.pageid, p.mediabox, p.attrs['Note']) for p in doc.get_pages()])")
    out = run_limited(code, data=w.write(omit_xref=True, omit_startxref=True))
    assert out.strip() == ("[(2, (0.0, 0.0, 10.0, 10.0), b'see 3 0 obj (here'), "
                           "(3, (0.0, 0.0, 20.0, 20.0), b'4 0 obj << /Type /Page')]")


# ---------------------------------------------------------------- page tree

def test_deep_pages_chain_in_object_streams():
    # 100,000 nested Pages nodes: freeing the chain of inherited attributes
    # one stack frame per level overflowed the stack. The walk now stops
    # far above the page, and the scan of all objects finds it instead.
    depth = 100_000
    bodies = {1: b"<</Type/Catalog/Pages 2 0 R>>"}
    for k in range(2, depth + 2):
        bodies[k] = b"<</Type/Pages/Kids[%d 0 R]/Rotate 90>>" % (k + 1)
    bodies[depth + 2] = b"<</Type/Page/MediaBox[0 0 10 20]>>"
    out = run_limited("doc = PDFDocument(DATA)\npages = doc.get_pages()\n"
                      "print([(p.pageid, p.mediabox, p.rotate) for p in pages])", data=objstm_file(bodies))
    assert out.strip() == f"[({depth + 2}, (0.0, 0.0, 10.0, 20.0), 0)]"


# ---------------------------------------------------------------- dropped streams

DROPPED_STREAMS = r"""
import ctypes
from fixtures.threads import others_cpu as other_threads_cpu, thread_count as threads, wait_for

def rss_mb():
    ctypes.CDLL("libc.so.6").malloc_trim(0)  # what was freed goes back to the system
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) // 1024

docs = [PDFDocument(DATA) for _ in range(4)]
GEOMS = [((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)] * 300_000
STREAMS = {
    "extract_pages_async": lambda k: extract_pages_async(DATA),
    "extract_pages_async_from_document": lambda k: extract_pages_async_from_document(docs[k % 4]),
    # Its call builds the page index (the count of geometries is checked),
    # so the documents have theirs before the measure starts.
    "extract_tables_stream_from_document": lambda k: extract_tables_stream_from_document(docs[k % 4], GEOMS),
}
make = STREAMS[KIND]
if KIND == "extract_tables_stream_from_document":
    for k in range(4):
        make(k)
threads_before, rss_before, cpu_before = threads(), rss_mb(), other_threads_cpu()
for k in range(40):
    make(k)  # and dropped at once
# The threads end at once, but a busy machine may take seconds to schedule
# 40 streams' worth of them; the CPU they used tells whether the builds went on.
wait_for(lambda: threads() <= threads_before)
print(threads() - threads_before, round(other_threads_cpu() - cpu_before, 1), rss_mb() - rss_before)
"""


@pytest.fixture(scope="module")
def long_page_tree():
    return page_tree_pdf(300_000)


# What the threads may use: ten times what they take on a quiet machine,
# far below the 20 s of the builds going on.
@pytest.mark.parametrize("kind, cpu_seconds", [
    # Each of these streams' documents is parsed and freed on its own thread
    # (about 1 s for the 40 on a quiet machine).
    ("extract_pages_async", 12),
    # 0.1 s on a quiet machine.
    ("extract_pages_async_from_document", 2),
    ("extract_tables_stream_from_document", 2),
])
def test_dropped_streams_stop_building_their_page_order(long_page_tree, kind, cpu_seconds):
    """40 streams over a tree of 300,000 pages, each dropped as soon as it is
    made: their threads end at once, the builds of their page orders (0.5 s
    of CPU each) stop where they are, and the memory they held is given
    back. The pumps of the async streams used to build the whole order
    first, a dozen at a time (a gigabyte and more)."""
    out = run_limited(f"KIND = {kind!r}\n" + DROPPED_STREAMS, data=long_page_tree, seconds=120,
                      megabytes=4096)
    threads_left, cpu, rss_growth = out.split()
    assert int(threads_left) == 0
    # What is left is each stream's start (its thread, the first page begun,
    # its arena): 2-3 ms a stream, several times that under the sanitizers,
    # against 0.5 s a stream if the builds went on. The machine's load moves
    # CPU seconds 2-3x: the bound is far from both.
    assert float(cpu) < cpu_seconds * (5 if SANITIZED else 1)
    # The sanitizer's allocator holds freed memory in quarantine.
    if not SANITIZED:
        assert int(rss_growth) < 32


# ---------------------------------------------------------------- many sections

def test_many_one_entry_sections():
    # The newest of 50,000 table sections names the catalog; the oldest one
    # lists the page tree, and every other one a filler object.
    out = bytearray(b"%PDF-1.7\n")
    offsets = {}
    for num, body in [(1, b"<< /Type /Catalog /Pages 2 0 R >>"),
                      (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
                      (3, b"<< /Type /Page /MediaBox [0 0 1 1] >>")] + [(4 + k, b"(filler)") for k in range(50_000)]:
        offsets[num] = len(out)
        out += b"%d 0 obj %s endobj\n" % (num, body)
    prev = len(out)
    out += b"xref\n1 3\n" + b"".join(b"%010d 00000 n\r\n" % offsets[n] for n in (1, 2, 3))
    out += b"trailer\n<< /Size 5 >>\n"
    for k in range(50_000):
        here = len(out)
        out += b"xref\n%d 1\n%010d 00000 n\r\ntrailer\n<< /Size %d /Prev %d%s >>\n" % (
            4 + k, offsets[4 + k], 5 + k, prev, b" /Root 1 0 R" if k == 49_999 else b"")
        prev = here
    out += b"startxref\n%d\n%%%%EOF\n" % prev
    # Every lookup used to walk all the sections before the one that knows
    # the number.
    result = run_limited("doc = PDFDocument(DATA)\n"
                         "print(len(doc.xrefs), [p.pageid for p in doc.get_pages()], "
                         "len(set().union(*doc.xref_objids)), "
                         "{doc.getobj(n) for n in range(4, 50_004)})", data=bytes(out))
    assert result.split() == ["50001", "[3]", "50003", "{b'filler'}"]


# ---------------------------------------------------------------- objects that cannot be read

def shared_offset_objects(w, nums, body, spread=False):
    """Objects `nums`, each a compressed entry naming its own pair of one
    object stream whose pairs all give offset 0, where `body` sits (with
    `spread`, the k-th pair gives offset k)."""
    header = b" ".join(b"%d %d" % (n, k if spread else 0) for k, n in enumerate(nums)) + b"\n"
    stm = w.set(max(nums) + 1, Stream({"Type": Name("ObjStm"), "N": len(nums), "First": len(header)},
                                      header + body, compress=True))
    return [w.point(n, stm, i) for i, n in enumerate(nums)]


def fonts_naming(fonts):
    """A page showing "AB" in each font of `fonts(w)` (their entries beside
    those of Helvetica)."""
    w = PDFWriter(xref="stream")
    refs = {f"F{i}": w.set(100_000 + i, {**HELVETICA, **entries}) for i, entries in enumerate(fonts(w))}
    content = b"BT " + b"".join(b"/%s 12 Tf (AB) Tj " % name.encode() for name in refs) + b"ET"
    add_simple_document(w, [content], resources={"Font": refs})
    return w.write()


def unclosed(values):
    return b"[" + b"0 " * values


# The entries of a font that the font loader follows.
FONT_ENTRIES = ["FirstChar", "Widths", "W", "DW", "DW2", "ToUnicode", "CIDSystemInfo", "FontDescriptor", "Encoding"]


def entries_naming_one_offset(w, fonts):
    refs = shared_offset_objects(w, range(1000, 1000 + 9 * fonts), unclosed(100_000))
    return [dict(zip(FONT_ENTRIES, refs[9 * f:9 * f + 9])) for f in range(fonts)]


# name: (fonts of the page, from the writer), fonts, whether the page's
# parsed bytes run out. The page shows its text with the standard widths;
# where the failures cost more than the page has, the refusal ends the page
# where it came, warned of.
UNREADABLE = {
    # 1,000 Widths elements naming distinct numbers that one offset holds: an
    # array of 100,000 zeros left open, read once, each failure charged what
    # reading it costs (some 200 MB in all, within the page's own).
    "Widths elements naming one open array through many numbers": (
        lambda w: [{"FirstChar": 0, "Widths": shared_offset_objects(w, range(1000, 2000), unclosed(100_000))}], 1,
        False),
    # 100 fonts whose nine followed entries each name a number of their own
    # at that offset.
    "font entries naming one open array through many numbers": (lambda w: entries_naming_one_offset(w, 100), 100,
                                                                 False),
    # The same through 1,000 elements of an array of 400,000 zeros: past
    # what the page may parse.
    "Widths elements naming one larger open array through many numbers": (
        lambda w: [{"FirstChar": 0, "Widths": shared_offset_objects(w, range(1000, 2000), unclosed(400_000))}], 1,
        True),
    # 12 fonts naming one number holding an open array of ten million zeros.
    "fonts naming one open array of ten million values": (
        lambda w: [{"Widths": shared_offset_objects(w, [1000], unclosed(10_000_000))[0]}]
        + [{"Widths": Ref(1000)}] * 11, 12, False),
    # 20,000 Widths elements naming numbers whose pairs give offsets of
    # their own into one string of a million bytes left open: every read
    # fails at the end of the data. Once the page's parsed bytes are spent
    # it ends.
    "Widths elements naming many numbers at offsets of their own into one open string": (
        lambda w: [{"FirstChar": 0, "Widths": shared_offset_objects(w, range(1000, 21_000), b"(" * 1_000_000, True)}],
        1, True),
    # One Widths element naming a closed array of thirty million zeros.
    "a Widths element naming an array of thirty million values": (
        lambda w: [{"FirstChar": 65, "Widths": shared_offset_objects(w, [1000], b"[" + b"0 " * 30_000_000 + b"]")}],
        1, False),
}


@pytest.mark.parametrize("name", UNREADABLE)
def test_objects_that_cannot_be_read_are_parsed_once(name):
    fonts, count, cut = UNREADABLE[name]
    code = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    text = extract_text(DATA)
print(repr(text))
print([str(w.message) for w in caught])
"""
    out = run_limited(code, data=fonts_naming(fonts), megabytes=1024).splitlines()
    text, warned = eval(out[0]), eval(out[1])
    whole = "AB" * count + "\n\n\x0c"
    if not cut:
        assert (text, warned) == (whole, [])
        return
    assert len(warned) == 1 and "page parsed bytes" in warned[0] and "page 1" in warned[0]
    assert text.endswith("\x0c") and len(text) < len(whole)
    assert whole.startswith(text.rstrip("\n\x0c"))



# A page drawing its marker, then an operator fetching a property list whose
# 1,500 values name numbers at one open array of 400,000 zeros (each read
# charged what reading it costs, 1.2 GB in all): the page's parsed bytes run
# out at that operator, which ends the page there, whether the text after it
# follows at once or after a Tf. The next page, which reads none of it, is
# whole. The same on one CPU and on all.
REFUSED_AT_BDC = """
import os, warnings
every = sorted(os.sched_getaffinity(0))
for cpus in ([ONE_CPU], every):
    os.sched_setaffinity(0, cpus)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = extract_text(DATA)
    print(repr((text, [str(w.message) for w in caught if issubclass(w.category, LimitWarning)])))
"""


@pytest.mark.parametrize("between", [b"", b"/F1 12 Tf "], ids=["text at once", "Tf then text"])
def test_a_refused_property_list_ends_the_page_at_its_operator(between):
    w = PDFWriter(xref="stream")
    values = shared_offset_objects(w, range(1000, 2500), unclosed(400_000))
    content = (b"BT /F1 12 Tf 72 700 Td (MARKER) Tj ET /Span /P1 BDC BT " + between
               + b"72 600 Td (AFTER) Tj ET EMC")
    add_simple_document(w, [content, b"BT /F1 12 Tf 72 700 Td (NEXT) Tj ET"],
                        resources={"Font": {"F1": w.add(dict(HELVETICA))}, "Properties": {"P1": values}})
    one, every = (eval(line) for line in
                  run_limited(REFUSED_AT_BDC, data=w.write(), megabytes=1024).splitlines())
    assert one == every
    text, warned = one
    assert text == "MARKER\n\n\x0cNEXT\n\n\x0c", text
    assert len(warned) == 1 and "page parsed bytes" in warned[0] and "page 1" in warned[0], warned

# ---------------------------------------------------------------- files

def test_file_shortened_while_open(tmp_path):
    w = PDFWriter()
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td (page %d) Tj ET" % n for n in range(20)],
                        compress_content=True)
    data = w.write()
    expected = PDFDocument(data)
    code = (
        "import os\n"
        "doc = PDFDocument.from_path(PATH)\n"
        "os.truncate(PATH, 100)\n"
        "pages = doc.get_pages()\n"
        "print([p.pageid for p in pages])\n"
        "print([doc.getobj(n) is not None for n in range(1, 8)])\n"
    )
    out = run_limited(code, data=data).splitlines()
    assert out == [str([p.pageid for p in expected.get_pages()]), str([True] * 7)]


# Each entry point that reads a path, called on a FIFO that no one writes to.
FIFO_CALLS = {
    "from_path": "PDFDocument.from_path(FIFO)",
    "extract_text_from_path": "extract_text_from_path(FIFO)",
    "extract_pages_from_path": "extract_pages_from_path(FIFO)",
    "extract_pages_with_images_from_path": "extract_pages_with_images_from_path(FIFO, OUT)",
}


def test_fifo_is_refused_at_once_and_other_threads_run(tmp_path):
    """A FIFO without a writer would block its reader's open for good: every
    path entry point refuses it at once as no regular file, and while one
    thread calls them another keeps running."""
    fifo = tmp_path / "fifo.pdf"
    os.mkfifo(fifo)
    calls = "".join(f"    ({name!r}, lambda: {call}),\n" for name, call in FIFO_CALLS.items())
    code = (
        "import threading\n"
        f"FIFO, OUT = {str(fifo)!r}, {str(tmp_path / 'out')!r}\n"
        f"CALLS = [\n{calls}]\n"
        "results = []\n"
        "def worker():\n"
        "    for name, call in CALLS:\n"
        "        try:\n"
        "            call()\n"
        "            results.append(f'{name}: returned')\n"
        "        except ValueError as e:\n"
        "            results.append(f'{name}: {e}')\n"
        "t = threading.Thread(target=worker)\n"
        "t.start()\n"
        "print(sum(1 for _ in range(100_000)))  # this thread's own work meanwhile\n"
        "t.join()\n"
        "print('\\n'.join(results))\n"
    )
    out = run_limited(code).splitlines()
    assert out == ["100000"] + [f"{name}: Failed to mmap PDF: No such device (not a regular file)" for name in FIFO_CALLS]


# Preloaded into a child: the first two reads of the file EINTR_TARGET names
# raise SIGUSR1 and fail with EINTR, as a read that a signal cuts short does.
EINTR_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int interrupted;

ssize_t read(int fd, void *buf, size_t n) {
    ssize_t (*real)(int, void *, size_t) = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const char *target = getenv("EINTR_TARGET");
    if (target && interrupted < 2) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, path, sizeof path - 1);
        if (len > 0) {
            path[len] = 0;
            if (strcmp(path, target) == 0) {
                ++interrupted;
                raise(SIGUSR1);
                errno = EINTR;
                return -1;
            }
        }
    }
    return real(fd, buf, n);
}
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime comes first in LD_PRELOAD and intercepts read itself")
@pytest.mark.skipif(not shutil.which("cc"), reason="needs a C compiler")
@pytest.mark.parametrize("handler, expected", [
    ("pass", "handler ran with the file open: [True, True]; 1 page"),
    ("raise KeyboardInterrupt", "handler ran with the file open: [True]; KeyboardInterrupt"),
])
def test_interrupted_read_runs_the_signal_handlers(tmp_path, monkeypatch, handler, expected):
    """A read that a signal interrupts runs the Python signal handlers while
    the file is still being read, then retries; an exception from a handler
    ends the call."""
    (tmp_path / "shim.c").write_text(EINTR_SHIM)
    run_to_end(["cc", "-shared", "-fPIC", "-o", str(tmp_path / "shim.so"), str(tmp_path / "shim.c"), "-ldl"],
               check=True)
    pdf = tmp_path / "doc.pdf"
    pdf.write_bytes(simple_pdf([b"BT /F1 12 Tf 72 720 Td (x) Tj ET"]))
    monkeypatch.setenv("LD_PRELOAD", str(tmp_path / "shim.so"))
    monkeypatch.setenv("EINTR_TARGET", str(pdf.resolve()))
    code = (
        "import os, signal\n"
        f"TARGET = {str(pdf.resolve())!r}\n"
        "seen = []\n"
        "def on_signal(*_):\n"
        "    fds = os.listdir('/proc/self/fd')\n"
        "    seen.append(any(os.path.realpath(f'/proc/self/fd/{fd}') == TARGET for fd in fds))\n"
        f"    {handler}\n"
        "signal.signal(signal.SIGUSR1, on_signal)\n"
        "try:\n"
        "    outcome = f'{len(PDFDocument.from_path(TARGET).get_pages())} page'\n"
        "except KeyboardInterrupt:\n"
        "    outcome = 'KeyboardInterrupt'\n"
        "print(f'handler ran with the file open: {seen}; {outcome}')\n"
    )
    assert run_limited(code).strip() == expected
