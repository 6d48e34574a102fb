"""Text fidelity over the corpus: the words extract_text gives on the first
pages of each file, scored against `pdftotext` and `mutool draw -F txt`.

    .venv/bin/python bench/fidelity.py [--diff] [--compare SCORES.json] [PATH ...]

PATHs are PDF files or folders (searched recursively); without any, every
PDF under corpus/ (all its sets: the test files, tables/ and fidelity/).
`make bench-fidelity` runs it over the whole corpus; `make bench` runs it as
one of its sections. `--diff` adds, for each file listed as low, the words
only we give and the words only the closer peer gives (most frequent first).
Every run writes its scores to build/fidelity/scores.json; `--compare` reads
such a file from an earlier run and lists, per file, what rose or fell by
more than DRIFT.

How a file is scored:
- Each tool's text of the first PAGES pages becomes a bag of words: the text
  is put in NFKC (this folds ligatures, U+FB01 -> "fi", and full-width forms), split
  at white space, and every character of a script written without spaces
  between words (Han, kana, Hangul, CJK punctuation, Thai) counts as a word
  of its own, so that line breaks and joins inside such text do not matter.
- The agreement of two bags A and B is their multiset intersection over the
  larger bag: sum(min(A[w], B[w])) / max(|A|, |B|). It is 1 for equal bags,
  0 when no word is shared, and symmetric; two empty bags agree fully.
- `best` is our agreement with the closer of the two peers.
- A file is LOW when the peers agree with each other (>= PEERS_AGREE) and
  we fall below LOW; such files are listed with their fonts (`pdffonts`:
  type, encoding, embedded, ToUnicode). A file where we fall below LOW but
  the peers disagree is marked `low?`: the peers' reading is not settled.
  Peers that agree can still both be wrong (a file whose fonts carry a
  wrong ToUnicode): a LOW file is a place to look, not a verdict.
- `cid` counts the `(cid:N)` placeholders in our text; the summary adds
  them up over the files where the peers agree, i.e. where a peer decodes
  the glyphs we leave as placeholders.

Peer outputs (and pdffonts) are cached under build/fidelity/, keyed by the
file's content hash and the tool's version; peers run in page chunks in
parallel. Our text is never cached: it is what is measured.
"""

import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT / "corpus"
CACHE = ROOT / "build" / "fidelity"

PAGES = 40  # the first pages of each file
CHUNK = 10  # pages per peer run (chunks run in parallel)
PEERS_AGREE = 0.9
LOW = 0.8
DRIFT = 0.005  # smaller changes of a file's score are noise (word order at joins)
PEER_TIMEOUT = 600  # seconds for one chunk; a chunk that takes longer counts as empty

# Scripts written without spaces between words: each character is a word.
UNSPACED = ("\u0e00-\u0e7f"  # Thai
            "\u1100-\u11ff\ua960-\ua97f\ud7b0-\ud7ff"  # Hangul jamo
            "\u2e80-\u9fff"  # CJK radicals, punctuation, kana, bopomofo, ideographs
            "\uac00-\ud7af"  # Hangul syllables
            "\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef"  # compatibility ideographs and forms
            "\U00020000-\U0003ffff")  # ideographs, supplementary planes
TOKEN = re.compile(f"[{UNSPACED}]|[^\\s{UNSPACED}]+")
CID = re.compile(r"\(cid:\d+\)")


def words(text: str) -> collections.Counter:
    return collections.Counter(TOKEN.findall(unicodedata.normalize("NFKC", text)))


def agreement(a: collections.Counter, b: collections.Counter) -> float:
    """Multiset intersection over the larger bag (1.0 for two empty bags)."""
    larger = max(sum(a.values()), sum(b.values()))
    return sum((a & b).values()) / larger if larger else 1.0


def tool_version(cmd: list[str]) -> str:
    run = subprocess.run(cmd, capture_output=True, text=True)
    out = (run.stdout + run.stderr).strip().splitlines()
    return re.sub(r"[^A-Za-z0-9.]+", "-", out[0]).strip("-") if out else "unknown"


class Peers:
    """pdftotext, mutool and pdffonts on one file, cached by content and
    tool version."""

    def __init__(self):
        self.tools = {}
        if shutil.which("pdftotext"):
            self.tools["pdftotext"] = tool_version(["pdftotext", "-v"])
        if shutil.which("mutool"):
            self.tools["mutool"] = tool_version(["mutool", "-v"])
        if shutil.which("pdffonts"):
            self.tools["pdffonts"] = tool_version(["pdffonts", "-v"])

    def cache_path(self, tool: str, digest: str) -> Path:
        return CACHE / self.tools[tool] / f"{digest}-p{PAGES}.txt"

    @staticmethod
    def page_count(path: Path) -> int:
        run = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, errors="replace")
        found = re.search(r"^Pages:\s+(\d+)", run.stdout, re.M)
        return min(int(found.group(1)), PAGES) if found else PAGES

    @staticmethod
    def command(tool: str, path: Path, first: int, last: int) -> list[str]:
        if tool == "pdftotext":
            return ["pdftotext", "-q", "-f", str(first), "-l", str(last), str(path), "-"]
        if tool == "mutool":
            return ["mutool", "draw", "-q", "-F", "txt", "-o", "-", str(path), f"{first}-{last}"]
        return ["pdffonts", "-l", str(last), str(path)]

    @staticmethod
    def run(cmd: list[str]) -> str:
        try:
            out = subprocess.run(cmd, capture_output=True, timeout=PEER_TIMEOUT).stdout
        except subprocess.TimeoutExpired:
            return ""
        return out.decode("utf-8", "replace")

    def submit(self, pool, path: Path):
        """Starts what the cache lacks for `path`; returns a function that
        waits and gives {tool: text}."""
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:24]
        pending, done = {}, {}
        pages = None
        for tool in self.tools:
            cached = self.cache_path(tool, digest)
            if cached.exists():
                done[tool] = cached.read_text(encoding="utf-8")
                continue
            if pages is None:
                pages = self.page_count(path)
            if tool == "pdffonts":
                chunks = [(1, pages)]
            else:
                chunks = [(first, min(first + CHUNK - 1, pages)) for first in range(1, pages + 1, CHUNK)]
            pending[tool] = [pool.submit(self.run, self.command(tool, path, a, b)) for a, b in chunks]

        def wait():
            for tool, futures in pending.items():
                text = "".join(f.result() for f in futures)
                cached = self.cache_path(tool, digest)
                cached.parent.mkdir(parents=True, exist_ok=True)
                part = cached.with_suffix(".part")
                part.write_text(text, encoding="utf-8")
                part.replace(cached)
                done[tool] = text
            return done

        return wait


def ours(path: Path) -> tuple[str, str]:
    import _tessera

    try:
        return _tessera.extract_text_from_path(str(path), maxpages=PAGES), ""
    except Exception as e:  # a file we cannot read scores 0 and says why
        return "", f"{type(e).__name__}: {e}"


def font_lines(pdffonts: str) -> list[str]:
    lines = pdffonts.splitlines()
    return [line for line in lines[2:] if line.strip()] if len(lines) > 2 else []


def name_of(path: Path) -> str:
    try:
        return str(path.relative_to(CORPUS))
    except ValueError:
        return path.name


def collect(args: list[str]) -> list[Path]:
    if not args:
        return sorted(CORPUS.rglob("*.pdf")) if CORPUS.is_dir() else []
    files = []
    for arg in args:
        p = Path(arg)
        files.extend(sorted(p.rglob("*.pdf")) if p.is_dir() else [p])
    return files


def diff_lines(mine: collections.Counter, theirs: collections.Counter, peer: str, count: int = 15) -> list[str]:
    only_ours = (mine - theirs).most_common(count)
    only_theirs = (theirs - mine).most_common(count)
    fmt = lambda pairs: " ".join(f"{w!r}x{n}" for w, n in pairs) or "-"
    return [f"    only ours:  {fmt(only_ours)}", f"    only {peer}: {fmt(only_theirs)}"]


def compare(rows: list[dict], earlier_path: str) -> None:
    """Per-file change of `best` against the scores of an earlier run."""
    earlier = json.loads(Path(earlier_path).read_text())
    print(f"\nagainst {earlier_path} (changes above {DRIFT}):")
    worse = better = 0
    for r in rows:
        name = name_of(r["path"])
        if name not in earlier:
            print(f"  {name}: new, {r['best']:.3f}")
            continue
        before = earlier[name]["best"]
        if abs(r["best"] - before) > DRIFT:
            worse += r["best"] < before
            better += r["best"] > before
            print(f"  {name}: {before:.3f} -> {r['best']:.3f}  {'WORSE' if r['best'] < before else 'better'}")
    print(f"  {better} better, {worse} worse")


def fidelity_bench(paths: list[str] | None = None, show_diff: bool = False, earlier: str | None = None) -> int:
    files = collect(paths or [])
    if not files:
        print("fidelity: no PDF files (run `make corpus` first)")
        return 0
    peers = Peers()
    if "pdftotext" not in peers.tools and "mutool" not in peers.tools:
        print("fidelity: neither pdftotext (poppler-utils) nor mutool (mupdf-tools) is installed")
        return 0
    start = time.perf_counter()
    print(f"\ntext fidelity: words of the first {PAGES} pages against pdftotext ({peers.tools.get('pdftotext', '-')}) "
          f"and mutool ({peers.tools.get('mutool', '-')}); agreement = multiset intersection / larger bag")
    print(f"{'file':44s} {'pages':>5s} {'ours':>7s} {'pdftotext':>9s} {'mutool':>7s} {'pt~mu':>6s} "
          f"{'us~pt':>6s} {'us~mu':>6s} {'best':>6s} {'cid':>6s}  flag")
    rows = []
    workers = max(1, len(os.sched_getaffinity(0)))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        waits = [peers.submit(pool, path) for path in files]
        for path, wait in zip(files, waits):
            text, error = ours(path)
            theirs = wait()
            mine = words(text)
            pt = words(theirs["pdftotext"]) if "pdftotext" in theirs else None
            mu = words(theirs["mutool"]) if "mutool" in theirs else None
            pt_mu = agreement(pt, mu) if pt is not None and mu is not None else float("nan")
            us_pt = agreement(mine, pt) if pt is not None else float("nan")
            us_mu = agreement(mine, mu) if mu is not None else float("nan")
            best = max(s for s in (us_pt, us_mu) if s == s)
            cid = len(CID.findall(text))
            agree = pt_mu >= PEERS_AGREE or pt is None or mu is None
            flag = ("LOW" if agree else "low?") if best < LOW else ""
            if error:
                flag += " error"
            row = dict(path=path, pages=text.count("\f"), ours=sum(mine.values()),
                       pt=sum(pt.values()) if pt is not None else 0, mu=sum(mu.values()) if mu is not None else 0,
                       pt_mu=pt_mu, us_pt=us_pt, us_mu=us_mu, best=best, cid=cid, agree=agree, flag=flag,
                       error=error, fonts=font_lines(theirs.get("pdffonts", "")), bags=(mine, pt, mu))
            rows.append(row)
            print(f"{name_of(path)[:44]:44s} {row['pages']:5d} {row['ours']:7d} {row['pt']:9d} {row['mu']:7d} "
                  f"{pt_mu:6.3f} {us_pt:6.3f} {us_mu:6.3f} {best:6.3f} {cid:6d}  {flag}", flush=True)

    low = [r for r in rows if r["flag"].startswith("LOW")]
    print(f"\nfiles where the peers agree (pt~mu >= {PEERS_AGREE}) and we fall below {LOW}: {len(low)}")
    for r in low:
        print(f"  {name_of(r['path'])}: best {r['best']:.3f}, (cid:N) {r['cid']}" +
              (f", {r['error']}" if r["error"] else ""))
        for line in r["fonts"]:
            print(f"    {line}")
        if show_diff:
            mine, pt, mu = r["bags"]
            peer, bag = ("pdftotext", pt) if r["us_pt"] >= r["us_mu"] or mu is None else ("mutool", mu)
            print("\n".join(diff_lines(mine, bag, peer)))
    doubtful = [r for r in rows if r["flag"].startswith("low?")]
    if doubtful:
        print(f"\nfiles below {LOW} where the peers disagree (pt~mu < {PEERS_AGREE}): " +
              ", ".join(f"{name_of(r['path'])} ({r['best']:.3f}, peers {r['pt_mu']:.3f})" for r in doubtful))
    agreed = [r for r in rows if r["agree"]]
    cid_agreed = [r for r in agreed if r["cid"]]
    mean = sum(r["best"] for r in rows) / len(rows)
    print(f"\n{len(rows)} files, mean best agreement {mean:.3f}; LOW {len(low)}, low? {len(doubtful)}; "
          f"(cid:N) where the peers agree: {sum(r['cid'] for r in cid_agreed)} in {len(cid_agreed)} files "
          f"(all files: {sum(r['cid'] for r in rows)}); {time.perf_counter() - start:.0f} s")
    scores = {name_of(r["path"]): {k: r[k] for k in ("best", "us_pt", "us_mu", "pt_mu", "cid", "flag")} for r in rows}
    CACHE.mkdir(parents=True, exist_ok=True)
    (CACHE / "scores.json").write_text(json.dumps(scores, indent=1, sort_keys=True))
    if earlier:
        compare(rows, earlier)
    return len(low)


def main(argv: list[str]) -> int:
    show_diff = "--diff" in argv
    argv = [a for a in argv if a != "--diff"]
    earlier = None
    if "--compare" in argv:
        i = argv.index("--compare")
        if i + 1 >= len(argv):
            print("--compare needs a scores file (build/fidelity/scores.json of an earlier run)")
            return 2
        earlier = argv[i + 1]
        del argv[i:i + 2]
    fidelity_bench(argv, show_diff, earlier)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
