"""Helpers shared by the benchmarks (run as scripts, so this folder is on sys.path)."""

import contextlib
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PHOTO = ROOT / "data" / "astronaut.png"


@contextlib.contextmanager
def native_stdout_silenced():
    """gaussian_blur writes a trace line per pass to file descriptor 1 of this process."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
