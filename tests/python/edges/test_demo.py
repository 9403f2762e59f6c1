import importlib.util
import math
import os
import subprocess
import sys
import textwrap

import _quarnel
import numpy as np
import pytest
from support.helpers import PHOTO, ROOT

DEMO = ROOT / "demo" / "edge_demo.py"


def load_demo():
    spec = importlib.util.spec_from_file_location("edge_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_demo(*args, timeout=300):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run(
        [sys.executable, str(DEMO), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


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
    # The pictures hold the tensors' own values.
    image = _quarnel.imread(str(PHOTO))
    edges = _quarnel.hysterisis(
        _quarnel.non_max_suppression(_quarnel.sobel_operator(_quarnel.gaussian_blur(image, 2))), 20, 50
    )
    for name, tensor in [("0_imread.png", image), ("5_hysterisis.png", edges)]:
        with Image.open(out / name) as picture:
            np.testing.assert_array_equal(np.asarray(picture), np.asarray(tensor).astype(np.uint8))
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
    from support.virtual_display import virtual_display

    out = tmp_path / "not-written"
    with virtual_display(str(tmp_path)) as display:
        demo = subprocess.Popen(
            [sys.executable, str(DEMO), "--out", str(out)],
            env=display.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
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


# The bytes a window shows for each value (imshow's mapping): truncation toward
# zero and wrap-around; NaN, infinities and values beyond 32 bits give 0.
GREY_LEVELS = [
    (0.0, 0),
    (127.9, 127),
    (255.0, 255),
    (255.99, 255),
    (256.0, 0),
    (300.7, 44),
    (-1.0, 255),
    (-0.5, 0),
    (-0.0, 0),
    (-129.5, 127),
    (511.0, 255),
    (math.nan, 0),
    (-math.nan, 0),
    (math.inf, 0),
    (-math.inf, 0),
    (2147483520.0, 0x80),
    (-2147483520.0, 0x80),
    (-2147483648.0, 0),
    (2147483648.0, 0),
    (1e10, 0),
    (-1e10, 0),
    (3e38, 0),
]


def test_grey_levels_map_values_as_imshow_does():
    demo = load_demo()
    values = np.array([v for v, _ in GREY_LEVELS], dtype=np.float32)
    # More rows than one block, so that the blocks join up.
    tiled = np.tile(values, (2 * demo.ROWS_PER_BLOCK + 3, 1))
    levels = demo.grey_levels(tiled)
    assert levels.dtype == np.uint8
    assert (levels == np.array([b for _, b in GREY_LEVELS], dtype=np.uint8)).all()


@pytest.mark.parametrize(
    "values, expected",
    [
        ([[1.0, -3.0], [math.nan, 7.5]], (-3.0, 7.5)),
        ([[math.nan, -math.inf], [math.inf, 0.0]], (-math.inf, math.inf)),
        ([[math.nan, math.nan]], (math.nan, math.nan)),
        (np.zeros((0, 4)), (math.nan, math.nan)),
    ],
    ids=["finite", "infinities", "only-nan", "empty"],
)
def test_value_range_leaves_nan_out(values, expected):
    low, high = load_demo().value_range(np.asarray(values, dtype=np.float32))
    assert [low, high] == pytest.approx(list(expected), nan_ok=True)


def test_peak_memory_is_a_small_multiple_of_the_image(tmp_path):
    """Every stage of a 2000 x 1500 photograph crosses to numpy as a view, not element by element."""
    from PIL import Image

    big = tmp_path / "big.jpg"
    with Image.open(PHOTO) as photo:
        photo.convert("RGB").resize((2000, 1500)).save(big, quality=90)

    def peak_kb(image):
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                textwrap.dedent(f"""
            import resource, runpy, sys
            sys.argv = ["edge_demo.py", {str(image)!r}, "--save", "--out", {str(tmp_path / "out")!r}]
            try:
                runpy.run_path({str(DEMO)!r}, run_name="__main__")
            except SystemExit as end:
                assert not end.code, end.code
            print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """),
            ],
            capture_output=True,
            text=True,
            timeout=300,
            stdin=subprocess.DEVNULL,
        )
        assert result.returncode == 0, result.stderr
        return int(result.stdout.splitlines()[-1])

    float_image_kb = 2000 * 1500 * 4 / 1024
    grown = peak_kb(big) - peak_kb(PHOTO)
    assert grown < 10 * float_image_kb, f"peak grew by {grown / float_image_kb:.1f} float images"


@pytest.mark.parametrize(
    ("sizes", "expected"),
    [
        # Four stages of a 12 MP photo: one row 16 006 pixels wide before the cap.
        ([(4000, 3000), (3996, 2996), (3994, 2994), (3994, 2994)], (2046, 379)),
        # A tall strip: the height is capped as well.
        ([(300, 5000), (296, 4996)], (122 + 8 + 121, 2048)),
        # Rows that fit are left alone.
        ([(512, 512), (502, 502)], (512 + 8 + 502, 512)),
    ],
)
def test_overview_is_capped_in_size(sizes, expected):
    from PIL import Image

    demo = load_demo()
    sheet = demo.side_by_side([Image.new("L", size, 200) for size in sizes])
    assert max(sheet.size) <= demo.OVERVIEW_MAX_SIDE == 2048
    assert sheet.size == expected
    # The shrunk pictures keep their grey levels (area averaging of a flat picture).
    assert sheet.getpixel((0, sheet.height // 2)) == 200
