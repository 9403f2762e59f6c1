"""Edge maps of image files too large for memory: read chunk by chunk, written as a Zarr store.

Tiled TIFF and BigTIFF files are read through tifffile's Zarr view, Zarr stores
directly (an OME-Zarr group by its full-resolution level); other files are
decoded whole and chunked from there. The map is a uint8 Zarr array (255 on
edges, 0 elsewhere) at OUT/<name>.zarr with the record of the PNG maps
(source digest, options, format version) in its attributes.

The work runs on a Dask cluster in three passes of one task per chunk, each
task reading its chunk and the halo around it: the largest gradient magnitude
(for relative thresholds only);
the marks of the double threshold, written into the store, and a summary of
their components; after the components are joined across chunks here, the map
written over the marks. Every task writes whole chunks of the store, so no two
tasks write the same file. The store is built under a hidden temporary name
and renamed when complete: a store under its final name is always finished.
"""

from __future__ import annotations

import dataclasses
import hashlib
import math
import os
import shutil
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

import quarnel
from quarnel import chunked
from quarnel.image_file import TIFF_SUFFIXES
from quarnel.inputs import Job
from quarnel.task import FORMAT_VERSION, KEY_FORMAT, KEY_OPTIONS, KEY_SOURCE, options_text, temporary_name

# The side of a chunk when none is asked for: 4 Mpx, some 100 MB of work per task.
DEFAULT_CHUNK_SIDE = 2048
# Tiled TIFF files with more pixels are read chunk by chunk: their whole float32 image and the
# chain's working arrays would take more than some 1.5 GB.
CHUNKED_ABOVE = 2**27
STORE_SUFFIX = ".zarr"
_HASH_BLOCK = 1 << 22


@dataclass(frozen=True)
class Source:
    """A 2-D image that a worker can open by itself: a Zarr array (path, and the array's path
    inside a group) or a TIFF file's first level through tifffile's Zarr view."""

    kind: str  # "zarr" or "tiff"
    path: str
    component: str = ""

    def open(self) -> Any:
        """The Zarr array; a TIFF file stays open as long as the array lives (see read)."""
        import zarr

        if self.kind == "tiff":
            import tifffile

            return zarr.open_array(tifffile.imread(self.path, aszarr=True, level=0), mode="r")
        array: Any = zarr.open(self.path, mode="r")
        return array[self.component] if self.component else array

    def read(self, region: tuple[slice, slice] | None = None) -> Any:
        """The pixels of region (or only the shape, for None), the file closed again."""
        array = self.open()
        try:
            return array.shape if region is None else _plane_region(array, region)
        finally:
            if self.kind == "tiff":
                array.store.close()


def is_store(path: str) -> bool:
    """Whether path is a Zarr store (a folder holding zarr.json, .zarray or .zgroup)."""
    return os.path.isdir(path) and any(
        os.path.isfile(os.path.join(path, name)) for name in ("zarr.json", ".zarray", ".zgroup")
    )


def map_name(png_target: str) -> str:
    """OUT/<name>.zarr for the map whose PNG would be OUT/<name>.png."""
    return png_target.removesuffix(".png") + STORE_SUFFIX


def source_of(path: str, chunk_side: int | None) -> Source | None:
    """The lazy source of path when it is to be processed chunk-wise: a Zarr store always, a
    tiled TIFF above CHUNKED_ABOVE pixels or with a chunk side asked for; None otherwise."""
    if is_store(path):
        return Source("zarr", path, _full_resolution(path))
    if not path.lower().endswith(TIFF_SUFFIXES):
        return None
    import tifffile

    try:
        with tifffile.TiffFile(path) as tiff:
            page = tiff.pages.first
            if not page.is_tiled:
                return None
            pixels = int(np.prod(tiff.series[0].levels[0].shape[:2]))
    except Exception:  # any fault of a damaged file: left to the usual reading, which reports it
        return None
    if chunk_side is None and pixels <= CHUNKED_ABOVE:
        return None
    return Source("tiff", path)


def _full_resolution(path: str) -> str:
    """The path of the full-resolution array inside a store: OME-Zarr's first dataset, or the
    store itself when it is an array."""
    import zarr

    node: Any = zarr.open(path, mode="r")
    if isinstance(node, zarr.Array):
        return ""
    multiscales = node.attrs.get("multiscales") or node.attrs.get("ome", {}).get("multiscales")
    if multiscales:
        return str(multiscales[0]["datasets"][0]["path"])
    arrays = sorted(name for name, _ in node.arrays())
    if len(arrays) != 1:
        raise ValueError(f"a Zarr group with {len(arrays)} arrays and no OME-Zarr multiscales: which is the image?")
    return str(arrays[0])


def lazy_image(source: Source, chunk_side: int | None = None) -> Any:
    """The source's pixels as a 2-D dask array (leading axes of length 1 dropped)."""
    import dask.array as da

    array = source.open()
    from_zarr: Callable[..., Any] = da.from_zarr  # dask's own function is unannotated
    image = from_zarr(array) if chunk_side is None else from_zarr(array, chunks=chunk_side)
    return _plane(image)


def _plane(image: Any) -> Any:
    while image.ndim > 2 and image.shape[0] == 1:
        image = image[0]
    if image.ndim != 2:
        raise ValueError(f"a grey image has 2 dimensions (or leading ones of length 1), not shape {image.shape}")
    return image


def digest(path: str) -> str:
    """The SHA-256 of a file's bytes, or of a store's files (their names and bytes, in name order)."""
    hasher = hashlib.sha256()
    if not os.path.isdir(path):
        _hash_file(hasher, path)
        return hasher.hexdigest()
    for folder, folders, files in os.walk(path):
        folders.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            hasher.update(os.path.relpath(full, path).encode("utf-8", "surrogateescape") + b"\0")
            _hash_file(hasher, full)
    return hasher.hexdigest()


def _hash_file(hasher: Any, path: str) -> None:
    with open(path, "rb") as f:
        while block := f.read(_HASH_BLOCK):
            hasher.update(block)


def read_record(store: str) -> dict[str, str] | None:
    """The record of a finished map store, or None when there is none there."""
    import zarr

    try:
        attributes = zarr.open_array(store, mode="r").attrs
        return {key: str(attributes[key]) for key in (KEY_SOURCE, KEY_OPTIONS, KEY_FORMAT) if key in attributes}
    except Exception:  # nothing there, or not a store of ours: made again
        return None


def aligned_chunks(length: int, side: int, offset: int, depth: int) -> tuple[int, ...]:
    """Chunk sizes of an image axis whose parts of the map start at multiples of side in the map
    (which starts at `offset` of the image): every write of a task is then one chunk of the store."""
    sizes = [min(length, offset + side)]
    while sum(sizes) < length:
        sizes.append(min(side, length - sum(sizes)))
    return chunked.merged_chunks(tuple(sizes), depth)


@dataclass(frozen=True)
class Plan:
    """One chunked map: where its pixels come from, how they are cut, where the map goes."""

    source: Source
    layout: chunked.Layout
    options: quarnel.Options
    store: str  # the temporary store being written
    offset: int  # the map's first row and column in the store (the chain's half for size="input")

    def blocks(self) -> list[tuple[int, int]]:
        rows, cols = self.layout.grid
        return [(i, j) for i in range(rows) for j in range(cols)]

    def read(self, block_id: tuple[int, int]) -> np.ndarray:
        """The chunk's pixels and its halo."""
        top, bottom, left, right = self.layout.core(block_id)
        above, before = self.layout.halo(block_id)
        below = self.layout.depth if bottom < self.layout.height else 0
        after = self.layout.depth if right < self.layout.width else 0
        region = (slice(top - above, bottom + below), slice(left - before, right + after))
        pixels: np.ndarray = self.source.read(region)
        return pixels

    def place(self, block_id: tuple[int, int]) -> tuple[slice, slice]:
        top, bottom, left, right = self.layout.valid(block_id)
        half, offset = self.layout.half, self.offset
        return slice(top - half + offset, bottom - half + offset), slice(left - half + offset, right - half + offset)


def _plane_region(array: Any, region: tuple[slice, slice]) -> np.ndarray:
    leading = array.ndim - 2
    if leading and any(n != 1 for n in array.shape[:leading]):
        raise ValueError(f"a grey image has 2 dimensions (or leading ones of length 1), not shape {array.shape}")
    return np.asarray(array[(0,) * leading + region])


def largest_of_chunk(plan: Plan, block_id: tuple[int, int]) -> np.float32:
    largest: np.float32 = chunked._largest_block(plan.read(block_id), plan.layout, plan.options, block_id)[0, 0]
    return largest


def marks_of_chunk(plan: Plan, block_id: tuple[int, int], scale: np.float32 | None) -> chunked.Summary:
    """Writes the chunk's marks into the store; returns their summary."""
    import zarr

    marks = chunked.marks_of_block(plan.read(block_id), plan.layout, plan.options, scale, block_id)
    zarr.open_array(plan.store, mode="r+")[plan.place(block_id)] = marks
    return chunked.summary(marks)


def map_of_chunk(plan: Plan, block_id: tuple[int, int], table: np.ndarray) -> None:
    """Replaces the chunk's marks in the store by its part of the map."""
    import zarr

    store = zarr.open_array(plan.store, mode="r+")
    place = plan.place(block_id)
    store[place] = chunked.edges_of_marks(np.asarray(store[place]), table)


def make_map(
    client: Any,
    source: Source,
    target: str,
    options: quarnel.Options,
    run: str = "",
    chunk_side: int | None = None,
    progress: Callable[[int, int], None] | None = None,
    force: bool = False,
) -> tuple[str, str]:
    """(status, reason) of the map store of one source, computed on the client's cluster.

    SKIPPED when target holds a finished map of the same content and options (unless `force`).
    progress(done, total) is called as chunk tasks end (two or three passes of one task per chunk).
    KeyboardInterrupt passes through, the temporary store removed.
    """
    from quarnel.task import DONE, FAILED, SKIPPED

    chunked.check_chunkable(options)
    record = {KEY_SOURCE: digest(source.path), KEY_OPTIONS: options_text(options), KEY_FORMAT: FORMAT_VERSION}
    if not force and read_record(target) == record:
        return SKIPPED, ""
    shape = _plane(_ShapeOnly(source.read())).shape
    try:
        chunked.check_size(shape[-2], shape[-1], options)
    except ValueError as error:
        return FAILED, str(error).removeprefix("edges: ")
    folder, name = os.path.split(target)
    store = os.path.join(folder, temporary_name(name, run))
    try:
        plan = _planned(source, shape, options, store, chunk_side or DEFAULT_CHUNK_SIDE)
        _run_passes(client, plan, progress)
        _finish(store, target, record)
    except BaseException:
        shutil.rmtree(store, ignore_errors=True)
        raise
    return DONE, ""


class _ShapeOnly:
    """A stand-in with a shape, for the shape checks of _plane."""

    def __init__(self, shape: tuple[int, ...]) -> None:
        self.shape, self.ndim = tuple(shape), len(shape)

    def __getitem__(self, index: int) -> _ShapeOnly:
        return _ShapeOnly(self.shape[1:])


def _planned(source: Source, shape: tuple[int, int], options: quarnel.Options, store: str, side: int) -> Plan:
    import zarr

    height, width = shape
    half, reach = options.shrink() // 2, options.suppression_reach()
    side = max(side, half + reach)
    offset = half if options.size == "input" else 0
    chunks = tuple(aligned_chunks(length, side, half - offset, half + reach) for length in shape)
    layout = chunked.Layout(height, width, half, chunks[0], chunks[1], reach)
    map_shape = shape if options.size == "input" else (height - 2 * half, width - 2 * half)
    zarr.create_array(store, shape=map_shape, chunks=(side, side), dtype="uint8", fill_value=0)
    return Plan(source, layout, options, store, offset)


def _run_passes(client: Any, plan: Plan, progress: Callable[[int, int], None] | None) -> None:
    blocks = plan.blocks()
    total, done = (3 if plan.options.thresholds == "relative" else 2) * len(blocks), [0]

    def each(function: Callable[..., Any], *arguments_of_block: Any) -> list[Any]:
        futures = [
            client.submit(function, plan, block, *(argument[k] for argument in arguments_of_block), pure=False)
            for k, block in enumerate(blocks)
        ]
        try:
            from distributed import as_completed

            for _ in as_completed(futures):
                done[0] += 1
                if progress is not None:
                    progress(done[0], total)
            gathered: list[Any] = client.gather(futures)
            return gathered
        finally:
            client.cancel(futures)

    scale = None  # absolute thresholds read the unscaled magnitude: no pass for the largest one
    if plan.options.thresholds == "relative":
        scale = chunked.scale_of(max(each(largest_of_chunk), default=chunked.LARGEST_START), plan.options)
    summaries = each(marks_of_chunk, [scale] * len(blocks))
    each(map_of_chunk, chunked.kept_tables(summaries, plan.layout))


def _finish(store: str, target: str, record: dict[str, str]) -> None:
    """Records the store's origin, then gives it its final name (replacing an older map there)."""
    import zarr

    zarr.open_array(store, mode="r+").attrs.update(record)
    folder, name = os.path.split(target)
    old = None
    if os.path.lexists(target):
        old = os.path.join(folder, temporary_name(name, "old"))
        os.rename(target, old)
    os.rename(store, target)
    if old is not None:
        if os.path.isdir(old) and not os.path.islink(old):
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.unlink(old)


def split_jobs(jobs: list[Job], chunk_side: int | None) -> tuple[list[Job], list[tuple[Job, Source | Exception]]]:
    """(jobs for the in-memory path, [(job, Source)] for the chunked one): Zarr stores, tiled TIFF
    files above CHUNKED_ABOVE pixels, and every tiled TIFF when a chunk side is given."""
    in_memory: list[Job] = []
    chunk_wise: list[tuple[Job, Source | Exception]] = []
    for job in jobs:
        source: Source | Exception | None
        try:
            source = source_of(job.source, chunk_side)
        except Exception as error:  # a store that cannot be read: this job fails alone
            source = error
        if source is None:
            in_memory.append(job)
        else:
            chunk_wise.append((job, source))
    return in_memory, chunk_wise


def chunk_side_within(max_pixels: int | None, chunk_side: int | None) -> int:
    """The side of the chunks: as asked (or DEFAULT_CHUNK_SIDE), and small enough that a chunk holds
    at most max_pixels pixels: the pixel budget bounds what one task holds at once."""
    side = chunk_side or DEFAULT_CHUNK_SIDE
    if max_pixels is not None:
        side = min(side, math.isqrt(max_pixels))
    return side


def results(
    client: Any,
    chunk_wise: list[tuple[Job, Source | Exception]],
    options: quarnel.Options,
    run: str,
    side: int,
    bar: Any = None,
    force: bool = False,
) -> Iterator[tuple[Job, tuple[str, str, float]]]:
    """(job, (status, reason, seconds)) of each chunk-wise job in turn, the job naming its store as
    its output; a progress bar of its chunks beside `bar` when there is one. KeyboardInterrupt
    passes through."""
    from quarnel.task import FAILED

    for job, source in chunk_wise:
        start = time.perf_counter()
        shown = dataclasses.replace(job, shown_target=map_name(job.shown_target)) if job.shown_target else job
        if isinstance(source, Exception):
            reason = f"not a readable Zarr store ({type(source).__name__}: {source})"
            yield shown, (FAILED, reason, 0.0)
            continue
        chunks = None if bar is None else _chunk_bar(bar, job.shown)
        try:
            outcome = make_map(client, source, map_name(job.target), options, run, side, _updater(chunks), force)
        except Exception as error:  # this image alone fails
            outcome = FAILED, _reason(error)
        finally:
            if chunks is not None:
                chunks.close()
        yield shown, (*outcome, time.perf_counter() - start)


def _reason(error: Exception) -> str:
    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return "worker processes kept dying on a chunk of this file (out of memory, or a crash); given up"
    return f"{type(error).__name__}: {error}"


def _chunk_bar(bar: Any, shown: str) -> Any:
    from tqdm import tqdm

    return tqdm(total=0, unit="chunk", desc=os.path.basename(shown)[:30], leave=False, file=bar.fp)


def _updater(chunks: Any) -> Callable[[int, int], None] | None:
    if chunks is None:
        return None

    def update(done: int, total: int) -> None:
        if chunks.total != total:
            chunks.total = total
        chunks.update(done - chunks.n)

    return update
