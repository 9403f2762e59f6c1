"""The stages against an independent float32 numpy implementation, bit for bit.

The references (reference/float32_stages.py) work on np.float32 arrays only:
each product and each sum is one float32 operation, in the order the stages
define (kernel row by row, column by column), so an exact match is required. Any NaN matches any
NaN: IEEE 754 leaves the sign and payload of a NaN result open.
"""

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
from float32_stages import (
    ref_double_threshold,
    ref_gaussian_blur,
    ref_hysteresis,
    ref_non_max_suppression,
    ref_sobel,
)
from support.helpers import PHOTO, to_array

# --- crossing the boundary ---------------------------------------------------


def to_tensor(array):
    return from_list(np.asarray(array, dtype=np.float32).tolist())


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


# --- test images -------------------------------------------------------------


@pytest.fixture(scope="module")
def photograph():
    """The shipped photograph as whole grey levels 0 to 255, float32."""
    return to_array(_quarnel.imread(str(PHOTO)))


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
