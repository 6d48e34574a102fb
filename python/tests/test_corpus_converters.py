"""Every converter's output on sample pages of every corpus file is well
formed: XML and hOCR parse as XML, HTML parses with only the elements the
converter writes and balanced blocks, and its exact mode places the
characters the text output holds."""
import collections
import html.parser
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import _tessera
from fixtures.converters import render

CORPUS = Path(__file__).resolve().parents[2] / "corpus"
PDFS = sorted(CORPUS.glob("*.pdf")) if CORPUS.is_dir() else []

pytestmark = pytest.mark.skipif(not PDFS, reason="corpus/ holds no PDF files")

HTML_ELEMENTS = {"html", "head", "meta", "body", "span", "div", "a", "img"}


class StrictHTML(html.parser.HTMLParser):
    """Collects element names and checks that every div and span closes;
    keeps the text of the spans that place characters (in black)."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.open, self.styles, self.placed = set(), [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        if tag in ("div", "span", "a", "html", "body", "head"):
            self.open.append(tag)
            self.styles.append(dict(attrs).get("style") or "")

    def handle_data(self, data):
        if self.styles and "color:black;" in self.styles[-1]:
            self.placed.append(data)

    def handle_startendtag(self, tag, attrs):
        self.tags.add(tag)

    def handle_endtag(self, tag):
        assert self.open and self.open[-1] == tag, f"</{tag}> closes {self.open[-1:]}"
        self.open.pop()
        self.styles.pop()


def sample_pages(path):
    """Up to three pages: the first two and one from the middle."""
    data = path.read_bytes()
    count = _tessera.PDFDocument(data).page_count()
    wanted = sorted({0, 1, count // 2} & set(range(count)))
    return _tessera.extract_pages(data, page_numbers=wanted)


@pytest.mark.parametrize("path", PDFS, ids=lambda p: p.name)
def test_converter_output_is_well_formed(path):
    pages = sample_pages(path)
    assert pages

    root = ET.fromstring(render(_tessera.XMLConverter, pages, stripcontrol=True))
    assert root.tag == "pages" and len(root.findall("page")) == len(pages)

    root = ET.fromstring(render(_tessera.HOCRConverter, pages, stripcontrol=True))
    assert len([e for e in root.iter() if e.get("class") == "ocr_page"]) == len(pages)

    for mode in ("normal", "exact"):
        parser = StrictHTML()
        parser.feed(render(_tessera.HTMLConverter, pages, layoutmode=mode, debug=1))
        parser.close()
        assert parser.tags <= HTML_ELEMENTS and not parser.open
    # Exact mode (the loop's last) places the characters of the text output
    # (in the order the page holds them, where the text output orders
    # right-to-left lines for display).
    def glyphs(text):
        return collections.Counter(c for c in text if not c.isspace())

    assert glyphs("".join(parser.placed)) == glyphs(render(_tessera.TextConverter, pages))
