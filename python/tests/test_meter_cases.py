"""The crafted and real files of fixtures/meter_cases.py, each run in a child
process on one CPU and on all, through the entry points the case names.

- A crafted file comes to the figures this file pins for it (PINNED): the
  pages that keep their marker, the cuts its warnings name, and the most
  that the same call's pages through the test kit drew together of a budget
  that guards it. Besides, no page drew more than a page may, and the text
  holds no more glyphs than the pages counted items. It keeps within 1 GiB
  on each setting (through extract_pages, whose result the child holds, 4
  GiB),
  gives the same pages and warnings on both, and every page that lost its
  marker is named by a LimitWarning; where the case counts page runs, no
  page runs twice.
- A document-level call on a crafted file: the same, by the document's own
  ledgers.
- The same file without its trigger keeps every page, with no warning.
- The real shapes (a CAD drawing, maps, a sheet, pages of words, a drawing
  set whose sheets share one plan) come out whole, with no warning.
- 2,000 exports of one image through the Python ImageWriter each read the
  palette, its lookup decoded once.

No test here compares seconds with a budget: load, caches and page faults
move them 2-3x. A child is stopped only at a far backstop against a hang,
ten times what each of its runs takes on a quiet machine (Case.cpu), and at
least a minute. The seconds are measured by bench/meter_cases.py.

A case that fails on the build these tests were written against is marked
xfail(strict): the mend that makes it pass removes the mark. The large real
documents (the 2,000-page report, the phone book, the scans), and the cases
too heavy for the suite (Case.suite), are measured by bench/meter_cases.py
only.
"""

from __future__ import annotations

import json
import re

import pytest

from fixtures.counted import over_allowance, used
from fixtures.limited import SANITIZED, run_limited
from fixtures.meter_cases import CASES, child_code, named_pages, ranges

# The memory a child may use: 1 GiB, and through extract_pages 2 GiB beyond
# what the pages it returns hold (these files' pages, read by Python, hold 2
# GiB at most; a call may return 8).
MEGABYTES = 1024
PAGES_MEGABYTES = 4096
# The CPU seconds one run of a real shape takes on a quiet machine, at most
# (a sheet of the drawing set through extract_pages, with its page runs
# counted beside it: 7.6 s each).
SHAPE_CPU = 15

# What each case did on the build these tests were written against (main at
# 46b3e79; bench/meter_cases.py, 60 s timeout, 6 GiB, 1 CPU / 8 CPUs).
FAILS_TODAY: dict[str, str] = {}


def megabytes_of(case, entries) -> int:
    """The memory a child running these entry points over the case's file may use."""
    return PAGES_MEGABYTES if "pages" in entries else MEGABYTES


def runs(case, cpu: float, megabytes: int, count_draws: bool = False) -> list[dict]:
    """The child's rows: one per CPU setting and entry point. `cpu`: the
    CPU seconds one run takes on a quiet machine, at most."""
    settings = 2 * len(case.entries)
    out = run_limited(child_code(case, count_draws=count_draws), data=case.build(),
                      seconds=max(60, int(10 * cpu * settings)), megabytes=megabytes)
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert len(rows) == settings, out
    return rows


def within_memory(case, row: dict) -> None:
    assert row.get("error") != "MemoryError", row
    if not SANITIZED:
        assert row["peak_mb"] <= megabytes_of(case, [row["entry"]]), row


def within_allowances(row: dict) -> None:
    """No page of the row's call (see the child's draws) drew more than a
    page may, and its text holds no more glyphs than the pages counted
    items: every glyph kept was counted."""
    assert not over_allowance(row["draws"]), (row["cpus"], row["entry"], over_allowance(row["draws"]))
    if row["entry"] in ("text", "pages", "process_page") and "glyphs" in row:
        assert row["glyphs"] <= used(row["draws"], "page items"), row


# What each crafted file must come to, the same on one CPU and on all:
# name: ({entry: (the pages that keep their marker, the cuts its warnings
# name)}, (a budget that guards it, the most its pages may draw of it
# together), or None). A cut is "<bound> N" for page N, "N*" for page N and
# others, "<bound> list" for the list of pages. These are figures of the
# test, not of the library: a bound of limits.hpp raised, or a guard taken
# out, moves a cut, keeps a page or draws more, and fails the case. Each page
# draws on bounds of its own, a shared thing counting on every page that
# uses it: the figures are the sums of what the pages drew (a call is the
# sum of its pages; "page items" are counted in blocks of 1,024).
PINNED = {
    # Resources, boxes and page dictionaries in large arrays and object
    # streams, each page charged what it uses, the document keeping one
    # parse for the pages.
    "mediabox_chain": ({"text": ("1", [])}, ("page parsed bytes", 46_100_000)),
    "four_boxes": ({"text": ("1-300", [])}, ("page parsed bytes", 13_900_000_000)),
    "shared_resources": ({"text": ("1-200", [])}, ("page resource entries", 201_000_000)),
    "inherited_resources": ({"text": ("1-200", [])}, ("page resource entries", 201_000_000)),
    "page_index_objstms": ({"text": ("1-200", [])}, ("page parsed bytes", 25_200_000_000)),
    # The page walk's and the label tree's chains, read by the document's
    # own work.
    "count_chain": ({"page_count": ("1", [])}, ("page parsed bytes", 1_050_000_000)),
    "labels_chain": ({"labels": ("1-3", [])}, ("page parsed bytes", 1_040_000_000)),
    "fonts_objstms": ({"text": ("1-200", [])}, ("page parsed bytes", 25_200_000_000)),
    "cut_page_cidfont": ({"text": ("1", ["image entries copied 1"])}, ("page parsed bytes", 23_900_000)),
    # Fonts' maps and widths: font bytes, and the widths parsed once.
    "refused_fonts": ({"text": ("1-200", [])}, ("page font bytes", 252_000_000)),
    "fonts_sharing_widths": ({"text": ("1", [])}, ("page parsed bytes", 29_500_000)),
    "fonts_sharing_widths_in_place": ({"text": ("1", []), "pages": ("1", [])}, ("page parsed bytes", 29_500_000)),
    # Dash arrays: the items pay for the arrays (60 paths each under an
    # array of a million numbers: 60 million without the page's bound).
    "dashed_paths": ({"pages": ("1", []), "text": ("1", [])}, ("page items", 31_800)),
    "dashed_paths_800": ({"pages": ("1", []), "text": ("1", [])}, ("page items", 32_800)),
    "dashed_paths_coloured": ({"pages": ("1", []), "text": ("1", [])}, ("page items", 31_800)),
    "dashed_paths_each": ({"pages": ("", ["page items 1"]), "text": ("1", [])}, ("page items", 1_190_000)),
    "form_without_resources": ({"text": ("1", [])}, ("page resource entries", 1_010_000)),
    "form_own_resources": ({"text": ("1", [])}, ("page resource entries", 191_000)),
    # 20 pages, each its own Flate bomb of 250 MiB of blanks in two stages:
    # each stage inflates no further than its stored bytes allow.
    "bomb_pages": ({"text": ("1-20", ["content stream inflation 1*"])}, ("page content bytes", 810_000_000)),
    # 6 million one-pixel inline images on one page.
    "inline_images": ({"text": ("1", ["page items 1"])}, ("page items", 275_000)),
    # Each page's layout stops at the steps its own 999 glyphs allow.
    "staircase_words": ({"text": ("1-100", ["page layout steps 1*"])}, None),
    "rc4_form": ({"text": ("1", [])}, ("page parsed bytes", 11_300_000)),
    "rc4_form_20": ({"text": ("1", [])}, ("page parsed bytes", 11_300_000)),
    # 2 pages of 2^26 operators: each page's own bound.
    "n_operators": ({"text": ("1-2", ["page operators 1*"])}, None),
    # 4 pages of 262,000 glyphs each through extract_pages: each within its
    # own bound.
    "ltchar_flood": ({"pages": ("1-4", [])}, ("page items", 1_050_000)),
    "text_then_form": ({"text": ("1-30", [])}, ("page items", 7_900_000)),
    "shared_glyph_form": ({"text": ("1-3", ["page items 1*"]), "pages": ("1-3", ["page items 1*"])},
                          ("page items", 2_320_000)),
    # Each page paints 27 times a form of 262,144 glyphs after 900 KiB of
    # stored filler that makes no item (or one, or a few per hundred bytes):
    # 7.1 million items a page without its bound. Each keeps its bound and
    # what the content that made items buys, the filler buying none.
    "comments_then_paints": ({"pages": ("1", ["page items 1"]),
                              "text": ("1", ["page items 1"])},
                             ("page items", 269_000)),
    "comments_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_080_000)),
    "invisible_then_paints": ({"pages": ("1", ["page items 1"]),
                               "text": ("1", ["page items 1"])},
                              ("page items", 269_000)),
    "empty_rects_then_paints": ({"pages": ("1", ["page items 1"]),
                                 "text": ("1", ["page items 1"])},
                                ("page items", 339_000)),
    "empty_strings_then_paints": ({"pages": ("1", ["page items 1"]),
                                   "text": ("1", ["page items 1"])},
                                  ("page items", 269_000)),
    "empty_forms_then_paints": ({"pages": ("1", ["page items 1"]),
                                 "text": ("1", ["page items 1"])},
                                ("page items", 273_000)),
    "polyline_then_paints": ({"pages": ("1", ["page items 1"]),
                              "text": ("1", ["page items 1"])},
                             ("page items", 269_000)),
    "inline_images_then_paints": ({"pages": ("1", ["page items 1"]),
                                   "text": ("1", ["page items 1"])},
                                  ("page items", 321_000)),
    "invisible_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_080_000)),
    "empty_rects_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_080_000)),
    "empty_strings_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_080_000)),
    "empty_forms_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_090_000)),
    "polyline_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_080_000)),
    "inline_images_then_paints_4": ({"text": ("1-4", ["page items 1*"])}, ("page items", 1_290_000)),
    # 20 pages, each painting 800,000 times a form that draws nothing: no page
    # paints more forms than its bound.
    "comments_then_empty_paints": ({"text": ("1-20", ["page forms 1*"])}, None),
    "blanks_then_text": ({"process_page": ("", ["content stream inflation 1"]),
                          "text": ("", ["content stream inflation 1"])},
                         ("page content bytes", 8_790_000)),
    "blanks_then_text_one_stream": ({"process_page": ("", ["content stream inflation 1"]),
                                     "text": ("", ["content stream inflation 1"])},
                                    ("page content bytes", 9_110_000)),
    "indexed_lookup": ({"exports": ("1", [])}, None),
    # Pages taking turns over shared dictionaries: whole, each page charged
    # the dictionary it uses, made or kept.
    "shared_dictionaries": ({"text": ("1-200", []), "pages": ("1-200", [])}, ("page parsed bytes", 2_240_000_000)),
    "shared_dictionaries_glyphs": ({"text": ("1-60", [])}, ("page parsed bytes", 670_000_000)),
    "shared_dictionaries_10": ({"text": ("1-200", []), "pages": ("1-200", [])}, ("page parsed bytes", 2_240_000_000)),
    "shared_dictionaries_12": ({"text": ("1-48", [])}, ("page parsed bytes", 1_070_000_000)),
    "shared_contents_10": ({"text": ("1-60", []), "pages": ("1-60", [])}, ("page parsed bytes", 651_000_000)),
    # 10,000 pages that read nothing beside one page over a form of glyph
    # lines: the empty pages change nothing for the first.
    "empty_pages_one_form_10k": ({"text": ("1", ["page items 1"]),
                                  "async": ("1", ["page items 1"]),
                                  "tables": ("1", []),
                                  "pages": ("1", ["page items 1"])},
                                 ("page items", 1_140_000)),
}


_CUT = re.compile(r"the ([a-z ]+) budget was reached: (?:page (\d+) \(index \d+\)( and the pages after it| and others)? "
                  r"(?:is|are) incomplete|the list of pages is incomplete)")
_TAIL = {None: "", " and the pages after it": "+", " and others": "*"}


def cuts_of(messages) -> list[str]:
    """The cuts the warning texts name, as PINNED writes them."""
    return [f"{m.group(1)} {m.group(2)}{_TAIL[m.group(3)]}" if m.group(2) else f"{m.group(1)} list"
            for message in messages for m in _CUT.finditer(message)]


def as_pinned(name: str, row: dict) -> None:
    """The row's pages kept and cuts are those pinned for its case and entry,
    and its meters drew no more of the guarding budget than pinned."""
    entries, guard = PINNED[name]
    kept, cuts = entries[row["entry"]]
    assert (ranges(row.get("kept", [])), cuts_of(row["warnings"])) == (kept, cuts), (row["cpus"], row["entry"])
    if guard and "draws" in row:
        budget, most = guard
        assert used(row["draws"], budget) <= most, (row["entry"], budget, used(row["draws"], budget))


def params(kind: str):
    out = []
    for name, case in CASES.items():
        if case.kind != kind or not case.suite:
            continue
        marks = []
        if name in FAILS_TODAY:
            marks.append(pytest.mark.xfail(strict=True, reason=FAILS_TODAY[name]))
        if SANITIZED and case.big:
            marks.append(pytest.mark.skip(reason="large budgeted work: too slow under the sanitizers"))
        out.append(pytest.param(name, marks=marks, id=name))
    return out


def lost(case, row: dict) -> set[int]:
    return set(range(1, case.pages + 1)) - set(row["kept"])


@pytest.mark.parametrize("name", params("hostile"))
def test_a_crafted_file_is_cut_by_the_work_counted_and_names_every_page_it_cut(name):
    case = CASES[name]
    rows = runs(case, case.cpu, megabytes_of(case, case.entries), count_draws=True)
    for row in rows:
        assert "error" not in row, row["error"]
        within_memory(case, row)
        unnamed = lost(case, row) - named_pages(row["warnings"], case.pages)
        assert not unnamed, (row["cpus"], row["entry"], sorted(unnamed), row["warnings"])
        assert row.get("runs", [1])[0] == 1, (row["cpus"], row["entry"], row["runs"])
        if case.count:
            assert row["page_count"] == case.pages
        if "exports" in case.entries:
            assert row["tail"].endswith(".bmp")  # the palette was read
        if "decoded" in row:
            # Decoded at each export, the palette's lookup (a megabyte of
            # inflating) would make 2,000 times that: the writer decodes it
            # once for all of them.
            one, every = row["decoded"]
            assert 0 < every == one, row["decoded"]
        as_pinned(name, row)
        if "draws" in row:
            within_allowances(row)
    assert any("draws" in row or "decoded" in row for row in rows)
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one["kept"], one["warnings"]) == (every["kept"], every["warnings"])


# What a document-level call may fail with on a crafted file: an error that
# names the bound that cut its read.
CALL_ERRORS = {"labels": "ValueError: Failed to get page labels: decode error: page labels not read whole ("}


@pytest.mark.parametrize("name", params("call"))
def test_a_document_call_on_a_crafted_file_is_cut_by_the_work_counted(name):
    # A chain of Pages nodes, or of label tree nodes, each holding an array
    # of 400,000 (the labels: 200,000) zeros: every node read again for each
    # node below it would parse far more. The document's own work (its page
    # walk, count probe and label tree read) is bounded object by object, and
    # draws what is pinned.
    case = CASES[name]
    rows = runs(case, case.cpu, megabytes_of(case, case.entries), count_draws=True)
    for row in rows:
        within_memory(case, row)
        if "error" in row:
            assert row["error"].startswith(CALL_ERRORS.get(row["entry"], "no error allowed")), row
        # The root's Count: the walk cut short does not hide the page.
        as_pinned(name, row)
        if "draws" in row:
            assert row["draws"], row
            within_allowances(row)
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one.get("kept"), one.get("error")) == (every.get("kept"), every.get("error"))


@pytest.mark.parametrize("name", params("plain"))
def test_the_same_file_without_its_trigger_is_whole_and_quiet(name):
    case = CASES[name]
    for row in runs(case, case.cpu, megabytes_of(case, case.entries)):
        assert "error" not in row, row["error"]
        within_memory(case, row)
        assert (row["kept"], row["warnings"]) == (list(range(1, case.pages + 1)), []), (row["cpus"], row["entry"])
        if "exports" in case.entries:
            assert row["tail"].endswith(".bmp")


@pytest.mark.parametrize("name", params("shape"))
def test_a_real_shape_is_whole_and_quiet(name):
    # Their markers are drawn last, after every segment, symbol and cell.
    case = CASES[name]
    for row in runs(case, SHAPE_CPU, 3000):
        assert "error" not in row, row["error"]
        assert (row["kept"], row["warnings"]) == (list(range(1, case.pages + 1)), []), (row["cpus"], row["entry"])
        assert row.get("runs", [1])[0] == 1, (row["cpus"], row["entry"], row["runs"])


# The warning texts: a page's bound, a call's budget (the first page it cut
# and others after it), and the older form of a call's cut.
@pytest.mark.parametrize("messages, pages, named", [
    (["the page items budget was reached: page 3 is incomplete"], 5, {3}),
    (["the page items budget was reached: page 3 (index 2) is incomplete"], 5, {3}),
    (["the page items budget was reached: page 3 (index 2) and others are incomplete"], 5, {3, 4, 5}),
    (["the page items budget was reached: page 1 and others are incomplete"], 4, {1, 2, 3, 4}),
    (["the page items budget was reached: page 3 and the pages after it are incomplete"], 5, {3, 4, 5}),
    (["the page items budget was reached: page 1 is incomplete",
      "the page items budget was reached: page 4 (index 3) and others are incomplete"], 5, {1, 4, 5}),
    (["the page items budget was reached: page 3 (index 7) is incomplete", "something else"], 5, set()),
])
def test_the_warning_parser_reads_every_form(messages, pages, named):
    assert named_pages(messages, pages) == named
