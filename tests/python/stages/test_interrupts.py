"""Long calls end on Ctrl+C: a signal raised during the call propagates from it.

Each case runs in a child process that gets the signal from the test; a call
that ignored it would run for minutes and fail the test by its timeout.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

# Rows and columns of the blurred image: each pass removes 4 of each, so
# 10**6 passes would end in an error after several hundred passes, each of a
# large fraction of a second.
SIZE = 3000

BLUR_CHILD = f"""
import signal, sys
import _quarnel

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop("stopped by signal " + str(signum))

signal.signal(signal.SIGUSR1, stop)
image = _quarnel.Tensor({SIZE}, {SIZE})
try:
    _quarnel.gaussian_blur(image, times=10**6)
    print("returned", flush=True)
except BaseException as error:
    print("raised", type(error).__name__, error, flush=True)
print("after", image.dims, flush=True)
"""


@pytest.mark.parametrize(
    "signum, raised",
    [(signal.SIGINT, "raised KeyboardInterrupt "), (signal.SIGUSR1, f"raised Stop stopped by signal {signal.SIGUSR1}")],
    ids=["ctrl-c", "own-handler"],
)
def test_blur_ends_between_passes_on_a_signal(signum, raised):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(BLUR_CHILD)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # The trace line comes before each pass: after the second one, the
        # first pass is done and the call is between or inside passes.
        assert child.stdout.readline() == "gaussian_blur\n"
        assert child.stdout.readline() == "gaussian_blur\n"
        os.kill(child.pid, signum)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, stderr
    lines = stdout.splitlines()
    assert lines[-2:] == [raised, f"after [{SIZE}, {SIZE}]"]
    # At most the pass under way when the signal came was finished.
    assert lines[:-2] == ["gaussian_blur"] * (len(lines) - 2) and len(lines) - 2 <= 2
