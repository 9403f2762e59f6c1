"""Edge maps with _quarnel in one call, for one image or a whole collection.

    import quarnel
    edge_map = quarnel.edges(image)                  # a Tensor, or a numpy array for an array
    stages = quarnel.edges(image, stages=True)       # every stage of the chain
    edge_map = quarnel.edges_of_file("photo.png")    # read as grey at the file's depth, then the chain
    edge_map = quarnel.edges(image, suppression="gradient", thresholds="absolute", size="input")

The default chain is imread -> gaussian_blur(times=blur) -> sobel_operator ->
non_max_suppression -> hysterisis(low, high), with thresholds relative to the
image's strongest gradient (scaled to 255). The options change one link each:
sigma (one Gaussian of that standard deviation instead of blur passes),
magnitude ("l2" or "l1"), suppression ("lines" or "gradient": across the edge
only, one-pixel lines), thresholds ("relative", "absolute": on the unscaled
gradient magnitude, or "quantile": quantiles of it) and size ("valid" or
"input": padded with zeros to the input's size). For whole folders, run the
command `quarnel edges INPUT... --out DIR` (see `quarnel edges --help`).
edges_of_file and the command read grey files at the depth they store (8- or
16-bit, floating point); colour files are turned to grey, at their depth too.
"""

from __future__ import annotations

import math
import os
import sys
from typing import Any, Literal, NamedTuple, overload

import _quarnel
import numpy as np
import numpy.typing as npt
from _quarnel import Tensor

from quarnel.image_file import (
    DEFAULT_MAX_PIXELS,
    TIFF_SUFFIXES,
    ImageTooLarge,
    PathName,
    SizeUnknown,
    check_max_pixels,
    read_gray,
)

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

# The choices of each named option; the first is the default.
SUPPRESSIONS = ("lines", "gradient")
THRESHOLD_RULES = ("relative", "absolute", "quantile")
MAGNITUDES = ("l2", "l1")
SIZES = ("valid", "input")
NAMED_OPTIONS = ("sigma", "suppression", "thresholds", "magnitude", "size")


class Options(NamedTuple):
    """The chain's settings, as the stages see them: thresholds already in single precision."""

    blur: int
    low: float
    high: float
    sigma: float | None = None
    suppression: str = SUPPRESSIONS[0]
    thresholds: str = THRESHOLD_RULES[0]
    magnitude: str = MAGNITUDES[0]
    size: str = SIZES[0]

    def named(self) -> dict[str, Any]:
        """The keyword-only options of edges(), by name."""
        return {name: getattr(self, name) for name in NAMED_OPTIONS}

    def fused(self) -> bool:
        """Whether the fused routine computes this chain: the default smoothing, suppression,
        threshold rule and magnitude (of any size)."""
        return (self.sigma, self.suppression, self.thresholds, self.magnitude) == (
            None,
            SUPPRESSIONS[0],
            THRESHOLD_RULES[0],
            MAGNITUDES[0],
        )

    def shrink(self) -> int:
        """Rows (and columns) the chain removes: the blur's, then 2 for the gradient."""
        if self.sigma is not None:
            return 2 * _gaussian_radius(self.sigma) + 2
        return 4 * self.blur + 2

    def suppression_reach(self) -> int:
        """Pixels beyond a map pixel whose magnitudes its suppression reads: 1 for "lines", 2 for
        "gradient" (a pixel is thinned against its neighbours' own maxima)."""
        return 2 if self.suppression == "gradient" else 1

    def min_side(self) -> int:
        """The smallest height and width whose edge map is not empty: one pixel more than the chain removes."""
        return self.shrink() + 1


# A float32 array, as edges() gives for an array.
Float32Array = npt.NDArray[np.float32]


class EdgeStages[Stage](NamedTuple):
    """Every stage of the chain for one image, in order, all of one kind (Stage): Tensor, or
    Float32Array."""

    image: Stage
    blurred: Stage
    gradient: Stage
    suppressed: Stage
    thresholds: Stage  # double_threshold: 255 strong, 50 weak, 0 neither
    edges: Stage  # hysterisis: 255 kept, 0 elsewhere


def check_options(
    blur: int = DEFAULT_BLUR,
    low: float = DEFAULT_LOW,
    high: float = DEFAULT_HIGH,
    *,
    sigma: float | None = None,
    suppression: str = SUPPRESSIONS[0],
    thresholds: str = THRESHOLD_RULES[0],
    magnitude: str = MAGNITUDES[0],
    size: str = SIZES[0],
) -> Options:
    """The options checked as the stages would check them, before any work.

    `blur` is a whole number of passes, at least 1; `sigma`, when given, is a
    finite standard deviation > 0 that replaces the blur passes (so blur must
    stay at its default). `low` and `high` are read as single-precision floats
    (as the stages read them) and must be finite, 0 <= low <= high, and at most
    1 for thresholds="quantile". The named options take one of their choices
    (SUPPRESSIONS, THRESHOLD_RULES, MAGNITUDES, SIZES). Raises TypeError or
    ValueError.
    """
    if isinstance(blur, (bool, np.bool_)) or not hasattr(blur, "__index__"):
        raise TypeError(f"blur must be an integer, not {type(blur).__name__}")
    blur = int(blur.__index__())  # Python and numpy integers alike
    if blur < 1:
        raise ValueError(f"blur must be at least 1, not {blur}")
    if sigma is not None:
        sigma = _sigma(sigma)
        if blur != DEFAULT_BLUR:
            raise ValueError(f"give either sigma or blur, not both: sigma={sigma!r}, blur={blur}")
    choices = [
        _choice(value, name, allowed)
        for value, name, allowed in (
            (suppression, "suppression", SUPPRESSIONS),
            (thresholds, "thresholds", THRESHOLD_RULES),
            (magnitude, "magnitude", MAGNITUDES),
            (size, "size", SIZES),
        )
    ]
    low32, high32 = (_single(value, name) for value, name in ((low, "low"), (high, "high")))
    if not (low32 >= 0 and high32 >= 0):
        raise ValueError(f"thresholds must be >= 0: low={low32:g}, high={high32:g}")
    if low32 > high32:
        raise ValueError(f"low must be <= high: low={low32:g}, high={high32:g}")
    if thresholds == "quantile" and high32 > 1:
        raise ValueError(f"quantile thresholds must be in [0, 1]: low={low32:g}, high={high32:g}")
    return Options(blur, low32, high32, sigma, *choices)


def _choice(value: Any, name: str, allowed: tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, not {type(value).__name__}")
    if value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}, not {value!r}")
    return value


def _sigma(value: Any) -> float:
    """A finite standard deviation > 0, as a Python float (the blur computes its weights in double)."""
    if isinstance(value, (bool, np.bool_, str, bytes, bytearray)):
        raise TypeError(f"sigma must be a real number, not {type(value).__name__}")
    try:
        sigma = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"sigma must be a real number, not {type(value).__name__}") from None
    if not (sigma > 0 and math.isfinite(sigma)):
        raise ValueError(f"sigma must be > 0 and finite, not {sigma!r}")
    return sigma


def _gaussian_radius(sigma: float) -> int:
    """The sigma blur's radius, as gaussian_blur_sigma takes it: ceil(4 * sigma), at least 1."""
    return max(1, math.ceil(4.0 * sigma))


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


def min_side(blur: int = DEFAULT_BLUR, *, sigma: float | None = None) -> int:
    """The smallest height and width whose edge map is not empty: 4 per blur pass (or 2 * ceil(4 * sigma)
    for sigma), 2 for the gradient, 1 left."""
    return Options(blur, DEFAULT_LOW, DEFAULT_HIGH, sigma).min_side()


# A Tensor is a buffer, hence also array-like: its overloads overlap the array's, with other
# results. They come first, and win.
@overload
def edges(  # type: ignore[overload-overlap]
    image: Tensor,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[False] = ...,
) -> Tensor: ...


@overload
def edges(  # type: ignore[overload-overlap]
    image: Tensor,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[True],
) -> EdgeStages[Tensor]: ...


@overload
def edges(  # type: ignore[overload-overlap]
    image: Tensor,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: bool,
) -> Tensor | EdgeStages[Tensor]: ...


@overload
def edges(
    image: npt.ArrayLike,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[False] = ...,
) -> Float32Array: ...


@overload
def edges(
    image: npt.ArrayLike,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[True],
) -> EdgeStages[Float32Array]: ...


@overload
def edges(
    image: npt.ArrayLike,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: bool,
) -> Float32Array | EdgeStages[Float32Array]: ...


def edges(
    image: Tensor | npt.ArrayLike,
    blur: int = DEFAULT_BLUR,
    low: float = DEFAULT_LOW,
    high: float = DEFAULT_HIGH,
    *,
    sigma: float | None = None,
    suppression: str = SUPPRESSIONS[0],
    thresholds: str = THRESHOLD_RULES[0],
    magnitude: str = MAGNITUDES[0],
    size: str = SIZES[0],
    stages: bool = False,
) -> Tensor | Float32Array | EdgeStages[Tensor] | EdgeStages[Float32Array]:
    """The edge map of a grayscale image: 255 on edges, 0 elsewhere.

    Parameters
    ----------
    image
        A rank-2 Tensor or a 2-D numpy array (or any buffer) of real numbers on
        the 0..255 scale. The result is a Tensor for a Tensor and a float32
        ndarray otherwise.
    blur
        Passes of the 5 x 5 Gaussian blur, at least 1; each removes 4 rows and columns.
    low, high
        Hysteresis thresholds, 0 <= low <= high, read by the rule `thresholds` names.
    sigma
        Instead of blur passes, one Gaussian of this standard deviation
        (radius ceil(4 * sigma), at least 1; removes twice the radius).
        Refused together with a blur other than the default.
    suppression
        "lines": a pixel stays when it is a maximum along any of the four lines
        through it (ridges several pixels wide). "gradient": only across the
        edge, along the gradient direction quantised to four lines, and of a
        solid 2 x 2 block of such pixels the weakest dropped; lines one pixel
        wide.
    thresholds
        "relative" (the default): low and high on the gradient scaled so that
        the image's strongest gradient is 255, so every image has edges, noise
        included. "absolute": on the unscaled gradient magnitude of the blurred
        image (a step of d grey levels gives about 4 d), so flat and noise-only
        images give none. "quantile": low and high in [0, 1] are quantiles of the
        unscaled gradient magnitude.
    magnitude
        "l2": sqrt(gx * gx + gy * gy); "l1": |gx| + |gy|.
    size
        "valid": the map lacks the border the blur and the gradient cannot
        cover (4 * blur + 2 rows and columns). "input": padded with zeros to the
        input's size, each edge pixel on the input pixel it belongs to.
    stages
        When true, returns EdgeStages with every intermediate result from the
        stages themselves (size applies to the edge map only); gaussian_blur
        prints its trace line once per pass. Otherwise the default chain (of
        any size) comes from the fused routine _quarnel.edge_map: the stages'
        map bit for bit, without their float images and without trace lines.

    Raises
    ------
    TypeError, ValueError
        For options out of their range (see check_options) and images that are
        not 2-D or smaller than min_side(blur, sigma=sigma), before any work.
    """
    options = check_options(
        blur, low, high, sigma=sigma, suppression=suppression, thresholds=thresholds, magnitude=magnitude, size=size
    )
    if _is_dask_array(image):  # chunk by chunk, lazily: quarnel/chunked.py
        from quarnel import chunked

        return chunked.edges(image, options, stages)  # type: ignore[no-any-return]  # chunked: typed later
    as_array = not isinstance(image, Tensor)
    tensor = _to_tensor(image)
    if tensor.rank != 2:
        raise ValueError(f"edges: image must have 2 dimensions, not {tensor.rank}")
    height, width = tensor.dims
    side = options.min_side()
    if height < side or width < side:
        smoothing = f"blur={options.blur}" if options.sigma is None else f"sigma={options.sigma!r}"
        raise ValueError(
            f"edges: image of {height} x {width} is too small for {smoothing}: needs at least {side} x {side}"
        )
    if not stages and options.fused():
        edge_map = _sized(_quarnel.edge_map(tensor, options.blur, options.low, options.high), options, height, width)
        return _to_array(edge_map) if as_array else edge_map
    blurred = _blurred(tensor, options)
    gradient, suppressed = _gradient_and_suppressed(blurred, options, need_gradient=stages)
    low32, high32 = _thresholds_of(gradient, options)
    edge_map = _sized(_quarnel.hysterisis(suppressed, low32, high32), options, height, width)
    if not stages:
        return _to_array(edge_map) if as_array else edge_map
    threshold_classes = _quarnel.double_threshold(suppressed, low32, high32)
    every = EdgeStages(tensor, blurred, gradient, suppressed, threshold_classes, edge_map)
    if as_array:
        return EdgeStages(*(_to_array(t) for t in every))
    return every


def _blurred(image: Tensor, options: Options) -> Tensor:
    if options.sigma is not None:
        return _quarnel.gaussian_blur_sigma(image, options.sigma)
    return _quarnel.gaussian_blur(image, options.blur)


def _gradient_and_suppressed(blurred: Tensor, options: Options, need_gradient: bool) -> tuple[Any, Tensor]:
    """The gradient magnitude (None when nothing needs it) and the suppressed map the thresholds apply to."""
    scaled = options.thresholds == "relative"
    if options.suppression == "gradient":
        suppressed = _quarnel.gradient_suppression(blurred, options.magnitude, scaled)
        if not (need_gradient or options.thresholds == "quantile"):
            return None, suppressed
        return _quarnel.gradient_magnitude(blurred, options.magnitude, scaled), suppressed
    if options.magnitude == "l2" and scaled:
        gradient = _quarnel.sobel_operator(blurred)  # the default chain, exactly as ever
    else:
        gradient = _quarnel.gradient_magnitude(blurred, options.magnitude, scaled)
    return gradient, _quarnel.non_max_suppression(gradient)


def _thresholds_of(gradient: Any, options: Options) -> tuple[float, float]:
    """low and high on the scale of the suppressed map: quantiles of the unscaled magnitude
    (linear interpolation in double precision, NaN left out, then single precision), or as given."""
    if options.thresholds != "quantile":
        return options.low, options.high
    values = _to_array(gradient).astype(np.float64).ravel()
    values = values[~np.isnan(values)]
    if values.size == 0:
        return math.nan, math.nan  # no pixel is strong
    low_q, high_q = np.quantile(values, [options.low, options.high], method="linear")
    return float(np.float32(low_q)), float(np.float32(high_q))


def _sized(edge_map: Tensor, options: Options, height: int, width: int) -> Tensor:
    """The map as options.size asks: as computed ("valid"), or padded to the input's size."""
    return _padded_to(edge_map, height, width) if options.size == "input" else edge_map


def _padded_to(edge_map: Tensor, height: int, width: int) -> Tensor:
    """The map in the middle of a zero image of the input's size: the chain removes as many rows at the
    top as at the bottom, so map pixel (i, j) belongs to input pixel (i + shrink / 2, j + shrink / 2)."""
    rows, cols = edge_map.dims
    top, left = (height - rows) // 2, (width - cols) // 2
    padded = np.zeros((height, width), dtype=np.float32)
    padded[top : top + rows, left : left + cols] = _to_array(edge_map)
    return _quarnel.from_array(padded)


@overload
def edges_of_file(
    path: PathName,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[False] = ...,
    max_pixels: int | None = ...,
) -> Tensor: ...


@overload
def edges_of_file(
    path: PathName,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: Literal[True],
    max_pixels: int | None = ...,
) -> EdgeStages[Tensor]: ...


@overload
def edges_of_file(
    path: PathName,
    blur: int = ...,
    low: float = ...,
    high: float = ...,
    *,
    sigma: float | None = ...,
    suppression: str = ...,
    thresholds: str = ...,
    magnitude: str = ...,
    size: str = ...,
    stages: bool,
    max_pixels: int | None = ...,
) -> Tensor | EdgeStages[Tensor]: ...


def edges_of_file(
    path: PathName,
    blur: int = DEFAULT_BLUR,
    low: float = DEFAULT_LOW,
    high: float = DEFAULT_HIGH,
    *,
    sigma: float | None = None,
    suppression: str = SUPPRESSIONS[0],
    thresholds: str = THRESHOLD_RULES[0],
    magnitude: str = MAGNITUDES[0],
    size: str = SIZES[0],
    stages: bool = False,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
) -> Tensor | EdgeStages[Tensor]:
    """edges() of an image file read as one grey channel at the depth it stores; Tensor results.

    Grey files keep their depth: 8-bit files give 0..255 (as _quarnel.imread
    reads them), 16-bit files 0..65535 and floating-point files their own
    values (absolute thresholds are then on that scale; relative and quantile
    ones do not depend on it). Colour files are turned to grey as imread turns
    them, at their depth too; DICOM files are read by imread, as 8 bits.

    Takes the keywords of edges(), which says what they do. `path` is any name
    open() takes (str, bytes or path-like, also names that are not UTF-8). The
    options are checked before the file is read; the file is read once, and its
    header must declare at most `max_pixels` pixels (None: no budget) before
    anything is decoded: a larger image raises ImageTooLarge, a file whose size
    cannot be read from its header SizeUnknown (both ValueError). A Zarr store
    (OME-Zarr: its full-resolution level) and a tiled TIFF file of more than
    2**27 pixels are read lazily instead: the result is then a lazy float32
    dask array computed chunk by chunk (see quarnel.chunked), whatever
    max_pixels says.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError
        For a missing file, a folder, a file this process may not read: OSError
        subclasses whose `filename` is the path.
    OSError
        When the file cannot be read otherwise.
    ValueError
        When it is another kind of file that is not a regular one (a FIFO, a
        device) or is empty; and ImageTooLarge, SizeUnknown as above.
    RuntimeError
        When it does not decode.
    """
    options = check_options(  # before the file is read
        blur, low, high, sigma=sigma, suppression=suppression, thresholds=thresholds, magnitude=magnitude, size=size
    )
    name = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else ""
    if name and (os.path.isdir(name) or name.lower().endswith(TIFF_SUFFIXES)):  # a Zarr store, a tiled TIFF?
        from quarnel import chunked_files

        source = chunked_files.source_of(name, None)
        if source is not None:  # read chunk by chunk: a lazy dask map
            lazy = chunked_files.lazy_image(source)
            return edges(lazy, blur, low, high, stages=stages, **options.named())  # type: ignore[no-any-return]
    pixels = read_gray(path, check_max_pixels(max_pixels))
    return edges(
        _quarnel.from_array(pixels),
        blur,
        low,
        high,
        sigma=options.sigma,
        suppression=options.suppression,
        thresholds=options.thresholds,
        magnitude=options.magnitude,
        size=options.size,
        stages=stages,
    )


def _edge_map_bytes(pixels: np.ndarray, options: Options) -> np.ndarray:
    """The edge map of a decoded grey image of any depth (large enough for the chain) as a 2-D uint8 array
    of 0 and 255: to_uint8(edges(pixels, ...)), straight from the fused routine where it applies."""
    if options.fused() and options.size == SIZES[0]:
        return _quarnel.edge_map_u8(pixels, options.blur, options.low, options.high)
    return to_uint8(edges(pixels, options.blur, options.low, options.high, **options.named()))


def to_uint8(edge_map: Any) -> np.ndarray:
    """An edge map (0 and 255 only) as a 2-D uint8 array, exactly."""
    values = _to_array(edge_map) if isinstance(edge_map, Tensor) else np.asarray(edge_map)
    if values.ndim != 2:
        raise ValueError(f"to_uint8: an edge map has 2 dimensions, not {values.ndim}")
    # Every value is 0 or 255 when the values that are not 0 are exactly those equal to 255.
    if np.count_nonzero(values) != np.count_nonzero(values == 255):
        raise ValueError("to_uint8: an edge map holds only 0 and 255")
    return values.astype(np.uint8)


def _is_dask_array(image: Any) -> bool:
    """Whether image is a dask array, without importing dask (no dask array exists before it is imported)."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(image, dask_array.Array)


def _to_tensor(image: Any) -> Tensor:
    if isinstance(image, Tensor):
        return image
    if isinstance(image, (str, bytes, os.PathLike)):
        raise TypeError(
            f"edges: image must be a Tensor or an array, not {type(image).__name__}: to read an image file, "
            f"use quarnel.edges_of_file({image!r})"
        )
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
