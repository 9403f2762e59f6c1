"""How good the edge maps are: Quarnel's options against cv2.Canny and skimage.feature.canny.

Run: .venv/bin/python benchmarks/bench_quality.py [--seeds 3] [--noise 0 2 5 10 20] [--sigmas ...] [--own-smoothing]
     [--breakdown [METHOD]]

Synthetic scenes with known boundaries (filled disks, polygons, steps and
bars at many angles, text-like strokes), drawn 4x larger and averaged down
so that boundaries are anti-aliased, then Gaussian noise of sigma 0..20 grey
levels, rounded and clipped to uint8 as a photograph would be. The true
boundary is where the shape's label changes between neighbouring samples of
the 4x grid: distances are measured from each pixel's centre to those
points (to within 1/8 pixel), not to a pixel line, which would have to pick
one of two equally near pixels wherever a boundary passes between them. The
ideal edge map, whose pixel count the figure of merit uses, is every pixel
whose 4 x 4 block holds a change, thinned to 8-connected lines one pixel
wide. Shapes differ from the background by 20 to 80 grey levels. Shapes keep
12 pixels from the border, so the pixels a valid map lacks do not count
against it (Quarnel runs with size="input").

Scores, with a tolerance of 2 pixels (Euclidean): precision (detected pixels
within it of the boundary), recall (boundary points within it of a detected
pixel), F-measure, and Pratt's figure of merit (alpha = 1/9, distances to the
boundary, divided by the larger of the detected and the ideal pixel
counts).

Smoothing and thresholds: the same search for every method. For each noise
level, each method is scored with every Gaussian of the grid --sigmas
(Quarnel's sigma=s, cv2.GaussianBlur(image, (0, 0), s), whose size cv2
chooses and whose result is uint8 as a cv2 user gets it, skimage's sigma=s)
and every threshold pair of its grid, and keeps the (sigma, pair) with the
best mean F-measure; the figure of merit is its best over the same search.
--own-smoothing instead gives each method its own default smoothing
(Quarnel's blur=1, cv2.GaussianBlur 5 x 5, skimage's sigma=1). Edge width:
solid 2 x 2 blocks per 1000 edge pixels at the best-F choice. Flat: the
fraction of edge pixels on a flat grey image with noise, at each method's
default smoothing and thresholds.

Methods: Quarnel's default chain; Quarnel suppression="gradient" with
thresholds "relative", "absolute" (also with magnitude="l1") and
"quantile"; cv2.Canny, L2gradient off and on; skimage.feature.canny.
skimage's default thresholds are None (0.1 and 0.2 of the [0, 1] scale).

--breakdown splits 1 - figure of merit of one method and of the best of cv2
and skimage, each at its best-FoM choice, into exact parts (too few pixels;
the distance penalty of pixels on, one off and further from the boundary),
by kind of scene and by the boundary's slant, and gives the paired standard
error and a bootstrap interval of each gap over the scenes.
"""

import argparse
import itertools
import math
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import cv2
import numpy as np
import scipy.ndimage
import scipy.sparse
import skimage.feature
import skimage.morphology
from bench_support import PHOTO, native_stdout_silenced
from scipy.spatial import cKDTree

import quarnel

SUPERSAMPLE = 4
CONTRAST = (20.0, 80.0)
MARGIN = 12
TOLERANCE = 2.0
FOM_ALPHA = 1.0 / 9.0
# Threshold grid: high in steps of grey levels of an ideal step (times each
# method's gradient of a one-level step), low as a fraction of high.
STEP_LEVELS = [1, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9.5, 11, 13, 16, 19, 22, 26, 30, 35, 40, 55]
LOW_FRACTIONS = [0.3, 0.5, 0.7, 1.0]
RELATIVE_HIGHS = [8, 10, 12, 14, 16, 18, 20, 23, 26, 30, 35, 40, 45, 50, 57, 65, 72, 80, 90, 100, 115, 130, 160]
QUANTILE_HIGHS = [0.7, 0.75, 0.8, 0.85, 0.88, 0.9, 0.92, 0.94, 0.95, 0.96, 0.97, 0.98, 0.99]
QUANTILE_LOW_FRACTIONS = [0.7, 0.8, 0.9, 1.0]
CV2_DEFAULTS = (100.0, 200.0)  # cv2.Canny has none; the pair of OpenCV's tutorial
# Gaussians every method is tried with; the largest keeps its map clear of the shapes (MARGIN).
SMOOTHING_SIGMAS = [0.5, 0.6, 0.7, 0.8, 1.0, 1.25, 1.5, 2.0]


# ---------------------------------------------------------------- scenes


def _grid(size):
    n = size * SUPERSAMPLE
    coords = (np.arange(n) + 0.5) / SUPERSAMPLE
    return np.meshgrid(coords, coords, indexing="ij")  # row, col in pixel units


def _polygon(rows, cols, points):
    """Inside a convex polygon given counter-clockwise in (row, col)."""
    inside = np.ones(rows.shape, dtype=bool)
    for (r0, c0), (r1, c1) in itertools.pairwise([*points, points[0]]):
        inside &= (c1 - c0) * (rows - r0) - (r1 - r0) * (cols - c0) <= 0
    return inside


def _segment_distance(rows, cols, p, q):
    (r0, c0), (r1, c1) = p, q
    dr, dc = r1 - r0, c1 - c0
    t = np.clip(((rows - r0) * dr + (cols - c0) * dc) / (dr * dr + dc * dc), 0, 1)
    return np.hypot(rows - (r0 + t * dr), cols - (c0 + t * dc))


def _disks(label, rows, cols, size, rng):
    lo, hi = MARGIN, size - MARGIN
    for k in range(4):
        radius = rng.uniform(6, 20)
        r, c = rng.uniform(lo + radius, hi - radius, size=2)
        label[np.hypot(rows - r, cols - c) <= radius] = k + 1


def _polygons(label, rows, cols, size, rng):
    lo, hi = MARGIN, size - MARGIN
    for k in range(3):
        centre = rng.uniform(lo + 18, hi - 18, size=2)
        sides = rng.integers(3, 7)
        start = rng.uniform(0, 2 * math.pi)
        angles = [start - 2 * math.pi * s / sides for s in range(sides)]
        radius = rng.uniform(10, 18)
        points = [(centre[0] + radius * math.sin(a), centre[1] + radius * math.cos(a)) for a in angles]
        label[_polygon(rows, cols, points)] = k + 1


def _steps(label, rows, cols, size, rng):
    lo, hi = MARGIN, size - MARGIN
    angle = rng.uniform(0, math.pi)
    centre = size / 2
    inside = (np.cos(angle) * (rows - centre) + np.sin(angle) * (cols - centre)) > rng.uniform(-8, 8)
    # The box's sides, like every boundary here, fall inside pixels, not between them.
    top, bottom, left, right = lo + rng.uniform(0.1, 0.9, size=4) * [1, -1, 1, -1] + [0, hi - lo, 0, hi - lo]
    box = (rows > top) & (rows < bottom) & (cols > left) & (cols < right)
    label[inside & box] = 1
    label[~inside & box] = 2


def _bars(label, rows, cols, size, rng):
    lo, hi = MARGIN, size - MARGIN
    for k in range(5):
        angle = rng.uniform(0, math.pi)
        width = rng.uniform(2.5, 6)
        centre = rng.uniform(lo + 20, hi - 20, size=2)
        half = rng.uniform(15, 30)
        direction = np.array([math.sin(angle), math.cos(angle)])
        p, q = centre - half * direction, centre + half * direction
        label[_segment_distance(rows, cols, p, q) <= width / 2] = k + 1


def _strokes(label, rows, cols, size, rng):
    lo, hi = MARGIN, size - MARGIN
    for k in range(3):
        points = rng.uniform(lo + 4, hi - 4, size=(4, 2))
        width = rng.uniform(2, 3.5)
        stroke = np.zeros(rows.shape, dtype=bool)
        for p, q in itertools.pairwise(points):
            stroke |= _segment_distance(rows, cols, p, q) <= width / 2
        label[stroke] = k + 1


# Each kind of scene draws its labels into a zero label image.
SCENES = {"disks": _disks, "polygons": _polygons, "steps": _steps, "bars": _bars, "strokes": _strokes}


def scene_labels(kind, size, rng):
    """An integer label image, SUPERSAMPLE times larger than the scene."""
    if kind not in SCENES:
        raise ValueError(kind)
    rows, cols = _grid(size)
    label = np.zeros(rows.shape, dtype=np.int32)
    SCENES[kind](label, rows, cols, size, rng)
    return label


SCENE_KINDS = list(SCENES)


def render(label, rng):
    """Grey levels per label (anti-aliased by averaging) and the true boundary."""
    # Each shape differs from the background by 20 to 80 grey levels, brighter or darker.
    contrast = rng.uniform(CONTRAST[0], CONTRAST[1], size=label.max() + 1) * rng.choice([-1, 1], size=label.max() + 1)
    levels = 128.0 + contrast
    levels[0] = 128.0
    fine = levels[label]
    n = label.shape[0] // SUPERSAMPLE
    image = fine.reshape(n, SUPERSAMPLE, n, SUPERSAMPLE).mean(axis=(1, 3))
    change = np.zeros(label.shape, dtype=bool)
    change[:, :-1] |= label[:, :-1] != label[:, 1:]
    change[:-1, :] |= label[:-1, :] != label[1:, :]
    crossed = change.reshape(n, SUPERSAMPLE, n, SUPERSAMPLE).any(axis=(1, 3))
    # Thinned to 8-connected lines one pixel wide, as a detector should draw them.
    return image, skimage.morphology.thin(crossed)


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


def _quarnel(sigma=None, **options):
    if sigma is not None:
        options["sigma"] = sigma

    def detect(image, low, high):
        with native_stdout_silenced():
            return quarnel.edges(image, low=low, high=high, size="input", **options) > 0

    return detect


def _cv2(l2, sigma=None):
    def detect(image, low, high):
        # The 5 x 5 kernel a user of cv2 would pick; with a sigma, cv2 chooses the size.
        blurred = cv2.GaussianBlur(image, (5, 5), 0) if sigma is None else cv2.GaussianBlur(image, (0, 0), sigma)
        return cv2.Canny(blurred, low, high, L2gradient=l2) > 0

    return detect


def _skimage(sigma=None):
    def detect(image, low, high):
        return skimage.feature.canny(image, sigma=sigma or 1.0, low_threshold=low, high_threshold=high)

    return detect


def methods(sigma=None):
    """Every method at its default smoothing, or all of them with a Gaussian of `sigma`."""
    relative = [(f * h, h) for h in RELATIVE_HIGHS for f in LOW_FRACTIONS]
    quantile = [(f * h, h) for h in QUANTILE_HIGHS for f in QUANTILE_LOW_FRACTIONS]
    # skimage divides thresholds given for a uint8 image by 255 and works on
    # the image scaled to [0, 1]: its thresholds are in grey levels too.
    return [
        Method("quarnel default", relative, _quarnel(sigma), (20.0, 50.0)),
        Method("quarnel gradient relative", relative, _quarnel(sigma, suppression="gradient"), (20.0, 50.0)),
        Method(
            "quarnel gradient absolute",
            _step_pairs(4.0),
            _quarnel(sigma, suppression="gradient", thresholds="absolute"),
            (20.0, 50.0),
        ),
        Method(
            "quarnel gradient absolute l1",
            _step_pairs(4.0),
            _quarnel(sigma, suppression="gradient", thresholds="absolute", magnitude="l1"),
            (20.0, 50.0),
        ),
        Method(
            "quarnel gradient quantile", quantile, _quarnel(sigma, suppression="gradient", thresholds="quantile"), None
        ),
        Method("cv2 Canny L1", _step_pairs(4.0), _cv2(False, sigma), CV2_DEFAULTS),
        Method("cv2 Canny L2", _step_pairs(4.0), _cv2(True, sigma), CV2_DEFAULTS),
        Method("skimage canny", _step_pairs(4.0), _skimage(sigma), (None, None)),
    ]


# ---------------------------------------------------------------- scores


@dataclass
class Truth:
    ideal: np.ndarray  # the boundary as one-pixel lines: the ideal edge map
    points: np.ndarray  # (row, col) of the exact boundary, in pixels (pixel (i, j) is at (i, j))
    distance: np.ndarray  # from each pixel centre to the nearest boundary point
    near: scipy.sparse.csr_matrix  # boundary point x pixel: 1 where the pixel is within the tolerance
    kind: str = ""  # the scene's kind
    slant: np.ndarray | None = None  # each pixel's boundary direction, an index of SLANTS (-1: no boundary near)


def truth_of(label, ideal, kind="", clean=None):
    """Points halfway between fine samples of different labels, each pixel's distance to them,
    and the pixels within the tolerance of each point."""
    across_cols = np.argwhere(label[:, :-1] != label[:, 1:]) + np.array([0.0, 0.5])
    across_rows = np.argwhere(label[:-1, :] != label[1:, :]) + np.array([0.5, 0.0])
    points = (np.concatenate([across_cols, across_rows]) - (SUPERSAMPLE - 1) / 2) / SUPERSAMPLE
    rows, cols = ideal.shape
    centres = np.argwhere(np.ones((rows, cols), dtype=bool)).astype(float)
    distance = cKDTree(points).query(centres)[0].reshape(rows, cols)
    within = cKDTree(centres).query_ball_point(points, TOLERANCE)
    indptr = np.cumsum([0, *map(len, within)])
    indices = np.concatenate([np.asarray(w, dtype=np.int64) for w in within])
    near = scipy.sparse.csr_matrix((np.ones(indices.size, dtype=np.int32), indices, indptr), (len(points), rows * cols))
    slant = None if clean is None else slant_of(clean)
    return Truth(ideal, points, distance, near, kind, slant)


# The boundary's angle to the nearer image axis, in bins (degrees): the
# gradient's direction is quantised to four lines at 22.5 degrees.
SLANTS = [(0.0, 10.0), (10.0, 20.0), (20.0, 25.0), (25.0, 35.0), (35.0, 45.0)]


def slant_of(clean):
    """Each pixel's SLANTS index from the noise-free image's gradient (after a Gaussian of 1),
    -1 where the image is flat."""
    smooth = scipy.ndimage.gaussian_filter(clean, 1.0)
    gx, gy = scipy.ndimage.sobel(smooth, axis=1), scipy.ndimage.sobel(smooth, axis=0)
    angle = np.degrees(np.arctan2(np.abs(gy), np.abs(gx)))
    to_axis = np.minimum(angle, 90.0 - angle)
    index = np.full(clean.shape, -1)
    for k, (lo, hi) in enumerate(SLANTS):
        index[(to_axis >= lo) & (to_axis < hi if k < len(SLANTS) - 1 else to_axis <= hi)] = k
    index[np.hypot(gx, gy) < 4.0] = -1  # under a grey level of step
    return index


def scores(detected, truth):
    """precision, recall, F-measure, figure of merit."""
    found = int(detected.sum())
    expected = int(truth.ideal.sum())
    if found == 0:
        return 0.0, 0.0, 0.0, 0.0
    near = truth.distance[detected]
    precision = float(np.mean(near <= TOLERANCE))
    recall = float(np.mean(truth.near @ detected.ravel().astype(np.int32) > 0))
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
            label = scene_labels(kind, size, rng)
            image, ideal = render(label, rng)
            cases.append((noisy(image, sigma, rng), truth_of(label, ideal, kind, image)))
    return cases


@dataclass
class Choice:
    """One smoothing and threshold pair of a method, and its scores on each case."""

    sigma: float | None  # None: the method's own smoothing
    pair: tuple
    per_case: np.ndarray  # precision, recall, F-measure, figure of merit: one row per case
    blocks: float  # mean solid 2 x 2 blocks per 1000 edge pixels


@dataclass
class Best:
    scores: np.ndarray  # mean precision, recall, F-measure, figure of merit at the best-F choice
    fom: float  # the best mean figure of merit of the whole search
    blocks: float  # at the best-F choice
    sigma: float | None  # the best-F choice: smoothing (None: the method's own) and threshold pair
    pair: tuple
    best_f: Choice
    best_fom: Choice


def best_at_noise(method_of, smoothings, cases):
    """The best of a method over every smoothing (method_of(sigma) is the method with that
    Gaussian) and each one's threshold pairs."""
    table = []
    for sigma in smoothings:
        method = method_of(sigma)
        for low, high in method.pairs:
            detections = [method.detect(image, low, high) for image, _ in cases]
            per_case = np.array([scores(d, truth) for d, (_, truth) in zip(detections, cases, strict=True)])
            blocks = float(np.mean([blocks_per_1000(d) for d in detections]))
            table.append(Choice(sigma, (low, high), per_case, blocks))
    best_f = max(table, key=lambda row: row.per_case[:, 2].mean())
    best_fom = max(table, key=lambda row: row.per_case[:, 3].mean())
    return Best(
        best_f.per_case.mean(axis=0),
        float(best_fom.per_case[:, 3].mean()),
        best_f.blocks,
        best_f.sigma,
        best_f.pair,
        best_f,
        best_fom,
    )


# ---------------------------------------------------------------- where the figure of merit goes


def fom_losses(detected, truth):
    """1 - figure of merit, split exactly into its parts: too few pixels (the ideal count is the
    divisor) and the distance penalty 1 - 1 / (1 + alpha d^2) of the detected pixels on the
    boundary (d <= 0.5), one pixel off it (0.5 < d <= 1.5) and further (d > 1.5); and the same
    penalty by the boundary's slant (SLANTS) where a boundary is near. Also the ideal pixels with
    no detected pixel in their 3 x 3 neighbourhood, in all and by slant."""
    found, expected = int(detected.sum()), int(truth.ideal.sum())
    divisor = max(found, expected, 1)
    d = truth.distance[detected]
    penalty = 1.0 - 1.0 / (1.0 + FOM_ALPHA * d**2)
    bands = [d <= 0.5, (d > 0.5) & (d <= 1.5), d > 1.5]
    parts = [max(expected - found, 0) / divisor] + [float(penalty[b].sum()) / divisor for b in bands]
    slant = truth.slant[detected]
    by_slant = [float(penalty[slant == k].sum()) / divisor for k in range(len(SLANTS))]
    covered = scipy.ndimage.binary_dilation(detected, np.ones((3, 3), dtype=bool))
    missed = truth.ideal & ~covered
    missed_by_slant = [int((missed & (truth.slant == k)).sum()) for k in range(len(SLANTS))]
    return np.array(parts), np.array(by_slant), int(missed.sum()), np.array(missed_by_slant), found, expected


def paired_gap(ours, peer, rng):
    """Mean of the per-case differences ours - peer, their standard error and a bootstrap 95 % interval."""
    diff = np.asarray(ours) - np.asarray(peer)
    error = float(diff.std(ddof=1) / math.sqrt(diff.size)) if diff.size > 1 else float("nan")
    means = diff[rng.integers(0, diff.size, size=(10000, diff.size))].mean(axis=1)
    return float(diff.mean()), error, tuple(np.percentile(means, [2.5, 97.5]))


def print_breakdown(ours_name, peer_names, results, method_named, cases_at, noises):
    """Ours against the peer with the best figure of merit at each noise level, each at its
    best-figure-of-merit choice: per scene kind and slant, the figure of merit lost to each kind of
    error, and the paired sampling error of the gaps over the scenes."""
    rng = np.random.default_rng(0)
    print(f"\nwhere the figure of merit goes: {ours_name} against the best peer, each at its best-FoM choice")
    print("loss parts x 1000 (they add up to 1000 * (1 - FoM)): short = too few pixels; penalty of pixels")
    print("on the boundary (d <= 0.5), one off (0.5 < d <= 1.5), far (d > 1.5); missed = ideal pixels")
    print("with no edge pixel within one; px = edge pixels / ideal pixels")
    for noise in noises:
        peer = max(peer_names, key=lambda name: results[name, noise].fom)
        print(f"\nnoise {noise:g}: {ours_name} vs {peer}")
        cases = cases_at[noise]
        rows = {}
        for name in (ours_name, peer):
            choice = results[name, noise].best_fom
            method = method_named(name)(choice.sigma)
            sigma = "own" if choice.sigma is None else format(choice.sigma, "g")
            print(f"  {name}: sigma {sigma}, low, high {choice.pair[0]:.3g}, {choice.pair[1]:.3g}")
            rows[name] = [fom_losses(method.detect(image, *choice.pair), truth) for image, truth in cases]
        kinds = [truth.kind for _, truth in cases]
        header = f"  {'scene':<9}{'method':<8}{'FoM':>7}{'short':>7}{'on':>7}{'one off':>8}{'far':>7}"
        print(header + f"{'missed':>8}{'px':>7}")
        for kind in [*dict.fromkeys(kinds), "all"]:
            chosen = [k for k, c in enumerate(kinds) if kind in ("all", c)]
            for label, name in (("ours", ours_name), ("peer", peer)):
                parts = np.mean([rows[name][k][0] for k in chosen], axis=0)
                missed = np.mean([rows[name][k][2] for k in chosen])
                px = np.sum([rows[name][k][4] for k in chosen]) / np.sum([rows[name][k][5] for k in chosen])
                cells = "".join(f"{1000 * v:>{w}.1f}" for v, w in zip(parts, (7, 7, 8, 7), strict=True))
                print(f"  {kind:<9}{label:<8}{1 - parts.sum():>7.4f}{cells}{missed:>8.1f}{px:>7.3f}")
        print("  by slant (degrees from the nearer axis): penalty x 1000 / missed ideal pixels, all scenes")
        print("  " + " " * 17 + "".join(f"{f'{lo:g}-{hi:g}':>14}" for lo, hi in SLANTS))
        for label, name in (("ours", ours_name), ("peer", peer)):
            penalty = np.mean([r[1] for r in rows[name]], axis=0)
            missed = np.sum([r[3] for r in rows[name]], axis=0)
            cells = "".join(f"{f'{1000 * p:.1f} / {m}':>14}" for p, m in zip(penalty, missed, strict=True))
            print(f"  {label:<17}{cells}")
        for what, column, choice in (("FoM", 3, "best_fom"), ("F", 2, "best_f")):
            ours_case = getattr(results[ours_name, noise], choice).per_case[:, column]
            peer_case = getattr(results[peer, noise], choice).per_case[:, column]
            mean, error, (lo, hi) = paired_gap(ours_case, peer_case, rng)
            print(
                f"  paired {what} gap ours - peer over {ours_case.size} scenes: {mean:+.4f},"
                f" standard error {error:.4f}, bootstrap 95 % [{lo:+.4f}, {hi:+.4f}]"
            )


def flat_fraction(method, size, noise, seeds):
    if method.default is None:
        return None
    fractions = []
    for seed in range(seeds):
        rng = np.random.default_rng(7 + seed)
        image = noisy(np.full((size, size), 128.0), noise, rng)
        fractions.append(method.detect(image, *method.default).mean())
    return float(np.mean(fractions))


def write_picture(path):
    """The shipped photograph's edge maps side by side: default, gradient suppression, cv2, skimage,
    each at its default thresholds (20 and 50 on the grey-level gradient for cv2, as for Quarnel's
    absolute rule)."""
    from PIL import Image, ImageDraw

    photo = cv2.imread(str(PHOTO), cv2.IMREAD_GRAYSCALE)
    panels = [
        ("photograph", photo > 0, photo),
        ("quarnel default", _quarnel()(photo, 20.0, 50.0), None),
        (
            "quarnel gradient, absolute",
            _quarnel(suppression="gradient", thresholds="absolute")(photo, 20.0, 50.0),
            None,
        ),
        ("cv2.Canny 20, 50, L2", _cv2(True)(photo, 20.0, 50.0), None),
        ("skimage canny, defaults", _skimage()(photo, None, None), None),
    ]
    crop = (slice(20, 276), slice(140, 396))  # the face and the helmet, at full resolution
    side, caption = 256, 18
    sheet = Image.new("L", (side * len(panels) + 4 * (len(panels) - 1), side + caption), 255)
    draw = ImageDraw.Draw(sheet)
    for k, (title, edge_map, grey) in enumerate(panels):
        pixels = (grey if grey is not None else np.where(edge_map, 0, 255).astype(np.uint8))[crop]
        sheet.paste(Image.fromarray(pixels), (k * (side + 4), caption))
        draw.text((k * (side + 4) + 2, 3), title, fill=0)
    sheet.save(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128, help="side of each scene (default 128)")
    parser.add_argument("--seeds", type=int, default=3, help="scenes of each kind per noise level (default 3)")
    parser.add_argument("--noise", type=float, nargs="+", default=[0, 2, 5, 10, 20], help="noise sigmas")
    parser.add_argument("--flat-size", type=int, default=512, help="side of the flat noisy image (default 512)")
    parser.add_argument("--only", nargs="*", help="names of the methods to run (substrings)")
    parser.add_argument(
        "--picture", metavar="PNG", help="only write the side-by-side picture of the methods on the photograph"
    )
    parser.add_argument(
        "--sigmas",
        type=float,
        nargs="+",
        default=SMOOTHING_SIGMAS,
        help=f"Gaussians every method is tried with (default {' '.join(map(str, SMOOTHING_SIGMAS))})",
    )
    parser.add_argument(
        "--own-smoothing", action="store_true", help="each method at its own default smoothing instead of --sigmas"
    )
    parser.add_argument(
        "--breakdown",
        nargs="?",
        const="quarnel gradient absolute",
        metavar="METHOD",
        help="also show where the figure of merit goes, METHOD (default: quarnel gradient absolute)"
        " against the best of cv2 and skimage, with the paired sampling error of the gaps",
    )
    args = parser.parse_args()
    cv2.setNumThreads(1)
    if args.picture:
        write_picture(args.picture)
        return
    smoothings = [None] if args.own_smoothing else args.sigmas
    names = [m.name for m in methods() if not args.only or any(s in m.name for s in args.only)]

    def method_named(name):
        return lambda sigma: next(m for m in methods(sigma) if m.name == name)

    started = time.perf_counter()
    results = {}
    cases_at = {}
    for noise in args.noise:
        cases_at[noise] = cases = make_cases(args.size, args.seeds, noise)
        for name in names:
            results[name, noise] = best_at_noise(method_named(name), smoothings, cases)
        print(f"noise {noise:g}: {time.perf_counter() - started:.0f} s", file=sys.stderr)
    print_tables(results, names, args)
    if args.breakdown:
        peers = [name for name in names if not name.startswith("quarnel")]
        if args.breakdown not in names or not peers:
            parser.error("--breakdown needs its method and a peer among the methods run (--only)")
        print_breakdown(args.breakdown, peers, results, method_named, cases_at, args.noise)


def print_tables(results, names, args):
    width = max(map(len, names))

    def table(title, cell):
        print(f"\n{title}")
        print(f"{'method':<{width}}" + "".join(f"{'s=' + format(s, 'g'):>16}" for s in args.noise))
        for name in names:
            print(f"{name:<{width}}" + "".join(f"{cell(results[name, s]):>16}" for s in args.noise))

    smoothing = "each method's own smoothing" if args.own_smoothing else f"Gaussians {args.sigmas}"
    print(f"Noise sigma s; {args.seeds * len(SCENE_KINDS)} scenes of {args.size} x {args.size}; {smoothing}")
    table(
        f"F-measure / figure of merit at the best choice, tolerance {TOLERANCE:g} px",
        lambda b: f"{b.scores[2]:.3f} / {b.fom:.3f}",
    )
    table("precision / recall at the best-F choice", lambda b: f"{b.scores[0]:.3f} / {b.scores[1]:.3f}")
    table("2x2 solid blocks per 1000 edge pixels at the best-F choice", lambda b: f"{b.blocks:.1f}")
    table(
        "best-F choice: smoothing sigma; low, high",
        lambda b: f"{'own' if b.sigma is None else format(b.sigma, 'g')}; {b.pair[0]:.3g},{b.pair[1]:.3g}",
    )
    print(f"\nedge pixels on a flat {args.flat_size} x {args.flat_size} image with noise, default thresholds")
    for method in methods():
        if method.name in names:
            fractions = [flat_fraction(method, args.flat_size, s, 2) for s in args.noise]
            cells = "".join(f"{'n/a' if f is None else format(100 * f, '.2f') + ' %':>16}" for f in fractions)
            print(f"{method.name:<{width}}{cells}")


if __name__ == "__main__":
    main()
