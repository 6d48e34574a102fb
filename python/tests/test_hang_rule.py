"""The hang rule of the test children (fixtures/limited.py): a child is hung
when its CPU time, its threads' and descendants' included, gains less than
HUNG_CPU_SECONDS over HUNG_WINDOW_SECONDS while it has not ended; it is
killed then, with its descendants. Here the window is two seconds."""

from __future__ import annotations

import pytest

import fixtures.limited as limited

# A process that burns CPU for `s` seconds of its own.
BURN = "import time\nt = time.process_time()\nwhile time.process_time() - t < {s}:\n    pass\n"


@pytest.fixture(autouse=True)
def short_window(monkeypatch):
    monkeypatch.setattr(limited, "HUNG_WINDOW_SECONDS", 2.0)


@pytest.mark.parametrize("code, hung", [
    # Sleeps far past the window: no progress.
    ("import time\ntime.sleep(600)\n", True),
    # Works past the window itself, or waits for a child that does: progress.
    (BURN.format(s=3), False),
    ("import subprocess, sys\nsubprocess.run([sys.executable, '-c', {!r}], check=True)\n".format(BURN.format(s=3)),
     False),
    # Waits for a child that sleeps: the two make no progress together.
    ("import subprocess\nsubprocess.run(['sleep', '600'])\n", True),
], ids=["sleeping", "working", "waiting for a working child", "waiting for a sleeping child"])
def test_a_child_is_hung_when_it_and_its_descendants_make_no_progress(code, hung):
    run = limited.run_child(code, seconds=None, megabytes=0)
    assert (run.hung, run.returncode) == ((True, None) if hung else (False, 0)), run.stderr[-2000:]


def test_a_command_that_makes_no_progress_fails():
    assert limited.run_to_end(["true"], check=True).returncode == 0
    with pytest.raises(limited.LimitExceeded, match="hung"):
        limited.run_to_end(["sleep", "600"])
