"""The converter classes and TagExtractor: exact output on small pages,
escaping of file-made text and names, argument rules, and write and flush
failures of the output object raised to the caller."""
import errno
import gc
import html.parser
import io
import weakref
import xml.etree.ElementTree as ET

import pytest

import _tessera
from fixtures.converters import render
from fixtures.pdfwriter import Name, PDFWriter, Raw, Stream, add_simple_document, simple_pdf

LAParams = _tessera.LAParams
CONVERTERS = [_tessera.TextConverter, _tessera.HTMLConverter, _tessera.XMLConverter, _tessera.HOCRConverter]
HI = b"BT /F1 12 Tf 72 720 Td (Hi) Tj ET"


def analysed(data, index=0):
    doc = _tessera.PDFDocument(data)
    return _tessera.process_page(doc, doc.get_page(index), LAParams())


convert = render


def document_with_font(basefont: str, text: bytes, tounicode: bytes | None = None) -> bytes:
    w = PDFWriter()
    font = {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name(basefont)}
    if tounicode is not None:
        font["ToUnicode"] = w.add(Stream({}, tounicode))
    font = w.add(font)
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td (" + text + b") Tj ET"], resources={"Font": {"F1": font}})
    return w.write()


# ---------------------------------------------------------------- exact output

def test_text_converter_output():
    page = analysed(simple_pdf([HI]))
    assert convert(_tessera.TextConverter, [page]) == "Hi\n\n\f"
    assert convert(_tessera.TextConverter, [page, page], showpageno=True) == \
        f"Page {page.pageid}\nHi\n\n\fPage {page.pageid}\nHi\n\n\f"
    # Built and closed without a page: nothing at all.
    assert convert(_tessera.TextConverter, []) == ""


def test_xml_converter_output():
    page = analysed(simple_pdf([HI]))
    box = "72.000,717.000,83.328,729.000"
    assert convert(_tessera.XMLConverter, [page]) == (
        '<?xml version="1.0" encoding="utf-8" ?>\n<pages>\n'
        f'<page id="{page.pageid}" bbox="0.000,0.000,612.000,792.000" rotate="0">\n'
        f'<textbox id="0" bbox="{box}">\n<textline bbox="{box}">\n'
        '<text font="Helvetica" bbox="72.000,717.000,80.664,729.000" size="12.000">H</text>\n'
        '<text font="Helvetica" bbox="80.664,717.000,83.328,729.000" size="12.000">i</text>\n'
        '<text>\n</text>\n</textline>\n</textbox>\n'
        f'<layout>\n<textgroup bbox="{box}">\n<textbox id="0" bbox="{box}" />\n</textgroup>\n</layout>\n'
        '</page>\n</pages>\n')


def test_xml_header_is_written_at_construction_and_close_repeats():
    out = io.BytesIO()
    conv = _tessera.XMLConverter(None, out, codec="")
    assert out.getvalue() == b'<?xml version="1.0" ?>\n<pages>\n'
    conv.close()
    conv.close()
    assert out.getvalue().endswith(b"<pages>\n</pages>\n</pages>\n")


def test_html_converter_output():
    page = analysed(simple_pdf([HI]))
    assert convert(_tessera.HTMLConverter, [page]) == (
        '<html><head>\n<meta http-equiv="Content-Type" content="text/html; charset=utf-8">\n</head><body>\n'
        '<span style="position:absolute; border: gray 1px solid; left:0px; top:50px; width:612px; '
        'height:792px;"></span>\n'
        f'<div style="position:absolute; top:50px;"><a name="{page.pageid}">Page {page.pageid}</a></div>\n'
        '<div style="position:absolute; border: textbox 1px solid; writing-mode:lr-tb; left:72px; top:113px; '
        'width:11px; height:12px;">Hi\n</div>'
        '<div style="position:absolute; top:0px;">Page: <a href="#1">1</a></div>\n</body></html>\n')


def test_html_options_scale_exact_mode_and_footer_links():
    doc = _tessera.PDFDocument(simple_pdf([HI]))
    page = _tessera.process_page(doc, doc.get_page(0))  # chars directly on the page
    text = convert(_tessera.HTMLConverter, [page, page], scale=2, fontscale=0.5, layoutmode="exact",
                   showpageno=False, pagemargin=10, pageno=3)
    # Exact mode places each char with its text colour, no box text.
    assert ('<span style="position:absolute; color:black; left:144px; top:226px; font-size:12px;">H</span>\n'
            in text)
    assert "writing-mode" not in text and "Page 4" not in text
    # The second page starts below the first by its height and the margin.
    assert f"top:{2 * (50 + 792 + 10)}px; width:1224px" in text
    assert text.endswith('Page: <a href="#1">1</a>, <a href="#2">2</a>, <a href="#3">3</a>, <a href="#4">4</a>'
                         '</div>\n</body></html>\n')


def test_html_exact_mode_places_the_characters_of_text_boxes():
    page = analysed(simple_pdf([HI]))
    head = ('<html><head>\n<meta http-equiv="Content-Type" content="text/html; charset=utf-8">\n</head><body>\n'
            '<span style="position:absolute; border: gray 1px solid; left:0px; top:50px; width:612px; '
            'height:792px;"></span>\n'
            f'<div style="position:absolute; top:50px;"><a name="{page.pageid}">Page {page.pageid}</a></div>\n')
    # Each char of the box's line in its own span, the line's closing
    # newline as text; no box div.
    assert convert(_tessera.HTMLConverter, [page], layoutmode="exact") == head + (
        '<span style="position:absolute; color:black; left:72px; top:113px; font-size:12px;">H</span>\n'
        '<span style="position:absolute; color:black; left:80px; top:113px; font-size:12px;">i</span>\n'
        '\n<div style="position:absolute; top:0px;">Page: <a href="#1">1</a></div>\n</body></html>\n')

    # Several boxes and lines, text to escape: every char is placed as it
    # is when it stands loose on the page, and the placed chars are those
    # of the text output, in its order.
    data = simple_pdf([b"BT /F1 12 Tf 72 720 Td (Tom <&> Jerry) Tj 0 -14 Td (second 'line') Tj "
                       b"0 -200 Td (Far below) Tj 300 0 Td (and right) Tj ET"])
    doc = _tessera.PDFDocument(data)
    boxed = _tessera.process_page(doc, doc.get_page(0), LAParams())
    loose = _tessera.process_page(doc, doc.get_page(0))

    def placed(page):
        lines = convert(_tessera.HTMLConverter, [page], layoutmode="exact").splitlines()
        return [line for line in lines if "color:black" in line]

    assert len(boxed) == 3 and sorted(placed(boxed)) == sorted(placed(loose))
    parser = html.parser.HTMLParser()
    texts = []
    parser.handle_data = texts.append
    parser.feed("".join(placed(boxed)))
    text = convert(_tessera.TextConverter, [boxed])
    assert "".join("".join(texts).split()) == "".join(text.split())
    # The flowing mode still writes each box's text whole, once.
    flowing = convert(_tessera.HTMLConverter, [boxed])
    assert "color:black" not in flowing and flowing.count("writing-mode:lr-tb") == 3


def test_html_colour_maps():
    page = analysed(simple_pdf([HI]))
    debug = convert(_tessera.HTMLConverter, [page], debug=1)
    assert "border: cyan 1px solid" in debug and "color:blue" in debug
    mixed = convert(_tessera.HTMLConverter, [page], debug=1, rect_colors={"textbox": "green"})
    assert "border: green 1px solid" in mixed and "border: gray" not in mixed and "color:blue" in mixed
    for level in (0, -1):
        plain = convert(_tessera.HTMLConverter, [page], debug=level)
        assert "cyan" not in plain and "color:blue" not in plain


def test_hocr_converter_output():
    page = analysed(simple_pdf([HI]))
    text = convert(_tessera.HOCRConverter, [page], codec="")
    assert text.startswith("<html xmlns='http://www.w3.org/1999/xhtml' xml:lang='en' lang='en'>\n<head>\n")
    body = text[text.index("<body>\n") + 7:]
    assert body == (
        f"<div class='ocr_page' id='{page.pageid}' title='bbox 0 0 612 792'>\n"
        "<div class='ocr_block' id='0' title='bbox 72 63 83 75'>\n"
        "<span class='ocr_line' title='bbox 72 63 83 75'><span style='font:\"Helvetica\"; font-size:12; ' "
        "class='ocrx_word' title='bbox 72 63 83 75; x_font Helvetica; x_fsize 12'>Hi</span>\n</span>\n"
        "</div>\n</div>\n<!-- comment in the following line to debug -->\n"
        "<!--script src='https://unpkg.com/hocrjs'></script--></body></html>\n")


def test_hocr_word_outside_lines_stays_in_its_page():
    # Without layout analysis the chars sit on the page itself: the word
    # still open when the page ends is written inside that page.
    doc = _tessera.PDFDocument(simple_pdf([HI, HI], media_box=[[0, 0, 200, 800], [0, 0, 200, 100]]))
    pages = [_tessera.process_page(doc, doc.get_page(i)) for i in range(2)]
    root = ET.fromstring(convert(_tessera.HOCRConverter, pages))
    ns = {"h": "http://www.w3.org/1999/xhtml"}
    page_divs = root.findall(".//h:div[@class='ocr_page']", ns)
    assert len(page_divs) == 2
    first_words = page_divs[0].findall(".//h:span[@class='ocrx_word']", ns)
    assert [w.text for w in first_words] == ["Hi"]
    assert first_words[0].get("title").startswith("bbox 72 71 83 83;")


def test_converter_writes_the_page_as_analysed():
    page = analysed(simple_pdf([HI]))
    before = convert(_tessera.XMLConverter, [page])
    for item in page:
        item.custom = "changed"
    assert convert(_tessera.XMLConverter, [page]) == before


# ---------------------------------------------------------------- escaping

class TagCollector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.data, self.attrs = [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs.extend(v for _, v in attrs)

    def handle_data(self, data):
        self.data.append(data)


@pytest.mark.parametrize("font", ["<script>", 'a"b&c', "x'y", "A+<b>"])
def test_file_names_and_text_cannot_break_markup(font):
    page = analysed(document_with_font(font, b"<&>\""))
    chars = [c for box in page for line in box for c in line if type(c) is _tessera.LTChar]
    assert {c.fontname for c in chars} == {font}
    text = "".join(c.get_text() for c in chars)
    assert text == '<&>"'

    root = ET.fromstring(convert(_tessera.XMLConverter, [page]))
    char_elements = [e for e in root.iter("text") if e.get("font") is not None]
    assert [e.get("font") for e in char_elements] == [font] * len(text)
    assert "".join(e.text for e in char_elements) == text

    root = ET.fromstring(convert(_tessera.HOCRConverter, [page]))
    (word,) = [e for e in root.iter() if e.get("class") == "ocrx_word"]
    assert word.text == text and f"x_font {font};" in word.get("title")
    assert {e.tag.split("}")[-1] for e in root.iter()} == {"html", "head", "title", "meta", "body", "div", "span"}

    for mode in ("normal", "exact"):
        parser = TagCollector()
        parser.feed(convert(_tessera.HTMLConverter, [page], layoutmode=mode))
        parser.close()
        assert set(parser.tags) <= {"html", "head", "meta", "body", "span", "div", "a"}
        if mode == "normal":
            assert text in "".join(parser.data)

    doc = _tessera.PDFDocument(document_with_font(font, b"<&>\""))
    parser = TagCollector()
    parser.feed(convert(_tessera.HTMLConverter, [_tessera.process_page(doc, doc.get_page(0))]))
    parser.close()
    # Chars on the page get one span each, the family being the part of the
    # font name after its last "+".
    family = font.split("+")[-1]
    assert [a for a in parser.attrs if a.startswith("font-family")] == [f"font-family: {family}; font-size:12px"] * 4
    pageid = str(_tessera.process_page(doc, doc.get_page(0)).pageid)
    assert "".join(parser.data).split() == ["Page", pageid, text + "Page:", "1"]


# Codes 1-3 map to Arabic presentation forms (alef isolated, lam initial,
# alef final): every output writes their normalised letters instead.
PRESENTATION_MAP = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /P def "
                    b"1 begincodespacerange <00> <FF> endcodespacerange "
                    b"3 beginbfchar <01> <FE8D> <02> <FEDF> <03> <FE8E> endbfchar "
                    b"endcmap CMapName currentdict /CMap defineresource pop end end")


@pytest.mark.parametrize("cls, options", [
    (_tessera.TextConverter, {}),
    (_tessera.HTMLConverter, {}),
    (_tessera.HTMLConverter, {"layoutmode": "exact"}),
    (_tessera.XMLConverter, {}),
    (_tessera.HOCRConverter, {}),
], ids=["text", "html", "html exact", "xml", "hocr"])
def test_presentation_forms_are_written_normalised(cls, options):
    page = analysed(document_with_font("F", b"\x01\x02\x03", PRESENTATION_MAP))
    assert [c.get_text() for box in page for line in box for c in line
            if type(c) is _tessera.LTChar] == ["\ufe8d", "\ufedf", "\ufe8e"]
    out = convert(cls, [page], **options)
    assert [c for c in out if "\ufb50" <= c <= "\ufdff" or "\ufe70" <= c <= "\ufeff"] == []
    assert sorted(c for c in out if "\u0600" <= c <= "\u06ff") == ["\u0627", "\u0627", "\u0644"]


def test_strip_control_characters():
    # Byte 1 maps to U+0001, byte 2 to a form feed, byte 3 to a tab.
    cmap = b"begincmap\n3 beginbfchar\n<01> <0001>\n<02> <000C>\n<03> <0009>\nendbfchar\nendcmap\n"
    page = analysed(document_with_font("F", b"a\\001\\002\\003b", cmap))
    chars = [c.get_text() for box in page for line in box for c in line if type(c) is _tessera.LTChar]
    assert chars == ["a", "\x01", "\x0c", "\t", "b"]
    kept = convert(_tessera.XMLConverter, [page])
    assert ">\x01</text>" in kept
    stripped = convert(_tessera.XMLConverter, [page], stripcontrol=True)
    ET.fromstring(stripped)
    assert "\x01" not in stripped and "\x0c" not in stripped
    assert stripped.count('size="12.000"></text>') == 2 and 'size="12.000">\t</text>' in stripped
    hocr = convert(_tessera.HOCRConverter, [page], stripcontrol=True)
    ET.fromstring(hocr)
    # The form feed (white space) ends the first word; the next one starts at
    # the tab and is written trimmed.
    words = [e.text for e in ET.fromstring(hocr).iter() if e.get("class") == "ocrx_word"]
    assert words == ["a", "b"]
    assert "\x01" in convert(_tessera.HOCRConverter, [page])


def test_strip_noncharacters_keeps_xml_and_hocr_parseable():
    # A ToUnicode map can give any code point; U+FFFE and U+FFFF are not XML
    # characters either, while U+FFFD and a supplementary one are.
    cmap = (b"begincmap\n4 beginbfchar\n<01> <FFFE>\n<02> <FFFF>\n<03> <FFFD>\n<04> <D83DDE00>\n"
            b"endbfchar\nendcmap\n")
    page = analysed(document_with_font("F", b"a\\001\\002\\003\\004b", cmap))
    chars = [c.get_text() for box in page for line in box for c in line if type(c) is _tessera.LTChar]
    assert chars == ["a", "\ufffe", "\uffff", "\ufffd", "\U0001f600", "b"]
    assert "\ufffe" in convert(_tessera.XMLConverter, [page])  # kept unless asked
    for cls in (_tessera.XMLConverter, _tessera.HOCRConverter):
        out = convert(cls, [page], stripcontrol=True)
        text = "".join(ET.fromstring(out).itertext())
        assert "\ufffe" not in text and "\uffff" not in text
        assert "\ufffd" in text and "\U0001f600" in text


def test_strip_control_characters_from_font_names():
    w = PDFWriter()
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Raw(b"/A#01B#0C")})
    add_simple_document(w, [HI], resources={"Font": {"F1": font}})
    page = analysed(w.write())
    assert {c.fontname for box in page for line in box for c in line if type(c) is _tessera.LTChar} == {"A\x01B\x0c"}
    xml = ET.fromstring(convert(_tessera.XMLConverter, [page], stripcontrol=True))
    assert {e.get("font") for e in xml.iter("text") if e.get("font") is not None} == {"AB"}
    hocr = ET.fromstring(convert(_tessera.HOCRConverter, [page], stripcontrol=True))
    (word,) = [e for e in hocr.iter() if e.get("class") == "ocrx_word"]
    assert "x_font AB;" in word.get("title")
    assert 'font="A\x01B\x0c"' in convert(_tessera.XMLConverter, [page])


# ---------------------------------------------------------------- TagExtractor

def test_tag_extractor():
    out = io.BytesIO()
    tags = _tessera.TagExtractor(None, out)
    tags.end_tag()
    tags.begin_tag(_tessera.LIT("P"), {"MCID": 1})
    tags.write("a<b")
    tags.do_tag("Artifact", None)
    tags.begin_tag('a"b&c\'<>', {})
    tags.end_tag()
    tags.end_tag()
    tags.end_tag()
    assert out.getvalue() == b"<P>a<b<Artifact><a&quot;b&amp;c&#x27;&lt;&gt;></a&quot;b&amp;c&#x27;&lt;&gt;></P>"
    assert tags.pageno() == 0
    tags.increment_pageno()
    tags.increment_pageno()
    assert tags.pageno() == 2
    tags.close()


def test_tag_extractor_arguments():
    tags = _tessera.TagExtractor(None, io.BytesIO())
    with pytest.raises(TypeError):
        tags.begin_tag("P")
    with pytest.raises(TypeError, match="argument 'tag'"):
        tags.begin_tag(3, None)
    with pytest.raises(TypeError, match="argument 'text'"):
        tags.write(b"bytes")

    class Named:
        name = b"Span"

    out = io.BytesIO()
    tags = _tessera.TagExtractor(None, out)
    tags.do_tag(Named(), None)
    assert out.getvalue() == b"<Span>"


# ---------------------------------------------------------------- arguments

def test_constructor_arguments():
    out = io.BytesIO()
    with pytest.raises(TypeError, match="argument 'codec'"):
        _tessera.XMLConverter(None, out, codec=b"utf-8")
    with pytest.raises(TypeError, match="argument 'laparams'"):
        _tessera.TextConverter(None, out, laparams={})
    with pytest.raises(TypeError, match="argument 'showpageno'"):
        _tessera.TextConverter(None, out, showpageno=1)
    with pytest.raises(OverflowError):
        _tessera.HTMLConverter(None, out, pageno=2**31)
    assert out.getvalue() == b""  # nothing was written by a failed construction
    with pytest.raises(TypeError, match="argument 'ltpage'"):
        _tessera.TextConverter(None, out)._receive_layout(object())
    for cls in CONVERTERS + [_tessera.TagExtractor]:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_html_colour_map_errors_come_after_the_header():
    out = io.BytesIO()
    with pytest.raises(TypeError) as err:
        _tessera.HTMLConverter(None, out, rect_colors=["gray"])
    assert "argument" not in str(err.value)
    assert out.getvalue().startswith(b"<html><head>\n")
    with pytest.raises(TypeError):
        _tessera.HTMLConverter(None, io.BytesIO(), text_colors={"char": 1})


# ---------------------------------------------------------------- output failures

class Recorder:
    """A file object that records writes and can be told to fail."""

    def __init__(self, error=None):
        self.pieces, self.error, self.calls = [], error, 0

    def write(self, data):
        self.calls += 1
        if self.error:
            raise self.error
        self.pieces.append(data)


def test_closed_file_raises_after_the_call():
    page = analysed(simple_pdf([HI]))
    for cls in CONVERTERS:
        out = io.BytesIO()
        conv = cls(None, out)
        out.close()
        with pytest.raises(ValueError, match="closed file"):
            conv._receive_layout(page)
        # The error was raised once; nothing stays pending.
        with pytest.raises(ValueError, match="closed file"):
            conv.close()


def test_text_stream_refusing_bytes_raises_type_error():
    page = analysed(simple_pdf([HI]))
    out = io.StringIO()
    conv = _tessera.TextConverter(None, out)
    with pytest.raises(TypeError):
        conv._receive_layout(page)
    assert out.getvalue() == ""
    with pytest.raises(TypeError):
        _tessera.XMLConverter(None, io.StringIO())


def test_first_write_error_is_raised_and_later_pieces_are_still_tried():
    page = analysed(simple_pdf([HI]))
    out = Recorder()
    conv = _tessera.XMLConverter(None, out)
    out.error = OSError(errno.ENOSPC, "No space left on device")
    with pytest.raises(OSError) as err:
        conv._receive_layout(page)
    assert err.value.errno == errno.ENOSPC
    assert out.calls > 5  # every piece of the page was tried
    out.error = None
    conv.close()
    assert out.pieces[-1] == b"</pages>\n"


def test_flush_failures_and_missing_flush():
    conv = _tessera.HOCRConverter(None, Recorder())
    conv.close()  # no flush method: nothing to flush

    class FailingFlush(Recorder):
        def flush(self):
            raise OSError(errno.EIO, "flush failed")

    out = FailingFlush()
    conv = _tessera.TextConverter(None, out)
    with pytest.raises(OSError, match="flush failed"):
        conv.close()
    tags = _tessera.TagExtractor(None, out)
    with pytest.raises(OSError, match="flush failed"):
        tags.close()


def test_tag_stack_moves_when_the_write_fails():
    out = Recorder(OSError("down"))
    tags = _tessera.TagExtractor(None, out)
    with pytest.raises(OSError, match="down"):
        tags.begin_tag("P", None)
    out.error = None
    tags.end_tag()
    assert out.pieces == [b"</P>"]


def test_reentrant_call_from_write_is_refused():
    page = analysed(simple_pdf([HI]))

    class Reentrant(Recorder):
        conv = None

        def write(self, data):
            super().write(data)
            if self.conv is not None:
                self.conv.close()

    out = Reentrant()
    conv = _tessera.XMLConverter(None, out)
    out.conv = conv
    with pytest.raises(RuntimeError, match="Already borrowed"):
        conv._receive_layout(page)


def test_converter_and_file_object_in_a_cycle_are_collected():
    for cls in CONVERTERS + [_tessera.TagExtractor]:
        out = Recorder()
        out.conv = cls(None, out)
        gone = weakref.ref(out)
        del out
        gc.collect()
        assert gone() is None, cls.__name__
