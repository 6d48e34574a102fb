"""The files of issue 52 (fixtures/meter_cases.py), each run in a child
process on one CPU and on all, through the entry point the issue names.

- A crafted file ends within 5 s of CPU (the heaviest within twice what
  they were measured to take, 10 s) and 1 GiB on each setting (2 GiB
  through extract_pages, whose result the child holds), gives
  the same pages and warnings on both, and every page that lost its marker
  is named by a LimitWarning; where the case counts page runs, no page
  runs twice.
- The same file without its trigger keeps every page, with no warning, as
  fast.
- The real shapes (a CAD drawing, maps, a sheet, pages of words, a drawing
  set whose sheets share one plan) come out whole, with no warning.
- 2,000 exports of one image through the Python ImageWriter take under a
  second of CPU.

A case that fails on the build these tests were written against is marked
xfail(strict): the mend that makes it pass removes the mark. The large real
documents (the 2,000-page report, the phone book, the scans) are measured
by bench/meter_cases.py only.
"""

from __future__ import annotations

import json

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.meter_cases import CASES, child_code, named_pages

CPU_SECONDS = 5
EXPORT_CPU_SECONDS = 1
MEGABYTES = 1024
PAGES_MEGABYTES = 2048
# The sanitizer build runs everything about ten times slower, and its
# memory cannot be limited (see fixtures/limited.py).
SLOWDOWN = 10 if SANITIZED else 1

# What each case did on the build these tests were written against (main at
# 46b3e79; bench/meter_cases.py, 60 s timeout, 6 GiB, 1 CPU / 8 CPUs).
FAILS_TODAY: dict[str, str] = {}


def megabytes_of(entries) -> int:
    """The memory a child running these entry points may use."""
    return PAGES_MEGABYTES if "pages" in entries else MEGABYTES


def runs(case, seconds: float, megabytes: int) -> list[dict]:
    """The child's rows: one per CPU setting and entry point."""
    settings = 2 * len(case.entries)
    # Each run may take its budget and a second more; the child as a whole
    # all of them and two (and as much again to count page runs).
    budget = seconds * SLOWDOWN
    out = run_limited(child_code(case, run_cpu_seconds=budget), data=case.build(),
                      seconds=int(settings * seconds * (2 if case.runs else 1)) + 2, megabytes=megabytes)
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert len(rows) == settings, out
    return rows


def within(row: dict, seconds: float) -> None:
    assert "error" not in row, row["error"]
    within_budgets(row, seconds)


def within_budgets(row: dict, seconds: float) -> None:
    assert row.get("error") != "MemoryError", row
    assert row["user"] + row["sys"] <= seconds * SLOWDOWN, row
    if not SANITIZED:
        assert row["peak_mb"] <= megabytes_of([row["entry"]]), row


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
def test_a_crafted_file_ends_within_budget_and_names_every_page_it_cut(name):
    case = CASES[name]
    seconds = EXPORT_CPU_SECONDS if "exports" in case.entries else case.cpu
    rows = runs(case, seconds, megabytes_of(case.entries))
    for row in rows:
        within(row, seconds)
        unnamed = lost(case, row) - named_pages(row["warnings"], case.pages)
        assert not unnamed, (row["cpus"], row["entry"], sorted(unnamed), row["warnings"])
        assert row.get("runs", [1])[0] == 1, (row["cpus"], row["entry"], row["runs"])
        if case.count:
            assert row["page_count"] == case.pages
        if "exports" in case.entries:
            assert row["tail"].endswith(".bmp")  # the palette was read
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one["kept"], one["warnings"]) == (every["kept"], every["warnings"])


# What a document-level call may fail with on a crafted file: an error that
# names the bound that cut its read.
CALL_ERRORS = {"labels": "ValueError: Failed to get page labels: decode error: page labels not read whole (call "}


@pytest.mark.parametrize("name", params("call"))
def test_a_document_call_on_a_crafted_file_ends_within_budget(name):
    case = CASES[name]
    rows = runs(case, CPU_SECONDS, megabytes_of(case.entries))
    for row in rows:
        within_budgets(row, CPU_SECONDS)
        if "error" in row:
            assert row["error"].startswith(CALL_ERRORS.get(row["entry"], "no error allowed")), row
        elif row["entry"] == "page_count":
            # The root's Count: the walk cut short does not hide the page.
            assert row["kept"] == list(range(1, case.pages + 1)), row
    for entry in case.entries:
        one, every = (r for r in rows if r["entry"] == entry)
        assert (one.get("kept"), one.get("error")) == (every.get("kept"), every.get("error"))


@pytest.mark.parametrize("name", params("plain"))
def test_the_same_file_without_its_trigger_is_whole_and_quiet(name):
    case = CASES[name]
    seconds = EXPORT_CPU_SECONDS if "exports" in case.entries else CPU_SECONDS
    for row in runs(case, seconds, megabytes_of(case.entries)):
        within(row, seconds)
        assert (row["kept"], row["warnings"]) == (list(range(1, case.pages + 1)), []), (row["cpus"], row["entry"])
        if "exports" in case.entries:
            assert row["tail"].endswith(".bmp")


@pytest.mark.parametrize("name", params("shape"))
def test_a_real_shape_is_whole_and_quiet(name):
    # Their markers are drawn last, after every segment, symbol and cell.
    case = CASES[name]
    for row in runs(case, 30, 3000):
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
