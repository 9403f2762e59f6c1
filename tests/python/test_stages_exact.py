"""The stages against an independent float32 numpy implementation, bit for bit.

Every reference below works on np.float32 arrays only: each product and each
sum is one float32 operation, in the order the stages define (kernel row by
row, column by column), so an exact match is required. Any NaN matches any
NaN: IEEE 754 leaves the sign and payload of a NaN result open.
"""

import pathlib

import _quarnel
import numpy as np
import pytest
from _quarnel import (
    double_threshold,
    from_list,
    gaussian_blur,
    hysterisis,
    non_max_suppression,
    sobel_operator,
)

PHOTOGRAPH = pathlib.Path(__file__).resolve().parents[2] / "data" / "astronaut.png"

GAUSSIAN_WEIGHTS = [
    [2, 4, 5, 4, 2],
    [4, 9, 12, 9, 4],
    [5, 12, 15, 12, 5],
    [4, 9, 12, 9, 4],
    [2, 4, 5, 4, 2],
]
SOBEL_X = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
SOBEL_Y = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]


# --- crossing the boundary ---------------------------------------------------


def to_tensor(array):
    return from_list(np.asarray(array, dtype=np.float32).tolist())


def to_array(t):
    """The tensor's elements, read one by one: get widens each float32 exactly."""
    rows, cols = t.dims
    out = np.empty((rows, cols), dtype=np.float32)
    for i in range(rows):
        out[i] = [t.get(i, j) for j in range(cols)]
    return out


def assert_same_bits(actual, expected):
    assert actual.dtype == expected.dtype == np.float32
    assert actual.shape == expected.shape
    actual_nan, expected_nan = np.isnan(actual), np.isnan(expected)
    np.testing.assert_array_equal(actual_nan, expected_nan)
    mismatch = (actual.view(np.uint32) != expected.view(np.uint32)) & ~actual_nan
    assert not mismatch.any(), (
        f"{mismatch.sum()} elements differ, first at {np.argwhere(mismatch)[0]}: "
        f"{actual[mismatch][0]!r} != {expected[mismatch][0]!r}"
    )


# --- float32 references ------------------------------------------------------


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


# --- test images -------------------------------------------------------------


@pytest.fixture(scope="module")
def photograph():
    """The shipped photograph as whole grey levels 0 to 255, float32."""
    return to_array(_quarnel.imread(str(PHOTOGRAPH)))


def random_image(seed, rows=47, cols=71, special_share=0.01):
    """Grey levels and negatives, with a share of huge, subnormal, infinite and NaN values."""
    rng = np.random.default_rng(seed)
    image = rng.uniform(-300, 300, size=(rows, cols)).astype(np.float32)
    specials = np.array([3e38, -3e38, 1e-42, np.inf, -np.inf, np.nan], dtype=np.float32)
    where = rng.random((rows, cols)) < special_share
    image[where] = rng.choice(specials, size=where.sum())
    return image


RANDOM_SEEDS = [1, 2, 3]


def awkward_image(seed, rows, cols, nonfinite_share):
    """Signed zeros, subnormals, tiny and huge magnitudes and grey levels, with a share of infinities and NaN."""
    rng = np.random.default_rng(seed)
    finite = np.array(
        [0.0, -0.0, 1e-45, -1e-45, -1e-39, 2.0**-70, 1.0, -1.0, 2.0, 0.5, 3e38, -3e38, 1e20, 1.7e19], dtype=np.float32
    )
    image = rng.uniform(0, 255, size=(rows, cols)).astype(np.float32)
    where = rng.random((rows, cols)) < 0.5
    image[where] = rng.choice(finite, size=where.sum())
    where = rng.random((rows, cols)) < nonfinite_share
    image[where] = rng.choice(np.array([np.inf, -np.inf, np.nan], dtype=np.float32), size=where.sum())
    return image


@pytest.fixture(scope="module")
def photograph_tensor(photograph):
    return to_tensor(photograph)


def test_photograph_is_a_real_grey_picture(photograph):
    assert photograph.shape == (512, 512)
    assert photograph.min() >= 0 and photograph.max() <= 255
    assert len(np.unique(photograph)) > 150  # a photograph, not a drawing
    assert (photograph == np.round(photograph)).all()


# --- the comparisons ---------------------------------------------------------


@pytest.mark.parametrize("times", [1, 3])
def test_blur_of_photograph(photograph, photograph_tensor, times):
    assert_same_bits(to_array(gaussian_blur(photograph_tensor, times)), ref_gaussian_blur(photograph, times))


@pytest.mark.parametrize("seed", RANDOM_SEEDS)
def test_blur_of_random_values(seed):
    image = random_image(seed)
    assert_same_bits(to_array(gaussian_blur(to_tensor(image), 2)), ref_gaussian_blur(image, 2))


def test_sobel_of_blurred_photograph(photograph):
    blurred = ref_gaussian_blur(photograph, 1)
    assert_same_bits(to_array(sobel_operator(to_tensor(blurred))), ref_sobel(blurred))


@pytest.mark.parametrize("seed", RANDOM_SEEDS)
def test_sobel_of_random_values(seed):
    image = random_image(seed)
    expected = ref_sobel(image)
    assert np.isfinite(expected).any()  # the case must exercise the scaling, not only NaN
    assert_same_bits(to_array(sobel_operator(to_tensor(image))), expected)


def test_sobel_where_every_magnitude_is_nan():
    image = np.full((5, 6), np.nan, dtype=np.float32)
    image[0, 0] = 1.0
    assert np.isnan(to_array(sobel_operator(to_tensor(image)))).all()


@pytest.mark.parametrize("seed", RANDOM_SEEDS)
def test_suppression_and_thresholds_of_random_values(seed):
    image = random_image(seed, special_share=0.05)
    t = to_tensor(image)
    assert_same_bits(to_array(non_max_suppression(t)), ref_non_max_suppression(image))
    assert_same_bits(to_array(double_threshold(t, -50.5, 100.25)), ref_double_threshold(image, -50.5, 100.25))
    assert_same_bits(to_array(hysterisis(t, 50.5, 100.25)), ref_hysteresis(image, 50.5, 100.25))


def test_whole_chain_on_photograph(photograph, photograph_tensor):
    blurred = ref_gaussian_blur(photograph, 1)
    gradient = ref_sobel(blurred)
    thinned = ref_non_max_suppression(gradient)

    thinned_tensor = non_max_suppression(sobel_operator(gaussian_blur(photograph_tensor)))
    assert_same_bits(to_array(thinned_tensor), thinned)
    assert_same_bits(to_array(double_threshold(thinned_tensor, 20, 60)), ref_double_threshold(thinned, 20, 60))
    edges = ref_hysteresis(thinned, 20, 60)
    assert 0 < (edges == 255).sum() < edges.size // 4  # a real edge map, not empty or everything
    assert_same_bits(to_array(hysterisis(thinned_tensor, 20, 60)), edges)


# Heights and widths around every vector (4 and 8 lanes) and block boundary
# of the kernels, for every stage the shape is large enough for.
EDGE_HEIGHTS = [1, 2, 3, 4, 5, 6, 7, 9]
EDGE_WIDTHS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 33, 34, 35, 36, 37, 38, 39, 40, 41, 67, 68, 69]


@pytest.mark.parametrize("nonfinite_share", [0.0, 0.03], ids=["finite", "with inf and nan"])
@pytest.mark.parametrize("width", EDGE_WIDTHS)
@pytest.mark.parametrize("height", EDGE_HEIGHTS)
def test_every_stage_at_edge_shapes(height, width, nonfinite_share):
    image = awkward_image(height * 100 + width, height, width, nonfinite_share)
    t = to_tensor(image)
    if height >= 4 and width >= 4:
        assert_same_bits(to_array(gaussian_blur(t)), ref_gaussian_blur(image, 1))
    if height >= 2 and width >= 2:
        assert_same_bits(to_array(sobel_operator(t)), ref_sobel(image))
    assert_same_bits(to_array(non_max_suppression(t)), ref_non_max_suppression(image))
    assert_same_bits(to_array(double_threshold(t, 0.5, 200)), ref_double_threshold(image, 0.5, 200))
    assert_same_bits(to_array(hysterisis(t, 0.5, 200)), ref_hysteresis(image, 0.5, 200))
