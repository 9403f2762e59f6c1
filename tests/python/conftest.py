import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter, so that a crash or hang fails one test only."""

    def run(code, timeout=60, env=None, executable=sys.executable, cwd=None):
        return subprocess.run(
            [executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
        )

    return run
