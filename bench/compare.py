"""Two builds side by side: the current checkout (HEAD, uncommitted changes
included) against another commit (BASE), measured in one run, printed as a
table of both figures and their ratio (HEAD/BASE).

    make bench-compare BASE=<commit> [COMPARE_ARGS="--rounds 1 --only fonts"]
    python bench/compare.py --base <commit> [--rounds N] [--only NAME ...] [--json FILE]

BASE is checked out in a git worktree, build/compare/base-<sha> (kept, and
reused when the same commit is asked for again), and built in the worktree's
own build/compare/base; HEAD is built in build/compare/head, at the same
depth under its sources, so that ccache serves both with the files the two
commits share. Both are Release
builds of _tessera and tessera_cmaps made by the same CMake and Ninja (those
of the interpreter's environment) through ccache, installed with their CMap
data and the scrivlet sources into a site directory of their own; neither
relies on an installed package. The corpus files missing are fetched first
(scripts/fetch-corpus --all).

Every figure comes from a fresh child process run with PYTHONPATH set to one
build's site. The two builds take turns, task by task, the first of the pair
alternating from round to round, and each figure is the minimum over the
rounds: wall times on a shared machine swing twice over under load, CPU
times far less. CPU time is user + system of the whole process (all its
threads) over the measured part, from time.process_time in the child, and
minor page faults are its ru_minflt over the same part.
Peak memory is the child's own high-water mark (VmHWM; ru_maxrss would carry
over the parent's through exec); a growth is that mark over the resident
size where the measured part starts, the mark being reset there
(/proc/self/clear_refs). "1 CPU" pins the child to one CPU (the first of
this process's mask, the same for both builds) before the module is loaded
(the library sizes its worker pools from the affinity mask); "all" keeps
every CPU of this process's mask.

The tasks (--only takes these names):
  loop      one page's extract_text(data) (a page of one line of text, so
            that what a call costs beside its page shows) 2000 times on the
            main thread, and on a second thread: CPU and wall microseconds
            per call; the threads
            the process created per call, counted as clone and clone3 calls by
            strace -f (once per build, beside the timed rounds: the calls of a
            child making no call subtracted from those of a child making them)
  small     extract_text_from_path over 500 one-page files (corpus pages split
            by qpdf, under 100 KB, kept in build/compare/small): CPU seconds
  notation, fullrefman, octave (long: all three)
            the longest documents, on 1 CPU and on all: extract_text,
            extract_pages with every item of every page visited, the table
            stream (extract_tables_stream_from_document over each page's
            MediaBox) drained: CPU seconds, peak MB, minor page faults
  walk      a 600,000-page document (bench/page_tree_doc.py, fan-out 200)
            opened, then extract_pages_async_from_document(doc, maxpages=1)
            read to its end: CPU seconds and peak growth over the open document
  fonts     one page in a font whose ToUnicode map has 400,000 entries, and
            one whose CIDFont W array has 180,000 widths: process_page on 16
            threads at once over one open document, and on 1: CPU seconds and
            peak growth, with the 16/1 ratios
  corpus    extract_text_from_path over corpus/*.pdf on 1 CPU: the CPU
            seconds of the files, summed (each file's minimum over the rounds)
  import    the CPU of a child importing _tessera less that of one that does
            not, and the import timed inside the child (ten children of each
            kind a round, the builds alternating child by child)
  make      the time extract_pages_async(data) takes to return on the one-line
            page of `loop`, called from a coroutine of a running event loop,
            each stream then read to its end (MAKES makes): median and 90th
            percentile microseconds, with the machine as it is, and with a
            CPU-bound process per CPU beside the child
A task that BASE cannot run (a function it lacks) shows "n/a".
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "build" / "compare"
CORPUS = ROOT / "corpus"
sys.path.insert(0, str(ROOT / "python" / "tests"))

from fixtures.limited import PEAK_KB, ChildRun, run_command  # noqa: E402
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document  # noqa: E402
from page_tree_doc import write_page_tree_pdf  # noqa: E402

LONG_DOCS = {"notation": CORPUS / "bench" / "notation.pdf", "fullrefman": CORPUS / "fullrefman.pdf",
             "octave": CORPUS / "octave.pdf"}
GROUPS = ("loop", "small", *LONG_DOCS, "walk", "fonts", "corpus", "import", "make")
LOOP_CALLS = 2000
SMALL_FILES = 500
SMALL_MAX_BYTES = 100 * 1024
SMALL_PAGES_PER_SOURCE = 60
TREE_PAGES, TREE_FANOUT = 600_000, 200
TOUNICODE_ENTRIES = 400_000
WIDTH_ENTRIES = 180_000
FONT_THREADS = 16
CHILD_WALL_SECONDS = 1800.0
MAKES = 300


# ---------------------------------------------------------------- builds

def git(*args: str, cwd: Path = ROOT) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def default_base() -> str:
    """The merge-base with origin/main (or main); HEAD~1 when that is HEAD
    itself and the checkout holds no change."""
    for ref in ("origin/main", "main"):
        try:
            base = git("merge-base", "HEAD", ref)
        except subprocess.CalledProcessError:
            continue
        if base != git("rev-parse", "HEAD") or git("status", "--porcelain", "--untracked-files=no"):
            return base
        break
    return git("rev-parse", "HEAD~1")


@dataclass
class Build:
    role: str  # "BASE" or "HEAD"
    label: str
    site: Path


def tool(name: str) -> str:
    """CMake or Ninja of the interpreter's environment, else of the PATH."""
    local = Path(sys.executable).parent / name
    found = str(local) if local.exists() else shutil.which(name)
    if not found:
        sys.exit(f"bench-compare: {name} not found (make setup installs it)")
    return found


def build_site(src: Path, tree: Path, jobs: int) -> Path:
    """Builds the checkout `src` in `tree` and installs it into tree/site."""
    cmake = tool("cmake")
    env = dict(os.environ)
    # Paths relative to the checkout in ccache's keys: HEAD's tree and a
    # BASE worktree's lie at the same depth under their sources, so the files
    # the two commits share compile once.
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "1")
    tree.mkdir(parents=True, exist_ok=True)
    log = tree / "build.log"
    steps = []
    if not (tree / "build.ninja").exists():
        steps.append([cmake, "-S", str(src), "-B", str(tree), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
                      "-DCMAKE_BUILD_TYPE=Release", "-DTESSERA_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"])
    steps.append([cmake, "--build", str(tree), "-j", str(jobs), "--target", "_tessera", "tessera_cmaps"])
    steps.append([cmake, "--install", str(tree), "--component", "python", "--prefix", str(tree / "site")])
    with open(log, "w") as out:
        for step in steps:
            if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT, env=env).returncode != 0:
                out.close()
                sys.exit(f"bench-compare: building {src} failed; the end of {log}:\n"
                         + "".join(log.read_text(errors="replace").splitlines(keepends=True)[-30:]))
    for module in (src / "python" / "scrivlet").glob("*.py"):
        shutil.copy(module, tree / "site" / "scrivlet" / module.name)
    return tree / "site"


def build_base(ref: str, jobs: int) -> Build:
    sha = git("rev-parse", "--verify", f"{ref}^{{commit}}")
    short = sha[:12]
    work = OUT / f"base-{short}"
    tree = work / "build" / "compare" / "base"
    done = tree / "site" / ".built"
    if not (done.exists() and done.read_text() == sha):
        if not (work / ".git").exists():
            # -f: a worktree of the same path whose directory was removed
            # (make clean) is still registered.
            git("worktree", "add", "-f", "--detach", str(work), sha)
        status(f"building BASE {short} in {work.relative_to(ROOT)}")
        start = time.monotonic()
        build_site(work, tree, jobs)
        done.write_text(sha)
        status(f"built BASE {short} ({time.monotonic() - start:.0f} s)", end=True)
    return Build("BASE", f"{ref} ({short})" if not sha.startswith(ref) else short, tree / "site")


def build_head(jobs: int) -> Build:
    status("building HEAD in build/compare/head")
    start = time.monotonic()
    site = build_site(ROOT, OUT / "head", jobs)
    status(f"built HEAD ({time.monotonic() - start:.0f} s)", end=True)
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return Build("HEAD", git("rev-parse", "--short=12", "HEAD") + (" with uncommitted changes" if dirty else ""),
                 site)


def status(message: str, end: bool = False) -> None:
    """Progress on standard error: one line rewritten on a terminal."""
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K" + message + ("\n" if end else ""))
    elif end:
        sys.stderr.write(message + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------- inputs

def fetch_corpus() -> None:
    """Fetches the corpus files missing (every set: tests, tables, fidelity,
    bench); without a network the tasks use what is there."""
    run = subprocess.run([str(ROOT / "scripts" / "fetch-corpus"), "--all"], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"bench-compare: corpus not fully fetched:\n{run.stderr.strip()}", file=sys.stderr)


def one_page_file() -> Path:
    """A page of one line of text."""
    out = OUT / "one-line-page.pdf"
    if not out.exists():
        OUT.mkdir(parents=True, exist_ok=True)
        w = PDFWriter()
        add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td (A page of one line of text.) Tj ET"])
        out.write_bytes(w.write())
    return out


def qpdf(args: list[str]) -> None:
    # Exit status 3: done, with warnings about the input.
    run = subprocess.run(["qpdf", *args], capture_output=True, text=True)
    if run.returncode not in (0, 3):
        raise RuntimeError(f"qpdf {' '.join(args)}: {run.stderr.strip()}")


def small_files() -> list[Path]:
    """SMALL_FILES one-page files under SMALL_MAX_BYTES, made once: the first
    SMALL_PAGES_PER_SOURCE pages of each corpus file (corpus/*.pdf, then
    tables/, then fidelity/, each sorted) split by qpdf, taken in turn, one
    page of each source per turn, in page order."""
    folder = OUT / "small"
    listing = folder / "files.txt"
    if listing.exists():
        files = [folder / name for name in listing.read_text().split()]
        if all(f.exists() for f in files):
            return files
    shutil.rmtree(folder, ignore_errors=True)
    split = folder / "split"
    split.mkdir(parents=True)
    sources = [p for sub in ("", "tables", "fidelity") for p in sorted((CORPUS / sub).glob("*.pdf"))]
    kept: list[list[Path]] = []
    for source in sources:
        pages = int(subprocess.run(["qpdf", "--show-npages", str(source)], capture_output=True,
                                   text=True).stdout.strip() or 0)
        if pages == 0:
            continue
        stem = f"{source.parent.name}-{source.stem}" if source.parent != CORPUS else source.stem
        qpdf(["--empty", "--pages", str(source), f"1-{min(pages, SMALL_PAGES_PER_SOURCE)}", "--", "--split-pages",
              str(split / f"{stem}-p%d.pdf")])
        made = sorted(split.glob(f"{stem}-p*.pdf"), key=lambda p: int(p.stem.rsplit("-p", 1)[1]))
        kept.append([p for p in made if p.stat().st_size < SMALL_MAX_BYTES])
    chosen: list[Path] = []
    while len(chosen) < SMALL_FILES and any(kept):
        for pages in kept:
            if pages and len(chosen) < SMALL_FILES:
                chosen.append(pages.pop(0))
    files = []
    for path in chosen:
        files.append(path.rename(folder / path.name))
    shutil.rmtree(split)
    listing.write_text("".join(f"{f.name}\n" for f in files))
    return files


def page_tree_file() -> Path:
    out = OUT / f"page-tree-{TREE_PAGES}-{TREE_FANOUT}.pdf"
    if not out.exists():
        part = out.with_suffix(".part")
        write_page_tree_pdf(part, TREE_PAGES, TREE_FANOUT)
        part.rename(out)
    return out


FONT_DESCRIPTOR = {"Type": Name("FontDescriptor"), "FontName": Name("Bench"), "Flags": 4,
                   "FontBBox": [0, -200, 1000, 800], "ItalicAngle": 0, "Ascent": 800, "Descent": -200,
                   "CapHeight": 700, "StemV": 80}


def tounicode_cmap(entries: int) -> bytes:
    """A ToUnicode map of `entries` bfchar entries, each its own code (those
    past 0xFFFF written in three bytes) to its own character of the CJK
    blocks, a hundred to a block."""
    lines = [b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
             b"/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
             b"/CMapName /Adobe-Identity-UCS def /CMapType 2 def",
             b"2 begincodespacerange <0000> <FFFF> <010000> <FFFFFF> endcodespacerange"]
    for start in range(0, entries, 100):
        block = range(start, min(start + 100, entries))
        lines.append(b"%d beginbfchar" % len(block))
        lines.extend(b"<%04X> <%04X>" % (code, 0x3400 + code % 0x6C00) if code <= 0xFFFF
                     else b"<%06X> <%04X>" % (code, 0x3400 + code % 0x6C00) for code in block)
        lines.append(b"endbfchar")
    lines.append(b"endcmap CMapName currentdict /CMap defineresource pop end end")
    return b"\n".join(lines) + b"\n"


def font_file(kind: str) -> Path:
    """One page of text in a Type0 font (Identity-H, a CIDFontType2 without
    a program): with a ToUnicode map of TOUNICODE_ENTRIES entries
    ("tounicode"), or with a W array of WIDTH_ENTRIES widths, lists of a
    hundred at CIDs 0, 100, ... ("widths")."""
    out = OUT / (f"font-tounicode-{TOUNICODE_ENTRIES}.pdf" if kind == "tounicode"
                 else f"font-widths-{WIDTH_ENTRIES}.pdf")
    if out.exists():
        return out
    w = PDFWriter()
    cid_font = {"Type": Name("Font"), "Subtype": Name("CIDFontType2"), "BaseFont": Name("Bench"),
                "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity", "Supplement": 0},
                "FontDescriptor": w.add(dict(FONT_DESCRIPTOR)), "DW": 500, "CIDToGIDMap": Name("Identity")}
    if kind == "tounicode":
        to_unicode = tounicode_cmap(TOUNICODE_ENTRIES)
        codes = [(i * 7919) % 0xFFFF + 1 for i in range(60)]
    else:
        to_unicode = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                      b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                      b"1 beginbfrange <0020> <007E> <0020> endbfrange\n"
                      b"endcmap CMapName currentdict /CMap defineresource pop end end\n")
        widths: list = []
        for start in range(0, WIDTH_ENTRIES, 100):
            widths += [start, [400 + (start + i) % 500 for i in range(min(100, WIDTH_ENTRIES - start))]]
        cid_font["W"] = widths
        codes = [0x20 + i % 0x5F for i in range(60)]
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("Bench"),
                  "Encoding": Name("Identity-H"), "DescendantFonts": [w.add(cid_font)],
                  "ToUnicode": w.add(Stream({}, to_unicode, compress=True))})
    text = b"".join(b"%04X" % c for c in codes)
    content = b"BT /F1 10 Tf 12 TL 36 760 Td " + b" ".join(b"<%s> Tj T*" % text for _ in range(50)) + b" ET"
    add_simple_document(w, [content], resources={"Font": {"F1": font}}, compress_content=True)
    part = out.with_suffix(".part")
    part.write_bytes(w.write())
    part.rename(out)
    return out


# ---------------------------------------------------------------- children

# The child: pins itself when asked, loads the build's module, runs one task
# and prints what it measured as JSON ({"missing": name} when the build lacks
# a function the task needs).
CHILD = PEAK_KB + r'''
import json, os, resource, sys, threading, time
params = json.loads(sys.argv[1])
if params.get("cpus") == "1":
    os.sched_setaffinity(0, {params["cpu"]})
import _tessera
assert os.path.dirname(_tessera.__file__) == params["site"], _tessera.__file__

def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

def reset_peak():
    """Resets the high-water mark to the resident size, which it returns."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kb("VmRSS")

def minflt():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def walk(items):
    count = 0
    for item in items:
        count += 1
        if hasattr(item, "__iter__"):
            count += walk(item)
    return count

def loop(params, out):
    data = open(params["path"], "rb").read()
    extract_text, calls = _tessera.extract_text, params["calls"]
    def run():
        cpu, wall = time.process_time(), time.perf_counter()
        for _ in range(calls):
            extract_text(data)
        out["cpu_us"] = (time.process_time() - cpu) * 1e6 / max(calls, 1)
        out["wall_us"] = (time.perf_counter() - wall) * 1e6 / max(calls, 1)
    if params["thread"]:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()

def small(params, out):
    extract = _tessera.extract_text_from_path
    cpu = time.process_time()
    for path in params["files"]:
        extract(path)
    out["cpu"] = time.process_time() - cpu

def long_doc(params, out):
    data = open(params["path"], "rb").read()
    if params["entry"] == "text":
        run = lambda: len(_tessera.extract_text(data))
    elif params["entry"] == "pages":
        run = lambda: walk(_tessera.extract_pages(data))
    else:
        doc = _tessera.PDFDocument(data)
        geoms = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in doc.get_pages()]
        run = lambda: sum(1 for _ in _tessera.extract_tables_stream_from_document(doc, geoms))
    faults, cpu = minflt(), time.process_time()
    out["count"] = run()
    out["cpu"] = time.process_time() - cpu
    out["minflt"] = minflt() - faults
    out["peak_mb"] = peak_kb() / 1024

def page_walk(params, out):
    import asyncio
    doc = _tessera.PDFDocument(open(params["path"], "rb").read())
    async def drain():
        n = 0
        async for _ in _tessera.extract_pages_async_from_document(doc, maxpages=1):
            n += 1
        return n
    rss, cpu = reset_peak(), time.process_time()
    out["pages"] = asyncio.run(drain())
    out["cpu"] = time.process_time() - cpu
    out["growth_mb"] = (peak_kb() - rss) / 1024

def font(params, out):
    doc = _tessera.PDFDocument(open(params["path"], "rb").read())
    page = doc.get_pages()[0]
    barrier = threading.Barrier(params["threads"])
    items = []
    def work():
        barrier.wait()
        items.append(walk(_tessera.process_page(doc, page)))
    threads = [threading.Thread(target=work) for _ in range(params["threads"])]
    rss, cpu = reset_peak(), time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out["cpu"] = time.process_time() - cpu
    out["growth_mb"] = (peak_kb() - rss) / 1024
    out["items"] = sorted(set(items))

def corpus(params, out):
    out["cpu"] = []
    for path in params["files"]:
        cpu = time.process_time()
        _tessera.extract_text_from_path(path)
        out["cpu"].append(time.process_time() - cpu)

def make(params, out):
    import asyncio, subprocess
    data = open(params["path"], "rb").read()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(params["busy"])]
    try:
        time.sleep(0.2 if busy else 0)  # the busy processes are spinning
        async def serve():
            times = []
            for _ in range(params["makes"]):
                start = time.perf_counter()
                stream = _tessera.extract_pages_async(data)
                times.append(time.perf_counter() - start)
                async for _ in stream:
                    pass
            return sorted(times)
        times = asyncio.run(serve())
    finally:
        for p in busy:
            p.kill()
            p.wait()
    out["median_us"] = times[len(times) // 2] * 1e6
    out["p90_us"] = times[len(times) * 9 // 10] * 1e6

missing = [name for name in params["needs"] if not hasattr(_tessera, name)]
out = {"missing": missing} if missing else {}
if not missing:
    globals()[params["task"]](params, out)
print(json.dumps(out))
'''


class Missing(Exception):
    """The build lacks a function the task needs."""


class ChildFailed(Exception):
    pass


def child_env(build: Build) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(build.site)
    return env


def result(run: ChildRun, what: str) -> dict:
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    if run.returncode != 0 or not lines:
        how = ("hung" if run.hung else "timed out") if run.returncode is None else f"exit status {run.returncode}"
        raise ChildFailed(f"{what}: {how}: {run.stderr.strip()[-1500:]}")
    out = json.loads(lines[-1])
    if out.get("missing"):
        raise Missing(", ".join(out["missing"]))
    return out


def run_task(build: Build, params: dict) -> dict:
    params = {"site": str(build.site), "cpu": min(os.sched_getaffinity(0)), **params}
    run = run_command([sys.executable, "-c", CHILD, json.dumps(params)], env=child_env(build),
                      wall_seconds=CHILD_WALL_SECONDS)
    return result(run, f"{build.role} {params['task']}")


def clone_calls(build: Build, params: dict, trace: Path) -> int:
    """clone and clone3 calls of the child running `params`, and of its threads."""
    params = {"site": str(build.site), **params}
    run = run_command(["strace", "-f", "-qq", "-c", "--seccomp-bpf", "-e", "trace=clone,clone3", "-o", str(trace),
                       sys.executable, "-c", CHILD, json.dumps(params)], env=child_env(build),
                      wall_seconds=CHILD_WALL_SECONDS)
    result(run, f"{build.role} strace {params['task']}")
    calls = 0
    for line in trace.read_text().splitlines():
        parts = line.split()
        if parts and parts[-1] in ("clone", "clone3"):
            calls += int(parts[3])
    return calls


# ---------------------------------------------------------------- tasks

@dataclass
class Measure:
    key: str
    label: str
    unit: str  # "us", "s", "ms", "MB", "count", "per call", "x"


@dataclass
class Derived:
    """A row computed from two measures' minima: a / b, or a - b."""
    key: str
    label: str
    unit: str
    a: str
    b: str
    op: str  # "/" or "-"

    def value(self, a: float | None, b: float | None) -> float | None:
        if a is None or b is None or (self.op == "/" and b == 0):
            return None
        return a / b if self.op == "/" else a - b


@dataclass
class Task:
    group: str
    measures: list[Measure]
    # Runs the task once for a build in round `r`: measure key to value.
    # A paired task runs for both builds at once, its children alternating
    # one by one: run(builds, r) gives each build's role its measures.
    run: Callable
    derived: list[Derived] = field(default_factory=list)
    paired: bool = False


def make_tasks(groups: set[str]) -> list[Task]:
    tasks: list[Task] = []
    ncpu = len(os.sched_getaffinity(0))

    if "loop" in groups:
        page = one_page_file()
        has_strace = shutil.which("strace") is not None
        for thread in (False, True):
            where = "second thread" if thread else "main thread"
            name = f"1-page extract_text x{LOOP_CALLS}, {where}"
            params = {"task": "loop", "path": str(page), "calls": LOOP_CALLS, "thread": thread,
                    "needs": ["extract_text"]}

            def run(build: Build, r: int, params=params) -> dict:
                out = run_task(build, params)
                got = {"cpu": out["cpu_us"], "wall": out["wall_us"]}
                if r == 0 and has_strace:
                    trace = OUT / f"strace-{build.role}.txt"
                    made = clone_calls(build, params, trace) - clone_calls(build, {**params, "calls": 0}, trace)
                    got["threads"] = made / LOOP_CALLS
                return got

            tasks.append(Task("loop", [Measure("cpu", f"{name}: CPU us/call", "us"),
                                       Measure("wall", f"{name}: wall us/call", "us"),
                                       Measure("threads", f"{name}: threads created/call", "per call")], run))

    if "small" in groups:
        files = small_files()
        params = {"task": "small", "files": [str(f) for f in files], "needs": ["extract_text_from_path"]}
        tasks.append(Task("small", [Measure("cpu", f"{len(files)} small files, extract_text_from_path: CPU s", "s")],
                          lambda build, r, params=params: {"cpu": run_task(build, params)["cpu"]}))

    entries = {"text": ("extract_text", ["extract_text"]),
               "pages": ("extract_pages + walk", ["extract_pages"]),
               "tables": ("table stream", ["PDFDocument", "extract_tables_stream_from_document"])}
    for name, path in LONG_DOCS.items():
        if name not in groups:
            continue
        if not path.exists():
            print(f"bench-compare: {path.relative_to(ROOT)} missing; its rows are left out", file=sys.stderr)
            continue
        for entry, (title, needs) in entries.items():
            for cpus in ("1", "all"):
                label = f"{name} {title}, {'1 CPU' if cpus == '1' else f'{ncpu} CPUs'}"
                params = {"task": "long_doc", "path": str(path), "entry": entry, "cpus": cpus, "needs": needs}
                tasks.append(Task(name, [Measure("cpu", f"{label}: CPU s", "s"),
                                         Measure("peak", f"{label}: peak MB", "MB"),
                                         Measure("minflt", f"{label}: minor faults", "count")],
                                  lambda build, r, params=params: pick(run_task(build, params),
                                                                   cpu="cpu", peak="peak_mb", minflt="minflt")))

    if "walk" in groups:
        params = {"task": "page_walk", "path": str(page_tree_file()),
                "needs": ["PDFDocument", "extract_pages_async_from_document"]}
        label = f"{TREE_PAGES:,}-page index walk, async maxpages=1"
        tasks.append(Task("walk", [Measure("cpu", f"{label}: CPU s", "s"),
                                   Measure("growth", f"{label}: peak growth MB", "MB")],
                          lambda build, r, params=params: pick(run_task(build, params), cpu="cpu", growth="growth_mb")))

    if "fonts" in groups:
        for kind, title in (("tounicode", f"font ToUnicode {TOUNICODE_ENTRIES:,} entries"),
                            ("widths", f"font W {WIDTH_ENTRIES:,} widths")):
            path = font_file(kind)
            measures = []
            for threads in (1, FONT_THREADS):
                label = f"{title}, process_page, {threads} thread{'s' if threads > 1 else ''}"
                measures += [Measure(f"cpu{threads}", f"{label}: CPU s", "s"),
                             Measure(f"growth{threads}", f"{label}: peak growth MB", "MB")]

            def run(build: Build, r: int, path=path) -> dict:
                got = {}
                for threads in (1, FONT_THREADS):
                    out = run_task(build, {"task": "font", "path": str(path), "threads": threads,
                                           "needs": ["PDFDocument", "process_page"]})
                    got[f"cpu{threads}"], got[f"growth{threads}"] = out["cpu"], out["growth_mb"]
                return got

            ratio_label = f"{title}, {FONT_THREADS} threads / 1"
            tasks.append(Task("fonts", measures, run, [
                Derived("cpu_ratio", f"{ratio_label}: CPU", "x", f"cpu{FONT_THREADS}", "cpu1", "/"),
                Derived("growth_ratio", f"{ratio_label}: peak growth", "x", f"growth{FONT_THREADS}", "growth1", "/")]))

    if "corpus" in groups:
        files = sorted(CORPUS.glob("*.pdf"))
        params = {"task": "corpus", "files": [str(f) for f in files], "cpus": "1", "needs": ["extract_text_from_path"]}
        tasks.append(Task("corpus", [Measure("cpu", f"{len(files)} corpus files, extract_text_from_path, 1 CPU: CPU s",
                                             "s")],
                          lambda build, r, params=params: {"cpu": run_task(build, params)["cpu"]}))

    if "import" in groups:
        # Ten children of each kind and build a round, the builds taking
        # turns child by child: the figures are a few milliseconds, and a
        # child's start varies by as much with the load of the moment. The
        # importing child also times the import itself.
        importing = "import time; t = time.process_time(); import _tessera; print(time.process_time() - t)"

        def run(builds: list[Build], r: int) -> dict:
            best: dict[str, dict[str, float]] = {b.role: {} for b in builds}
            for _ in range(10):
                for build in builds:
                    mine = best[build.role]
                    for key, code in (("import", importing), ("bare", "pass")):
                        done = run_command([sys.executable, "-c", code], env=child_env(build), wall_seconds=120)
                        if done.returncode != 0:
                            raise ChildFailed(f"{build.role} {code}: {done.stderr.strip()[-1500:]}")
                        mine[key] = min(mine.get(key, float("inf")), (done.user + done.system) * 1e3)
                        if key == "import":
                            mine["inside"] = min(mine.get("inside", float("inf")), float(done.stdout) * 1e3)
            return best

        tasks.append(Task("import", [Measure("inside", "import _tessera, timed in the child: CPU ms", "ms"),
                                     Measure("import", "child importing _tessera: CPU ms", "ms"),
                                     Measure("bare", "bare interpreter: CPU ms", "ms")], run,
                          [Derived("cost", "import _tessera: CPU ms over a bare interpreter", "ms", "import", "bare",
                                   "-")], paired=True))
    if "make" in groups:
        page = one_page_file()
        for busy in (0, ncpu):
            beside = f"{busy} CPU-bound processes beside" if busy else "machine as it is"
            label = f"extract_pages_async return, 1-page file, in a running loop, {beside}"
            params = {"task": "make", "path": str(page), "makes": MAKES, "busy": busy,
                      "needs": ["extract_pages_async"]}
            tasks.append(Task("make", [Measure("median", f"{label}: median us", "us"),
                                       Measure("p90", f"{label}: p90 us", "us")],
                              lambda build, r, params=params: pick(run_task(build, params),
                                                                   median="median_us", p90="p90_us")))
    return tasks


def pick(out: dict, **keys: str) -> dict:
    return {key: out[name] for key, name in keys.items()}


# ---------------------------------------------------------------- the run

FORMATS = {"us": "{:.1f}", "s": "{:.3f}", "ms": "{:.1f}", "MB": "{:.1f}", "count": "{:.0f}", "per call": "{:.2f}",
           "x": "{:.2f}"}


def minimum(values: list) -> float | list[float] | None:
    """The least of the rounds' values; of lists, the least of each place, summed."""
    if not values:
        return None
    if isinstance(values[0], list):
        return sum(min(column) for column in zip(*values))
    return min(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", help="the commit to compare with (default: the merge-base with origin/main or "
                                       "main, or HEAD~1)")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each build per task (default 5)")
    parser.add_argument("--only", nargs="+", metavar="NAME", choices=(*GROUPS, "long"),
                        help=f"run only these tasks: {', '.join(GROUPS)}, long (the three documents)")
    parser.add_argument("--json", type=Path, metavar="FILE", help="also write the table as JSON to FILE")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="build jobs")
    args = parser.parse_args()
    groups = set(args.only or GROUPS)
    if "long" in groups:
        groups |= set(LONG_DOCS)

    OUT.mkdir(parents=True, exist_ok=True)
    fetch_corpus()
    base_ref = args.base or default_base()
    builds = [build_base(base_ref, args.jobs), build_head(args.jobs)]
    tasks = make_tasks(groups)

    values: dict[tuple[int, str, str], list] = {}
    errors: dict[tuple[int, str], str] = {}
    started = time.monotonic()
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for t, task in enumerate(tasks):
            title = task.measures[0].label.split(":")[0]
            status(f"round {r + 1}/{args.rounds}: {title}")
            if task.paired:
                try:
                    for role, got in task.run(order, r).items():
                        for key, value in got.items():
                            values.setdefault((t, key, role), []).append(value)
                except ChildFailed as e:
                    for build in builds:
                        errors[t, build.role] = f"error: {title}: {e}"
                continue
            for build in order:
                if (t, build.role) in errors:
                    continue
                try:
                    got = task.run(build, r)
                except Missing as e:
                    errors[t, build.role] = f"n/a: {build.role} lacks {e} ({title})"
                    continue
                except ChildFailed as e:
                    errors[t, build.role] = f"error: {title}: {e}"
                    continue
                for key, value in got.items():
                    values.setdefault((t, key, build.role), []).append(value)
        status(f"round {r + 1}/{args.rounds} done ({time.monotonic() - started:.0f} s)", end=True)

    rows = []
    for t, task in enumerate(tasks):
        best = {(m.key, b.role): minimum(values.get((t, m.key, b.role), [])) for m in task.measures for b in builds}
        for m in task.measures:
            rows.append({"measure": m.label, "unit": m.unit, "key": (t, m.key),
                         **{b.role: best[m.key, b.role] for b in builds}})
        for d in task.derived:
            rows.append({"measure": d.label, "unit": d.unit, "key": (t, d.key),
                         **{b.role: d.value(best[d.a, b.role], best[d.b, b.role]) for b in builds}})

    def cell(row: dict, role: str) -> str:
        value = row[role]
        if value is not None:
            return FORMATS[row["unit"]].format(value)
        error = errors.get((row["key"][0], role))
        return "-" if error is None else "n/a" if error.startswith("n/a") else "error"

    def ratio(row: dict) -> float | None:
        base, head = row["BASE"], row["HEAD"]
        return None if base is None or head is None or base == 0 else head / base

    width = max(len(row["measure"]) for row in rows) if rows else 10
    print(f"BASE {builds[0].label}; HEAD {builds[1].label}")
    print(f"{args.rounds} round{'s' if args.rounds > 1 else ''}, each figure the minimum; "
          f"{len(os.sched_getaffinity(0))} CPUs; load average {os.getloadavg()[0]:.1f} at the end")
    print(f"{'measure':{width}s}  {'BASE':>12s}  {'HEAD':>12s}  {'HEAD/BASE':>9s}")
    group = None
    for row in rows:
        task_group = tasks[row["key"][0]].group
        if group is not None and task_group != group:
            print()
        group = task_group
        print(f"{row['measure']:{width}s}  {cell(row, 'BASE'):>12s}  {cell(row, 'HEAD'):>12s}  {'-' if ratio(row) is None else f'{ratio(row):.2f}':>9s}")
    notes = sorted(set(errors.values()))
    for note in notes:
        print(f"note: {note}")

    if args.json:
        args.json.write_text(json.dumps({
            "base": {"ref": base_ref, "label": builds[0].label},
            "head": {"label": builds[1].label},
            "rounds": args.rounds, "cpus": len(os.sched_getaffinity(0)),
            "rows": [{"measure": row["measure"], "unit": row["unit"], "base": row["BASE"], "head": row["HEAD"],
                      "ratio": ratio(row),
                      "base_rounds": values.get((row["key"][0], row["key"][1], "BASE")),
                      "head_rounds": values.get((row["key"][0], row["key"][1], "HEAD"))} for row in rows],
            "notes": notes}, indent=1) + "\n")


if __name__ == "__main__":
    main()
