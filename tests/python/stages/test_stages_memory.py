"""A stage needs memory for its result and little more: no image-sized intermediates; and image
after image, the results' memory is used again without new page faults."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from _quarnel import (
    from_array,
    release_memory,
    set_kept_memory_limit,
)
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


# Between two images, other code (numpy or cv2 beside the stages) takes image-sized blocks
# and frees them, after which malloc gives the free top of its heap back. At 512 the results,
# just under 1 MiB, came from that heap and were faulted in again: ~470 faults a chain. A fresh
# interpreter per size: the heap's history decides what malloc gives back.
STAGED_CHAIN_FAULTS = """
    import os, resource, sys
    import numpy as np
    from _quarnel import from_array, gaussian_blur, hysterisis, non_max_suppression, release_memory, sobel_operator

    side = int(sys.argv[1])
    image = from_array(np.random.default_rng(6).uniform(0, 255, size=(side, side)).astype(np.float32))
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the blur's trace lines
    faults = []
    for _ in range(5):  # the first images fault the arrays in
        a = np.ones((side, side), np.float32)
        b = a * 2
        c = np.hypot(a, b)
        d = c * np.float32(3)
        del a, b, c, d
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        hysterisis(non_max_suppression(sobel_operator(gaussian_blur(image))), 20, 50)
        faults.append(resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before)
    print(max(faults[2:]), release_memory(), release_memory(), file=sys.stderr)
"""


@needs_glibc_malloc
@pytest.mark.parametrize("side", [SIDE, 512])
def test_image_after_image_the_staged_chain_costs_no_page_faults(tmp_path, side):
    script = tmp_path / "chain.py"
    script.write_text(textwrap.dedent(STAGED_CHAIN_FAULTS))
    result = subprocess.run(
        [sys.executable, str(script), str(side)], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL
    )
    assert result.returncode == 0, result.stderr
    faults, released, released_again = map(int, result.stderr.split())
    # Each of the four results alone faults ~2 300 pages (~250 at 512) when its array is fresh.
    assert faults < 20
    # Each freed result served the next stage's: two arrays of a result's length are left.
    assert released >= 2 * (side - 6) ** 2 * 4
    assert released_again == 0


@needs_glibc_malloc
def test_a_lower_kept_memory_limit_gives_back_the_oldest_arrays_at_once():
    release_memory()
    previous = set_kept_memory_limit(1 << 30)
    try:
        arrays = [from_array(np.zeros((1024, 1024), np.float32)) for _ in range(4)]  # 4 MiB each
        del arrays
        assert set_kept_memory_limit(9 << 20) == 1 << 30
        assert release_memory() == 8 << 20  # the two freed last
        set_kept_memory_limit(0)
        from_array(np.zeros((1024, 1024), np.float32))
        assert release_memory() == 0
        with pytest.raises(TypeError):
            set_kept_memory_limit(-1)
    finally:
        set_kept_memory_limit(previous)
