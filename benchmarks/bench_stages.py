"""Each edge-detection stage against the peer a user would pick instead.

Run: .venv/bin/python benchmarks/bench_stages.py [--sizes 512 2048 4096 8192] [--budget SECONDS]

The input of every size is the shipped photograph, resized to N x N and
written as a PNG file; each stage gets the output of the stages before it,
ours from our chain and the peers' from the bit-identical float32 numpy
chain, so both sides work on the same values. One thread (cv2.setNumThreads(1)),
a new output per call, calls of ours and of the peers interleaved round by
round; the figure of each side is its median. For the stages that have
several candidate peers, the ratio is against the fastest of them.

Times are the CPU time of the calling thread (page faults included), which
other processes on a busy machine disturb far less than the wall clock;
--wall uses the wall clock instead. Prints per stage and size: ns per input
pixel of ours and of the peer, ours / peer (below 1.0 = ours is faster), its
round-to-round range (the 10th and 90th percentiles of the per-round ratios),
and the first-touch page faults of a call of each.
"""

import argparse
import pathlib
import resource
import statistics
import sys
import tempfile
import time

import _quarnel as q
import cv2
import numpy as np
import scipy.ndimage
from bench_support import PHOTO, ROOT, native_stdout_silenced

sys.path.insert(0, str(ROOT / "reference"))
import float32_stages as ref

LOW, HIGH = 20.0, 50.0  # thresholds on the 0..255 gradient scale
CANNY_LOW, CANNY_HIGH = 50.0, 150.0
GAUSSIAN = np.array(ref.GAUSSIAN_WEIGHTS, dtype=np.float32) / np.float32(159)


# --- the peers -----------------------------------------------------------------


def cv_sobel(image):
    gx = cv2.Sobel(image, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(image, cv2.CV_32F, 0, 1, ksize=3)
    magnitude = cv2.magnitude(gx, gy)
    maximum = cv2.minMaxLoc(magnitude)[1]
    return np.multiply(magnitude, np.float32(255.0 / maximum))


LINES = [
    np.array(k, dtype=np.uint8)
    for k in (
        [[0, 0, 0], [1, 0, 1], [0, 0, 0]],
        [[0, 1, 0], [0, 0, 0], [0, 1, 0]],
        [[1, 0, 0], [0, 0, 0], [0, 0, 1]],
        [[0, 0, 1], [0, 0, 0], [1, 0, 0]],
    )
]


def cv_suppression(image):
    """x >= both neighbours on a line <=> x >= their maximum (NaN aside)."""
    keep = None
    for line in LINES:
        survives = cv2.compare(image, cv2.dilate(image, line), cv2.CMP_GE)
        keep = survives if keep is None else cv2.bitwise_or(keep, survives)
    keep[0, :] = keep[-1, :] = 0
    keep[:, 0] = keep[:, -1] = 0
    return cv2.bitwise_and(image, image, mask=keep)


def below(x):
    """The float32 just below x: cv2.threshold tests >, the stage >=."""
    return float(np.nextafter(np.float32(x), np.float32(-np.inf)))


def cv_double_threshold(image):
    strong = cv2.threshold(image, below(HIGH), 255.0, cv2.THRESH_BINARY)[1]
    weak = cv2.threshold(image, below(LOW), 50.0, cv2.THRESH_BINARY)[1]
    return cv2.max(strong, weak)


def keep_labelled(labels, count, strong):
    """255 where a connected candidate region holds a strong pixel."""
    keep = np.zeros(count, dtype=bool)
    keep[labels[strong]] = True
    keep[0] = False
    return np.where(keep, np.float32(255), np.float32(0))[labels]


def cv_hysteresis(image):
    candidate = (image >= np.float32(LOW)).view(np.uint8)
    count, labels = cv2.connectedComponents(candidate, connectivity=8, ltype=cv2.CV_32S)
    return keep_labelled(labels, count, image >= np.float32(HIGH))


def scipy_hysteresis(image):
    labels, count = scipy.ndimage.label(image >= np.float32(LOW), structure=np.ones((3, 3), dtype=bool))
    return keep_labelled(labels, count + 1, image >= np.float32(HIGH))


# --- the cases -----------------------------------------------------------------


def cases(path):
    """(stage, ours, {peer name: peer}) with inputs computed once."""
    gray = cv2.imread(str(path), cv2.IMREAD_GRAYSCALE)
    image = gray.astype(np.float32)
    blurred = ref.ref_gaussian_blur(image, 1)
    gradient = ref.ref_sobel(blurred)
    thinned = ref.ref_non_max_suppression(gradient)

    with native_stdout_silenced():
        t_image = q.imread(str(path))
        t_blurred = q.gaussian_blur(t_image)
    t_gradient = q.sobel_operator(t_blurred)
    t_thinned = q.non_max_suppression(t_gradient)

    return [
        (
            "gaussian_blur",
            lambda: q.gaussian_blur(t_image),
            {"cv2.filter2D": lambda: cv2.filter2D(image, -1, GAUSSIAN)},
        ),
        (
            "sobel_operator",
            lambda: q.sobel_operator(t_blurred),
            {"cv2.Sobel x2+magnitude+max+multiply": lambda: cv_sobel(blurred)},
        ),
        (
            "non_max_suppression",
            lambda: q.non_max_suppression(t_gradient),
            {
                "numpy slices": lambda: ref.ref_non_max_suppression(gradient),
                "cv2.dilate+compare": lambda: cv_suppression(gradient),
            },
        ),
        (
            "double_threshold",
            lambda: q.double_threshold(t_thinned, LOW, HIGH),
            {
                "cv2.threshold x2+max": lambda: cv_double_threshold(thinned),
                "numpy where": lambda: ref.ref_double_threshold(thinned, LOW, HIGH),
            },
        ),
        (
            "hysterisis",
            lambda: q.hysterisis(t_thinned, LOW, HIGH),
            {
                "cv2.connectedComponents": lambda: cv_hysteresis(thinned),
                "scipy.ndimage.label": lambda: scipy_hysteresis(thinned),
            },
        ),
        (
            "whole chain from the file",
            lambda: q.hysterisis(
                q.non_max_suppression(q.sobel_operator(q.gaussian_blur(q.imread(str(path))))), LOW, HIGH
            ),
            {
                "cv2.imread+GaussianBlur+Canny": lambda: cv2.Canny(
                    cv2.GaussianBlur(cv2.imread(str(path), cv2.IMREAD_GRAYSCALE), (5, 5), 0), CANNY_LOW, CANNY_HIGH
                )
            },
        ),
    ]


def page_faults():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def timed(call, clock):
    """Seconds and first-touch page faults of one call."""
    faults = page_faults()
    start = clock()
    result = call()
    elapsed = clock() - start
    faults = page_faults() - faults
    del result
    return elapsed * 1e-9, faults


def ratio_range(samples, peer):
    """The round-to-round range of ours / peer: the 10th and 90th percentiles of the per-round ratios."""
    ratios = sorted(o / p for (o, _), (p, _) in zip(samples["ours"], samples[peer], strict=True))
    return ratios[len(ratios) // 10], ratios[-1 - len(ratios) // 10]


def measure(ours, peers, budget, clock):
    """Median seconds and page faults per call of ours and of each peer, interleaved round by round,
    and the round-to-round range of ours / each peer."""
    estimate = timed(ours, clock)[0] + sum(timed(peer, clock)[0] for peer in peers.values())
    rounds = max(5, min(200, int(budget / max(estimate, 1e-9))))
    samples = {name: [] for name in ["ours", *peers]}
    for _ in range(rounds):
        samples["ours"].append(timed(ours, clock))
        for name, peer in peers.items():
            samples[name].append(timed(peer, clock))
    medians = {name: statistics.median(t for t, _ in values) for name, values in samples.items()}
    faults = {name: statistics.median(f for _, f in values) for name, values in samples.items()}
    spreads = {name: ratio_range(samples, name) for name in peers}
    return medians, faults, spreads, rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--sizes",
        type=int,
        nargs="+",
        default=[512, 2048, 4096],
        help="square image sizes (default: 512 2048 4096; 8192 takes a few minutes)",
    )
    parser.add_argument("--budget", type=float, default=1.5, help="seconds per stage and size (default 1.5)")
    parser.add_argument("--stages", nargs="+", help="only these stages")
    parser.add_argument("--wall", action="store_true", help="time with the wall clock, not the thread's CPU time")
    args = parser.parse_args()
    clock = time.perf_counter_ns if args.wall else time.thread_time_ns

    cv2.setNumThreads(1)
    photograph = cv2.imread(str(PHOTO), cv2.IMREAD_GRAYSCALE)
    print(
        f"{'stage':27} {'size':>5} {'ours ns/px':>10} {'peer ns/px':>10} {'ours/peer':>9} {'range':>11} "
        f"{'faults ours/peer':>17}  peer (rounds)"
    )
    with tempfile.TemporaryDirectory() as folder:
        for size in args.sizes:
            path = pathlib.Path(folder) / f"photo{size}.png"
            cv2.imwrite(str(path), cv2.resize(photograph, (size, size), interpolation=cv2.INTER_CUBIC))
            pixels = size * size
            with np.errstate(all="ignore"):
                for stage, ours, peers in cases(path):
                    if args.stages and stage not in args.stages:
                        continue
                    with native_stdout_silenced():
                        medians, faults, spreads, rounds = measure(ours, peers, args.budget, clock)
                    best = min(peers, key=lambda name: medians[name])
                    low, high = spreads[best]
                    print(
                        f"{stage:27} {size:5} {medians['ours'] / pixels * 1e9:10.3f} "
                        f"{medians[best] / pixels * 1e9:10.3f} {medians['ours'] / medians[best]:9.2f} "
                        f"{low:5.2f}-{high:<5.2f} {faults['ours']:8.0f}/{faults[best]:<8.0f}  {best} ({rounds})",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
