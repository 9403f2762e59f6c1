"""A stage needs memory for its result and little more: no image-sized intermediates; and image
after image, the results' memory is used again without new page faults."""

import resource

import numpy as np
import pytest
from _quarnel import from_array, gaussian_blur, hysterisis, non_max_suppression, release_memory, sobel_operator
from support.helpers import needs_glibc_malloc

SIDE = 1536  # a 9 MiB float32 image: far above the slack allowed
SLACK_KIB = 2048


@pytest.mark.parametrize(
    "call, out_side",
    [
        ("gaussian_blur(t)", SIDE - 4),
        ("sobel_operator(t)", SIDE - 2),
        ("non_max_suppression(t)", SIDE),
        ("double_threshold(t, 20, 50)", SIDE),
        ("hysterisis(t, 0, 0)", SIDE),  # every pixel kept: the largest growth
        ("hysterisis(t, 20, 50)", SIDE),
    ],
    ids=["blur", "sobel", "suppression", "double threshold", "hysteresis all kept", "hysteresis"],
)
def test_peak_memory_is_the_result(run_python, call, out_side):
    # A fresh interpreter per stage: the peak resident size only ever grows.
    result = run_python(
        f"""
        import os, sys
        import numpy as np
        from _quarnel import (from_array, gaussian_blur, sobel_operator, non_max_suppression,
                              double_threshold, hysterisis)

        def status_kib(field):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

        rng = np.random.default_rng(5)
        t = from_array(rng.uniform(0, 100, size=({SIDE}, {SIDE})).astype(np.float32))
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the blur's trace line
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak resident size restarts from the current one
        before = status_kib("VmRSS")
        r = {call}
        sys.stderr.write(f"{{status_kib('VmHWM') - before}} {{r.dims}}")
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    grown_kib, dims = result.stderr.split(" ", 1)
    assert dims == f"[{out_side}, {out_side}]"
    result_kib = out_side * out_side * 4 // 1024
    assert int(grown_kib) <= result_kib + SLACK_KIB
    assert int(grown_kib) >= result_kib // 2  # the measurement sees the result itself


@needs_glibc_malloc
def test_image_after_image_the_staged_chain_costs_no_page_faults(capfd):
    image = from_array(np.random.default_rng(6).uniform(0, 255, size=(SIDE, SIDE)).astype(np.float32))

    def chain():
        return hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image))), 20, 50)

    for _ in range(2):  # the first images fault the arrays in
        chain()
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    for _ in range(3):
        chain()
    faults = (resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before) / 3
    capfd.readouterr()  # the blur's trace lines
    # Each of the four results alone faults ~2 300 pages when its array is fresh.
    assert faults < 100
    # Each freed result served the next stage's: two arrays of a result's length are left.
    assert release_memory() >= 2 * (SIDE - 6) ** 2 * 4
    assert release_memory() == 0
