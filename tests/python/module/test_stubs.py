import os
import subprocess
import sys
from pathlib import Path

# Names stubtest may find different, each with its reason.
ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")


def test_stubs_match_the_built_module(tmp_path):
    # stubtest keeps its cache in the working folder whatever MYPY_CACHE_DIR says: run it in tmp_path.
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "_quarnel",
            "--allowlist",
            str(ALLOWLIST),
        ],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_type_check_a_typical_program(tmp_path):
    program = tmp_path / "uses_quarnel.py"
    program.write_text(
        "import _quarnel as q\n"
        "t: q.Tensor = q.gaussian_blur(q.from_list([[1.0] * 9] * 9), times=1)\n"
        "edges = q.hysterisis(q.non_max_suppression(q.sobel_operator(t)), 20.0, 50.0)\n"
        "value: float = edges.get(0, 0)\n"
        "dims: list[int] = edges.dims\n"
        "bad: str = q.add_ints(1, 2)\n"
        "import pathlib\n"
        "photo: q.Tensor = q.imread(pathlib.Path('photo.png'))\n"
    )
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(program)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    # Exactly the one deliberate mistake is found: the stubs are used and are precise.
    assert result.returncode == 1, result.stdout
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "uses_quarnel.py:6:" in errors[0], result.stdout
