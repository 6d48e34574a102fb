"""Hostile page content: each file below once ran for many seconds or took
gigabytes from a few kilobytes. Each runs in a child process under a memory
limit (and a far backstop of CPU time, see fixtures/limited.py), what the
page produced before a budget ran out is kept, and the work the call
counted stays within what its bounds let it count."""

from __future__ import annotations

import ast
import functools
import os
import zlib

import pytest

from _tessera import PDFDocument, extract_pages
from fixtures.cff import cff_program
from fixtures.counted import KIT, counted_of, over_allowance, page_limits, used
from fixtures.limited import PEAK_KB, SANITIZED, run_limited
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Raw, Ref, Stream, add_simple_document

# Glyphs, paths and images one page may record beside those its content
# bought, and what a stored byte of its content may buy.
ITEMS_PER_PAGE = 1 << 18
ITEMS_PER_STORED_BYTE = 8
NAME_BYTES = 256


def one_page(content: bytes, resources: dict | None = None, writer: PDFWriter | None = None) -> bytes:
    w = writer or PDFWriter()
    add_simple_document(w, [content], resources=resources, compress_content=True)
    return w.write()


def shared_pages(streams, pages: int, resources=None, writer: PDFWriter | None = None, heavy=frozenset(),
                 before=None) -> bytes:
    """`pages` pages whose Contents is what `streams(w)` returns; the pages of
    `heavy` (indices) run what `before(w)` gives first."""
    w = writer or PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    resources = resources or {"Font": {"F1": w.add(dict(HELVETICA))}}
    contents = streams(w)
    first = before(w) if heavy else []
    listed = contents if isinstance(contents, list) else [contents]
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], "Resources": resources,
                   "Contents": first + listed if k in heavy else contents}) for k in range(pages)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


SHARED_TEXT = b"BT /F1 12 Tf 72 700 Td (shared) Tj ET "


@functools.lru_cache(maxsize=None)
def text_then_blanks(mib: int) -> bytes:
    # A line of text, then `mib` MiB of blanks, Flate-compressed: a
    # thousandth of their size, as far as one stream may inflate. Made piece
    # by piece, with no large buffer.
    inner = zlib.compressobj(9)
    blanks = b" " * (1 << 20)
    return inner.compress(SHARED_TEXT) + b"".join(inner.compress(blanks) for _ in range(mib)) + inner.flush()


def pages_sharing_blanks(pages: int, mib: int) -> bytes:
    return shared_pages(lambda w: w.add(Stream({"Filter": Name("FlateDecode")}, text_then_blanks(mib))), pages)


def pages_sharing_operators(pages: int, operators: int, heavy=frozenset()) -> bytes:
    # `operators` operators, then a line of text; the pages of `heavy`
    # (indices) first run 2^26 more, a page's bound.
    return shared_pages(lambda w: w.add(Stream({}, b"n " * operators + SHARED_TEXT, compress=True)), pages,
                        heavy=heavy, before=lambda w: [w.add(Stream({}, b"n " * (1 << 24), compress=True))] * 4)


def chained_form_page(uses: int) -> bytes:
    # 64 MB of blanks that the second filter turns into nothing.
    w = PDFWriter()
    hexed = zlib.compress(b" " * (64 << 20), 9)
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 1, 1],
                         "Filter": [Name("FlateDecode"), Name("ASCIIHexDecode")]}, hexed))
    return one_page(b"/X Do " * uses + b"BT /F1 12 Tf (after) Tj ET", {"XObject": {"X": form}}, w)


def chained_content_page() -> bytes:
    # The same chain on the page's own streams, listed again and again.
    def streams(w):
        s = w.add(Stream({"Filter": [Name("FlateDecode"), Name("ASCIIHexDecode")]},
                         zlib.compress(b" " * (64 << 20), 9)))
        return [s] * 64
    return shared_pages(streams, 1)


def tounicode_page(lines: int) -> bytes:
    # A real entry, then a ToUnicode block of millions of one-letter lines.
    w = PDFWriter()
    cmap = b"beginbfchar\n<0001> <0041>\nendbfchar\nbeginbfrange\n" + b"a\n" * lines + b"endbfrange\n"
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"),
                  "Encoding": Name("Identity-H"),
                  "DescendantFonts": [{"Type": Name("Font"), "Subtype": Name("CIDFontType2"), "BaseFont": Name("X")}],
                  "ToUnicode": w.add(Stream({}, cmap, compress=True))})
    return one_page(b"BT /F1 12 Tf <0001> Tj ET", {"Font": {"F1": font}}, w)


def type0_font(descendant: dict, encoding: str = "Identity-H") -> dict:
    return {"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"), "Encoding": Name(encoding),
            "DescendantFonts": [{"Type": Name("Font"), "BaseFont": Name("X"), **descendant}]}


def fonts_sharing_wide_widths(fonts: int) -> bytes:
    # One 60-byte W array of four ranges of 65,536 CIDs each, named by every font.
    w = PDFWriter()
    widths = w.add([0, 65535, 1, 65536, 131071, 2, 131072, 196607, 3, 196608, 262143, 4])
    refs = {f"F{i}": w.add(type0_font({"Subtype": Name("CIDFontType2"), "W": widths})) for i in range(fonts)}
    return one_page(b"BT " + b"".join(b"/F%d 12 Tf <0001> Tj " % i for i in range(fonts)) + b"ET", {"Font": refs}, w)


def w_naming_one_array(pairs: int) -> bytes:
    # A W array of `pairs` entries "c R", every R the same array of 2,000
    # widths: followed for each entry, it would be copied `pairs` times.
    w = PDFWriter()
    widths = w.add([500] * 2000)
    entries = [x for c in range(pairs) for x in (c * 2000, widths)]
    refs = {"F0": w.add(type0_font({"Subtype": Name("CIDFontType2"), "W": entries}))}
    return one_page(b"BT /F0 12 Tf <0001> Tj ET", {"Font": refs}, w)


def widths_naming(target, elements: int, w: PDFWriter) -> bytes:
    # A simple font whose Widths are `elements` references to `target`.
    font = w.add(simple_font(FirstChar=32, LastChar=31 + elements, Widths=[target] * elements))
    return one_page(b"BT /F1 12 Tf (AB) Tj ET", {"Font": {"F1": font}}, w)


def widths_naming_one_array(numbers: int, elements: int) -> bytes:
    # An array too large for the object cache, packed small in an object stream.
    w = PDFWriter(xref="stream")
    return widths_naming(w.add([0] * numbers, objstm=True), elements, w)


def widths_naming_a_chain(links: int, elements: int) -> bytes:
    # Each link refers to the next; the last holds a width.
    w = PDFWriter()
    chain = [w.add(None) for _ in range(links)]
    for link, following in zip(chain, chain[1:]):
        w.set(link.num, following)
    w.set(chain[-1].num, 500)
    return widths_naming(chain[0], elements, w)


def widths_naming_an_unreadable_object(size: int, elements: int) -> bytes:
    # An object that opens a string the file never closes.
    w = PDFWriter()
    return widths_naming(w.add(Raw(b"(" + b"x" * size)), elements, w)


def entries_naming_one_array(numbers: int, fonts: int) -> bytes:
    # Fonts whose every entry but their type and name names one array too
    # large for the object cache, packed small in an object stream.
    w = PDFWriter(xref="stream")
    target = w.add([0] * numbers, objstm=True)
    keys = ("FirstChar", "Widths", "W", "DW", "DW2", "ToUnicode", "CIDSystemInfo", "FontDescriptor", "Encoding")
    return fonts_page({f"F{i}": w.add(simple_font(**{key: target for key in keys})) for i in range(fonts)}, w)


def font_per_page(pages: int) -> bytes:
    # Each page its own small font object naming a large predefined CMap,
    # which every font built from it holds a copy of.
    cid = {"Subtype": Name("CIDFontType0"), "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"GB1"}}
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    content = w.add(Stream({}, b"BT /F1 12 Tf <00000041> Tj ET"))
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], "Contents": content,
                   "Resources": {"Font": {"F1": w.add(type0_font(cid, "UniGB-UTF32-H"))}}}) for _ in range(pages)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def embedded_cmap_fonts_page(fonts: int) -> bytes:
    # Composite fonts, each with its own empty Encoding stream whose UseCMap
    # names a large predefined map: every one parsed is a copy of that map.
    w = PDFWriter()
    cid = {"Type": Name("Font"), "Subtype": Name("CIDFontType0"), "BaseFont": Name("X"),
           "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"GB1"}}
    refs = {f"F{i}": w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"),
                            "Encoding": w.add(Stream({"UseCMap": Name("UniGB-UTF32-H")}, b"")),
                            "DescendantFonts": [cid]}) for i in range(fonts)}
    content = b"BT " + b"".join(b"/F%d 12 Tf <00000041> Tj " % i for i in range(fonts)) + b"ET"
    return one_page(content, {"Font": refs}, w)


@functools.lru_cache(maxsize=None)
def blank_map_data(blanks: int, entry: bytes) -> bytes:
    # Compressed once: fixtures name hundreds of these maps.
    return zlib.compress(b"beginbfchar\n" + entry + b"\nendbfchar\n" + b" " * blanks)


def blank_map(blanks: int, entry: bytes = b"<01> <0041>") -> Stream:
    # A ToUnicode stream with one real entry, then `blanks` bytes of blanks.
    return Stream({"Filter": Name("FlateDecode")}, blank_map_data(blanks, entry))


def simple_font(**entries) -> dict:
    return {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica"), **entries}


def fonts_page(fonts: dict, w: PDFWriter) -> bytes:
    # A page showing code 1 in each font in turn.
    content = b"BT " + b"".join(b"/%s 12 Tf <01> Tj " % name.encode() for name in fonts) + b"ET"
    return one_page(content, {"Font": fonts}, w)


def shared_tounicode_page(fonts: int) -> bytes:
    # Many font objects naming one ToUnicode of 16 MB.
    w = PDFWriter()
    tounicode = w.add(blank_map(16 << 20))
    return fonts_page({f"F{i}": w.add(simple_font(ToUnicode=tounicode)) for i in range(fonts)}, w)


@functools.lru_cache(maxsize=None)
def own_tounicode_page(fonts: int) -> bytes:
    # Many fonts, each with its own ToUnicode of 8 MB.
    w = PDFWriter()
    return fonts_page({f"F{i}": w.add(simple_font(ToUnicode=w.add(blank_map(8 << 20)))) for i in range(fonts)}, w)


def shared_program_page(fonts: int) -> bytes:
    # Composite fonts whose descendants read the cmap of one 64 MB FontFile2.
    w = PDFWriter()
    program = w.add(Stream({}, b"\0" * (64 << 20), compress=True))
    descriptor = w.add({"Type": Name("FontDescriptor"), "FontName": Name("X"), "Flags": 4, "FontFile2": program})
    descendant = {"Type": Name("Font"), "Subtype": Name("CIDFontType2"), "BaseFont": Name("X"),
                  "FontDescriptor": descriptor,
                  "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity", "Supplement": 0}}
    fonts = {f"F{i}": w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"),
                             "Encoding": Name("Identity-H"), "DescendantFonts": [descendant]}) for i in range(fonts)}
    content = b"BT " + b"".join(b"/%s 12 Tf <0001> Tj " % name.encode() for name in fonts) + b"ET"
    return one_page(content, {"Font": fonts}, w)


def form_font_page(uses: int) -> bytes:
    # A form whose resources hold its font in place, painted again and again.
    w = PDFWriter()
    font = simple_font(ToUnicode=w.add(blank_map(16 << 20)))
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 100, 100],
                         "Resources": {"Font": {"F1": font}}}, b"BT /F1 12 Tf <01> Tj ET"))
    return one_page(b"/X Do " * uses, {"XObject": {"X": form}}, w)


def unused_fonts_pages(fonts: int, pages: int) -> bytes:
    # Pages whose resources list many fonts in place, of which one is used.
    w = PDFWriter()
    tounicode = w.add(blank_map(1 << 20))
    resources = {"Font": {f"F{i}": simple_font(ToUnicode=tounicode) for i in range(fonts)}}
    add_simple_document(w, [b"BT /F1 12 Tf <01> Tj ET"] * pages, resources=resources, compress_content=True)
    return w.write()


def shared_embedded_cmap_page(fonts: int) -> bytes:
    # Composite fonts naming one Encoding CMap of 2^18 three-byte codes.
    w = PDFWriter()
    program = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /W def "
               b"1 begincodespacerange <000000> <ffffff> endcodespacerange\n"
               b"1 begincidrange\n<000000> <03ffff> 0\nendcidrange endcmap end end")
    cmap = w.add(Stream({"Type": Name("CMap"), "CMapName": Name("W")}, program, compress=True))
    cid = {"Subtype": Name("CIDFontType0"), "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity",
                                                               "Supplement": 0}}
    refs = {f"F{i}": w.add({**type0_font(cid), "Encoding": cmap}) for i in range(fonts)}
    content = b"BT " + b"".join(b"/F%d 12 Tf <000041> Tj " % i for i in range(fonts)) + b"ET"
    return one_page(content, {"Font": refs}, w)


def shared_large_tounicode_page(fonts: int) -> bytes:
    # Fonts naming one ToUnicode that maps a million codes one by one.
    w = PDFWriter()
    data = b"1 beginbfrange\n<000000> <0fffff> [" + b"<0041>" * (1 << 20) + b"]\nendbfrange\n"
    tounicode = w.add(Stream({}, data, compress=True))
    return fonts_page({f"F{i}": w.add(simple_font(ToUnicode=tounicode)) for i in range(fonts)}, w)


def cff_one_long_name_page(name_bytes: int) -> bytes:
    # A Type1C program whose charset names glyphs 1-255 by one custom string
    # and whose encoding maps 255 codes to them: each code would copy it.
    program = cff_program([b"n" * name_bytes], [391] * 255, bytes([0, 255]) + bytes(range(1, 256)))
    w = PDFWriter()
    descriptor = w.add({"Type": Name("FontDescriptor"), "FontName": Name("X"), "Flags": 4,
                        "FontFile3": w.add(Stream({"Subtype": Name("Type1C")}, program, compress=True))})
    font = w.add(simple_font(BaseFont=Name("X"), FontDescriptor=descriptor))
    return one_page(b"BT /F1 12 Tf (A) Tj ET", {"Font": {"F1": font}}, w)


def cff_fonts_page(fonts: int) -> bytes:
    # Fonts each with its own 67-byte Type1C program whose encoding names 255
    # codes by one 127-byte glyph name of 64 "B"s (each code shows them).
    name = b"_".join([b"B"] * 64)
    program = cff_program([name], [391] * 255, bytes([1, 1, 1, 254]), b"")
    w = PDFWriter(xref="stream")
    refs = {}
    for i in range(fonts):
        descriptor = w.add({"Type": Name("FontDescriptor"), "FontName": Name("X"), "Flags": 4,
                            "FontFile3": w.add(Stream({"Subtype": Name("Type1C")}, program, compress=True))},
                           objstm=True)
        refs[f"F{i}"] = w.add(simple_font(BaseFont=Name("X"), FontDescriptor=descriptor), objstm=True)
    content = b"BT " + b"".join(b"/F%d 12 Tf (A) Tj " % i for i in range(fonts)) + b"ET"
    return one_page(content, {"Font": refs}, w)


def token_line_page(tokens: int) -> bytes:
    # A ToUnicode line of millions of empty "<>" tokens.
    w = PDFWriter()
    tounicode = w.add(Stream({}, b"beginbfchar\n<01> <0041>" + b"<>" * tokens + b"\nendbfchar\n", compress=True))
    return fonts_page({"F1": w.add(simple_font(ToUnicode=tounicode))}, w)


def long_destination_page(units: int, shown: int) -> bytes:
    # A ToUnicode mapping code 41 to `units` UTF-16 units of B, and one string of `shown` codes 41.
    w = PDFWriter()
    tounicode = w.add(Stream({}, b"1 beginbfchar\n<41> <" + b"0042" * units + b">\nendbfchar\n", compress=True))
    return one_page(b"BT /F1 12 Tf (" + b"A" * shown + b") Tj ET",
                    {"Font": {"F1": w.add(simple_font(ToUnicode=tounicode))}}, w)


def wide_cmap_ranges_page(*strings: bytes) -> bytes:
    # An Encoding CMap of 1,024 four-byte cidranges too wide to enter code by
    # code (one per first byte 01..FF, then again), and the strings shown.
    w = PDFWriter()
    ranges = b"".join(b"<%02x%02x0000> <%02x%02x7fff> %d\n" % (1 + i % 255, i // 255, 1 + i % 255, i // 255, i)
                      for i in range(1024))
    program = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /W def "
               b"1 begincodespacerange <00000000> <ffffffff> endcodespacerange\n"
               b"1024 begincidrange\n" + ranges + b"endcidrange endcmap end end")
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"),
                  "Encoding": w.add(Stream({"Type": Name("CMap"), "CMapName": Name("W")}, program, compress=True)),
                  "DescendantFonts": [{"Type": Name("Font"), "Subtype": Name("CIDFontType0"), "BaseFont": Name("X"),
                                       "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity",
                                                         "Supplement": 0}}]})
    content = b"BT /F1 12 Tf " + b"".join(b"<" + s.hex().encode() + b"> Tj " for s in strings) + b"ET"
    return one_page(content, {"Font": {"F1": font}}, w)


def images_naming_one_object(key: str, target, refs: int, *, images: int = 1, painted: bool = False,
                             **entries) -> bytes:
    # A page showing a word, with `images` 1x1 images whose `key` is an
    # array of `refs` references to `target` (packed small in an object
    # stream); the first painted or none.
    w = PDFWriter(xref="stream")
    shared = w.add(target, objstm=True)
    xobjects = {f"Im{i}": w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 1, "Height": 1,
                                        "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray"), **entries,
                                        key: [shared] * refs}, b"\0"))
                for i in range(images)}
    content = b"BT /F1 12 Tf 72 700 Td (shown) Tj ET" + (b" /Im0 Do" if painted else b"")
    return one_page(content, {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": xobjects}, w)


def pages_sharing_image_names(pages: int, names: int, category_by_reference: bool) -> bytes:
    # `pages` pages sharing one Resources dictionary whose XObject category
    # names one unpainted 1x1 image `names` times.
    w = PDFWriter(xref="stream")
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 1, "Height": 1,
                          "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray")}, b"\0"))
    category = {f"X{i}": image for i in range(names)}
    if category_by_reference:
        category = w.add(category, objstm=True)
    resources = w.add({"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": category}, objstm=True)
    return shared_pages(lambda w: w.add(Stream({}, SHARED_TEXT, compress=True)), pages, resources, w)


TEXT = "print(len(extract_text(DATA)))"
# The advances of the first page's glyphs, each once.
ADVANCES = """
def chars(item):
    if type(item).__name__ == "LTChar":
        yield item
    elif hasattr(item, "__iter__"):
        for child in item:
            yield from chars(child)
print(sorted({round(c.adv, 6) for c in chars(extract_pages(DATA)[0])}))
"""
PAGES = "print(len(list(extract_pages(DATA))))"
SHOWN = "print(extract_text(DATA).strip())"
# Whether extracting the text warned of a cut by `budget`.
WARNED_OF = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    extract_text(DATA)
print(any("{budget}" in str(w.message) for w in caught))
"""
PAGES_WITH_TEXT = "print(sum('shared' in page for page in extract_text(DATA).split(chr(12))))"
# The operators of the stream that the pages of "pages sharing one stream"
# share: each page runs them all, within its own bound.
SHARED_OPERATORS = 1 << (22 if SANITIZED else 25)

# name: (file, code, megabytes, expected output).
CASES = {
    # Every filter stage's output is charged to the page's content budget.
    "form filter chain": (lambda: chained_form_page(64), TEXT, 1200, None),
    "content filter chain": (chained_content_page, TEXT, 1200, None),
    # A Contents array listing one 16 MB stream 128 times: decoded once, charged per listing.
    "contents repeating one stream": (
        lambda: shared_pages(lambda w: [w.add(Stream({}, b" " * (16 << 20), compress=True))] * 128, 1),
        TEXT, 400, "1"),
    # The same through process_page, which decodes the page's streams before it runs them.
    "contents repeating one stream, processed alone": (
        lambda: shared_pages(lambda w: [w.add(Stream({}, b" " * (16 << 20), compress=True))] * 128, 1),
        "doc = PDFDocument(DATA)\nprint(len(list(process_page(doc, doc.get_pages()[0]))))", 150, "0"),
    # Twenty million numbers and no operator.
    "operands without operator": (lambda: one_page(b"1 " * (5_000_000 if SANITIZED else 20_000_000)), TEXT, 300, "1"),
    # A megabyte font name, rendering intent and tag, then q and strings.
    "long names": (lambda: one_page(b"/" + b"I" * (1 << 20) + b" ri /" + b"T" * (1 << 20) + b" BMC BT /"
                                    + b"N" * (1 << 20) + b" 12 Tf " + b"q " * 4000 + b"(a) Tj " * 1000 + b"ET EMC"),
                   PAGES, 300, "1"),
    # Nested marked content, a string inside each level.
    "nested marked content": (lambda: one_page(b"BT /F1 1 Tf " + b"/T BMC " * 200_000 + b"(a) Tj " * 200_000 + b"ET"),
                              PAGES, 1500, "1"),
    # A ToUnicode stream of 64 million lines in one block.
    "tounicode of many lines": (lambda: tounicode_page(64_000_000), "print(repr(extract_text(DATA)))", 600,
                                "'A\\n\\n\\x0c'"),
    # 200 fonts naming one W array of ranges over 2^18 CIDs: the ranges stay
    # unexpanded (CID 1 is 1/1000 wide).
    "fonts sharing a W array of wide ranges": (lambda: fonts_sharing_wide_widths(200), ADVANCES, 300,
                                               "[0.012]"),
    # One object named by 100,000 elements of a W array: what the font's
    # elements may copy is bounded (CID 1 keeps its width, 500/1000 of 12).
    "W elements naming one large array": (lambda: w_naming_one_array(100_000), ADVANCES, 400, "[6.0]"),
    # Objects named by every element of a font's Widths: each is followed
    # once, while the font's element budget lasts. An array of 300,000
    # numbers (too large for the object cache), the head of a chain of 3,000
    # links (longer than the document follows), and an object that cannot
    # be read (a string open to the end of the file).
    "Widths elements naming one large array": (lambda: widths_naming_one_array(300_000, 300), SHOWN, 300, "AB"),
    "Widths elements naming the head of a long chain": (lambda: widths_naming_a_chain(3000, 10_000), SHOWN, 300,
                                                         "AB"),
    "Widths elements naming an unreadable object": (lambda: widths_naming_an_unreadable_object(1 << 20, 3000),
                                                     SHOWN, 300, "AB"),
    # The array named by every entry of 20 fonts: each font fetches it once,
    # and copies it while its element budget lasts.
    "font entries naming one large array": (lambda: entries_naming_one_array(300_000, 20),
                                             "print(extract_text(DATA).count('(cid:1)'))", 300, "20"),
    # 600 fonts of 2 MB each, one per page: the document keeps a bounded
    # number of bytes of fonts, not a number of fonts.
    "a large font per page": (lambda: font_per_page(600), "print(extract_text(DATA).count(chr(12)))", 600,
                              "600"),
    # Fonts: streams that many font objects name are read once per document,
    # fonts are built when selected, a font written in a form's resources is
    # built once, and what fonts decode is capped per stream and per document.
    "fonts sharing one tounicode": (lambda: shared_tounicode_page(100), "print(extract_text(DATA).strip())", 300,
                                    "A" * 100),
    "fonts sharing one font program": (lambda: shared_program_page(40), TEXT, 150, None),
    "font in a form painted many times": (lambda: form_font_page(400), "print(extract_text(DATA).count('A'))", 300,
                                          "400"),
    "many unused fonts": (lambda: unused_fonts_pages(500, 10), "print(extract_text(DATA).count('A'))", 300, "10"),
    "fonts each with a large tounicode": (lambda: own_tounicode_page(256), "print(extract_text(DATA).count('A'))",
                                          300, None),
    "fonts each with an embedded cmap on a large parent": (lambda: embedded_cmap_fonts_page(1000), TEXT, 400,
                                                            None),
    # One parsed map named by every font is measured once for the font cache.
    "fonts sharing one embedded cmap of many codes": (lambda: shared_embedded_cmap_page(1000),
                                                      "print(extract_text(DATA).count('(cid:65)'))", 400, "1000"),
    "fonts sharing one tounicode of many codes": (lambda: shared_large_tounicode_page(2000),
                                                  "print(extract_text(DATA).count('A'))", 400, "2000"),
    "cff encoding naming one long string for every code": (lambda: cff_one_long_name_page(8 << 20),
                                                            "print(extract_text(DATA).strip())", 100, "A"),
    # (The page runs on a stream worker, whose stack takes 8 MB.)
    "tounicode line of many tokens": (lambda: token_line_page(1 << 22), "print(extract_text(DATA).strip())", 140,
                                      "A"),
    # 2 MB of bytes that none of 1,024 wide CMap ranges holds: each costs an
    # index lookup and an item of the page's budget.
    "embedded cmap of wide ranges, bytes matching none": (
        lambda: wide_cmap_ranges_page(b"\0" * (2 << 20)), TEXT, 300, None),
    # Image entries naming one large object again and again: an image is
    # prepared only when painted, and each target is weighed before it is
    # copied. Decode naming an array of 100,000 numbers 256 times (in four
    # images, and in one painted image), DecodeParms naming a dictionary of
    # 20,000 entries 4,096 times, ColorSpace one of 100,000 entries 255 times.
    "unpainted images whose Decode names one large array": (
        lambda: images_naming_one_object("Decode", [0] * 100_000, 256, images=4), SHOWN, 300, "shown"),
    "painted image whose Decode names one large array": (
        lambda: images_naming_one_object("Decode", [0] * 100_000, 256, painted=True), SHOWN, 300, "shown"),
    "unpainted image whose DecodeParms name one large dictionary": (
        lambda: images_naming_one_object("DecodeParms", {f"K{i}": i for i in range(20_000)}, 4096,
                                         Filter=Name("JBIG2Decode")), SHOWN, 300, "shown"),
    "painted image whose DecodeParms name one large dictionary": (
        lambda: images_naming_one_object("DecodeParms", {f"K{i}": i for i in range(20_000)}, 4096, painted=True,
                                         Filter=Name("JBIG2Decode")), SHOWN, 300, "shown"),
    "unpainted image whose ColorSpace names one large dictionary": (
        lambda: images_naming_one_object("ColorSpace", {f"K{i}": i for i in range(100_000)}, 255), SHOWN, 300,
        "shown"),
    "painted image whose ColorSpace names one large dictionary": (
        lambda: images_naming_one_object("ColorSpace", {f"K{i}": i for i in range(100_000)}, 255, painted=True),
        SHOWN, 300, "shown"),
    # 1,000 pages sharing resources whose XObject category (given by
    # reference) names one unpainted image 100,000 times: no page walks it.
    "pages sharing resources naming many unpainted images": (
        lambda: pages_sharing_image_names(1000, 100_000, True), "print(extract_text(DATA).count('shared'))", 300,
        "1000"),
    # The same category written in place is copied with the resources by
    # every page, each within its own bound on resource entries: whole.
    "pages sharing resources naming many unpainted images in place": (
        lambda: pages_sharing_image_names(200, 100_000, False), "print(extract_text(DATA).count('shared'))", 1500,
        "200"),
    # 12 pages sharing one stream of 32 MiB (41 KB of file), each charged
    # for the stream as every page using it is, within its own 256 MiB:
    # whole, as it is for pdftotext and mutool, which run it on every page.
    "pages sharing one stream of blanks": (lambda: pages_sharing_blanks(12, 32), PAGES_WITH_TEXT, 1500, "12"),
    # 6 pages sharing one stream of 2^25 operators (2^22 under the
    # sanitizers), each within its own 2^26.
    "pages sharing one stream": (
        lambda: shared_pages(lambda w: w.add(Stream({}, b"n " * SHARED_OPERATORS, compress=True)), 6),
        "print(extract_text(DATA).count(chr(12)))", 1500, "6"),
    # The same through the table route, whose edge probe's work the page
    # pays for once.
    "pages sharing one stream, tables": (
        lambda: shared_pages(lambda w: w.add(Stream({}, b"n " * SHARED_OPERATORS, compress=True)), 6),
        "doc = PDFDocument(DATA)\ngeom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)\n"
        "print(len(extract_tables_from_document(doc, [geom] * 6)))", 1500, "6"),
}


def kit_call_of(code: str) -> str:
    """The test kit's call that does the work of a case's code."""
    for word, call in (("extract_tables", "tables"), ("process_page", "process_page"), ("extract_pages", "pages")):
        if word in code:
            return call
    return "text"


# What the call counted, for the files whose output has no count of its own:
# name: (budget, its bound by the page limits, or None; the bound that cut
# the page, or None).
COUNTED = {
    # 64 paints of a form whose two filters give 64 MB each: 8 GB of filter
    # output without the page's content bound, which lets the page decode
    # its bound and one paint more.
    "form filter chain": ("page content bytes", lambda limits: 2 * limits["kMaxContentBytesPerPage"],
                          "page content bytes"),
    # The same chain listed 64 times in the page's Contents: 8 GB.
    "content filter chain": ("page content bytes", lambda limits: 2 * limits["kMaxContentBytesPerPage"], None),
    # 40 fonts reading the cmap of one 64 MB font program: 2.5 GB read at
    # each font; the page reads the stream once.
    "fonts sharing one font program": ("page font bytes", lambda limits: 2 * (64 << 20), None),
    # 256 fonts with maps of 8 MB each (2 GB), and 1,000 fonts each a copy
    # of a large predefined map: the page's font bytes end the reading.
    "fonts each with a large tounicode": (None, None, "page font bytes"),
    "fonts each with an embedded cmap on a large parent": (None, None, "page font bytes"),
    # 2 MB of codes matching no range: the page's items end the lookups.
    "embedded cmap of wide ranges, bytes matching none": (None, None, "page items"),
}


# The cases whose work is set by a page's bound (the font bytes a page may
# read): the sanitizers make them several times slower, and a smaller file
# would not reach the bound. They run in the release build's tests.
BOUND_SIZED = {"fonts each with an embedded cmap on a large parent"}


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.skipif(SANITIZED and name in BOUND_SIZED,
                                                 reason="large budgeted work: too slow under the sanitizers"))
    for name in CASES])
def test_hostile_content_stays_within_the_work_counted(name):
    make, code, megabytes, expected = CASES[name]
    counted, out = counted_of(run_limited(KIT + code + f"\nprint_counted(kit_run({kit_call_of(code)!r}))\n",
                                          data=make(), megabytes=megabytes))
    if expected is not None:
        assert out.split() == [expected]
    # Every case: no page drew more than a page may.
    draws = counted["draws"]
    assert not over_allowance(draws), over_allowance(draws)
    if name in COUNTED:
        budget, bound, cut = COUNTED[name]
        if budget:
            assert used(draws, budget) <= bound(page_limits()), (budget, used(draws, budget))
        assert [c[0] for c in counted["cuts"]] == ([cut] if cut else []), counted["cuts"]


# The pages with text, run on one worker (the child pinned to one CPU) and
# on as many as it may use: each page's budgets are its own, and the
# results do not depend on the worker count.
ONE_AND_ALL = ADVANCES.split("print(")[0] + """
import os
def pages_with_text():
    if {pages}:
        return [i for i, p in enumerate(extract_pages(DATA)) if any(c.get_text() == "s" for c in chars(p))]
    return [i for i, p in enumerate(extract_text(DATA).split(chr(12))) if "shared" in p]
cpus = os.sched_getaffinity(0)
os.sched_setaffinity(0, {{ONE_CPU}})
one = pages_with_text()
os.sched_setaffinity(0, cpus)
print(one == pages_with_text(), one)
"""

# name: (file, through extract_pages, pages with text).
SHARED_CONTENT = {
    "pages sharing one stream of blanks": (lambda: pages_sharing_blanks(12, 32), False, list(range(12))),
    "pages sharing one stream of blanks, pages": (lambda: pages_sharing_blanks(12, 32), True, list(range(12))),
    # Every page runs the 2^24 operators within its own 2^26.
    "pages sharing one stream of operators": (lambda: pages_sharing_operators(8, 1 << 24), False, list(range(8))),
    # Pages 2 and 4 run 2^26 more first, past their own bound: each of them
    # alone ends before its text.
    "pages of which some pass their operators": (lambda: pages_sharing_operators(4, 1 << 24, heavy={1, 3}),
                                                 False, [0, 2]),
}


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")
@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("name", SHARED_CONTENT)
def test_shared_content_gives_the_same_pages_on_one_worker_as_on_all(name):
    make, pages, expected = SHARED_CONTENT[name]
    out = run_limited(ONE_AND_ALL.format(pages=pages), data=make(), megabytes=1500)
    assert out.strip().split(maxsplit=1) == ["True", repr(expected)]


def test_fonts_past_the_font_budget_read_no_tounicode():
    # The first fonts selected keep their maps; once the page's font bytes
    # are spent, later fonts are built without theirs.
    out = run_limited("print(extract_text(DATA).count('A'))", data=own_tounicode_page(256), megabytes=300)
    assert 16 <= int(out) < 256


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_cff_builtin_encodings_are_charged_to_the_font_budget():
    # Each program's parsed encoding weighs far more than its bytes (255
    # codes naming a 127-byte name, some 66 KB): once the page's font bytes
    # (256 MiB) are spent, later fonts read theirs as absent (and show "A"
    # through StandardEncoding). Whole, the 10,000 would take some 6 s of
    # CPU, twice what pdftotext and mutool take.
    out = run_limited("t = extract_text(DATA)\nprint(t.count('A'), t.count('B') // 64)", data=cff_fonts_page(10_000),
                      megabytes=1500)
    assert out.split() == ["5932", "4068"]


@functools.lru_cache(maxsize=None)
def fonts_of_their_own_pages(pages: int, fonts: int, font_mib: int, content_mib: int) -> bytes:
    # Each page selects `fonts` fonts of its own, each with a ToUnicode of
    # `font_mib` MiB of blanks after its one entry, and shows "AAAA" in the
    # last, whose map takes A to X; page 0 first runs `content_mib` MiB of
    # blanks (which holds it back on several workers).
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    show = b"BT " + b"".join(b"/F%d 12 Tf " % f for f in range(fonts, 0, -1)) + b"72 700 Td (AAAA) Tj ET"
    inner = zlib.compressobj(9)
    blanks = b"".join(inner.compress(b" " * (1 << 20)) for _ in range(content_mib)) + inner.flush()
    first = w.add(Stream({"Filter": Name("FlateDecode")}, blanks))
    kids = []
    for i in range(pages):
        font = {f"F{f}": w.add(simple_font(ToUnicode=w.add(blank_map(font_mib << 20, b"<41> <0058>" if f == 1 else
                                                                      b"<01> <0041>"))))
                for f in range(1, fonts + 1)}
        contents = [first, w.add(Stream({}, show))] if i == 0 else w.add(Stream({}, show))
        kids.append(w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                           "Resources": {"Font": font}, "Contents": contents}))
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def test_fonts_written_in_place_are_kept_apart_by_their_holder():
    # Pages and forms holding a font F1 in place, each its own: every use
    # reads its own font's map, however often each is painted.
    w = PDFWriter()

    def font(letter: str) -> dict:
        return simple_font(ToUnicode=w.add(blank_map(0, b"<01> <00%02X>" % ord(letter))))

    def form(letter: str, resources) -> Ref:
        return w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 100, 100],
                             "Resources": resources}, b"BT /F1 12 Tf 0 %d Td <01> Tj ET" % (ord(letter) * 2)))

    shared = w.add({"Font": {"F1": font("c")}})
    forms = {"X1": form("a", {"Font": {"F1": font("a")}}), "X2": form("b", {"Font": {"F1": font("b")}}),
             "X3": form("c", shared)}
    content = b"/X1 Do /X2 Do /X3 Do /X1 Do /X2 Do /X3 Do BT /F1 12 Tf 0 400 Td <01> Tj ET"
    tree = w.add(None)
    pages = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                    "Contents": w.add(Stream({}, content)),
                    "Resources": {"Font": {"F1": font(letter)}, "XObject": forms}}) for letter in "pq"]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": pages, "Count": 2})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    texts = [sorted(c.get_text() for c in iter_chars(page)) for page in extract_pages(w.write())]
    assert texts == [sorted("aabbccp"), sorted("aabbccq")]


def test_form_filter_chain_keeps_what_ran_before_the_budget():
    # Three uses fit the page's budget; the text after the fifth is not reached.
    out = run_limited("print(repr(extract_text(DATA)))", data=chained_form_page(3), megabytes=1200)
    assert "after" in out
    out = run_limited("print(repr(extract_text(DATA)))", data=chained_form_page(5), megabytes=1200)
    assert "after" not in out


def double_flate_page(inner_mb: int) -> bytes:
    # Flate data of Flate data: the first stage gives `inner_mb` MB of zlib
    # data (one flushed block of a megabyte of blanks, repeated), which the
    # second would inflate a thousand times over. Made piece by piece, so
    # that no large buffer is built here.
    block = zlib.compressobj(9)
    head = block.compress(b" " * (1 << 20)) + block.flush(zlib.Z_FULL_FLUSH)
    repeat = block.compress(b" " * (1 << 20)) + block.flush(zlib.Z_FULL_FLUSH)
    outer = zlib.compressobj(1)
    raw = outer.compress(head) + b"".join(outer.compress(repeat) for _ in range((inner_mb << 20) // len(repeat)))
    raw += outer.compress(block.flush()) + outer.flush()
    return shared_pages(lambda w: w.add(Stream({"Filter": [Name("FlateDecode")] * 2}, raw)), 1)


def test_two_stage_content_chain_holds_one_limit():
    # The first stage's output stays held while the second decodes: together
    # they get one stream's limit (256 MB), not one each.
    out = run_limited(PEAK_KB + "before = peak_kb()\nprint(repr(extract_text(DATA)))\n"
                      "print((peak_kb() - before) // 1024)", data=double_flate_page(300), megabytes=1500)
    text, grown = out.split()
    assert text == "'\\x0c'"
    if not SANITIZED:  # the sanitizers keep freed memory for a while
        assert int(grown) < 384


def content_buys(data: bytes) -> int:
    """The most items the content stream of the first page of `data` may buy: so many per stored byte."""
    return ITEMS_PER_STORED_BYTE * len(PDFDocument(data).get_pages()[0].attrs["Contents"].get_rawdata())


def test_one_string_of_millions_of_glyphs_ends_the_page_at_the_item_budget():
    # The page's base bound, and what its few kilobytes may buy.
    data = one_page(b"BT /F1 1 Tf 0 500 Td (" + b"a" * (4 << 20) + b") Tj ET (never) Tj")
    out = run_limited("t = extract_text(DATA)\nprint(t.count('a'), 'never' in t)", data=data, megabytes=1200)
    assert out.split() == [str(ITEMS_PER_PAGE + content_buys(data)), "False"]


def test_long_destination_is_refused():
    # A destination of a million UTF-16 units: the glyphs keep the font's own text.
    out = run_limited("t = extract_text(DATA)\nprint(t.count('A'), t.count('B'))",
                      data=long_destination_page(1 << 20, 2000), megabytes=300)
    assert out.split() == ["2000", "0"]


def test_glyph_texts_count_against_the_item_budget():
    # Texts of 63 characters: each glyph costs one item per character, so the
    # page ends after ceil(ITEMS_PER_PAGE / 63) glyphs and those its content
    # may buy, not after 10,000.
    data = long_destination_page(63, 10_000)
    out = run_limited("print(extract_text(DATA).count('B'))", data=data, megabytes=1200)
    assert int(out) == 63 * -(-(ITEMS_PER_PAGE + content_buys(data)) // 63)


def test_bytes_that_make_no_glyph_count_against_the_item_budget():
    # A glyph shown after a string of bytes that no range holds is recorded
    # while the budget lasts, and not once those bytes have spent it (they
    # buy none: the page ends once they pass what it may take).
    held = bytes([2, 0, 0, 5])  # CID 1 + 5
    for junk, recorded in [(ITEMS_PER_PAGE // 2, True), (2 * ITEMS_PER_PAGE, False)]:
        out = run_limited("print('(cid:6)' in extract_text(DATA))", data=wide_cmap_ranges_page(b"\0" * junk, held),
                          megabytes=600)
        assert out.split() == [str(recorded)]


def test_long_names_are_cut_in_glyphs():
    # A font's own name, and a name that no font answers (then the glyphs carry it).
    w = PDFWriter()
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("B" * 5000)})
    based = one_page(b"BT /F1 12 Tf (a) Tj ET", {"Font": {"F1": font}}, w)
    named = one_page(b"BT /" + b"\xc3\xa9" * 3000 + b" 12 Tf (b) Tj ET", {})
    for data, name in [(based, "B" * NAME_BYTES), (named, "\u00e9" * (NAME_BYTES // 2))]:
        assert {char.fontname for char in iter_chars(list(extract_pages(data)))} == {name}


def iter_chars(items):
    for item in items:
        if type(item).__name__ == "LTChar":
            yield item
        elif hasattr(item, "__iter__"):
            yield from iter_chars(item)


def test_nested_marked_content_keeps_the_innermost_mcid():
    content = (b"BT /F1 12 Tf /P <</MCID 3>> BDC /Span BMC (a) Tj /Q <</MCID 4>> BDC (b) Tj EMC (c) Tj EMC EMC "
               b"(d) Tj ET")
    chars = {c.get_text(): c.mcid for c in iter_chars(list(extract_pages(one_page(content))))}
    assert chars == {"a": 3, "b": 4, "c": 3, "d": None}


def test_operands_kept_for_an_operator_after_a_long_run():
    # The operator takes its operands from the end, whatever came before.
    content = b"BT /F1 12 Tf " + b"(x) [1 (y)] << /K 2 >> 7 " * 5000 + b"(kept) Tj ET"
    text = "".join(c.get_text() for c in iter_chars(list(extract_pages(one_page(content)))))
    assert text == "kept"


# Ten fonts of each page's own, 7 MiB of ToUnicode apiece, as the call's font
# bytes allow (32 MiB of each page's own, the rest on the call's pool): the
# first pages in page order keep their maps, on one worker as on all, and a
# font kept from an earlier call or page is charged as if it were built
# again; a page past them reads four maps on its own share and is refused
# the rest, the shown font's included. A fresh document per call, then calls
# on one document after a call on page 10.
FONT_PAGES = ADVANCES.split("print(")[0] + """
import os
def text(page):
    return "".join(c.get_text() for c in chars(page))
def texts(doc):
    return [text(page) for page in process_pages(doc)]
cpus = os.sched_getaffinity(0)
os.sched_setaffinity(0, {ONE_CPU})
one = extract_text(DATA).split()
os.sched_setaffinity(0, cpus)
alone = extract_text(DATA, page_numbers=[10]).split()
everything = extract_text(DATA).split()
doc = PDFDocument(DATA)
alone_in_doc = text(process_page(doc, doc.get_pages()[10]))
first, second, fresh = texts(doc), texts(doc), texts(PDFDocument(DATA))
print(repr((alone, alone_in_doc, one == everything, first == second == fresh, everything, fresh)))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")
def test_fonts_of_their_own_give_the_same_pages_whatever_ran_before():
    # Under the sanitizers each map and the first page's blanks are smaller:
    # the pages still come out alike whatever ran before.
    data = fonts_of_their_own_pages(12, 10, 2, 50) if SANITIZED else fonts_of_their_own_pages(12, 10, 7, 200)
    out = run_limited(FONT_PAGES, data=data, megabytes=1500)
    alone, alone_in_doc, same_on_one_worker, same_in_one_doc, everything, fresh = ast.literal_eval(out)
    assert alone == ["XXXX"] and alone_in_doc == "XXXX"
    assert same_on_one_worker and same_in_one_doc
    # Each page's 70 MiB of maps fit its own font bytes.
    for pages in (everything, fresh):
        assert pages == ["XXXX"] * 12
