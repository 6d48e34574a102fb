"""The files of issue 52 (fixtures/meter_cases.py), each run in a child
process on one CPU and on all, through the entry point the issue names.

- A crafted file is cut by the work the library counted: the same call
  through the test kit reports what its meters drew, and no meter drew more
  than its allowance; where a bound of one page is the guard, the call
  counted no more than that bound lets its pages count (BOUNDS); the text
  holds no more glyphs than the call counted items. It keeps within 1 GiB on
  each setting (2 GiB through extract_pages, whose result the child holds),
  gives the same pages and warnings on both, and every page that lost its
  marker is named by a LimitWarning; where the case counts page runs, no
  page runs twice.
- A document-level call on a crafted file: the document's own meters drew
  no more than their allowances.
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
documents (the 2,000-page report, the phone book, the scans) are measured
by bench/meter_cases.py only.
"""

from __future__ import annotations

import json
import re

import pytest

from fixtures.counted import over_allowance, page_limits, used
from fixtures.limited import SANITIZED, run_limited
from fixtures.meter_cases import CASES, child_code, named_pages

MEGABYTES = 1024
PAGES_MEGABYTES = 2048
# The CPU seconds one run of a real shape takes on a quiet machine, at most
# (a sheet of the drawing set through extract_pages, with its page runs
# counted beside it: 7.6 s each).
SHAPE_CPU = 15

# What each case did on the build these tests were written against (main at
# 46b3e79; bench/meter_cases.py, 60 s timeout, 6 GiB, 1 CPU / 8 CPUs).
FAILS_TODAY: dict[str, str] = {}


def megabytes_of(entries) -> int:
    """The memory a child running these entry points may use."""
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


def within_memory(row: dict) -> None:
    assert row.get("error") != "MemoryError", row
    if not SANITIZED:
        assert row["peak_mb"] <= megabytes_of([row["entry"]]), row


def within_allowances(row: dict) -> None:
    """No meter of the row's call (see the child's draws) drew more than its
    allowance, and its text holds no more glyphs than the call counted
    items: every glyph kept was counted."""
    assert not over_allowance(row["draws"]), (row["cpus"], row["entry"], over_allowance(row["draws"]))
    if row["entry"] in ("text", "pages", "process_page") and "glyphs" in row:
        assert row["glyphs"] <= used(row["draws"], "call items"), row


def paints(case, data: bytes, limits: dict) -> int:
    # Each page paints 27 times a form of 262,144 glyphs after 900 KiB of
    # stored filler that makes no item (or one, or a few per hundred bytes):
    # 7.1 million items a page without the page's item bound (283 million
    # for 40 pages, within the call's items allowance, which the filler's
    # stored bytes raise to some 950 million). The page keeps its bound and
    # what the content that made items buys, the filler buying none: a few
    # times the bound, far below the paints.
    return 4 * case.pages * limits["kMaxItemsPerPage"]


def items_bought(case, data: bytes, limits: dict) -> int:
    # A page's items: its bound, and what its content's stored bytes buy
    # (here, at most every byte of the file).
    return case.pages * (limits["kMaxItemsPerPage"] + limits["kItemsPerStoredByte"] * len(data))


# Where a bound of one page or one stream is the guard, the call's
# allowances lie far above what the file would make: what the call may
# count then, by the page limits, the file and its pages. name: (budget,
# bound). The other crafted files are guarded by the call's (or the
# document's own) allowances, which within_allowances asserts for every
# case: page boxes, resources, page dictionaries or fonts held in large
# arrays and object streams (parsed bytes and resource entries that each
# page would parse or copy again), the page walk's and label tree's chains
# (the walk's parsed bytes), fonts' maps and widths (font bytes), 32 pages
# of 2^26 operators (2 billion operators against the call's 17 million and
# 512 a stored byte), 30 pages of a form of 262,144 glyphs (7.9 million
# items, cut at the call's items), a staircase of words (layout steps),
# and forms whose resources are read at every paint.
BOUNDS = {
    **{name: ("call items", paints) for name in CASES if re.fullmatch(r"\w+_then_paints(_40)?", name)},
    # 6 million one-pixel inline images on one page: 6 million items.
    "inline_images": ("call items", items_bought),
    # 60 paths, each after setting a dash array of a million numbers: the
    # items pay for the arrays, 60 million without the page's bound.
    "dashed_paths_each": ("call items", items_bought),
    # 20 pages, each painting 800,000 times a form that draws nothing: 16
    # million paints; each page paints no more forms than its bound.
    "comments_then_empty_paints": ("call operators",
                                   lambda case, data, limits: 4 * case.pages * limits["kMaxFormsPerPage"]),
    # 20 pages, each its own Flate bomb of 250 MiB of blanks in two stages:
    # 5 GiB decoded (within the call's content allowance of 10 GB, which
    # the file's stored bytes buy). Each stage of each stream inflates no
    # further than its stored bytes allow.
    "bomb_pages": ("call content bytes",
                   lambda case, data, limits: 2 * limits["kMaxContentInflationPerByte"] * len(data)),
}


def params(kind: str):
    out = []
    for name, case in CASES.items():
        if case.kind != kind:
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
    rows = runs(case, case.cpu, megabytes_of(case.entries), count_draws=True)
    for row in rows:
        assert "error" not in row, row["error"]
        within_memory(row)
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
        if "draws" in row:
            within_allowances(row)
            if name in BOUNDS:
                budget, bound = BOUNDS[name]
                assert used(row["draws"], budget) <= bound(case, case.build(), page_limits()), (row["entry"], budget)
    assert any("draws" in row or "decoded" in row for row in rows)
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one["kept"], one["warnings"]) == (every["kept"], every["warnings"])


# What a document-level call may fail with on a crafted file: an error that
# names the bound that cut its read.
CALL_ERRORS = {"labels": "ValueError: Failed to get page labels: decode error: page labels not read whole (call "}


@pytest.mark.parametrize("name", params("call"))
def test_a_document_call_on_a_crafted_file_is_cut_by_the_work_counted(name):
    # A chain of Pages nodes, or of label tree nodes, each holding an array
    # of 400,000 zeros: every node read again for each node below it would
    # parse gigabytes. The document's own meters (its page walk, count
    # probe and label tree read) draw no more than their allowances.
    case = CASES[name]
    rows = runs(case, case.cpu, megabytes_of(case.entries), count_draws=True)
    for row in rows:
        within_memory(row)
        if "error" in row:
            assert row["error"].startswith(CALL_ERRORS.get(row["entry"], "no error allowed")), row
        elif row["entry"] == "page_count":
            # The root's Count: the walk cut short does not hide the page.
            assert row["kept"] == list(range(1, case.pages + 1)), row
        if "draws" in row:
            assert row["draws"], row
            within_allowances(row)
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one.get("kept"), one.get("error")) == (every.get("kept"), every.get("error"))


@pytest.mark.parametrize("name", params("plain"))
def test_the_same_file_without_its_trigger_is_whole_and_quiet(name):
    case = CASES[name]
    for row in runs(case, case.cpu, megabytes_of(case.entries)):
        assert "error" not in row, row["error"]
        within_memory(row)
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


# The warning texts of today and those being added.
@pytest.mark.parametrize("messages, pages, named", [
    (["the page items budget was reached: page 3 is incomplete"], 5, {3}),
    (["the call items budget was reached: page 3 and the pages after it are incomplete"], 5, {3, 4, 5}),
    (["the page items budget was reached: page 3 (index 2) is incomplete"], 5, {3}),
    (["the call items budget was reached: page 3 (index 2) and the pages after it are incomplete"], 5, {3, 4, 5}),
    (["the page items budget was reached: page 1 and others are incomplete"], 4, {1, 2, 3, 4}),
    (["the page items budget was reached: page 1 is incomplete",
      "the call items budget was reached: page 4 and the pages after it are incomplete"], 5, {1, 4, 5}),
    (["the page items budget was reached: page 3 (index 7) is incomplete", "something else"], 5, set()),
])
def test_the_warning_parser_reads_every_form(messages, pages, named):
    assert named_pages(messages, pages) == named
