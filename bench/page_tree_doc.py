"""A document of many pages for the page-index walk benchmarks: a balanced
page tree of a given fan-out whose leaves all share one small content
stream and inherit their MediaBox from the root, written straight to a
file with a classic cross-reference table (the test fixture writer holds
every object in memory, which is too slow at this size).

    python bench/page_tree_doc.py OUT.pdf [PAGES] [FANOUT]

The page count defaults to 600,000 and the fan-out to 200.
"""

from __future__ import annotations

import sys
from pathlib import Path


def write_page_tree_pdf(path: str | Path, pages: int = 600_000, fanout: int = 200) -> Path:
    """Writes the document to `path` (returned) and gives it back."""
    path = Path(path)
    # Object numbers: 1 catalog, 2 the shared content, 3 the font, then the
    # tree's nodes level by level from the root, then the leaves.
    levels: list[int] = []  # node count of each level above the leaves, root first
    n = pages
    while True:
        n = -(-n // fanout)
        levels.insert(0, n)
        if n == 1:
            break
    first_node = 4
    level_start = []
    nxt = first_node
    for count in levels:
        level_start.append(nxt)
        nxt += count
    first_leaf = nxt
    total = first_leaf + pages  # objects 1 .. total-1

    offsets = [0] * total
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")

    def obj(num: int, body: bytes) -> None:
        offsets[num] = len(out)
        out.extend(b"%d 0 obj\n" % num)
        out.extend(body)
        out.extend(b"\nendobj\n")

    root = level_start[0]
    obj(1, b"<< /Type /Catalog /Pages %d 0 R >>" % root)
    content = b"BT /F1 12 Tf 72 720 Td (page) Tj ET"
    obj(2, b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")

    # Children of each node: the next level's nodes, or the leaves.
    for depth, count in enumerate(levels):
        below_start = level_start[depth + 1] if depth + 1 < len(levels) else first_leaf
        below_count = levels[depth + 1] if depth + 1 < len(levels) else pages
        leaves_each = fanout ** (len(levels) - depth)  # leaves under one node of this depth, at most
        for i in range(count):
            num = level_start[depth] + i
            kids = range(below_start + i * fanout, min(below_start + (i + 1) * fanout, below_start + below_count))
            leaf_count = min(leaves_each, pages - i * leaves_each)
            parent = b"" if depth == 0 else b" /Parent %d 0 R" % (level_start[depth - 1] + i // fanout)
            extra = (b" /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>" if depth == 0 else b"")
            obj(num, b"<< /Type /Pages%s /Count %d%s /Kids [%s] >>"
                % (parent, leaf_count, extra, b" ".join(b"%d 0 R" % k for k in kids)))
    leaf_parent_start = level_start[-1]
    for i in range(pages):
        obj(first_leaf + i, b"<< /Type /Page /Parent %d 0 R /Contents 2 0 R >>" % (leaf_parent_start + i // fanout))

    xref = len(out)
    out.extend(b"xref\n0 %d\n0000000000 65535 f \n" % total)
    out.extend(b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, total)))
    out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (total, xref))
    path.write_bytes(bytes(out))
    return path


if __name__ == "__main__":
    target = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 600_000
    fan = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    write_page_tree_pdf(target, count, fan)
