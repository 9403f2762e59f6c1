"""Quarnel Python bindings"""

import os
from collections.abc import Buffer, Sequence
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy as np

__version__: str

_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex
_Text = str | bytes | bytearray
_Path = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]

class Tensor:
    """A dense float32 tensor of any rank that owns its storage."""

    @overload
    def __init__(self) -> None:
        """A scalar (rank 0) holding 0.0."""
    @overload
    def __init__(self, rank: _Int, dims: Sequence[_Int]) -> None:
        """A tensor of `rank` dimensions with extents `dims`, zero-filled."""
    @overload
    def __init__(self, *args: Any) -> None:
        """Tensor(d0, d1, ...): one int extent per dimension, zero-filled."""
    @property
    def rank(self) -> int: ...
    @property
    def length(self) -> int: ...
    @property
    def dims(self) -> list[int]: ...
    def get(self, *args: Any) -> float:
        """get(i0, ..., i(r-1)): the element at those indices; get() for a scalar."""
    def set(self, *args: Any) -> None:
        """set(i0, ..., i(r-1), value): store value, rounded to float32; set(value) for a scalar."""
    def _pybind11_conduit_v1_(self, *args: Any, **kwargs: Any) -> Any: ...
    def __buffer__(self, flags: int, /) -> memoryview:
        """A writable, C-contiguous float32 view of the elements (np.asarray(t), memoryview(t))."""
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __reduce_ex__(self, protocol: _Int) -> tuple[Any, ...]:
        """Pickling and copying: (_rebuild_tensor, (class, dims, elements)[, state])."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def _repr_pretty_(self, p: Any, cycle: bool) -> None:
        """IPython's text form: one line with the rank, dims and value range."""
    def _repr_png_(self) -> bytes | None:
        """The picture a notebook shows for a rank-2 tensor (PNG bytes, longer side at most 1024 pixels), or None."""
    def _repr_html_(self) -> str:
        """What a notebook shows: the one-line summary and, for rank 2, the picture of _repr_png_ below it."""

def add_ints(arg0: _Int, arg1: _Int, /) -> int:
    """A test function"""

def make_tensor() -> int: ...
def scalar(value: _Float) -> Tensor: ...
def from_list(data: object) -> Tensor: ...
def imread(path: _Path) -> Tensor:
    """Read an image as grayscale Tensor<float>."""

def imshow(tensor: Tensor, title: _Text = "Quarnel", delay_ms: _Int = 0) -> None:
    """Show a tensor in an OpenCV window."""

def gaussian_blur(image: Tensor, times: _Int = 1) -> Tensor: ...
def sobel_operator(image: Tensor) -> Tensor: ...
def non_max_suppression(image: Tensor) -> Tensor: ...
def double_threshold(image: Tensor, low: _Float, high: _Float) -> Tensor: ...
def hysterisis(image: Tensor, low: _Float, high: _Float) -> Tensor: ...
def from_array(array: Buffer) -> Tensor:
    """A tensor of the array's shape and any rank from a numpy array or other buffer of real numbers, copied."""

def _rebuild_tensor(cls: type[Tensor], dims: tuple[int, ...], data: Buffer, /) -> Tensor:
    """Rebuild a pickled Tensor; pickle and copy call it."""

def edge_map(image: Tensor | Buffer, blur: _Int, low: _Float, high: _Float) -> Tensor:
    """The edge map of a grey image, computed in one fused pass."""

def edge_map_u8(image: Tensor | Buffer, blur: _Int, low: _Float, high: _Float) -> np.ndarray[Any, np.dtype[np.uint8]]:
    """edge_map as a 2-D uint8 numpy array of 255 (edge) and 0."""

def release_memory() -> int:
    """Give back the large arrays kept for reuse; returns the bytes given back."""

def decode_gray(data: Buffer, keep_depth: bool = False) -> np.ndarray[Any, np.dtype[Any]]:
    """Decode an image file's bytes as one grey channel, into a 2-D numpy array."""

def gradient_magnitude(image: Tensor, magnitude: str = "l2", scaled: bool = False) -> Tensor:
    """The Sobel gradient magnitude, (H - 2) x (W - 2).

    magnitude "l2" is sqrt(gx*gx + gy*gy), "l1" is |gx| + |gy|; scaled=True
    multiplies it by 255 / (largest magnitude), as sobel_operator does.
    """

def gradient_suppression(image: Tensor, magnitude: str = "l2", scaled: bool = False) -> Tensor:
    """gradient_magnitude kept only at maxima across the edge, 0 elsewhere.

    The gradient direction is quantised to four lines; a pixel stays when it is
    > the neighbour before it and >= the one after it, and of a solid 2 x 2
    block of such pixels the lowest (of equal ones the last in raster order)
    is dropped. The outer ring is 0.
    scaled=True multiplies the kept values by 255 / (largest magnitude).
    """

def gaussian_blur_sigma(image: Tensor, sigma: _Float) -> Tensor:
    """One separable Gaussian blur of standard deviation sigma > 0.

    Radius r = ceil(4 * sigma), at least 1; valid region only: (H - 2r) x (W - 2r).
    """

def blur_quietly(image: Tensor, blur: _Int = 1, sigma: _Float | None = None) -> Tensor:
    """The blur of the edge chain without trace lines: `blur` passes of
    gaussian_blur's kernel, or gaussian_blur_sigma when sigma is given.
    The same values as those functions, bit for bit.
    """

def label_marked(marks: np.ndarray[Any, np.dtype[Any]]) -> tuple[np.ndarray[Any, np.dtype[np.int32]], int]:
    """(labels, count): the non-zero pixels of a 2-D uint8 array labelled by
    8-connected component, 1 .. count (int32), 0 elsewhere.
    """

def join_roots(
    count: _Int, first: np.ndarray[Any, np.dtype[Any]], second: np.ndarray[Any, np.dtype[Any]]
) -> np.ndarray[Any, np.dtype[np.int32]]:
    """The component of each node 0 .. count - 1 of the graph with edges
    first[k] -- second[k], as its smallest node (int32 array of count).
    IndexError for a node outside 0 .. count - 1.
    """

def largest_magnitude(image: Tensor | Buffer, blur: _Int) -> float:
    """The largest gradient magnitude of the image after `blur` blur passes,
    -2147483648.0 when every magnitude is NaN: the edge map's first pass.
    255 / (the largest over the chunks of an image) is the scale of its
    magnitudes. `image` as edge_map takes it.
    """

def edge_marks(
    image: Tensor | Buffer, blur: _Int, low: _Float, high: _Float, scale: _Float
) -> np.ndarray[Any, np.dtype[np.uint8]]:
    """The marks of the double threshold, before the hysteresis: uint8, the
    shape of edge_map's result, 255 where the suppressed gradient magnitude
    times `scale` is >= high, 1 where it is >= low, 0 elsewhere (the
    border, NaN). edge_map's values and checks; scale 1 reads the
    magnitudes unscaled.
    """

def settle_marks(
    marks: np.ndarray[Any, np.dtype[Any]],
) -> tuple[
    np.ndarray[Any, np.dtype[np.uint8]],
    np.ndarray[Any, np.dtype[np.bool_]],
    np.ndarray[Any, np.dtype[np.bool_]],
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
]:
    """A chunk's own part of the hysteresis, from its marks (0, weak, 255
    strong) labelled as label_marked labels them: (map, strong, sides,
    top, bottom, left, right). map (uint8): 255 on components holding a
    strong pixel, 1 on the other components that reach the chunk's sides
    (pending: other chunks may join them to a strong pixel), 0 elsewhere;
    strong and sides (bool, by label, 0 for none): whether each component
    holds a strong pixel and reaches a side; then the labels along the
    four sides (int32).
    """

def settle_pending(map: np.ndarray[Any, np.dtype[np.uint8]], kept: np.ndarray[Any, np.dtype[Any]]) -> None:
    """Settles the pending (1) pixels of a map from settle_marks, in place:
    its pending components, numbered 0, 1, ... in the order of their first
    pixel, become 255 where kept[n] is not 0, else 0. kept must have one
    entry per pending component (ValueError otherwise).
    """

def set_kept_memory_limit(limit: _Int) -> int:
    """Set the most memory that arrays kept for reuse may hold; returns the limit it replaces."""

def settle_sides(
    marks: np.ndarray[Any, np.dtype[Any]],
) -> tuple[
    np.ndarray[Any, np.dtype[np.uint8]],
    int,
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
    np.ndarray[Any, np.dtype[np.int32]],
]:
    """settle_marks' decisions without labelling every marked pixel: the
    strong pixels grown through the weak ones, then only the weak ones
    left that reach a side flooded. (map, count, top, bottom, left,
    right): map as settle_marks makes it; count pending components; the
    labels along the four sides (int32): 0 unmarked, 1 .. count the
    pending components in the order of their first pixel (settle_pending's
    order), count + 1 every edge pixel.
    """

def inflate_zlib(data: bytes, size: _Int) -> np.ndarray[Any, np.dtype[np.uint8]] | None:
    """The zlib stream `data` inflated in one call (libdeflate), as a uint8
    array of `size` bytes; None unless the stream is whole, valid, of
    the usual 32 KiB window and inflates to exactly `size` bytes (left
    to zlib then, with its errors).
    """
