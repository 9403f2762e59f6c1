"""The edge options' native functions against the peers a user would pick instead.

Run: .venv/bin/python benchmarks/bench_edge_options.py [--sizes 512 2048 4096] [--budget SECONDS]

The house method of bench_stages.py (its measure(): one thread, CPU time of
the calling thread, calls of ours and of the peers interleaved round by
round, medians): per function and size, ns per input pixel of ours and of
the fastest peer, and ours / peer (below 1.0 = ours is faster). The input is
the shipped photograph resized to N x N.
"""

import argparse
import time

import _quarnel as q
import cv2
import numpy as np
import scipy.ndimage
from bench_stages import measure
from bench_support import PHOTO, native_stdout_silenced

SIGMA = 1.4
RADIUS = 6  # ceil(4 * SIGMA)
LOW, HIGH = 20.0, 50.0  # absolute thresholds, in grey levels of the blurred image's gradient


def cv_magnitude(blurred):
    gx = cv2.Sobel(blurred, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(blurred, cv2.CV_32F, 0, 1, ksize=3)
    return cv2.magnitude(gx, gy)


def cases(gray):
    """(function, ours, {peer name: peer}) with inputs computed once."""
    image = gray.astype(np.float32)
    with native_stdout_silenced():
        t_image = q.from_array(image)
        t_blurred = q.gaussian_blur(t_image)
    blurred = np.asarray(t_blurred)
    blurred_u8 = cv2.GaussianBlur(gray, (5, 5), 0)
    taps = 2 * RADIUS + 1
    return [
        (
            "gaussian_blur_sigma",
            lambda: q.gaussian_blur_sigma(t_image, SIGMA),
            {
                "cv2.GaussianBlur": lambda: cv2.GaussianBlur(image, (taps, taps), SIGMA),
                "scipy gaussian_filter": lambda: scipy.ndimage.gaussian_filter(image, SIGMA, truncate=4.0),
            },
        ),
        (
            "gradient_magnitude",
            lambda: q.gradient_magnitude(t_blurred),
            {"cv2.Sobel x2+magnitude": lambda: cv_magnitude(blurred)},
        ),
        (
            "gradient_suppression+hyst.",
            lambda: q.hysterisis(q.gradient_suppression(t_blurred), LOW, HIGH),
            {"cv2.Canny L2 (uint8)": lambda: cv2.Canny(blurred_u8, LOW, HIGH, L2gradient=True)},
        ),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048, 4096], help="square image sizes")
    parser.add_argument("--budget", type=float, default=1.5, help="seconds per function and size (default 1.5)")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    photograph = cv2.imread(str(PHOTO), cv2.IMREAD_GRAYSCALE)
    print(f"{'function':28} {'size':>5} {'ours ns/px':>10} {'peer ns/px':>10} {'ours/peer':>9}  peer (rounds)")
    for size in args.sizes:
        gray = cv2.resize(photograph, (size, size), interpolation=cv2.INTER_CUBIC)
        for name, ours, peers in cases(gray):
            with native_stdout_silenced():
                medians, _, _, rounds = measure(ours, peers, args.budget, time.thread_time_ns)
            best = min(peers, key=lambda peer: medians[peer])
            pixels = size * size
            print(
                f"{name:28} {size:5} {medians['ours'] / pixels * 1e9:10.3f} {medians[best] / pixels * 1e9:10.3f} "
                f"{medians['ours'] / medians[best]:9.2f}  {best} ({rounds})",
                flush=True,
            )


if __name__ == "__main__":
    main()
