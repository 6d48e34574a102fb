"""Fidelity of extract_text on the real-world corpus: page by page, the
multiset of words we give against the words `pdftotext` gives, both after
NFKC (so ligatures compare as their letters). Prints the agreement per file
(run with -s to see it) and fails when a file falls below its floor.

Differences that are by design, and the files they pull down:
- pdftotext joins a word hyphenated at a line end; we keep both halves
  (every file, a little).
- A CID font of the Adobe-Japan1 collection without ToUnicode maps only
  through the small built-in JIS table; other CIDs come out as (cid:N)
  (developers-reference-ja.pdf).
- Glyphs of complex-script fonts that have no Unicode text come out as
  (cid:N), where pdftotext leaves them out; right-to-left lines come out in
  display order (awami-nastaliq-features.pdf, scheherazade-features.pdf,
  padauk-features.pdf).
"""
import collections
import shutil
import unicodedata
from pathlib import Path

import pytest

import _tessera
from fixtures.limited import run_to_end

CORPUS = Path(__file__).resolve().parents[2] / "corpus"
FILES = sorted(CORPUS.glob("*.pdf"))
PDFTOTEXT = shutil.which("pdftotext")
PAGES = 40  # the first pages of each file keep the test fast

DEFAULT_FLOOR = 0.9
FLOORS = {
    "developers-reference-ja.pdf": 0.85,
    "awami-nastaliq-features.pdf": 0.7,
    "scheherazade-features.pdf": 0.7,
    "padauk-features.pdf": 0.85,
}

pytestmark = [
    pytest.mark.skipif(PDFTOTEXT is None, reason="pdftotext is not installed"),
    pytest.mark.skipif(not FILES, reason="no PDFs in corpus/; run scripts/fetch-corpus"),
]


def words(text: str) -> collections.Counter:
    return collections.Counter(unicodedata.normalize("NFKC", text).split())


def agreement(ours: list[str], theirs: list[str]) -> float:
    """Words of pdftotext's pages that our same pages also hold, counted
    with multiplicity, over all of pdftotext's words."""
    common = total = 0
    for o, t in zip(ours, theirs):
        wo, wt = words(o), words(t)
        common += sum((wo & wt).values())
        total += sum(wt.values())
    return common / total if total else 1.0


@pytest.mark.parametrize("path", FILES, ids=[f.name for f in FILES])
def test_words_agree_with_pdftotext(path):
    ours = _tessera.extract_text_from_path(str(path), maxpages=PAGES).split("\f")[:-1]
    run = run_to_end([PDFTOTEXT, "-q", "-l", str(PAGES), str(path), "-"], check=True)
    theirs = run.stdout.decode("utf-8", "replace").split("\f")[:-1]
    assert len(ours) == len(theirs)
    score = agreement(ours, theirs)
    print(f"\n{path.name}: {len(ours)} pages, word agreement with pdftotext {score:.3f}")
    assert score >= FLOORS.get(path.name, DEFAULT_FLOOR)
