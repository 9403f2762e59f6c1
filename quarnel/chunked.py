"""Edge maps chunk by chunk, on Dask: the very map the whole image gives, for images larger than memory.

    edge_map = quarnel.edges(dask_array)         # lazy, float32, equal to edges(np.asarray(dask_array))

What crosses chunk borders is handled exactly:
  1. the blur, gradient and suppression halos: each chunk is read with `depth`
     rows and columns of its neighbours (chunks smaller than that are merged);
  2. the image-wide largest gradient magnitude that the relative thresholds
     scale by: a reduction over the chunks before any threshold is applied;
  3. hysteresis, which joins weak pixels across any distance: each chunk
     grows its strong pixels through its weak ones, then labels by
     8-connected component only the weak pixels left that reach its sides;
     labels are joined across chunk faces and corners, and a component is
     kept when it holds a strong pixel.
Quantile thresholds are refused: they need every magnitude of the image at once.

Each chunk computes its part of the map (of size="valid"); "input" pads the
map with zeros. For the default chain (the blur count, lines suppression, l2
magnitude) under relative or absolute thresholds, a chunk runs the fused
routine's passes natively (_quarnel.largest_magnitude, _quarnel.edge_marks);
other options run the stages on the chunk. The chain runs twice per chunk under
relative thresholds (for the largest magnitude, then for the marks). Each
chunk settles what it decides alone (_quarnel.settle_sides: components with a
strong pixel are edges, those that reach no side and hold none are not); only
its pending components wait for the join. Each chunk is settled once: its
settled map (one byte a pixel) waits in memory until the components are
joined, and Dask also keeps the image's chunks that the second pass still
needs. For images larger than memory, the command (quarnel/chunked_files.py)
bounds what it keeps.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import _quarnel
import numpy as np

import quarnel

# Marks of the double threshold, one byte a pixel (those of _quarnel.edge_marks).
UNMARKED, WEAK, STRONG = 0, 1, 255
# A pixel of a chunk's map whose component other chunks decide (_quarnel.settle_sides).
PENDING = 1
# Pixel types the fused routine's passes read as they are; others are converted as edges() converts them.
NATIVE_PIXELS = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32))
# Where the search for the largest magnitude starts (and stays when every magnitude is NaN),
# as the gradient stages start it.
LARGEST_START = np.float32(-2147483648.0)


def check_chunkable(options: quarnel.Options) -> None:
    """Refuses the options that a chunk-wise map cannot reproduce exactly."""
    if options.thresholds == "quantile":
        raise ValueError(
            'edges: thresholds="quantile" is not available for dask arrays: the quantiles of the gradient '
            "magnitude need every magnitude of the image at once, which chunk-wise work cannot reproduce "
            'exactly; use "relative" or "absolute", or compute the array first'
        )


@dataclass(frozen=True)
class Layout:
    """Where each chunk lies in the image, and how far the chain reaches beyond it."""

    height: int
    width: int
    half: int  # rows the chain removes at the top (and at the bottom): the map starts there
    row_chunks: tuple[int, ...]
    col_chunks: tuple[int, ...]
    reach: int = 1  # the suppression's, beyond the gradient's (Options.suppression_reach)

    @property
    def depth(self) -> int:
        """Rows (and columns) of the neighbours a chunk needs: the gradient's reach, then the suppression's."""
        return self.half + self.reach

    @property
    def grid(self) -> tuple[int, int]:
        return len(self.row_chunks), len(self.col_chunks)

    def core(self, block_id: tuple[int, int]) -> tuple[int, int, int, int]:
        """(top, bottom, left, right) of the chunk's own pixels."""
        i, j = block_id
        top, left = sum(self.row_chunks[:i]), sum(self.col_chunks[:j])
        return top, top + self.row_chunks[i], left, left + self.col_chunks[j]

    def halo(self, block_id: tuple[int, int]) -> tuple[int, int]:
        """Rows above and columns left of the chunk that its overlapped block holds (none at the image's edge)."""
        i, j = block_id
        return (self.depth if i > 0 else 0), (self.depth if j > 0 else 0)

    def valid(self, block_id: tuple[int, int]) -> tuple[int, int, int, int]:
        """The image rows and columns of the chunk's part of the map (never empty: every chunk is at
        least `depth` long, so the parts of the chunks tile the map)."""
        top, bottom, left, right = self.core(block_id)
        return (
            max(top, self.half),
            min(bottom, self.height - self.half),
            max(left, self.half),
            min(right, self.width - self.half),
        )

    @property
    def map_chunks(self) -> tuple[tuple[int, ...], tuple[int, ...]]:
        """The sizes of the chunks' parts of the map ("valid" size), along each axis."""
        rows, cols = self.grid
        return (
            tuple(self.valid((i, 0))[1] - self.valid((i, 0))[0] for i in range(rows)),
            tuple(self.valid((0, j))[3] - self.valid((0, j))[2] for j in range(cols)),
        )


def edges(image: Any, options: quarnel.Options, stages: bool = False) -> Any:
    """The edge map of a 2-D dask array as a lazy float32 dask array (see the module's docstring)."""
    import dask
    import dask.array as da

    check_chunkable(options)
    if stages:
        raise ValueError("edges: stages=True is not available for dask arrays; compute the array first")
    if image.ndim != 2:
        raise ValueError(f"edges: image must have 2 dimensions, not {image.ndim}")
    if image.dtype.kind not in "biuf":
        raise TypeError(f"edges: image must hold real numbers, not {image.dtype}")
    check_size(image.shape[0], image.shape[1], options)
    image, layout = laid_out(image, options)
    overlap: Callable[..., Any] = da.overlap.overlap  # dask's own functions are unannotated
    delayed: Callable[..., Any] = dask.delayed  # type: ignore[attr-defined]
    overlapped = overlap(image, depth=layout.depth, boundary="none")
    scale = None  # absolute thresholds: no reduction
    if options.thresholds == "relative":
        scale = delayed(scale_of)(largest_magnitude(overlapped, layout, options), options)
    marks = _marks_array(overlapped, layout, options, scale)
    rows, cols = layout.grid
    # Each chunk settled once: its settled map and summary, one object per chunk, read by the
    # join (all of them, one task) and by the chunk's map. Blockwise throughout: a delayed of an
    # array would carry a copy of the array's graph, and the chunks would be settled twice.
    one_per_chunk = {"dtype": object, "chunks": ((1,) * rows, (1,) * cols), "meta": np.empty((0, 0), object)}
    settled_chunks = marks.map_blocks(_settled_block, **one_per_chunk)
    summaries = settled_chunks.map_blocks(_summary_block, **one_per_chunk)
    blockwise: Callable[..., Any] = da.blockwise  # dask's own function is unannotated
    tables = blockwise(
        _tables_block, "", summaries, "ij", layout=layout, concatenate=True, dtype=object, meta=np.empty((), object)
    )
    map_rows, map_cols = layout.map_chunks
    edge_map = blockwise(
        _edges_block,
        "ij",
        settled_chunks,
        "ij",
        tables,
        "",
        layout=layout,
        dtype=np.float32,
        adjust_chunks={"i": map_rows, "j": map_cols},
        meta=np.empty((0, 0), np.float32),
    )
    if options.size == "input":
        return da.pad(edge_map, layout.half, mode="constant", constant_values=np.float32(0))
    return edge_map


def check_size(height: int, width: int, options: quarnel.Options) -> None:
    side = options.min_side()
    if height < side or width < side:
        smoothing = f"blur={options.blur}" if options.sigma is None else f"sigma={options.sigma!r}"
        raise ValueError(
            f"edges: image of {height} x {width} is too small for {smoothing}: needs at least {side} x {side}"
        )


def laid_out(image: Any, options: quarnel.Options) -> tuple[Any, Layout]:
    """The array with every chunk at least the halo's depth long (smaller ones merged into a neighbour)."""
    half, reach = options.shrink() // 2, options.suppression_reach()
    chunks = tuple(merged_chunks(sizes, half + reach) for sizes in image.chunks)
    if chunks != image.chunks:
        image = image.rechunk(chunks)
    height, width = image.shape
    return image, Layout(height, width, half, chunks[0], chunks[1], reach)


def merged_chunks(sizes: tuple[int, ...], minimum: int) -> tuple[int, ...]:
    """sizes with each one below `minimum` merged into the one before it (the first into the next)."""
    merged: list[int] = []
    for size in sizes:
        if size == 0:
            continue
        if merged and (size < minimum or merged[-1] < minimum):
            merged[-1] += size
        else:
            merged.append(size)
    return tuple(merged)


def largest_magnitude(overlapped: Any, layout: Layout, options: quarnel.Options) -> Any:
    """The largest gradient magnitude of the whole image (LARGEST_START when all are NaN), as a dask scalar."""
    rows, cols = layout.grid
    per_chunk = overlapped.map_blocks(
        _largest_block, layout, options, dtype=np.float32, chunks=((1,) * rows, (1,) * cols)
    )
    return per_chunk.max()


def scale_of(largest: Any, options: quarnel.Options) -> np.float32 | None:
    """The factor of the relative thresholds, 255 / largest in single precision as the stages compute it;
    None when the thresholds read the unscaled magnitude."""
    if options.thresholds != "relative":
        return None
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        return np.float32(255.0) / np.float32(largest)


def fused_passes(options: quarnel.Options) -> bool:
    """Whether a chunk's largest magnitude and marks come from the fused routine's passes: the blur
    count, the lines suppression and the l2 magnitude, under relative or absolute thresholds."""
    default_chain = (options.sigma, options.suppression, options.magnitude) == (
        None,
        quarnel.SUPPRESSIONS[0],
        quarnel.MAGNITUDES[0],
    )
    return default_chain and options.thresholds != "quantile"


def _pixels(block: np.ndarray) -> Any:
    """The block as the fused routine reads it: 8-bit, 16-bit or float32 pixels as they are, other
    types converted to a Tensor as edges() converts arrays."""
    if block.dtype in NATIVE_PIXELS:
        return block if block.strides[-1] == block.itemsize else np.ascontiguousarray(block)
    return _quarnel.from_array(np.ascontiguousarray(block))


def largest_of_block(block: np.ndarray, layout: Layout, options: quarnel.Options, block_id: tuple[int, int]) -> Any:
    """The largest gradient magnitude of an overlapped block (LARGEST_START when all are NaN), as a
    float32. The fused passes take every magnitude of the block, halo included: each is one of the
    image's, so the largest over the blocks is still the image's."""
    if fused_passes(options):
        return np.float32(_quarnel.largest_magnitude(_pixels(block), options.blur))
    blurred, origin = _blurred(block, layout, block_id, options)
    magnitude = np.asarray(_quarnel.gradient_magnitude(blurred, options.magnitude, False))
    values = _valid_part(magnitude, origin, layout, block_id)
    finite_or_inf = values[~np.isnan(values)]
    largest = finite_or_inf.max() if finite_or_inf.size else LARGEST_START
    return np.float32(max(largest, LARGEST_START))


def _largest_block(block: np.ndarray, layout: Layout, options: quarnel.Options, block_id: Any = None) -> np.ndarray:
    return np.full((1, 1), largest_of_block(block, layout, options, block_id), dtype=np.float32)


def _blurred(
    block: np.ndarray, layout: Layout, block_id: tuple[int, int], options: quarnel.Options
) -> tuple[Any, tuple[int, int]]:
    """The blurred overlapped block, and the image position of its gradient's first pixel."""
    tensor = _quarnel.from_array(np.ascontiguousarray(block))  # the conversion edges() applies to arrays
    blurred = _quarnel.blur_quietly(tensor, options.blur, options.sigma)
    return blurred, _gradient_origin(layout, block_id)


def _gradient_origin(layout: Layout, block_id: tuple[int, int]) -> tuple[int, int]:
    """The image position of the first pixel of an overlapped block's gradient (and map)."""
    top, _, left, _ = layout.core(block_id)
    above, before = layout.halo(block_id)
    return top - above + layout.half, left - before + layout.half


def _valid_part(
    gradient_like: np.ndarray, origin: tuple[int, int], layout: Layout, block_id: tuple[int, int]
) -> np.ndarray:
    """The pixels of a gradient-sized array that lie in the chunk's part of the map."""
    top, bottom, left, right = layout.valid(block_id)
    return gradient_like[top - origin[0] : bottom - origin[0], left - origin[1] : right - origin[1]]


def suppressed(blurred: Any, options: quarnel.Options, scale: np.float32 | None) -> np.ndarray:
    """The suppressed gradient of a blurred block, on the scale the thresholds read."""
    if options.suppression == "gradient":
        values = np.array(_quarnel.gradient_suppression(blurred, options.magnitude, False))
        if scale is not None:
            # Kept pixels are > 0; only they are scaled, as the stage scales them (0 * inf stays 0).
            with np.errstate(over="ignore", invalid="ignore"):
                np.multiply(values, scale, out=values, where=values != 0)
        return values
    magnitude = np.asarray(_quarnel.gradient_magnitude(blurred, options.magnitude, False))
    if scale is not None:
        with np.errstate(over="ignore", invalid="ignore"):
            magnitude = magnitude * scale
    return np.asarray(_quarnel.non_max_suppression(_quarnel.from_array(magnitude)))


def marks_of_block(
    block: np.ndarray, layout: Layout, options: quarnel.Options, scale: np.float32 | None, block_id: tuple[int, int]
) -> np.ndarray:
    """The marks (STRONG, WEAK, UNMARKED) of the chunk's part of the map, from its overlapped block."""
    if fused_passes(options):
        factor = np.float32(1.0) if scale is None else scale  # x * 1 is x: the unscaled magnitude
        marks = _quarnel.edge_marks(_pixels(block), options.blur, options.low, options.high, factor)
        origin = _gradient_origin(layout, block_id)
        return np.ascontiguousarray(_valid_part(marks, origin, layout, block_id))
    blurred, origin = _blurred(block, layout, block_id, options)
    values = _valid_part(suppressed(blurred, options, scale), origin, layout, block_id)
    # Classified as the threshold stages classify: >= high strong, else >= low weak; NaN neither.
    marks = np.zeros(values.shape, dtype=np.uint8)
    marks[values >= options.low] = WEAK
    marks[values >= options.high] = STRONG
    return marks


def _marks_array(overlapped: Any, layout: Layout, options: quarnel.Options, scale: Any) -> Any:
    return overlapped.map_blocks(_marks_block, layout, options, scale, dtype=np.uint8, chunks=layout.map_chunks)


def _marks_block(
    block: np.ndarray,
    layout: Layout,
    options: quarnel.Options,
    scale: np.float32 | None,
    block_id: Any = None,  # dask passes the chunk's position
) -> np.ndarray:
    return marks_of_block(block, layout, options, scale, block_id)


@dataclass
class Summary:
    """What hysteresis needs of one chunk: its label count, which labels hold a strong pixel, the
    labels along its four sides, and its pending components (those without a strong pixel that
    reach a side), in label order."""

    count: int
    strong: np.ndarray  # bool, by label (0: unmarked, never strong)
    top: np.ndarray
    bottom: np.ndarray
    left: np.ndarray
    right: np.ndarray
    pending: np.ndarray  # their labels, ascending


def settled(marks: np.ndarray) -> tuple[np.ndarray, Summary]:
    """The chunk's map as far as the chunk decides it, and its summary. The map (uint8) is 255 on
    components holding a strong pixel, PENDING on the pending ones, 0 elsewhere. The summary's
    labels are the pending components (1 .. n, by first pixel), then one label for every edge
    pixel of the sides: whatever touches an edge pixel is kept, whichever component it is."""
    own_map, pending, top, bottom, left, right = _quarnel.settle_sides(marks)
    strong = np.zeros(pending + 2, dtype=bool)
    strong[-1] = True
    return own_map, Summary(pending + 1, strong, top, bottom, left, right, np.arange(1, pending + 1, dtype=np.int32))


def settle(own_map: np.ndarray, own: Summary, table: np.ndarray) -> np.ndarray:
    """The chunk's map, its pending components settled by its kept table (from kept_tables), in place."""
    if len(table) != own.count + 1:
        raise RuntimeError(f"edges: a chunk has {own.count} components, its table {len(table) - 1}")
    if own.pending.size:
        _quarnel.settle_pending(own_map, table[own.pending])
    return own_map


def _settled_block(marks: np.ndarray, block_id: Any = None) -> np.ndarray:
    one = np.empty((1, 1), dtype=object)
    one[0, 0] = (*settled(marks), block_id)
    return one


def _summary_block(settled_block: np.ndarray) -> np.ndarray:
    one = np.empty((1, 1), dtype=object)
    one[0, 0] = settled_block[0, 0][1]
    return one


def _tables_block(summaries: np.ndarray, layout: Layout) -> np.ndarray:
    """The kept tables of every chunk, from all the summaries (rows x cols), as a 0-d object array."""
    tables = np.empty((), dtype=object)
    tables[()] = kept_tables(summaries, layout)
    return tables


def kept_tables(summaries: Any, layout: Layout) -> list[np.ndarray]:
    """For each chunk (row-major), whether each of its labels is kept (index 0: unmarked, never)."""
    rows, cols = layout.grid
    summaries = list(np.asarray(summaries, dtype=object).ravel())
    counts = np.array([s.count for s in summaries], dtype=np.int64)
    starts = np.concatenate(([0], np.cumsum(counts)))  # node of label l of chunk k: starts[k] + l - 1
    total = int(starts[-1])
    if total > np.iinfo(np.int32).max:
        raise ValueError(f"edges: {total} components are more than the label join takes (2**31 - 1)")
    pairs: list[tuple[np.ndarray, np.ndarray]] = []

    def join(a: np.ndarray, k: int, b: np.ndarray, n: int, shifts: tuple[int, ...] = (-1, 0, 1)) -> None:
        """Joins the labels of line a (chunk k) with those of the adjacent line b (chunk n), 8-connected."""
        length = len(a)
        for shift in shifts:
            lo, hi = max(0, -shift), min(length, length - shift)
            first, second = a[lo:hi], b[lo + shift : hi + shift]
            both = (first > 0) & (second > 0)
            pairs.append((first[both] + (starts[k] - 1), second[both] + (starts[n] - 1)))

    for i, j in itertools.product(range(rows), range(cols)):
        k = i * cols + j
        here = summaries[k]
        if i + 1 < rows:
            join(here.bottom, k, summaries[k + cols].top, k + cols)
        if j + 1 < cols:
            join(here.right, k, summaries[k + 1].left, k + 1)
        if i + 1 < rows and j + 1 < cols:  # the corners that meet diagonally
            join(here.bottom[-1:], k, summaries[k + cols + 1].top[:1], k + cols + 1, shifts=(0,))
            join(summaries[k + 1].bottom[:1], k + 1, summaries[k + cols].top[-1:], k + cols, shifts=(0,))
    first = np.concatenate([p[0] for p in pairs] + [np.empty(0, np.int64)]).astype(np.int32)
    second = np.concatenate([p[1] for p in pairs] + [np.empty(0, np.int64)]).astype(np.int32)
    roots = _quarnel.join_roots(total, first, second)
    strong = np.concatenate([s.strong[1:] for s in summaries] + [np.empty(0, bool)])
    root_strong = np.zeros(total, dtype=bool)
    root_strong[roots[strong]] = True
    kept = root_strong[roots]
    return [np.concatenate(([False], kept[starts[k] : starts[k + 1]])) for k in range(rows * cols)]


def _edges_block(settled_block: np.ndarray, tables: np.ndarray, layout: Layout) -> np.ndarray:
    """The chunk's map as float32, its pending components settled by its kept table (on a copy:
    the settled chunk may be read again)."""
    own_map, own, (i, j) = settled_block[0, 0]
    table = tables[()][i * layout.grid[1] + j]
    return settle(own_map.copy(), own, table).astype(np.float32)
