"""Edge maps of image files too large for memory: read chunk by chunk, written as a Zarr store.

Tiled TIFF and BigTIFF files are read tile by tile (one tiled grey page: only
the tiles under a chunk are decoded; other layouts through tifffile's Zarr
view), Zarr stores directly (an OME-Zarr group by its full-resolution level);
other files are decoded whole and chunked from there. The map is a uint8 Zarr
array (255 on edges, 0 elsewhere) at OUT/<name>.zarr with the record of the
PNG maps (source digest, options, format version) in its attributes.

The work runs on a Dask cluster in passes of one task per chunk, each chunk
read with the halo around it: the largest gradient magnitude (for relative
thresholds only); the marks of the double threshold, settled as far as the
chunk decides alone, and a summary of their components; after the components
are joined across chunks here, the map written. What the next pass needs
stays in the workers when it fits in KEPT_BYTES: the chunks' pixels (each read
once) and their maps (each chunk written once); otherwise chunks are read
again and maps written with their pending components, then settled in the
store. Every task writes whole chunks of the store, so no two tasks write the
same file. The store is built under a hidden temporary name and renamed when
complete: a store under its final name is always finished.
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

# The side of a chunk when none is asked for: 16 Mpx, some 200 MB of work per task (8-bit), few
# tasks, and few tiles decoded twice for the halos of two chunks.
DEFAULT_CHUNK_SIDE = 4096
# Tiled TIFF files with more pixels are read chunk by chunk: their whole float32 image and the
# chain's working arrays would take more than some 1.5 GB.
CHUNKED_ABOVE = 2**27
STORE_SUFFIX = ".zarr"
_HASH_BLOCK = 1 << 22
# What the workers keep between the passes, at most: under relative thresholds the chunks' pixels
# (needed for the largest magnitude, then for the marks: else read twice), and the chunks' maps
# until their components are joined (else written with their pending components, then again).
# The 8-bit image of 32768 x 32768 fits; the pixels are let go as the maps are made.
KEPT_BYTES = 5 * 2**30 // 4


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
        """The pixels of region (or only the shape and the dtype, for None), the file closed again."""
        if region is not None and self.kind == "tiff":
            pixels = read_tiles(self.path, region)
            if pixels is not None:
                return pixels
        array = self.open()
        try:
            return (array.shape, np.dtype(array.dtype)) if region is None else _plane_region(array, region)
        finally:
            if self.kind == "tiff":
                array.store.close()


def read_tiles(path: str, region: tuple[slice, slice]) -> np.ndarray | None:
    """The pixels of region of a TIFF file whose image is one tiled grey page, decoded from the
    tiles under the region alone, as the Zarr view decodes them but without its per-tile
    overhead (which costs more than the decoding); None for any other layout (the Zarr view's)."""
    import tifffile

    with tifffile.TiffFile(path) as tiff:
        level = tiff.series[0].levels[0]
        page = level.keyframe
        if not (page.is_tiled and len(level.pages) == 1 and len(page.shape) == 2 and page.tiledepth == 1):
            return None
        decode = _tile_decoder(page)
        rows, cols = region
        height, width = page.tilelength, page.tilewidth
        across = -(-page.imagewidth // width)
        pixels = np.zeros((rows.stop - rows.start, cols.stop - cols.start), page.dtype)
        for i in range(rows.start // height, -(-rows.stop // height)):
            for j in range(cols.start // width, -(-cols.stop // width)):
                index = i * across + j
                if not page.databytecounts[index]:
                    continue  # a tile never written: 0, as the Zarr view fills it
                top, bottom = max(rows.start, i * height), min(rows.stop, (i + 1) * height)
                left, right = max(cols.start, j * width), min(cols.stop, (j + 1) * width)
                tiff.filehandle.seek(page.dataoffsets[index])
                tile = decode(tiff.filehandle.read(page.databytecounts[index]), index, bottom - i * height)
                pixels[top - rows.start : bottom - rows.start, left - cols.start : right - cols.start] = tile[
                    top - i * height : bottom - i * height, left - j * width : right - j * width
                ]
        return pixels


def _tile_decoder(page: Any) -> Callable[[bytes, int, int], np.ndarray]:
    """(tile bytes, tile index, rows) -> at least the tile's first `rows` rows of pixels: deflate
    without predictor through libdeflate for whole tiles (zlib-ng for streams it leaves, both
    faster than the zlib tifffile uses), through zlib-ng only as far as those rows for the few
    rows the halo of a chunk above needs; any other encoding through tifffile's own decoder,
    whole."""
    shape = (page.tilelength, page.tilewidth)
    plain_deflate = page.compression in (8, 32946) and page.predictor == 1 and page.fillorder == 1
    if plain_deflate and page.bitspersample == 8 * page.dtype.itemsize:
        import _quarnel
        from zlib_ng import zlib_ng

        stored = page.dtype.newbyteorder(page.parent.byteorder)  # the file's byte order
        row_bytes = page.tilewidth * stored.itemsize

        def inflated(data: bytes, index: int, rows: int) -> np.ndarray:
            if rows >= shape[0]:
                whole = _quarnel.inflate_zlib(data, shape[0] * row_bytes)
                if whole is None:  # not a plain whole stream: zlib-ng, and its errors
                    return np.frombuffer(zlib_ng.decompress(data), stored).reshape(shape)
                tile: np.ndarray = whole.view(stored).reshape(shape)
                return tile
            head = zlib_ng.decompressobj().decompress(data, rows * row_bytes)
            return np.frombuffer(head, stored).reshape(rows, shape[1])

        return inflated

    def decoded(data: bytes, index: int, rows: int) -> np.ndarray:
        segment = page.decode(data, index, jpegtables=page.jpegtables, jpegheader=page.jpegheader)[0]
        return np.asarray(segment).reshape(shape)

    return decoded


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
    itemsize: int  # bytes of a source pixel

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

    def keeps_pixels(self) -> bool:
        """Whether the chunks read for the largest magnitude stay in the workers for the marks
        (read once): when all of them, halos included, take at most KEPT_BYTES."""
        pixels = (self.layout.height + 2 * self.layout.depth * len(self.layout.row_chunks)) * (
            self.layout.width + 2 * self.layout.depth * len(self.layout.col_chunks)
        )
        return pixels * self.itemsize <= KEPT_BYTES

    def keeps_maps(self) -> bool:
        """Whether the chunks' maps wait in the workers until the components are joined (each
        written once): when the whole map takes at most KEPT_BYTES."""
        return self.layout.height * self.layout.width <= KEPT_BYTES

    def write(self, block_id: tuple[int, int], own_map: np.ndarray) -> None:
        import zarr

        zarr.open_array(self.store, mode="r+")[self.place(block_id)] = own_map

    def place(self, block_id: tuple[int, int]) -> tuple[slice, slice]:
        top, bottom, left, right = self.layout.valid(block_id)
        half, offset = self.layout.half, self.offset
        return slice(top - half + offset, bottom - half + offset), slice(left - half + offset, right - half + offset)


def _plane_region(array: Any, region: tuple[slice, slice]) -> np.ndarray:
    leading = array.ndim - 2
    if leading and any(n != 1 for n in array.shape[:leading]):
        raise ValueError(f"a grey image has 2 dimensions (or leading ones of length 1), not shape {array.shape}")
    return np.asarray(array[(0,) * leading + region])


def read_chunk(plan: Plan, block_id: tuple[int, int]) -> np.ndarray:
    """The chunk's pixels and its halo, kept in a worker between the passes (see keeps_pixels)."""
    return plan.read(block_id)


def largest_of_chunk(plan: Plan, block_id: tuple[int, int], pixels: np.ndarray | None = None) -> np.float32:
    block = plan.read(block_id) if pixels is None else pixels
    largest: np.float32 = chunked.largest_of_block(block, plan.layout, plan.options, block_id)
    return largest


def settled_chunk(
    plan: Plan, block_id: tuple[int, int], scale: np.float32 | None, pixels: np.ndarray | None = None
) -> tuple[np.ndarray, chunked.Summary]:
    """The chunk's map as far as the chunk decides it, and its summary (see chunked.settled)."""
    block = plan.read(block_id) if pixels is None else pixels
    return chunked.settled(chunked.marks_of_block(block, plan.layout, plan.options, scale, block_id))


def summary_of(settled: tuple[np.ndarray, chunked.Summary]) -> chunked.Summary:
    return settled[1]


def marks_of_chunk(
    plan: Plan, block_id: tuple[int, int], scale: np.float32 | None, pixels: np.ndarray | None = None
) -> chunked.Summary:
    """Writes the chunk's map, as far as the chunk decides it, into the store; returns its summary."""
    own_map, own = settled_chunk(plan, block_id, scale, pixels)
    plan.write(block_id, own_map)
    return own


def map_of_chunk(plan: Plan, block_id: tuple[int, int], kept_pending: np.ndarray) -> None:
    """Settles the chunk's pending components in the store: kept_pending[n] for the n-th."""
    import _quarnel
    import zarr

    own_map = np.array(zarr.open_array(plan.store, mode="r")[plan.place(block_id)], dtype=np.uint8, order="C")
    _quarnel.settle_pending(own_map, kept_pending)
    plan.write(block_id, own_map)


def write_settled(
    plan: Plan, block_id: tuple[int, int], settled: tuple[np.ndarray, chunked.Summary], table: np.ndarray
) -> None:
    """Writes the chunk's map kept in the worker, its pending components settled by its kept table."""
    plan.write(block_id, chunked.settle(*settled, table))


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
    full_shape, dtype = source.read()
    shape = _plane(_ShapeOnly(full_shape)).shape
    try:
        chunked.check_size(shape[-2], shape[-1], options)
    except ValueError as error:
        return FAILED, str(error).removeprefix("edges: ")
    folder, name = os.path.split(target)
    store = os.path.join(folder, temporary_name(name, run))
    try:
        plan = _planned(source, shape, options, store, chunk_side or DEFAULT_CHUNK_SIDE, dtype.itemsize)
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


def _planned(
    source: Source, shape: tuple[int, int], options: quarnel.Options, store: str, side: int, itemsize: int
) -> Plan:
    import zarr

    height, width = shape
    half, reach = options.shrink() // 2, options.suppression_reach()
    side = max(side, half + reach)
    offset = half if options.size == "input" else 0
    chunks = tuple(aligned_chunks(length, side, half - offset, half + reach) for length in shape)
    layout = chunked.Layout(height, width, half, chunks[0], chunks[1], reach)
    map_shape = shape if options.size == "input" else (height - 2 * half, width - 2 * half)
    # Blosc (a codec every Zarr reader opens): the bits of 0 and 255 shuffled into planes, then
    # LZ4 at its fastest level, three times faster than Zstandard for the same size.
    from zarr.codecs import BloscCodec

    blosc = BloscCodec(cname="lz4", clevel=1, shuffle="bitshuffle")
    zarr.create_array(store, shape=map_shape, chunks=(side, side), dtype="uint8", fill_value=0, compressors=blosc)
    return Plan(source, layout, options, store, offset, itemsize)


def _run_passes(client: Any, plan: Plan, progress: Callable[[int, int], None] | None) -> None:
    """The passes of one task per chunk: the largest magnitude (relative thresholds), the marks
    and what each chunk decides alone, then the map once the components are joined. Results the
    next pass needs stay in the workers where they fit (Plan.keeps_pixels, Plan.keeps_maps)."""
    blocks = plan.blocks()
    relative = plan.options.thresholds == "relative"
    # Until the last pass is known, the total counts one task per chunk for it.
    counts = [0, (3 if relative else 2) * len(blocks)]  # done, total

    def submitted(function: Callable[..., Any], arguments: list[tuple[Any, ...]]) -> list[Any]:
        return [client.submit(function, *argument, pure=False) for argument in arguments]

    def each(function: Callable[..., Any], arguments: list[tuple[Any, ...]]) -> list[Any]:
        futures = submitted(function, arguments)
        try:
            from distributed import as_completed

            for _ in as_completed(futures):
                counts[0] += 1
                if progress is not None:
                    progress(*counts)
            gathered: list[Any] = client.gather(futures)
            return gathered
        finally:
            client.cancel(futures)

    pixels: list[Any] = [None] * len(blocks)
    scale = None  # absolute thresholds read the unscaled magnitude: no pass for the largest one
    if relative:
        if plan.keeps_pixels():
            pixels = submitted(read_chunk, [(plan, block) for block in blocks])
        largest = each(largest_of_chunk, [(plan, block, kept) for block, kept in zip(blocks, pixels, strict=True)])
        scale = chunked.scale_of(max(largest, default=chunked.LARGEST_START), plan.options)
    marks = [(plan, block, scale, kept) for block, kept in zip(blocks, pixels, strict=True)]
    del pixels  # each chunk's pixels are let go once its marks are made
    if plan.keeps_maps():
        settled = submitted(settled_chunk, marks)
        del marks
        try:
            summaries = each(summary_of, [(one,) for one in settled])
            tables = chunked.kept_tables(summaries, plan.layout)
            counts[1] = counts[0] + len(blocks)
            each(write_settled, list(zip([plan] * len(blocks), blocks, settled, tables, strict=True)))
        finally:
            client.cancel(settled)
        return
    summaries = each(marks_of_chunk, marks)
    del marks
    tables = chunked.kept_tables(summaries, plan.layout)
    pending = [
        (plan, block, table[own.pending])
        for block, own, table in zip(blocks, summaries, tables, strict=True)
        if own.pending.size
    ]
    counts[1] = counts[0] + len(pending)
    each(map_of_chunk, pending)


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
