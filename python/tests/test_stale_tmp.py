"""The cleaner `make test` runs first (scripts/clean-stale-tmp): it removes
the image folders earlier runs left in the temporary directory, and nothing
else."""

import os
import subprocess
import sys
import time
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "clean-stale-tmp"
HOURS_AGO = time.time() - 2 * 3600


def folder(root: Path, name: str, files: dict[str, bytes], old: bool = True) -> Path:
    path = root / name
    path.mkdir()
    for file, data in files.items():
        (path / file).write_bytes(data)
        if old:
            os.utime(path / file, (HOURS_AGO, HOURS_AGO))
    if old:
        os.utime(path, (HOURS_AGO, HOURS_AGO))
    return path


def test_only_quiet_folders_of_exported_images_go(tmp_path):
    image = bytes(1 << 20)
    stale = [folder(tmp_path, "tmpf7kru7gf", {"Im0_1.bmp": image, "Im1_2.bmp": image}),
             folder(tmp_path, "tmp_a1b2c3d", {"X3_1.jpg": image, "X3_2.jp2": b"j"})]
    kept = [
        folder(tmp_path, "tmpq5b8y2br", {"Im0_1.bmp": image}, old=False),  # a running suite's
        folder(tmp_path, "tmpu1z8kcci", {"Im0_1.bmp": image, "input.pdf": b"%PDF"}),  # not only images
        folder(tmp_path, "tmpjqbi55aq", {}),  # empty: costs nothing
        folder(tmp_path, "export", {"Im0_1.bmp": image}),  # not tempfile's name
        folder(tmp_path, "tmpxuejdjg_", {"notes.txt": b"keep"}),
    ]
    (kept[-1] / "sub").mkdir()
    os.utime(kept[-1], (HOURS_AGO, HOURS_AGO))
    env = dict(os.environ, TMPDIR=str(tmp_path))

    dry = subprocess.run([sys.executable, str(SCRIPT), "--dry-run"], env=env, capture_output=True, text=True,
                         check=True)
    assert "would remove 3 MiB" in dry.stdout and all(p.exists() for p in stale)

    done = subprocess.run([sys.executable, str(SCRIPT)], env=env, capture_output=True, text=True, check=True)
    assert "removed 3 MiB" in done.stdout
    assert [p.exists() for p in stale] == [False, False]
    assert [p.exists() for p in kept] == [True] * len(kept)
    assert (kept[0] / "Im0_1.bmp").stat().st_size == len(image)
