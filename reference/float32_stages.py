"""The edge-detection stages in plain float32 numpy, independent of _quarnel.

Written from the documented order of operations: every product and every sum
is one float32 operation, kernel row by row, column by column, so a correct
stage matches these bit for bit (any NaN matching any NaN). The tests
(tests/python, which have this folder on their path through pyproject.toml)
and the benchmarks (which add it to sys.path) import it as float32_stages.
"""

import numpy as np

GAUSSIAN_WEIGHTS = [
    [2, 4, 5, 4, 2],
    [4, 9, 12, 9, 4],
    [5, 12, 15, 12, 5],
    [4, 9, 12, 9, 4],
    [2, 4, 5, 4, 2],
]
SOBEL_X = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
SOBEL_Y = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]


@np.errstate(all="ignore")  # overflow to inf and NaN are part of the cases
def ref_conv(image, kernel):
    kernel = np.asarray(kernel, dtype=np.float32)
    kh, kw = kernel.shape
    rows, cols = image.shape[0] - kh + 1, image.shape[1] - kw + 1
    total = np.zeros((rows, cols), dtype=np.float32)
    for k in range(kh):
        for j in range(kw):
            total = total + image[k : k + rows, j : j + cols] * kernel[k, j]
    return total


def ref_gaussian_blur(image, times):
    kernel = np.array(GAUSSIAN_WEIGHTS, dtype=np.float32) / np.float32(159)
    for _ in range(times):
        image = ref_conv(image, kernel)
    return image


@np.errstate(all="ignore")
def ref_sobel(image):
    gx = ref_conv(image, SOBEL_X)
    gy = ref_conv(image, SOBEL_Y)
    magnitude = np.sqrt(gy * gy + gx * gx)
    finite = magnitude[~np.isnan(magnitude)]
    maximum = np.float32(-(2.0**31))
    if finite.size and finite.max() > maximum:
        maximum = finite.max()
    scale = np.float32(255) / maximum
    return magnitude * scale


@np.errstate(all="ignore")
def ref_non_max_suppression(image):
    out = np.zeros_like(image)
    if image.shape[0] < 3 or image.shape[1] < 3:
        return out
    x = image[1:-1, 1:-1]

    def at(di, dj):
        return image[1 + di : image.shape[0] - 1 + di, 1 + dj : image.shape[1] - 1 + dj]

    keep = np.zeros(x.shape, dtype=bool)
    for di, dj in [(0, 1), (1, 0), (1, 1), (1, -1)]:
        keep |= (x >= at(-di, -dj)) & (x >= at(di, dj))
    out[1:-1, 1:-1] = np.where(keep, x, np.float32(0))
    return out


@np.errstate(all="ignore")
def ref_double_threshold(image, low, high):
    low, high = np.float32(low), np.float32(high)
    return np.where(image >= high, np.float32(255), np.where(image >= low, np.float32(50), np.float32(0)))


@np.errstate(all="ignore")
def ref_hysteresis(image, low, high):
    """Grows the strong set by 3 x 3 dilation restricted to weak pixels until it stops changing."""
    low, high = np.float32(low), np.float32(high)
    strong = image >= high
    candidate = strong | (image >= low)
    kept = strong
    while True:
        padded = np.pad(kept, 1)
        grown = np.zeros_like(kept)
        for di in range(3):
            for dj in range(3):
                grown |= padded[di : di + kept.shape[0], dj : dj + kept.shape[1]]
        grown &= candidate
        if (grown == kept).all():
            return np.where(kept, np.float32(255), np.float32(0))
        kept = grown
