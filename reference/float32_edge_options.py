"""The edge options beside the five stages, in plain float32 numpy.

The native functions gradient_magnitude, gradient_suppression and
gaussian_blur_sigma match these bit for bit (any NaN matching any NaN);
the package's options are built from them.

Gradient. gx and gy are the correlations of the (blurred) image with the
two 3 x 3 Sobel kernels exactly as sobel_operator computes them: nine
products summed from +0 in kernel order, each product and each sum one
float32 operation. The result is (H - 2) x (W - 2).

Magnitude. "l2": sqrt(gy * gy + gx * gx), each square, the sum and the
correctly rounded root in float32 (the sum of two terms does not depend
on their order). "l1": |gx| + |gy|, one float32 sum.

Scaling ("relative" thresholds). The rule of sobel_operator: the largest
magnitude of the whole (H - 2) x (W - 2) map (a NaN never wins; with no
candidate it stays at -2^31), scale = 255 / largest in float32, and every
magnitude times the scale. So a relative threshold of 50 means what it
means for the default chain. The suppressed map multiplies its survivors
only: a suppressed pixel stays exactly 0.

Direction and suppression ("gradient"). For each pixel of the magnitude
map that has all eight neighbours (the outer ring of the map is 0, as in
non_max_suppression), with ax = |gx|, ay = |gy| and
T = float32(tan 22.5 deg) = float32(sqrt(2) - 1):
  - ay <= ax * T (the product one float32 operation): the gradient is
    horizontal, the neighbours across the edge are (i, j - 1), (i, j + 1);
  - otherwise ax <= ay * T: vertical, (i - 1, j), (i + 1, j);
  - otherwise a diagonal: gx and gy of the same sign (gx > 0 equals
    gy > 0) point along the main diagonal, (i - 1, j - 1), (i + 1, j + 1);
    opposite signs along the anti-diagonal, (i - 1, j + 1), (i + 1, j - 1).
A zero gradient falls in the first case; a NaN gx or gy in the last one
(its magnitude is NaN and never survives). The pixel survives when its
magnitude m is > the neighbour on the lower-index side (the first one
listed) and >= the neighbour on the higher-index side: of a plateau
across the edge only the first pixel survives, so lines are one pixel
wide, and a magnitude of 0 never survives. Comparisons with NaN are false.
Such a pixel is a candidate (its magnitude; every other pixel, the outer
ring included, 0). Thinning then keeps a candidate m unless, in one of
the four 2 x 2 blocks that hold it, m is below each of the other three
pixels: <= a pixel earlier in the block's raster order (top left, top
right, bottom left, bottom right), < a later one. So of a solid 2 x 2
block of candidates the lowest (of equal ones the latest) is dropped, no
2 x 2 block survives, and a block holding a non-candidate (0) drops
nothing. Each pixel is decided from the candidates alone, never from
other decisions, so the map reads magnitudes up to 2 pixels away.

Gaussian of standard deviation sigma. Radius r = ceil(4 * sigma) (at
least 1), 2r + 1 taps. Weight k (k = -r .. r) is exp(-(k * k) / (2 * sigma
* sigma)) in double precision (the C library's exp, which Python's
math.exp also calls), divided by the double sum of the weights taken from
k = -r upwards, then rounded once to float32. The blur is separable and
valid: a correlation along each row (H x (W - 2r)), then along each column
((H - 2r) x (W - 2r)), each sum from +0 over the taps in order, products
and sums in float32.

Quantile thresholds. low and high in [0, 1] are quantiles of the
unscaled magnitude map before suppression, all (H - 2) x (W - 2) pixels,
NaN left out: numpy's quantile with linear interpolation in double
precision, rounded to float32. With no finite magnitude they are NaN,
and then no pixel is strong.

size="input". A chain that removes `shrink` rows and columns (4 per blur
pass or 2r for sigma, plus 2 for the gradient) gives map pixel (i, j) to
input pixel (i + shrink / 2, j + shrink / 2); the padded map puts it
there and fills the rest with 0.
"""

import math

import numpy as np
from float32_stages import SOBEL_X, SOBEL_Y, ref_conv

TAN_22_5 = np.float32(math.sqrt(2.0) - 1.0)


def ref_gradients(image):
    image = np.asarray(image, dtype=np.float32)
    return ref_conv(image, SOBEL_X), ref_conv(image, SOBEL_Y)


@np.errstate(all="ignore")
def ref_magnitude_of(gx, gy, magnitude="l2"):
    if magnitude == "l2":
        return np.sqrt(gy * gy + gx * gx)
    return np.abs(gx) + np.abs(gy)


@np.errstate(all="ignore")
def ref_scale(magnitude):
    """255 / (largest magnitude), sobel_operator's rule."""
    finite = magnitude[~np.isnan(magnitude)]
    largest = np.float32(-(2.0**31))
    if finite.size and finite.max() > largest:
        largest = finite.max()
    return np.float32(255) / largest


@np.errstate(all="ignore")
def ref_gradient_magnitude(image, magnitude="l2", scaled=False):
    mag = ref_magnitude_of(*ref_gradients(image), magnitude)
    return mag * ref_scale(mag) if scaled else mag


@np.errstate(all="ignore")
def ref_gradient_suppression(image, magnitude="l2", scaled=False):
    gx, gy = ref_gradients(image)
    mag = ref_magnitude_of(gx, gy, magnitude)
    kept = ref_thin_blocks(ref_suppression_candidates(gx, gy, mag))
    # Only the kept pixels are scaled: the others stay +0 whatever the scale (0 * inf would be NaN).
    return np.where(kept != 0, kept * ref_scale(mag), np.float32(0)) if scaled else kept


@np.errstate(all="ignore")
def ref_suppression_candidates(gx, gy, mag):
    """The magnitude where a pixel is a maximum across the edge, 0 elsewhere and on the outer ring."""
    out = np.zeros_like(mag)
    rows, cols = mag.shape
    if rows < 3 or cols < 3:
        return out
    inner = (slice(1, -1), slice(1, -1))
    ax, ay = np.abs(gx[inner]), np.abs(gy[inner])
    horizontal = ay <= ax * TAN_22_5
    vertical = ~horizontal & (ax <= ay * TAN_22_5)
    diagonal = ~horizontal & ~vertical
    main = diagonal & ((gx[inner] > 0) == (gy[inner] > 0))
    anti = diagonal & ~main

    def at(di, dj):
        return mag[1 + di : rows - 1 + di, 1 + dj : cols - 1 + dj]

    m = mag[inner]
    keep = np.zeros(m.shape, dtype=bool)
    for where, (di, dj) in ((horizontal, (0, 1)), (vertical, (1, 0)), (main, (1, 1)), (anti, (1, -1))):
        keep |= where & (m > at(-di, -dj)) & (m >= at(di, dj))
    out[inner] = np.where(keep, m, np.float32(0))
    return out


def ref_thin_blocks(candidates):
    """Candidates (> 0, never NaN; 0 elsewhere and on the outer ring) less the lowest of each solid 2 x 2 block."""
    rows, cols = candidates.shape
    padded = np.pad(candidates, 1)

    def at(di, dj):
        return padded[1 + di : 1 + rows + di, 1 + dj : 1 + cols + dj]

    dropped = np.zeros(candidates.shape, dtype=bool)
    # Each block as the offsets of its pixels in raster order, seen from each of its pixels.
    block = [(0, 0), (0, 1), (1, 0), (1, 1)]
    for own in block:
        lowest = np.ones(candidates.shape, dtype=bool)
        for rank, other in enumerate(block):
            if other == own:
                continue
            value = at(other[0] - own[0], other[1] - own[1])
            earlier = rank < block.index(own)
            lowest &= (candidates <= value) if earlier else (candidates < value)
        dropped |= lowest
    return np.where(dropped, np.float32(0), candidates)


def gaussian_radius(sigma):
    return max(1, math.ceil(4.0 * sigma))


def gaussian_weights(sigma):
    radius = gaussian_radius(sigma)
    raw = [math.exp(-(k * k) / (2.0 * sigma * sigma)) for k in range(-radius, radius + 1)]
    total = 0.0
    for w in raw:
        total += w
    return np.array([np.float32(w / total) for w in raw], dtype=np.float32)


def ref_gaussian_blur_sigma(image, sigma):
    weights = gaussian_weights(sigma)
    along_rows = ref_conv(np.asarray(image, dtype=np.float32), weights[None, :])
    return ref_conv(along_rows, weights[:, None])


def ref_quantile_thresholds(magnitude, low, high):
    values = np.asarray(magnitude, dtype=np.float64).ravel()
    values = values[~np.isnan(values)]
    if values.size == 0:
        return np.float32(np.nan), np.float32(np.nan)
    low_q, high_q = np.quantile(values, [low, high], method="linear")
    return np.float32(low_q), np.float32(high_q)


def ref_pad_to_input(edge_map, input_shape):
    edge_map = np.asarray(edge_map)
    offset = (input_shape[0] - edge_map.shape[0]) // 2
    out = np.zeros(input_shape, dtype=np.float32)
    out[offset : offset + edge_map.shape[0], offset : offset + edge_map.shape[1]] = edge_map
    return out
