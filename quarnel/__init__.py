"""Edge maps with _quarnel in one call, for one image or a whole collection.

    import quarnel
    edge_map = quarnel.edges(image)                  # a Tensor, or a numpy array for an array
    stages = quarnel.edges(image, stages=True)       # every stage of the chain
    edge_map = quarnel.edges_of_file("photo.jpg")    # read as grayscale, then the chain

The chain is imread -> gaussian_blur(times=blur) -> sobel_operator ->
non_max_suppression -> hysterisis(low, high). For whole folders, run the
command `quarnel edges INPUT... --out DIR` (see `quarnel edges --help`).
"""

from __future__ import annotations

import math
import os
from typing import Any, NamedTuple

import _quarnel
import numpy as np
from _quarnel import Tensor

from quarnel.image_file import DEFAULT_MAX_PIXELS, ImageTooLarge, SizeUnknown, check_max_pixels, read_image

# The project's version, as the module was built with it.
__version__: str = _quarnel.__version__

__all__ = [
    "DEFAULT_MAX_PIXELS",
    "EdgeStages",
    "ImageTooLarge",
    "Options",
    "SizeUnknown",
    "Tensor",
    "check_options",
    "edges",
    "edges_of_file",
    "min_side",
    "to_uint8",
]

DEFAULT_BLUR = 1
DEFAULT_LOW = 20.0
DEFAULT_HIGH = 50.0


class Options(NamedTuple):
    """The chain's settings, as the stages see them: thresholds already in single precision."""

    blur: int
    low: float
    high: float


class EdgeStages(NamedTuple):
    """Every stage of the chain for one image, in order (all of one kind: Tensor or ndarray)."""

    image: Any
    blurred: Any
    gradient: Any
    suppressed: Any
    thresholds: Any  # double_threshold: 255 strong, 50 weak, 0 neither
    edges: Any  # hysterisis: 255 kept, 0 elsewhere


def check_options(blur: int = DEFAULT_BLUR, low: float = DEFAULT_LOW, high: float = DEFAULT_HIGH) -> Options:
    """The options checked as the stages would check them, before any work.

    `blur` is a whole number of passes, at least 1; `low` and `high` are read as
    single-precision floats (as the stages read them) and must be finite,
    0 <= low <= high. Raises TypeError or ValueError.
    """
    if isinstance(blur, (bool, np.bool_)) or not hasattr(blur, "__index__"):
        raise TypeError(f"blur must be an integer, not {type(blur).__name__}")
    blur = int(blur.__index__())  # Python and numpy integers alike
    if blur < 1:
        raise ValueError(f"blur must be at least 1, not {blur}")
    low32, high32 = (_single(value, name) for value, name in ((low, "low"), (high, "high")))
    if not (low32 >= 0 and high32 >= 0):
        raise ValueError(f"thresholds must be >= 0: low={low32:g}, high={high32:g}")
    if low32 > high32:
        raise ValueError(f"low must be <= high: low={low32:g}, high={high32:g}")
    return Options(blur, low32, high32)


def _single(value: Any, name: str) -> float:
    """value rounded to single precision, as the stages receive it; NaN and infinities refused."""
    try:
        if isinstance(value, (str, bytes, bytearray)):
            raise TypeError  # the stages take numbers only
        double = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None
    if not math.isfinite(double):
        raise ValueError(f"{name} must be finite, not {double}")
    with np.errstate(over="ignore"):
        single = float(np.float32(double))
    if not math.isfinite(single):
        raise ValueError(f"{name} is too large for single precision: {double}")
    return single + 0.0  # -0.0 becomes 0.0, so that equal options read the same


def min_side(blur: int = DEFAULT_BLUR) -> int:
    """The smallest height and width whose edge map is not empty: 4 per blur pass, 2 for the gradient, 1 left."""
    return 4 * blur + 3


def edges(
    image: Any, blur: int = DEFAULT_BLUR, low: float = DEFAULT_LOW, high: float = DEFAULT_HIGH, *, stages: bool = False
) -> Any:
    """The edge map of a grayscale image: 255 on edges, 0 elsewhere.

    `image` is a rank-2 Tensor or a 2-D numpy array (or any buffer) of real
    numbers on the 0..255 scale; the result is a Tensor for a Tensor and a
    float32 ndarray otherwise. Each side shrinks by 4 * blur + 2, and an image
    smaller than min_side(blur) in either direction is refused with ValueError
    (its edge map would be empty). The map comes from the fused routine
    _quarnel.edge_map, bit for bit the chain's, without its float images and
    without trace lines. With stages=True, returns EdgeStages with every
    intermediate result, from the stages themselves: gaussian_blur prints its
    trace line once per pass.
    """
    options = check_options(blur, low, high)
    as_array = not isinstance(image, Tensor)
    tensor = _to_tensor(image)
    if tensor.rank != 2:
        raise ValueError(f"edges: image must have 2 dimensions, not {tensor.rank}")
    height, width = tensor.dims
    side = min_side(options.blur)
    if height < side or width < side:
        raise ValueError(
            f"edges: image of {height} x {width} is too small for blur={options.blur}: needs at least {side} x {side}"
        )
    if not stages:
        edge_map = _quarnel.edge_map(tensor, options.blur, options.low, options.high)
        return _to_array(edge_map) if as_array else edge_map
    blurred = _quarnel.gaussian_blur(tensor, options.blur)
    gradient = _quarnel.sobel_operator(blurred)
    suppressed = _quarnel.non_max_suppression(gradient)
    edge_map = _quarnel.hysterisis(suppressed, options.low, options.high)
    thresholds = _quarnel.double_threshold(suppressed, options.low, options.high)
    every = EdgeStages(tensor, blurred, gradient, suppressed, thresholds, edge_map)
    if as_array:
        return EdgeStages(*(_to_array(t) for t in every))
    return every


def edges_of_file(
    path: str | bytes | os.PathLike,
    blur: int = DEFAULT_BLUR,
    low: float = DEFAULT_LOW,
    high: float = DEFAULT_HIGH,
    *,
    stages: bool = False,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
) -> Any:
    """edges() of an image file read as grayscale by _quarnel.imread; Tensor results.

    `path` is any name open() takes (str, bytes or path-like, also names that are
    not UTF-8). The file is read once, and its header must declare at most
    `max_pixels` pixels (None: no budget) before anything is decoded: a larger
    image raises ImageTooLarge, a file whose size cannot be read from its header
    SizeUnknown (both ValueError). OSError when the file cannot be read,
    ValueError when it is not a regular file or is empty, RuntimeError when it
    does not decode.
    """
    check_options(blur, low, high)  # before the file is read
    return edges(read_image(path, check_max_pixels(max_pixels)), blur, low, high, stages=stages)


def _edge_map_bytes(pixels: np.ndarray, options: Options) -> np.ndarray:
    """The edge map of a decoded 8-bit image (at least min_side on each side) as a 2-D uint8
    array of 0 and 255: to_uint8(edges(pixels, *options)), straight from the fused routine."""
    return _quarnel.edge_map_u8(pixels, options.blur, options.low, options.high)


def to_uint8(edge_map: Any) -> np.ndarray:
    """An edge map (0 and 255 only) as a 2-D uint8 array, exactly."""
    values = _to_array(edge_map) if isinstance(edge_map, Tensor) else np.asarray(edge_map)
    if values.ndim != 2:
        raise ValueError(f"to_uint8: an edge map has 2 dimensions, not {values.ndim}")
    # Every value is 0 or 255 when the values that are not 0 are exactly those equal to 255.
    if np.count_nonzero(values) != np.count_nonzero(values == 255):
        raise ValueError("to_uint8: an edge map holds only 0 and 255")
    return values.astype(np.uint8)


def _to_tensor(image: Any) -> Tensor:
    if isinstance(image, Tensor):
        return image
    try:
        values = np.asarray(image)
    except Exception as error:  # not an array-like at all
        raise TypeError(f"edges: image must be a Tensor or an array, not {type(image).__name__}") from error
    if values.dtype.kind not in "biuf":
        raise TypeError(f"edges: image must hold real numbers, not {values.dtype}")
    if values.ndim != 2:
        raise ValueError(f"edges: image must have 2 dimensions, not {values.ndim}")
    return _quarnel.from_array(values)


def _to_array(t: Tensor) -> np.ndarray:
    """The tensor's elements as a float32 array, without a copy: the array keeps the tensor alive."""
    return np.asarray(t)
