import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "demo" / "edge_demo.py"


def run_demo(*args, timeout=300):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([sys.executable, str(DEMO), *args], capture_output=True, text=True,
                          env=env, timeout=timeout, stdin=subprocess.DEVNULL)


def test_demo_writes_every_stage_as_a_png(tmp_path):
    from PIL import Image

    out = tmp_path / "stages"
    result = run_demo("--out", str(out), "--blur", "2")
    assert result.returncode == 0, result.stderr
    expected = {
        "0_imread.png": (512, 512),
        "1_gaussian_blur.png": (504, 504),
        "2_sobel_operator.png": (502, 502),
        "3_non_max_suppression.png": (502, 502),
        "4_double_threshold.png": (502, 502),
        "5_hysterisis.png": (502, 502),
    }
    assert sorted(p.name for p in out.iterdir()) == sorted([*expected, "overview.png"])
    for name, size in expected.items():
        with Image.open(out / name) as picture:
            picture.load()
            assert picture.format == "PNG"
            assert picture.mode == "L"
            assert picture.size == size
    with Image.open(out / "5_hysterisis.png") as edges:
        assert set(np.unique(np.asarray(edges)).tolist()) == {0, 255}
    with Image.open(out / "4_double_threshold.png") as classes:
        assert set(np.unique(np.asarray(classes)).tolist()) <= {0, 50, 255}
    with Image.open(out / "overview.png") as overview:
        assert overview.size == (512 + 3 * 502 + 3 * 8, 512)
    assert result.stdout.count("gaussian_blur\n") == 2
    assert "edge pixels:" in result.stdout


@pytest.mark.parametrize("path", ["does-not-exist.png", str(ROOT / "README.md"), str(ROOT)])
def test_unreadable_image_gives_one_line_and_a_failure_code(path):
    result = run_demo(path)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1
    assert result.stderr.startswith("demo: cannot read image")


@pytest.mark.parametrize("args", [("--blur", "0"), ("--low", "60", "--high", "50"), ("--low", "-1")])
def test_bad_options_are_refused_by_the_parser(args):
    result = run_demo(*args)
    assert result.returncode == 2
    assert "usage:" in result.stderr


def test_help_lists_the_options():
    result = run_demo("--help")
    assert result.returncode == 0
    for option in ("--blur", "--low", "--high", "--out", "--save", "--show"):
        assert option in result.stdout


def test_demo_shows_the_stages_in_windows_when_a_display_is_present(tmp_path):
    from virtual_display import virtual_display

    out = tmp_path / "not-written"
    with virtual_display(str(tmp_path)) as display:
        demo = subprocess.Popen([sys.executable, str(DEMO), "--out", str(out)], env=display.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for title in ("0 imread", "2 sobel_operator", "5 hysterisis"):
                display.wait_for_window(title)
            assert demo.poll() is None  # the last window waits for a key
            display.press_key(display.windows("5 hysterisis")[0])
            stdout, stderr = demo.communicate(timeout=30)
        finally:
            demo.kill()
    assert demo.returncode == 0, stderr
    assert "press a key" in stdout
    assert not out.exists()
