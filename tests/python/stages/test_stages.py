"""The five edge-detection module functions: arguments, messages, trace lines, worked numbers."""

import math

import pytest
from _quarnel import (
    double_threshold,
    from_list,
    gaussian_blur,
    hysterisis,
    non_max_suppression,
    sobel_operator,
)
from support.helpers import f32, values

NAN = float("nan")


def image(rows, cols, value):
    return from_list([[value(i, j) for j in range(cols)] for i in range(rows)])


def constant(rows, cols, value):
    return image(rows, cols, lambda i, j: value)


STAGES = {
    "gaussian_blur": gaussian_blur,
    "sobel_operator": sobel_operator,
    "non_max_suppression": non_max_suppression,
    "double_threshold": lambda t: double_threshold(t, 50, 100),
    "hysterisis": lambda t: hysterisis(t, 50, 100),
}


# --- registration ------------------------------------------------------------


def test_times_defaults_to_one_and_all_arguments_take_keywords():
    t = image(9, 10, lambda i, j: i * j % 7)
    assert values(gaussian_blur(t)) == values(gaussian_blur(t, 1)) == values(gaussian_blur(image=t, times=1))
    assert gaussian_blur(image=t, times=2).dims == [1, 2]
    assert values(sobel_operator(image=t)) == values(sobel_operator(t))
    assert values(non_max_suppression(image=t)) == values(non_max_suppression(t))
    assert values(double_threshold(image=t, low=2, high=5)) == values(double_threshold(t, 2, 5))
    assert values(hysterisis(image=t, high=5, low=2)) == values(hysterisis(t, 2, 5))


@pytest.mark.parametrize("name", STAGES)
@pytest.mark.parametrize("not_a_tensor", [None, [[1.0, 2.0], [3.0, 4.0]], 3.0])
def test_image_must_be_a_tensor(name, not_a_tensor):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        STAGES[name](not_a_tensor)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: gaussian_blur(t, 1.0),
        lambda t: gaussian_blur(t, "1"),
        lambda t: gaussian_blur(t, 2**31),
        lambda t: gaussian_blur(t, None),
        lambda t: double_threshold(t, "1", 2),
        lambda t: hysterisis(t, 1, None),
    ],
    ids=["times float", "times str", "times beyond 32 bits", "times None", "low str", "high None"],
)
def test_numbers_that_do_not_convert(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(constant(6, 6, 1.0))


def test_thresholds_convert_ints_bools_and_huge_floats():
    t = from_list([[0.0, 1.0, math.inf]])
    assert values(double_threshold(t, True, 1e300)) == [[0.0, 50.0, 255.0]]
    assert values(hysterisis(t, 0, 1)) == [[255.0, 255.0, 255.0]]


@pytest.mark.parametrize("name", STAGES)
def test_result_is_new_and_input_unchanged(name):
    t = image(12, 13, lambda i, j: (i * 31 + j * 17) % 101 - 20.5)
    before = values(t)
    result = STAGES[name](t)
    assert result is not t
    assert values(t) == before and t.dims == [12, 13]
    result.set(0, 0, 12345.0)
    assert values(t) == before


# --- gaussian_blur -----------------------------------------------------------


@pytest.mark.parametrize(
    "rows, cols, value, times, expected",
    [
        (9, 12, 1.0, 1, 0.9999998807907104),  # 1 - 2**-23, not 1
        (13, 13, 100.0, 2, 100.0),
        (5, 5, 2.0, 1, 1.9999997615814209),
    ],
)
def test_blur_of_constants(rows, cols, value, times, expected):
    result = gaussian_blur(constant(rows, cols, value), times)
    assert result.dims == [rows - 4 * times, cols - 4 * times]
    assert {v for row in values(result) for v in row} == {expected}


def test_blur_of_five_by_five_is_the_weighted_sum():
    impulse = image(5, 5, lambda i, j: 1.0 if (i, j) == (2, 2) else 0.0)
    assert values(gaussian_blur(impulse)) == [[f32(15 / 159)]]


def test_blur_trace_lines_on_native_stdout(run_python):
    result = run_python(
        """
        import contextlib, io, sys
        from _quarnel import from_list, gaussian_blur
        t = from_list([[float(i + j) for j in range(30)] for i in range(20)])
        with contextlib.redirect_stdout(io.StringIO()):  # native output bypasses sys.stdout
            dims = gaussian_blur(t, 3).dims
        sys.stderr.write(repr(dims))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "gaussian_blur\n" * 3
    assert result.stderr == "[8, 18]"


@pytest.mark.parametrize(
    "setup, call, lines, outcome",
    [
        ("t = constant(8, 8)", "gaussian_blur(t, 0)", 0, "gaussian_blur: times must be >= 1"),
        ("t = constant(8, 8)", "gaussian_blur(t, -3)", 0, "gaussian_blur: times must be >= 1"),
        ("t = constant(8, 8)", "gaussian_blur(image=t, times=False)", 0, "gaussian_blur: times must be >= 1"),
        ("t = from_list([1.0] * 30)", "gaussian_blur(t)", 1, "conv: must have rank 2"),
        ("t = Tensor()", "gaussian_blur(t)", 1, "conv: must have rank 2"),
        ("t = scalar(2.0)", "gaussian_blur(t)", 1, "conv: must have rank 2"),
        ("t = constant(3, 9)", "gaussian_blur(t)", 1, "conv: image is too small for the kernel"),
        ("t = constant(8, 8)", "gaussian_blur(t, 3)", 3, "conv: image is too small for the kernel"),
        ("t = constant(8, 8)", "gaussian_blur(t, 2**31 - 1)", 3, "conv: image is too small for the kernel"),
        ("t = constant(4, 9)", "gaussian_blur(t).dims", 1, "[0, 5]"),
        ("t = constant(8, 8)", "gaussian_blur(t, 2).dims", 2, "[0, 0]"),
    ],
)
def test_blur_failures_and_empty_results(run_python, setup, call, lines, outcome):
    result = run_python(
        f"""
        import sys
        from _quarnel import Tensor, from_list, gaussian_blur, scalar
        def constant(rows, cols):
            return from_list([[1.0] * cols for _ in range(rows)])
        {setup}
        before = repr(t)
        try:
            outcome = repr({call})
        except RuntimeError as error:
            outcome = str(error)
        assert repr(t) == before
        sys.stdout.flush()
        sys.stderr.write(outcome)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "gaussian_blur\n" * lines
    assert result.stderr == outcome


# --- sobel_operator ----------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (lambda i, j: j, 255.0),
        (lambda i, j: 2.5 * i, 255.0),
        (lambda i, j: i + j, f32(254.99998)),
    ],
    ids=["column ramp", "row ramp", "diagonal ramp"],
)
def test_sobel_of_ramps(value, expected):
    result = sobel_operator(image(6, 7, value))
    assert result.dims == [4, 5]
    assert {v for row in values(result) for v in row} == {expected}


def test_sobel_of_diagonal_ramp_is_not_exactly_255():
    assert values(sobel_operator(image(3, 3, lambda i, j: i + j))) == [[254.99998474121094]]


def test_sobel_of_impulse():
    corner = f32(180.31223)
    impulse = image(5, 5, lambda i, j: 1.0 if (i, j) == (2, 2) else 0.0)
    assert values(sobel_operator(impulse)) == [[corner, 255.0, corner], [255.0, 0.0, 255.0], [corner, 255.0, corner]]


def test_sobel_without_gradient_is_nan_everywhere():
    assert all(math.isnan(v) for row in values(sobel_operator(constant(5, 6, 7.0))) for v in row)


def test_sobel_of_two_rows_is_empty_and_of_one_row_refused():
    assert sobel_operator(constant(2, 5, 1.0)).dims == [0, 3]
    with pytest.raises(RuntimeError, match=r"^conv: image is too small for the kernel$"):
        sobel_operator(constant(1, 5, 1.0))
    with pytest.raises(RuntimeError, match=r"^conv: must have rank 2$"):
        sobel_operator(from_list([1.0, 2.0, 3.0]))


# --- rank checks (a faulty check would read a missing dim: child process) ----


@pytest.mark.parametrize("name", ["non_max_suppression", "double_threshold", "hysterisis"])
@pytest.mark.parametrize(
    "make, outcome",
    [
        ("Tensor()", "{name}: must have rank 2"),
        ("scalar(3.0)", "{name}: must have rank 2"),
        ("from_list([1.0, 2.0, 3.0])", "{name}: must have rank 2"),
        ("Tensor(4, 4, 2)", "Error: incorrect number of indexes"),
        # Shapes whose pixels a stage would never read are refused all the same.
        ("Tensor(2, 4, 2)", "Error: incorrect number of indexes"),
        ("Tensor(2, 8, 8)", "Error: incorrect number of indexes"),
        ("Tensor(3, 1, 5)", "Error: incorrect number of indexes"),
        ("Tensor(1, 1, 1, 1)", "Error: incorrect number of indexes"),
    ],
)
def test_rank_checks(run_python, name, make, outcome):
    result = run_python(
        f"""
        import sys
        import _quarnel
        from _quarnel import Tensor, from_list, scalar
        stage = _quarnel.{name}
        args = () if stage is _quarnel.non_max_suppression else (1.0, 2.0)
        try:
            r = stage({make}, *args)
            outcome = f"{{r.dims}}"
        except RuntimeError as error:
            outcome = str(error)
        sys.stderr.write(outcome)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == outcome.format(name=name)


@pytest.mark.parametrize("make", ["Tensor(2, 8, 8)", "Tensor(3, 1, 5)", "Tensor(9, 9, 9)", "Tensor(6, 6, 1, 1)"])
@pytest.mark.parametrize("call, lines", [("gaussian_blur(t)", 1), ("gaussian_blur(t, 3)", 1), ("sobel_operator(t)", 0)])
def test_correlating_stages_refuse_every_other_rank_through_conv(run_python, make, call, lines):
    result = run_python(
        f"""
        import sys
        from _quarnel import Tensor, gaussian_blur, sobel_operator
        t = {make}
        try:
            outcome = repr({call}.dims)
        except RuntimeError as error:
            outcome = str(error)
        sys.stdout.flush()
        sys.stderr.write(outcome)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "gaussian_blur\n" * lines
    assert result.stderr == "conv: must have rank 2"


# --- non_max_suppression -----------------------------------------------------


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[5, 5, 5], [5, 10, 5], [5, 5, 5]], [[0, 0, 0], [0, 10, 0], [0, 0, 0]]),
        ([[6, 6, 6], [6, 5, 0], [0, 0, 0]], [[0, 0, 0], [0, 0, 0], [0, 0, 0]]),
        ([[-2, -2, -2], [-2, -1, -2], [-2, -2, -2]], [[0, 0, 0], [0, -1, 0], [0, 0, 0]]),
        ([[1, 1, 1], [1, NAN, 1], [1, 1, 1]], [[0, 0, 0], [0, 0, 0], [0, 0, 0]]),
        ([[4, 4, 4, 4], [4, 4, 4, 4], [4, 4, 4, 4]], [[0, 0, 0, 0], [0, 4, 4, 0], [0, 0, 0, 0]]),
        ([[0, 1, 2, 3], [3, 4, 5, 6], [6, 7, 8, 9]], [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]),
        ([[7, 9]], [[0, 0]]),
        ([[7]], [[0]]),
    ],
    ids=[
        "peak",
        "a greater neighbour on every line",
        "negative",
        "nan",
        "constant",
        "steep ramp",
        "one row",
        "one pixel",
    ],
)
def test_non_max_suppression(rows, expected):
    assert values(non_max_suppression(from_list(rows))) == expected


def test_non_max_suppression_keeps_ramps_along_a_line_of_equals():
    for value in (lambda i, j: j, lambda i, j: i + j):
        result = values(non_max_suppression(image(5, 6, value)))
        assert result == [[value(i, j) if 0 < i < 4 and 0 < j < 5 else 0.0 for j in range(6)] for i in range(5)]


# --- double_threshold --------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, pixels, expected",
    [
        (50, 100, [100, 99.5, 50, 49.9], [255, 50, 50, 0]),
        (100, 50, [75, 20], [255, 0]),
        (7, 7, [6.5, 7, 8], [0, 255, 255]),
        (-1, 300, [-1.5, -1, 0, 299.5, 300], [0, 50, 50, 50, 255]),
        (0, 10, [NAN, 10], [0, 255]),
        (0, NAN, [0, 1e30], [50, 50]),
    ],
    ids=["ordinary", "low above high", "low equals high", "negative", "nan pixel", "nan high"],
)
def test_double_threshold(low, high, pixels, expected):
    assert values(double_threshold(from_list([pixels]), low, high)) == [expected]


def test_double_threshold_border_and_empty():
    assert values(double_threshold(from_list([[100.0, 60.0], [0.0, 100.0]]), 50, 100)) == [[255, 50], [0, 255]]
    assert values(double_threshold(from_list([[3.0]]), 1, 2)) == [[255]]


# --- hysterisis --------------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, message",
    [
        (-1, -2, "hysterisis: thresholds must be >= 0"),
        (5, -2, "hysterisis: thresholds must be >= 0"),
        (-1e-30, 1, "hysterisis: thresholds must be >= 0"),
        (-math.inf, 1, "hysterisis: thresholds must be >= 0"),
        (5, 2, "hysterisis: low must be <= high"),
        (2.5, 2.4999997, "hysterisis: low must be <= high"),
    ],
)
def test_hysterisis_threshold_checks(low, high, message):
    t = constant(3, 3, 1.0)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        hysterisis(t, low, high)


def test_hysterisis_compares_single_precision_thresholds():
    # Both pairs are ordered low > high as doubles but equal as floats.
    assert values(hysterisis(constant(2, 2, 1.0), 1.00000002, 1.00000001)) == [[255.0, 255.0], [255.0, 255.0]]
    assert values(hysterisis(constant(2, 2, 1e30), math.inf, 1e300)) == [[0.0, 0.0], [0.0, 0.0]]


def test_hysterisis_image_is_converted_before_the_thresholds_are_checked():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        hysterisis(None, -1, -2)


@pytest.mark.parametrize(
    "low, high, expected",
    [
        (-1e-50, 0, [[0, 255, 255], [0, 255, 255]]),  # -1e-50 is -0.0 in single precision
        (0, 0, [[0, 255, 255], [0, 255, 255]]),
        (3, 3, [[0, 0, 255], [0, 255, 255]]),
        (0, NAN, [[0, 0, 0], [0, 0, 0]]),
        (NAN, 10, [[0, 0, 0], [0, 255, 0]]),
    ],
)
def test_hysterisis_accepted_thresholds(low, high, expected):
    t = from_list([[-1.0, 0.0, 5.0], [NAN, 10.0, 3.0]])
    assert values(hysterisis(t, low, high)) == expected


def test_hysterisis_worked_example():
    t = from_list([[0, 60, 0, 0, 0], [0, 0, 120, 0, 60], [0, 0, 0, 0, 0]])
    assert values(hysterisis(t, 50, 100)) == [[0, 255, 0, 0, 0], [0, 0, 255, 0, 0], [0, 0, 0, 0, 0]]


def test_hysterisis_follows_a_weak_line_up_to_a_break():
    line = [200.0] + [60.0] * 11
    assert values(hysterisis(from_list([line]), 50, 100)) == [[255.0] * 12]
    line[6] = 10.0
    assert values(hysterisis(from_list([line]), 50, 100)) == [[255.0] * 6 + [0.0] * 6]


def test_hysterisis_small_images():
    assert values(hysterisis(from_list([[4.0]]), 1, 4)) == [[255.0]]
    assert values(hysterisis(from_list([[3.0]]), 1, 4)) == [[0.0]]
    assert values(hysterisis(from_list([[1.0, 2.0]]), 5, 9)) == [[0.0, 0.0]]


def test_hysterisis_on_a_large_weak_image_finishes(run_python):
    # Everything weak, one strong corner: the growth must reach the far
    # corner of a 2000 x 2000 image in linear work.
    result = run_python(
        """
        import sys
        from _quarnel import Tensor, hysterisis
        t = Tensor(2000, 2000)
        for i in range(0, 2000, 400):
            t.set(i, i, 60.0)
        t.set(0, 0, 150.0)
        r = hysterisis(t, 0, 100)
        sys.stderr.write(repr((r.get(1999, 1999), r.get(1000, 3))))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == "(255.0, 255.0)"
