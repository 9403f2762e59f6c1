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
from support.float_images import awkward_image, random_image
from support.helpers import PHOTO, assert_same_bits, to_array, to_tensor

# --- test images -------------------------------------------------------------


@pytest.fixture(scope="module")
def photograph():
    """The shipped photograph as whole grey levels 0 to 255, float32."""
    return to_array(_quarnel.imread(str(PHOTO)))


RANDOM_SEEDS = [1, 2, 3]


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
