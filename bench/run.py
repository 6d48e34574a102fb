"""Benchmarks: prints throughput and ratios. Never part of the tests.

For now it measures repair_pdf over generated data and over the real-world
corpus when `scripts/fetch-corpus` has filled corpus/; extraction benchmarks
against pdftotext and mutool join as extraction lands.
"""

import sys
import time
from pathlib import Path

import _tessera

ROOT = Path(__file__).resolve().parents[1]


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name, size, seconds):
    print(f"{name:40s} {size / 1e6:9.1f} MB {seconds * 1e3:9.2f} ms {size / seconds / 1e6:9.0f} MB/s")


def main():
    synthetic = b"1 0 obj << /Type /Page /MediaBox [612 792 0 0] >> endobj\n" * 200_000
    report("repair_pdf synthetic", len(synthetic), best_of(lambda: _tessera.repair_pdf(synthetic)))
    for path in sorted((ROOT / "corpus").glob("*.pdf")):
        data = path.read_bytes()
        report(f"repair_pdf {path.name}", len(data), best_of(lambda: _tessera.repair_pdf(data)))


if __name__ == "__main__":
    sys.exit(main())
