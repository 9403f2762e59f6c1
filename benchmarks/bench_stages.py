"""Times each edge-detection stage against the same float32 work done with numpy.

Run: .venv/bin/python benchmarks/bench_stages.py
Inputs: the shipped photograph (512 x 512 grey) and a 2000 x 2000 random image.
Prints the best time of each stage and its ratio to numpy's (lower is better;
1.0 = as fast). The numpy versions are the bit-exact references of the tests.
"""

import contextlib
import os
import pathlib
import sys
import timeit

import numpy as np

import _quarnel as q

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import test_stages_exact as ref  # noqa: E402  (the float32 references)


@contextlib.contextmanager
def native_stdout_silenced():
    """gaussian_blur writes a trace line per pass to file descriptor 1."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def best(call, number, repeat=5):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def photograph():
    return ref.to_array(q.imread(str(ref.PHOTOGRAPH)))


def cases(name, image, number):
    tensor = ref.to_tensor(image)
    blurred = ref.ref_gaussian_blur(image, 1)
    gradient = ref.ref_sobel(blurred)
    thinned = ref.ref_non_max_suppression(gradient)
    t_blurred, t_gradient, t_thinned = (ref.to_tensor(a) for a in (blurred, gradient, thinned))
    return [
        (f"{name} gaussian_blur", lambda: q.gaussian_blur(tensor), lambda: ref.ref_gaussian_blur(image, 1), number),
        (f"{name} sobel_operator", lambda: q.sobel_operator(t_blurred), lambda: ref.ref_sobel(blurred), number),
        (f"{name} non_max_suppression", lambda: q.non_max_suppression(t_gradient),
         lambda: ref.ref_non_max_suppression(gradient), number),
        (f"{name} double_threshold", lambda: q.double_threshold(t_thinned, 20, 60),
         lambda: ref.ref_double_threshold(thinned, 20, 60), number),
        (f"{name} hysterisis", lambda: q.hysterisis(t_thinned, 20, 60),
         lambda: ref.ref_hysteresis(thinned, 20, 60), max(1, number // 4)),
        (f"{name} whole chain", lambda: q.hysterisis(q.non_max_suppression(q.sobel_operator(q.gaussian_blur(tensor))), 20, 60),
         lambda: ref.ref_hysteresis(ref.ref_non_max_suppression(ref.ref_sobel(ref.ref_gaussian_blur(image, 1))), 20, 60),
         max(1, number // 4)),
    ]


def main():
    rng = np.random.default_rng(1)
    large = rng.uniform(0, 255, size=(2000, 2000)).round().astype(np.float32)
    print(f"{'case':40} {'quarnel ms':>11} {'numpy ms':>10} {'ratio':>6}")
    for label, ours, theirs, number in cases("photo 512x512", photograph(), 20) + cases("random 2000x2000", large, 2):
        with native_stdout_silenced(), np.errstate(all="ignore"):
            mine, numpy_time = best(ours, number), best(theirs, number)
        print(f"{label:40} {mine * 1e3:11.3f} {numpy_time * 1e3:10.3f} {mine / numpy_time:6.2f}")


if __name__ == "__main__":
    main()
