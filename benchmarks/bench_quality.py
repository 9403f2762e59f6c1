"""How good the edge maps are: Quarnel's options against cv2.Canny and skimage.feature.canny.

Run: .venv/bin/python benchmarks/bench_quality.py [--size 128] [--seeds 2] [--noise 0 2 5 10 20]

Synthetic scenes with known boundaries (filled disks, polygons, steps and
bars at many angles, text-like strokes), drawn 4x larger and averaged down
so that boundaries are anti-aliased, then Gaussian noise of sigma 0..20 grey
levels, rounded and clipped to uint8 as a photograph would be. The true
boundary is every pixel whose 4 x 4 block holds a change of the shape's
label. Shapes keep 12 pixels from the border, so the pixels a valid map
lacks do not count against it (Quarnel runs with size="input").

Scores, against the true boundary with a tolerance of 2 pixels (Euclidean):
precision (detected pixels near a true one), recall (true pixels near a
detected one), F-measure, and Pratt's figure of merit (alpha = 1/9). Every
method is scored at its best threshold pair of a grid, for each noise level
(the pair with the best mean F-measure; the figure of merit at its own best
pair). Edge width: solid 2 x 2 blocks per 1000 edge pixels at the best-F
pair. Flat: the fraction of edge pixels on a flat grey image with noise, at
each method's default thresholds.

Methods: Quarnel's default chain; Quarnel suppression="gradient" with
thresholds "relative", "absolute" and "quantile"; cv2.Canny after
cv2.GaussianBlur(5 x 5), L2gradient off and on; skimage.feature.canny
(sigma=1).
"""

import argparse
import math
import sys
import time
from dataclasses import dataclass
from typing import Callable

import cv2
import numpy as np
import quarnel
import scipy.ndimage as ndi
import skimage.feature
from bench_support import native_stdout_silenced

SUPERSAMPLE = 4
MARGIN = 12
TOLERANCE = 2.0
FOM_ALPHA = 1.0 / 9.0
# Threshold grid: high in steps of grey levels of an ideal step (times each
# method's gradient of a one-level step), low as a fraction of high.
STEP_LEVELS = [1, 1.5, 2, 3, 4, 6, 8, 11, 16, 22, 30, 40, 55]
LOW_FRACTIONS = [0.3, 0.5, 0.7, 1.0]
RELATIVE_HIGHS = [8, 12, 16, 20, 25, 30, 40, 50, 65, 80, 100, 130, 160]
QUANTILE_HIGHS = [0.7, 0.8, 0.85, 0.9, 0.93, 0.95, 0.97, 0.98, 0.99]
QUANTILE_LOW_FRACTIONS = [0.8, 0.9, 0.95, 1.0]
CV2_DEFAULTS = (100.0, 200.0)  # cv2.Canny has none; the pair of OpenCV's tutorial


# ---------------------------------------------------------------- scenes


def _grid(size):
    n = size * SUPERSAMPLE
    coords = (np.arange(n) + 0.5) / SUPERSAMPLE
    return np.meshgrid(coords, coords, indexing="ij")  # row, col in pixel units


def _polygon(rows, cols, points):
    """Inside a convex polygon given counter-clockwise in (row, col)."""
    inside = np.ones(rows.shape, dtype=bool)
    for (r0, c0), (r1, c1) in zip(points, points[1:] + points[:1]):
        inside &= (c1 - c0) * (rows - r0) - (r1 - r0) * (cols - c0) <= 0
    return inside


def _segment_distance(rows, cols, p, q):
    (r0, c0), (r1, c1) = p, q
    dr, dc = r1 - r0, c1 - c0
    t = np.clip(((rows - r0) * dr + (cols - c0) * dc) / (dr * dr + dc * dc), 0, 1)
    return np.hypot(rows - (r0 + t * dr), cols - (c0 + t * dc))


def scene_labels(kind, size, rng):
    """An integer label image, SUPERSAMPLE times larger than the scene."""
    rows, cols = _grid(size)
    lo, hi = MARGIN, size - MARGIN
    label = np.zeros(rows.shape, dtype=np.int32)
    if kind == "disks":
        for k in range(4):
            radius = rng.uniform(6, 20)
            r, c = rng.uniform(lo + radius, hi - radius, size=2)
            label[np.hypot(rows - r, cols - c) <= radius] = k + 1
    elif kind == "polygons":
        for k in range(3):
            centre = rng.uniform(lo + 18, hi - 18, size=2)
            sides = rng.integers(3, 7)
            start = rng.uniform(0, 2 * math.pi)
            angles = [start - 2 * math.pi * s / sides for s in range(sides)]
            radius = rng.uniform(10, 18)
            points = [(centre[0] + radius * math.sin(a), centre[1] + radius * math.cos(a)) for a in angles]
            label[_polygon(rows, cols, points)] = k + 1
    elif kind == "steps":
        angle = rng.uniform(0, math.pi)
        centre = size / 2
        inside = (np.cos(angle) * (rows - centre) + np.sin(angle) * (cols - centre)) > rng.uniform(-8, 8)
        box = (rows > lo) & (rows < hi) & (cols > lo) & (cols < hi)
        label[inside & box] = 1
        label[~inside & box] = 2
    elif kind == "bars":
        for k in range(5):
            angle = rng.uniform(0, math.pi)
            width = rng.uniform(2.5, 6)
            centre = rng.uniform(lo + 20, hi - 20, size=2)
            half = rng.uniform(15, 30)
            direction = np.array([math.sin(angle), math.cos(angle)])
            p, q = centre - half * direction, centre + half * direction
            label[_segment_distance(rows, cols, p, q) <= width / 2] = k + 1
    elif kind == "strokes":
        for k in range(3):
            points = rng.uniform(lo + 4, hi - 4, size=(4, 2))
            width = rng.uniform(2, 3.5)
            stroke = np.zeros(rows.shape, dtype=bool)
            for p, q in zip(points[:-1], points[1:]):
                stroke |= _segment_distance(rows, cols, p, q) <= width / 2
            label[stroke] = k + 1
    else:
        raise ValueError(kind)
    return label


SCENE_KINDS = ["disks", "polygons", "steps", "bars", "strokes"]


def render(label, rng):
    """Grey levels per label (anti-aliased by averaging) and the true boundary."""
    levels = rng.uniform(70, 190, size=label.max() + 1)
    levels[0] = 128.0
    # Each shape differs from the background by at least 40 grey levels.
    for k in range(1, levels.size):
        if abs(levels[k] - 128.0) < 40:
            levels[k] = 128.0 + math.copysign(40 + abs(levels[k] - 128.0), levels[k] - 128.0)
    fine = levels[label]
    n = label.shape[0] // SUPERSAMPLE
    image = fine.reshape(n, SUPERSAMPLE, n, SUPERSAMPLE).mean(axis=(1, 3))
    change = np.zeros(label.shape, dtype=bool)
    change[:, :-1] |= label[:, :-1] != label[:, 1:]
    change[:-1, :] |= label[:-1, :] != label[1:, :]
    truth = change.reshape(n, SUPERSAMPLE, n, SUPERSAMPLE).any(axis=(1, 3))
    return image, truth


def noisy(image, sigma, rng):
    return np.clip(np.rint(image + rng.normal(0.0, sigma, image.shape)), 0, 255).astype(np.uint8)


# ---------------------------------------------------------------- methods


@dataclass
class Method:
    name: str
    pairs: list  # (low, high) threshold pairs searched
    detect: Callable  # (uint8 image, low, high) -> bool map of the image's shape
    default: tuple | None  # the thresholds a user gets without choosing


def _step_pairs(unit):
    return [(f * h * unit, h * unit) for h in STEP_LEVELS for f in LOW_FRACTIONS]


def _quarnel(**options):
    def detect(image, low, high):
        with native_stdout_silenced():
            return quarnel.edges(image, low=low, high=high, size="input", **options) > 0

    return detect


def _cv2(l2):
    def detect(image, low, high):
        blurred = cv2.GaussianBlur(image, (5, 5), 0)
        return cv2.Canny(blurred, low, high, L2gradient=l2) > 0

    return detect


def _skimage(image, low, high):
    return skimage.feature.canny(image, sigma=1.0, low_threshold=low, high_threshold=high)


def methods():
    relative = [(f * h, h) for h in RELATIVE_HIGHS for f in LOW_FRACTIONS]
    quantile = [(f * h, h) for h in QUANTILE_HIGHS for f in QUANTILE_LOW_FRACTIONS]
    # skimage takes a uint8 image to floats in [0, 1] and its Sobel responses
    # to the 0..1 scale of a one-sided difference: one grey level is 1/255.
    return [
        Method("quarnel default", relative, _quarnel(), (20.0, 50.0)),
        Method("quarnel gradient relative", relative, _quarnel(suppression="gradient"), (20.0, 50.0)),
        Method(
            "quarnel gradient absolute",
            _step_pairs(4.0),
            _quarnel(suppression="gradient", thresholds="absolute"),
            (20.0, 50.0),
        ),
        Method("quarnel gradient quantile", quantile, _quarnel(suppression="gradient", thresholds="quantile"), None),
        Method("cv2 Canny L1", _step_pairs(4.0), _cv2(False), CV2_DEFAULTS),
        Method("cv2 Canny L2", _step_pairs(4.0), _cv2(True), CV2_DEFAULTS),
        Method("skimage canny", _step_pairs(1.0 / 255.0), _skimage, (None, None)),
    ]


# ---------------------------------------------------------------- scores


@dataclass
class Truth:
    boundary: np.ndarray
    distance: np.ndarray  # to the nearest true pixel


def scores(detected, truth):
    """precision, recall, F-measure, figure of merit."""
    found = int(detected.sum())
    expected = int(truth.boundary.sum())
    if found == 0:
        return 0.0, 0.0, 0.0, 0.0
    near = truth.distance[detected]
    precision = float(np.mean(near <= TOLERANCE))
    to_detected = ndi.distance_transform_edt(~detected)
    recall = float(np.mean(to_detected[truth.boundary] <= TOLERANCE))
    f = 0.0 if precision + recall == 0 else 2 * precision * recall / (precision + recall)
    fom = float(np.sum(1.0 / (1.0 + FOM_ALPHA * near**2))) / max(found, expected)
    return precision, recall, f, fom


def blocks_per_1000(detected):
    solid = detected[:-1, :-1] & detected[1:, :-1] & detected[:-1, 1:] & detected[1:, 1:]
    total = int(detected.sum())
    return 1000.0 * int(solid.sum()) / total if total else 0.0


# ---------------------------------------------------------------- runs


def make_cases(size, seeds, sigma):
    cases = []
    for seed in range(seeds):
        for k, kind in enumerate(SCENE_KINDS):
            rng = np.random.default_rng(1000 * seed + 10 * k + int(sigma))
            image, boundary = render(scene_labels(kind, size, rng), rng)
            truth = Truth(boundary, ndi.distance_transform_edt(~boundary))
            cases.append((noisy(image, sigma, rng), truth))
    return cases


def best_at_noise(method, cases):
    """(mean scores at the best-F pair, best mean figure of merit, blocks at the best-F pair)."""
    table = []
    for low, high in method.pairs:
        detections = [method.detect(image, low, high) for image, _ in cases]
        per_case = np.array([scores(d, truth) for d, (_, truth) in zip(detections, cases)])
        blocks = np.mean([blocks_per_1000(d) for d in detections])
        table.append((per_case.mean(axis=0), blocks, (low, high)))
    best_f = max(table, key=lambda row: row[0][2])
    best_fom = max(row[0][3] for row in table)
    return best_f[0], best_fom, best_f[1], best_f[2]


def flat_fraction(method, size, sigma, seeds):
    if method.default is None:
        return None
    fractions = []
    for seed in range(seeds):
        rng = np.random.default_rng(7 + seed)
        image = noisy(np.full((size, size), 128.0), sigma, rng)
        low, high = method.default
        if low is None:
            detected = skimage.feature.canny(image, sigma=1.0)
        else:
            detected = method.detect(image, low, high)
        fractions.append(detected.mean())
    return float(np.mean(fractions))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="side of each scene (default 128)")
    parser.add_argument("--seeds", type=int, default=2, help="scenes of each kind per noise level (default 2)")
    parser.add_argument("--noise", type=float, nargs="+", default=[0, 2, 5, 10, 20], help="noise sigmas")
    parser.add_argument("--flat-size", type=int, default=512, help="side of the flat noisy image (default 512)")
    parser.add_argument("--only", nargs="*", help="names of the methods to run (substrings)")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    chosen = [m for m in methods() if not args.only or any(s in m.name for s in args.only)]
    started = time.perf_counter()
    results = {}
    for sigma in args.noise:
        cases = make_cases(args.size, args.seeds, sigma)
        for method in chosen:
            results[method.name, sigma] = best_at_noise(method, cases)
        print(f"noise {sigma:g}: {time.perf_counter() - started:.0f} s", file=sys.stderr)

    name_width = max(len(m.name) for m in chosen)
    head = "".join(f"{'s=' + format(s, 'g'):>14}" for s in args.noise)
    print(f"F-measure / figure of merit at the best threshold pair, tolerance {TOLERANCE:g} px")
    print(f"{'method':<{name_width}}{head}")
    for method in chosen:
        cells = "".join(
            f"{results[method.name, s][0][2]:>7.3f}/{results[method.name, s][1]:.3f}" for s in args.noise
        )
        print(f"{method.name:<{name_width}}{cells}")
    print("\nprecision / recall at the best-F pair")
    for method in chosen:
        cells = "".join(
            f"{results[method.name, s][0][0]:>7.3f}/{results[method.name, s][0][1]:.3f}" for s in args.noise
        )
        print(f"{method.name:<{name_width}}{cells}")
    print("\n2x2 solid blocks per 1000 edge pixels at the best-F pair")
    for method in chosen:
        cells = "".join(f"{results[method.name, s][2]:>14.1f}" for s in args.noise)
        print(f"{method.name:<{name_width}}{cells}")
    print("\nbest-F threshold pair (low, high)")
    for method in chosen:
        cells = "".join(
            f"{'%.3g,%.3g' % results[method.name, s][3]:>14}" for s in args.noise
        )
        print(f"{method.name:<{name_width}}{cells}")
    print(f"\nedge pixels on a flat {args.flat_size} x {args.flat_size} image with noise, default thresholds")
    for method in chosen:
        fractions = [flat_fraction(method, args.flat_size, s, 2) for s in args.noise]
        cells = "".join(f"{'n/a' if f is None else format(100 * f, '.2f') + ' %':>14}" for f in fractions)
        print(f"{method.name:<{name_width}}{cells}")


if __name__ == "__main__":
    main()
