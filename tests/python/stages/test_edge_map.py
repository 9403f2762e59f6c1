"""The fused edge map: the staged chain's values bit for bit, its checks, its inputs and outputs, its memory."""

import concurrent.futures
import resource

import cv2
import numpy as np
import pytest
from _quarnel import (
    Tensor,
    edge_map,
    edge_map_u8,
    from_array,
    gaussian_blur,
    hysterisis,
    non_max_suppression,
    release_memory,
    sobel_operator,
)
from support.helpers import PHOTO, needs_glibc_malloc

NAN = float("nan")
THRESHOLDS = [(20, 50), (0, 0), (50, 50), (0, 255), (255, 255), (NAN, 50)]


@pytest.fixture(scope="module")
def photo():
    return cv2.imread(str(PHOTO), cv2.IMREAD_GRAYSCALE)


def staged(image, blur, low, high):
    """The chain of the four stages (gaussian_blur prints its trace lines on the native stdout)."""
    tensor = image if isinstance(image, Tensor) else from_array(np.asarray(image, dtype=np.float32))
    return np.asarray(hysterisis(non_max_suppression(sobel_operator(gaussian_blur(tensor, blur))), low, high))


@pytest.mark.parametrize("blur", [1, 2, 3, 4])
@pytest.mark.parametrize("low, high", THRESHOLDS)
def test_photo_equals_the_staged_chain_from_every_input_type(photo, blur, low, high, capfd):
    expected = staged(photo, blur, low, high)
    inputs = {
        "uint8": photo,
        "uint16": photo.astype(np.uint16) * 257,
        "float32": photo.astype(np.float32),
        "Tensor": from_array(photo),
    }
    for name, image in inputs.items():
        wanted = expected if name != "uint16" else staged(inputs["uint16"], blur, low, high)
        got = np.asarray(edge_map(image, blur, low, high))
        assert got.dtype == np.float32 and np.array_equal(got, wanted), name
        bytes_map = edge_map_u8(image, blur, low, high)
        assert bytes_map.dtype == np.uint8 and np.array_equal(bytes_map, wanted), name
    capfd.readouterr()


def serpentine(rows=70, cols=101):
    """A faint stroke winding down and up the rows, strong only at the foot of its last stroke.

    At blur 1 and thresholds (20, 50) the growth keeps the whole stroke, back up to its first rows.
    """
    image = np.zeros((rows, cols), np.float32)
    top, bottom = 6, rows - 7
    strokes = list(range(6, cols - 8, 8))
    for turn, x in enumerate(strokes):
        image[top:bottom, x : x + 2] = 30
        if x != strokes[-1]:
            y = bottom - 2 if turn % 2 == 0 else top
            image[y : y + 2, x : x + 8] = 30
    image[bottom - 4 : bottom, strokes[-1] : strokes[-1] + 2] = 255
    return image


def test_the_serpentine_is_grown_through_every_winding(capfd):
    image = serpentine()
    expected = staged(image, 1, 20, 50)
    assert np.count_nonzero(expected) > 2000  # from fewer than 50 strong pixels
    np.testing.assert_array_equal(edge_map_u8(image, 1, 20, 50), expected)
    capfd.readouterr()


def random_images():
    rng = np.random.default_rng(15)
    grey = rng.integers(0, 256, (40, 53)).astype(np.float32)
    special = rng.normal(0, 1e3, (31, 29)).astype(np.float32)
    special.flat[rng.integers(0, special.size, 40)] = rng.choice([np.inf, -np.inf, np.nan, 3e38, -0.0, 1e-45], 40)
    ties = np.kron(rng.integers(0, 3, (6, 7)), np.ones((5, 4))).astype(np.float32) * 10
    return {
        "grey": grey,
        "special": special,
        "ties": ties,
        "flat": np.full((20, 20), 7, np.float32),
        "NaN": np.full((20, 20), np.nan, np.float32),
        "inf": np.full((20, 20), np.inf, np.float32),
        "minimum size": grey[:7, :7],
        "serpentine": serpentine(),
        "wide": rng.integers(0, 256, (12, 300)).astype(np.float32),
    }


@pytest.mark.parametrize("name, image", random_images().items())
@pytest.mark.parametrize("low, high", THRESHOLDS)
def test_awkward_images_equal_the_staged_chain(name, image, low, high, capfd):
    got = np.asarray(edge_map(from_array(image), 1, low, high))
    np.testing.assert_array_equal(got, staged(image, 1, low, high))
    capfd.readouterr()


def test_prints_no_trace_line(photo, capfd):
    edge_map(photo, 2, 20, 50)
    edge_map_u8(from_array(photo), 2, 20, 50)
    assert capfd.readouterr().out == ""


def test_rows_may_be_strided_but_pixels_of_a_row_contiguous(photo):
    view = photo[10:200:2, 5:300]
    assert np.array_equal(edge_map_u8(view, 1, 20, 50), edge_map_u8(np.ascontiguousarray(view), 1, 20, 50))
    with pytest.raises(RuntimeError, match=r"^edge_map_u8: the pixels of a row must be contiguous$"):
        edge_map_u8(photo[:, ::2], 1, 20, 50)


@pytest.mark.parametrize(
    "image, blur, low, high, error, message",
    [
        (np.zeros((20, 20), np.uint8), 0, 1, 2, RuntimeError, "{name}: blur must be >= 1"),
        (np.zeros((20, 20), np.uint8), 1, -1, 2, RuntimeError, "{name}: thresholds must be >= 0"),
        (np.zeros((20, 20), np.uint8), 1, 3, 2, RuntimeError, "{name}: low must be <= high"),
        (np.zeros((9, 20), np.uint8), 2, 1, 2, RuntimeError, "conv: image is too small for the kernel"),
        (np.zeros((20, 20, 1), np.uint8), 1, 1, 2, RuntimeError, "conv: must have rank 2"),
        (Tensor(20), 1, 1, 2, RuntimeError, "conv: must have rank 2"),
        (np.zeros((20, 20), np.int8), 1, 1, 2, RuntimeError, "{name}: pixels must be uint8, uint16 or float32, not "),
        (
            np.zeros((20, 20), np.float64),
            1,
            1,
            2,
            RuntimeError,
            "{name}: pixels must be uint8, uint16 or float32, not ",
        ),
        ([[1.0] * 20] * 20, 1, 1, 2, RuntimeError, "{name}: expected a Tensor or a 2-D buffer of pixels, got 'list'"),
    ],
)
@pytest.mark.parametrize("function", [edge_map, edge_map_u8])
def test_refuses_what_the_stages_refuse(function, image, blur, low, high, error, message):
    with pytest.raises(error) as caught:
        function(image, blur, low, high)
    assert str(caught.value).startswith(message.format(name=function.__name__))


def test_an_empty_map_when_the_gradient_has_no_rows(capfd):
    image = np.ones((6, 30), np.uint8)
    assert edge_map_u8(image, 1, 1, 2).shape == (0, 24)
    assert edge_map(image, 1, 1, 2).dims == list(staged(image, 1, 1, 2).shape) == [0, 24]
    capfd.readouterr()


@needs_glibc_malloc
def test_image_after_image_costs_no_page_faults_and_release_gives_the_memory_back(photo):
    image = cv2.resize(photo, (1024, 1024))
    for _ in range(3):
        edge_map_u8(image, 1, 20, 50)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(5):
        edge_map_u8(image, 1, 20, 50)
    faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 5
    # A fresh 4 MiB sum-of-squares array alone would fault 1 000 times.
    assert faults < 50
    assert release_memory() >= 1018 * 1018 * 4  # the sums of squares at least
    assert release_memory() == 0


def test_threads_compute_at_once_with_the_same_results(photo):
    """The lock is released while a map is computed; the kept arrays are shared between threads."""
    images = [cv2.resize(photo, (size, size)) for size in (600, 700, 600, 800, 700, 600)]
    expected = [edge_map_u8(image, 1, 20, 50) for image in images]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for _ in range(3):
            results = list(pool.map(lambda image: edge_map_u8(image, 1, 20, 50), images))
            assert all(np.array_equal(got, want) for got, want in zip(results, expected, strict=True))
