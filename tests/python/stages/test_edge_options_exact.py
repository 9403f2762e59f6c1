"""The native edge options against their float32 reference, bit for bit, and their checks."""

import math

import _quarnel
import numpy as np
import pytest
from _quarnel import gaussian_blur_sigma, gradient_magnitude, gradient_suppression, sobel_operator
from float32_edge_options import (
    gaussian_weights,
    ref_gaussian_blur_sigma,
    ref_gradient_magnitude,
    ref_gradient_suppression,
    ref_gradients,
    ref_magnitude_of,
    ref_suppression_candidates,
    ref_thin_blocks,
)
from support.float_images import awkward_image, random_image
from support.helpers import assert_same_bits, to_array, to_tensor

SIGMA_MESSAGE = "gaussian_blur_sigma: sigma must be > 0 and finite"
NINE = np.ones((9, 9))
GRADIENT_FUNCTIONS = [
    (gradient_magnitude, ref_gradient_magnitude),
    (gradient_suppression, ref_gradient_suppression),
]
OPTIONS = [("l2", False), ("l2", True), ("l1", False), ("l1", True)]


def grey_image(seed, rows=41, cols=53):
    """Whole grey levels with plateaus and ties: few distinct values."""
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 4, size=(rows, cols)) * 60).astype(np.float32)


IMAGES = {
    "grey levels": lambda: np.random.default_rng(5).uniform(0, 255, (37, 45)).astype(np.float32),
    "plateaus": lambda: grey_image(6),
    "specials": lambda: random_image(7, special_share=0.05),
    "awkward": lambda: awkward_image(8, 33, 29, 0.02),
    "tiny 2x2": lambda: np.ones((2, 2), dtype=np.float32),
    "tiny 3x4": lambda: np.arange(12, dtype=np.float32).reshape(3, 4),
    "tiny 5x5": lambda: np.eye(5, dtype=np.float32) * 9,
    "one row of windows": lambda: np.random.default_rng(9).uniform(0, 9, (3, 17)).astype(np.float32),
}


@pytest.mark.parametrize("native, reference", GRADIENT_FUNCTIONS, ids=["magnitude", "suppression"])
@pytest.mark.parametrize("magnitude, scaled", OPTIONS)
@pytest.mark.parametrize("image_name", list(IMAGES))
def test_gradient_functions_match_the_reference(native, reference, magnitude, scaled, image_name):
    image = IMAGES[image_name]()
    actual = to_array(native(to_tensor(image), magnitude, scaled))
    assert_same_bits(actual, reference(image, magnitude, scaled))


def test_scaled_l2_magnitude_is_sobel_operator():
    image = random_image(11, special_share=0.02)
    t = to_tensor(image)
    assert_same_bits(to_array(gradient_magnitude(t, "l2", True)), to_array(sobel_operator(t)))


@pytest.mark.parametrize(
    "values, expected",
    [
        # A ridge two pixels wide across the edge: only the first of the pair is kept.
        ([0, 0, 0, 9, 9, 0, 0, 0], [3]),
        # A step: the two equal magnitudes either side of it give one pixel.
        ([0, 0, 0, 0, 5, 5, 5, 5], [2]),
        # A plateau of three: the first pixel only.
        ([0, 0, 0, 7, 7, 7, 0, 0, 0], [3]),
    ],
    ids=["ridge", "step", "plateau"],
)
@pytest.mark.parametrize("orientation", ["columns", "rows", "diagonal"])
def test_ties_across_the_edge_leave_one_pixel(values, expected, orientation):
    profile = np.array(values, dtype=np.float32)
    n = profile.size + 8
    i, j = np.indices((n, n))
    index = {"columns": j, "rows": i, "diagonal": (i + j) // 2}[orientation] - 4
    image = profile[np.clip(index, 0, profile.size - 1)]
    kept = to_array(gradient_suppression(to_tensor(image), "l2", False)) > 0
    assert_same_bits(to_array(gradient_suppression(to_tensor(image))), ref_gradient_suppression(image))
    # Across the edge the kept pixels form one-pixel lines.
    mid = kept.shape[0] // 2
    across = {"columns": kept[mid], "rows": kept[:, mid], "diagonal": np.diagonal(kept)}[orientation]
    assert across.any()
    assert not (across[:-1] & across[1:]).any()


def test_straight_edges_are_one_pixel_wide():
    """A disk gives a closed line with no solid 2 x 2 block."""
    i, j = np.indices((64, 64))
    disk = np.where(np.hypot(i - 31.7, j - 32.2) <= 20, 200, 50).astype(np.float32)
    kept = to_array(gradient_suppression(to_tensor(disk))) > 0
    solid = kept[:-1, :-1] & kept[1:, :-1] & kept[:-1, 1:] & kept[1:, 1:]
    assert kept.sum() > 100 and not solid.any()


def solid_blocks(kept):
    return kept[:-1, :-1] & kept[1:, :-1] & kept[:-1, 1:] & kept[1:, 1:]


def candidates_of(image, magnitude="l2"):
    gx, gy = ref_gradients(image)
    return ref_suppression_candidates(gx, gy, ref_magnitude_of(gx, gy, magnitude))


def noisy_disk(seed, noise):
    rng = np.random.default_rng(seed)
    i, j = np.indices((48, 48))
    disk = np.where(np.hypot(i - 23.3, j - 24.6) <= 14, 170.0, 110.0) + rng.normal(0, noise, (48, 48))
    return np.rint(disk).astype(np.float32)


# Images whose maxima across the edge form solid 2 x 2 blocks, some of equal magnitudes.
BLOCKY_IMAGES = {
    "plateaus": lambda: grey_image(0, 90, 90),
    "noisy disk": lambda: noisy_disk(13, 8.0),
    "noise": lambda: np.rint(np.random.default_rng(14).normal(128, 20, (40, 40))).astype(np.float32),
    "specials": lambda: random_image(15, rows=80, cols=90, special_share=0.05),
}


@pytest.mark.parametrize("magnitude, scaled", OPTIONS)
@pytest.mark.parametrize("image_name", list(BLOCKY_IMAGES))
def test_solid_blocks_lose_a_pixel_exactly_as_the_reference(image_name, magnitude, scaled):
    image = BLOCKY_IMAGES[image_name]()
    candidates = candidates_of(image, magnitude)
    assert solid_blocks(candidates > 0).any()  # the image exercises the thinning
    result = to_array(gradient_suppression(to_tensor(image), magnitude, scaled))
    assert_same_bits(result, ref_gradient_suppression(image, magnitude, scaled))
    kept = result > 0
    assert not solid_blocks(kept).any()
    # Thinning only removes: every kept pixel is a candidate.
    assert not (kept & (candidates == 0)).any()


@pytest.mark.parametrize("magnitude", ["l2", "l1"])
def test_plateau_images_hold_blocks_of_equal_candidates(magnitude):
    """The tie rule is exercised: some solid block of candidates has two equal lowest values."""
    candidates = candidates_of(BLOCKY_IMAGES["plateaus"](), magnitude)
    blocks = np.stack([candidates[:-1, :-1], candidates[:-1, 1:], candidates[1:, :-1], candidates[1:, 1:]])
    solid = (blocks > 0).all(axis=0)
    lowest = blocks.min(axis=0)
    assert (solid & ((blocks == lowest).sum(axis=0) >= 2)).any()


INF = np.inf


@pytest.mark.parametrize(
    "block, dropped",
    [
        ([[5, 6], [7, 8]], (0, 0)),
        ([[8, 6], [7, 5]], (1, 1)),
        ([[5, 5], [5, 5]], (1, 1)),  # all equal: the last in raster order
        ([[6, 4], [4, 6]], (1, 0)),  # two equal lowest: the later one
        ([[4, 6], [6, 4]], (1, 1)),
        ([[4, 4], [6, 6]], (0, 1)),
        ([[INF, INF], [INF, 7]], (1, 1)),
        ([[INF, INF], [INF, INF]], (1, 1)),
    ],
)
def test_thinning_drops_the_lowest_of_a_block_later_on_ties(block, dropped):
    candidates = np.zeros((6, 6), dtype=np.float32)
    candidates[2:4, 2:4] = np.array(block, dtype=np.float32)
    expected = candidates.copy()
    expected[2 + dropped[0], 2 + dropped[1]] = 0
    assert_same_bits(ref_thin_blocks(candidates), expected)


def test_thinning_decides_each_pixel_from_the_candidates_alone():
    """Two overlapping solid blocks each drop their own lowest, although dropping the left one's
    leaves the right one no longer solid (a scan that updated as it went would keep the 1); a
    block with a non-candidate drops nothing."""
    candidates = np.zeros((7, 8), dtype=np.float32)
    candidates[1:3, 1:4] = [[5, 4, 9], [6, 9, 1]]
    candidates[4:6, 5:7] = [[4, 0], [4, 4]]
    expected = candidates.copy()
    expected[1, 2] = expected[2, 3] = 0
    assert_same_bits(ref_thin_blocks(candidates), expected)


def test_constant_and_nan_images_keep_nothing():
    for value in (0.0, 42.0, np.nan):
        image = np.full((6, 7), value, dtype=np.float32)
        for magnitude, scaled in OPTIONS:
            result = to_array(gradient_suppression(to_tensor(image), magnitude, scaled))
            assert (result == 0).all() and not np.signbit(result).any()


@pytest.mark.parametrize("sigma", [0.01, 0.5, 1.0, 1.4, 2.3, 3.0])
def test_sigma_blur_matches_the_reference(sigma):
    image = np.random.default_rng(12).uniform(0, 255, (41, 37)).astype(np.float32)
    assert_same_bits(to_array(gaussian_blur_sigma(to_tensor(image), sigma)), ref_gaussian_blur_sigma(image, sigma))


@pytest.mark.parametrize("image_name", ["specials", "awkward"])
def test_sigma_blur_of_special_values(image_name):
    image = IMAGES[image_name]()
    assert_same_bits(to_array(gaussian_blur_sigma(to_tensor(image), 1.0)), ref_gaussian_blur_sigma(image, 1.0))


@pytest.mark.parametrize("sigma, taps", [(0.01, 3), (0.25, 3), (0.26, 5), (1.0, 9), (1.4, 13)])
def test_sigma_kernel_radius_and_weights(sigma, taps):
    weights = gaussian_weights(sigma)
    assert weights.size == taps
    assert (weights == weights[::-1]).all()
    assert abs(float(weights.sum(dtype=np.float64)) - 1) < 1e-6
    image = np.zeros((taps, taps), dtype=np.float32)
    image[taps // 2, taps // 2] = 1  # the impulse response is the outer product of the weights
    assert to_array(gaussian_blur_sigma(to_tensor(image), sigma)).shape == (1, 1)


def test_sigma_blur_shape_and_empty_result():
    assert to_array(gaussian_blur_sigma(to_tensor(np.ones((20, 11))), 1.0)).shape == (12, 3)
    assert to_array(gaussian_blur_sigma(to_tensor(np.ones((8, 9))), 1.0)).shape == (0, 1)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: gradient_magnitude(to_tensor(np.ones((3, 3))), "l3"),
            'gradient_magnitude: magnitude must be "l2" or "l1"',
        ),
        (
            lambda: gradient_suppression(to_tensor(np.ones((3, 3))), "L2"),
            'gradient_suppression: magnitude must be "l2" or "l1"',
        ),
        (lambda: gradient_magnitude(_quarnel.from_list([1.0, 2.0])), "gradient_magnitude: must have rank 2"),
        (lambda: gradient_suppression(_quarnel.Tensor()), "gradient_suppression: must have rank 2"),
        (
            lambda: gradient_suppression(to_tensor(np.ones((1, 5)))),
            "gradient_suppression: image must have at least 2 rows and 2 columns",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 9))), 0.0),
            "gaussian_blur_sigma: sigma must be > 0 and finite",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 9))), -1.0),
            "gaussian_blur_sigma: sigma must be > 0 and finite",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 9))), math.nan),
            "gaussian_blur_sigma: sigma must be > 0 and finite",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 9))), math.inf),
            "gaussian_blur_sigma: sigma must be > 0 and finite",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 7))), 1.0),
            "gaussian_blur_sigma: image is too small for sigma: the kernel has 2 * ceil(4 * sigma) + 1 taps",
        ),
        (
            lambda: gaussian_blur_sigma(to_tensor(np.ones((9, 9))), 1e300),
            "gaussian_blur_sigma: image is too small for sigma: the kernel has 2 * ceil(4 * sigma) + 1 taps",
        ),
        (lambda: gaussian_blur_sigma(_quarnel.from_list([1.0]), 1.0), "gaussian_blur_sigma: must have rank 2"),
    ],
)
def test_checks_come_before_any_work(call, message):
    with pytest.raises(RuntimeError) as caught:
        call()
    assert str(caught.value) == message


def test_wrong_argument_types_are_refused_by_the_binding():
    with pytest.raises(TypeError):
        gradient_suppression(np.ones((4, 4), dtype=np.float32))
    with pytest.raises(TypeError):
        gaussian_blur_sigma(to_tensor(np.ones((9, 9))), "1.0")
