"""The hang rule of the test children (fixtures/limited.py): a child is hung
when its CPU time, its threads' and descendants' included, gains less than
HUNG_CPU_SECONDS over HUNG_WINDOW_SECONDS while it has not ended; it is
killed then, with its descendants.

The rule is judged on readings the test gives it (a clock and the CPU times
of a process tree at each look), so that no verdict depends on how the
machine schedules a child. Live children only show what no load changes: a
child that sleeps, alone or waiting for one that sleeps, is found hung and
killed with its descendants (here the window is two seconds)."""

from __future__ import annotations

import os

import pytest

import fixtures.limited as limited

WINDOW = limited.HUNG_WINDOW_SECONDS
STEP = 1.0  # seconds between two looks, as run_child samples


def verdicts(tree):
    """The rule's verdict at each look at a process tree, the k-th look
    (from 0) at (k + 1) * STEP seconds, reading the CPU seconds by pid that
    `tree(k)` gives."""
    now, looks = [0.0], iter(range(LOOKS))
    watch = limited.HangWatch(1, read=lambda pid: tree(next(looks)), clock=lambda: now[0])
    out = []
    for _ in range(LOOKS):
        now[0] += STEP
        out.append(watch.hung())
    return out


LOOKS = int(2 * WINDOW / STEP)
# The first look finds the tree's CPU time gained (none of it was seen): the
# look a window after it is the first that can find the tree hung.
FIRST_HUNG = int(WINDOW / STEP)


@pytest.mark.parametrize("tree, hung_from", [
    # Sleeps: its CPU time stands still, and the look at the window's end
    # finds it hung.
    ((lambda k: {1: 0.5}), FIRST_HUNG),
    # Works: an eighth of a second of CPU each second, however slowly the
    # machine lets it run.
    ((lambda k: {1: 0.5 + 0.125 * k}), None),
    # Works slowly: a sixty-fourth a second, a tenth in seven seconds.
    ((lambda k: {1: 0.5 + k / 64}), None),
    # Waits for a working child: the child's gains are progress.
    ((lambda k: {1: 0.5, 2: 0.125 * k}), None),
    # Starts a child at each look that works and ends before the next (here
    # not even its reaping shows in the parent's time): the child's own CPU
    # time counts, though the look before did not see it.
    ((lambda k: {1: 0.5, k + 2: 0.125}), None),
    # Waits for a sleeping child: the two make no progress together.
    ((lambda k: {1: 0.5, 2: 0.2}), FIRST_HUNG),
    # Gains a little less than the rule asks for over each window.
    ((lambda k: {1: 0.5 + (limited.HUNG_CPU_SECONDS * 0.99) * k / (WINDOW / STEP)}), FIRST_HUNG),
    # Works for a while, then stands still: hung a window after its last gain.
    ((lambda k: {1: 0.125 * min(k, 5)}), 5 + FIRST_HUNG),
], ids=["sleeping", "working", "working slowly", "waiting for a working child", "short-lived children",
        "waiting for a sleeping child", "gaining too little", "stopped working"])
def test_a_tree_is_hung_when_it_gains_too_little_cpu_over_the_window(tree, hung_from):
    # The first look that finds it hung (its child is killed there).
    seen = verdicts(tree)
    assert (seen.index(True) if True in seen else None) == hung_from


def test_the_wait_of_a_thread_is_hung_when_the_others_gain_too_little():
    now, cpu = [0.0], [0.0]
    progress = limited.Progress(read=lambda: cpu[0], clock=lambda: now[0])
    seen = []
    for k in range(LOOKS):
        now[0] += STEP
        if k < 10:
            cpu[0] += 0.125
        seen.append(progress.hung())
    # The last gain at the tenth look; a window later the wait gives up.
    assert seen.index(True) == 9 + int(WINDOW / STEP)


@pytest.fixture
def short_window(monkeypatch):
    monkeypatch.setattr(limited, "HUNG_WINDOW_SECONDS", 2.0)


@pytest.mark.parametrize("code", [
    "import time\ntime.sleep(600)\n",
    "import subprocess\nsubprocess.run(['sleep', '600'])\n",
], ids=["sleeping", "waiting for a sleeping child"])
def test_a_live_child_that_sleeps_is_killed_with_its_descendants(short_window, code):
    run = limited.run_child(code, seconds=None, megabytes=0)
    assert (run.hung, run.returncode) == (True, None), run.stderr[-2000:]


def test_a_command_that_makes_no_progress_fails(short_window):
    assert limited.run_to_end(["true"], check=True).returncode == 0
    with pytest.raises(limited.LimitExceeded, match="hung"):
        limited.run_to_end(["sleep", "600"])


@pytest.mark.parametrize("end", ["", "import time\ntime.sleep(600)\n"], ids=["exits", "killed as hung"])
def test_what_a_child_leaves_in_its_temporary_folder_goes_with_it(short_window, end):
    # A child's tempfile folders (an image export's, say) live in its own
    # folder, which goes when the child has ended, however it ended: a
    # machine that runs the suite again and again does not fill its disk.
    code = ("import tempfile\nd = tempfile.mkdtemp()\nopen(d + '/image.bmp', 'wb').write(bytes(1 << 20))\n"
            "print(d, flush=True)\n" + end)
    run = limited.run_child(code, seconds=None, megabytes=0)
    folder = run.stdout.strip()
    assert folder and not os.path.exists(folder) and not os.path.exists(os.path.dirname(folder))
