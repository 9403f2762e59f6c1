"""The fused edge map against cv2.GaussianBlur(5x5) + cv2.Canny, on an image already decoded.

Run: .venv/bin/python benchmarks/bench_edge_map.py [--sizes 512 2048 4096 8192] [--budget SECONDS]

The input of every size is the shipped photograph resized to N x N, as uint8
pixels in memory; both sides return an 8-bit edge map. The house method of
bench_stages.py: one thread, a new output per call, calls of ours and of the
peer interleaved round by round, medians of the thread's CPU time (page faults
included), the round-to-round range as the 10th and 90th percentiles of
ours/peer. Prints per size ns per pixel, ours / peer, the page faults of a call
in steady state (image after image of the same size), and the working memory
of one fused call per input pixel: the growth of the peak resident memory of
a fresh process over one call (its peak reset first), the returned map included.
"""

import argparse
import functools
import statistics
import subprocess
import sys
import time

import _quarnel as q
import cv2
from bench_stages import CANNY_HIGH, CANNY_LOW, HIGH, LOW, timed
from bench_support import PHOTO

BLUR = 1

PEAK_CHILD = """
import resource, sys
import cv2, numpy as np, _quarnel as q
size = int(sys.argv[1])
image = cv2.resize(cv2.imread(sys.argv[2], cv2.IMREAD_GRAYSCALE), (size, size), interpolation=cv2.INTER_CUBIC)
q.edge_map_u8(image[:16, :16], 1, 20, 50)  # loads the code paths


def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from the current resident memory
before = peak_kib()
edges = q.edge_map_u8(image, 1, 20, 50)
print((peak_kib() - before) * 1024 / image.size)
"""


def working_bytes_per_pixel(size):
    result = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, str(size), str(PHOTO)], capture_output=True, text=True, check=True
    )
    return float(result.stdout)


def canny_of_blurred(image):
    """The peer: the 5 x 5 blur and Canny, as a user of cv2 would chain them."""
    return cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), CANNY_LOW, CANNY_HIGH)


def compare(ours, peer, budget, clock):
    """Medians of ours and the peer, the 10th-90th percentile range of their ratio, ours' median faults."""
    estimate = timed(ours, clock)[0] + timed(peer, clock)[0]
    rounds = max(7, min(200, int(budget / max(estimate, 1e-9))))
    pairs = [(timed(ours, clock), timed(peer, clock)) for _ in range(rounds)]
    ours_times = [o[0] for o, _ in pairs]
    peer_times = [p[0] for _, p in pairs]
    ratios = sorted(o[0] / p[0] for o, p in pairs)
    spread = (ratios[len(ratios) // 10], ratios[-1 - len(ratios) // 10])
    faults = statistics.median(o[1] for o, _ in pairs)
    return statistics.median(ours_times), statistics.median(peer_times), spread, faults, rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048, 4096, 8192], help="square image sizes")
    parser.add_argument("--budget", type=float, default=3.0, help="seconds per size (default 3)")
    parser.add_argument("--wall", action="store_true", help="time with the wall clock, not the thread's CPU time")
    args = parser.parse_args()
    clock = time.perf_counter_ns if args.wall else time.thread_time_ns

    cv2.setNumThreads(1)
    photograph = cv2.imread(str(PHOTO), cv2.IMREAD_GRAYSCALE)
    print(
        f"{'size':>5} {'ours ns/px':>10} {'cv2 ns/px':>10} {'ours/cv2':>8} {'range':>11} "
        f"{'faults/image':>12} {'B/px':>5}  (rounds)"
    )
    for size in args.sizes:
        image = cv2.resize(photograph, (size, size), interpolation=cv2.INTER_CUBIC)
        ours = functools.partial(q.edge_map_u8, image, BLUR, LOW, HIGH)
        peer = functools.partial(canny_of_blurred, image)
        for _ in range(2):  # steady state: the arrays kept for reuse are in place
            ours()
        ours_s, peer_s, (low, high), faults, rounds = compare(ours, peer, args.budget, clock)
        pixels = size * size
        print(
            f"{size:5} {ours_s / pixels * 1e9:10.3f} {peer_s / pixels * 1e9:10.3f} {ours_s / peer_s:8.2f} "
            f"{low:5.2f}-{high:<5.2f} {faults:12.0f} {working_bytes_per_pixel(size):5.2f}  ({rounds})",
            flush=True,
        )
        q.release_memory()


if __name__ == "__main__":
    main()
