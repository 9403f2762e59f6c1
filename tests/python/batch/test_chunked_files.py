"""Images read chunk by chunk from tiled TIFF and Zarr files, maps written as Zarr stores."""

import os
import subprocess
import sys

import _quarnel as q
import numpy as np
import pytest
from support.helpers import PHOTO

import quarnel
from quarnel import chunked_files, task

tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def image():
    """A 300 x 420 uint8 image: the photograph, tiled."""
    photo = np.asarray(q.imread(str(PHOTO))).astype(np.uint8)
    return np.tile(photo, (1, 2))[100:400, 50:470].copy()


@pytest.fixture(scope="module")
def client():
    """A cluster of threads in this process: the tasks are the command's, the start is quick."""
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=":0") as c:
        yield c


def write_tiff(path, pixels):
    tifffile.imwrite(path, pixels, tile=(64, 64), bigtiff=True)
    return str(path)


def write_ome_zarr(path, pixels):
    """An OME-Zarr group: full resolution at "0" (t, c, y, x axes of length 1 first), half at "1"."""
    group = zarr.open_group(str(path), mode="w")
    group.create_array("0", data=pixels[None, None], chunks=(1, 1, 100, 100))
    group.create_array("1", data=pixels[None, None, ::2, ::2], chunks=(1, 1, 100, 100))
    group.attrs["multiscales"] = [{"datasets": [{"path": "0"}, {"path": "1"}], "version": "0.4"}]
    return str(path)


KEPT = chunked_files.KEPT_BYTES


def noisy(image):
    """The image with strong noise: maxima across the edge often form solid 2 x 2 blocks."""
    noise = np.random.default_rng(3).normal(0, 40, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


@pytest.mark.parametrize(
    ("writer", "side", "options", "kept_bytes", "picture"),
    [
        (write_tiff, 64, {}, KEPT, None),
        (write_tiff, 64, {}, 0, None),  # each chunk read twice, its map written, then settled in the store
        (write_tiff, 100, {"size": "input", "blur": 2}, KEPT, None),
        (write_ome_zarr, 90, {"suppression": "gradient", "thresholds": "absolute", "low": 10, "high": 60}, KEPT, None),
        (write_ome_zarr, 90, {"thresholds": "absolute", "low": 10, "high": 60}, 0, None),
        # Every kept pixel but the faintest an edge: a halo too short for the thinning of blocks shows at the seams.
        (write_tiff, 64, {"suppression": "gradient", "thresholds": "absolute", "low": 0.5, "high": 0.5}, KEPT, noisy),
        (write_ome_zarr, 70, {"size": "input", "sigma": 1.0}, KEPT, None),
    ],
)
def test_map_store_equals_the_in_memory_map(
    tmp_path, monkeypatch, image, client, writer, side, options, kept_bytes, picture
):
    monkeypatch.setattr(chunked_files, "KEPT_BYTES", kept_bytes)
    if picture is not None:
        image = picture(image)
    path = writer(tmp_path / ("in.tif" if writer is write_tiff else "in.zarr"), image)
    source = chunked_files.source_of(path, side)
    assert source is not None
    opts = quarnel.check_options(**options)
    target = str(tmp_path / "out" / "in.zarr")
    os.makedirs(tmp_path / "out")
    seen = []
    status, reason = chunked_files.make_map(client, source, target, opts, "r1", side, lambda d, t: seen.append((d, t)))
    assert (status, reason) == (task.DONE, "")
    stored = zarr.open_array(target, mode="r")
    expected = quarnel.to_uint8(quarnel.edges(image, **options))
    np.testing.assert_array_equal(stored[:], expected)
    assert stored.dtype == np.uint8
    assert dict(stored.attrs) == {
        task.KEY_SOURCE: chunked_files.digest(path),
        task.KEY_OPTIONS: task.options_text(opts),
        task.KEY_FORMAT: task.FORMAT_VERSION,
    }
    assert seen[-1][0] == seen[-1][1] and len(seen) == seen[-1][1]  # every chunk of every pass
    assert os.listdir(tmp_path / "out") == ["in.zarr"]  # no temporary left
    assert chunked_files.make_map(client, source, target, opts, "r2", side) == (task.SKIPPED, "")
    other = quarnel.check_options(blur=3)
    assert chunked_files.make_map(client, source, target, other, "r3", side) == (task.DONE, "")
    assert zarr.open_array(target, mode="r").attrs[task.KEY_OPTIONS] == task.options_text(other)
    assert os.listdir(tmp_path / "out") == ["in.zarr"]


@pytest.mark.parametrize(
    ("dtype", "options"),
    [
        (np.uint8, {"compression": "zlib"}),  # libdeflate's path, zlib-ng's for the halo rows
        (np.uint16, {"compression": "zlib", "byteorder": ">"}),  # big-endian: the same paths
        (np.uint16, {"compression": "zlib", "predictor": True}),  # tifffile's decoder
        (np.float32, {}),  # not compressed
        (np.uint8, {"compression": "lzma"}),
    ],
)
def test_tiles_read_as_the_zarr_view_reads_them(tmp_path, image, dtype, options):
    pixels = (image.astype(dtype) * 3)[:, :401]  # tiles cut at the right and bottom edges
    path = str(tmp_path / "in.tif")
    tifffile.imwrite(path, pixels, tile=(32, 48), **options)
    source = chunked_files.Source("tiff", path)
    for region in [(slice(0, 300), slice(0, 401)), (slice(31, 97), slice(47, 49)), (slice(250, 300), slice(390, 401))]:
        tiles = chunked_files.read_tiles(path, region)
        view = source.open()
        np.testing.assert_array_equal(tiles, view[region])
        view.store.close()
        assert tiles.dtype.newbyteorder("=") == np.dtype(dtype)


def _zlib_streams():
    """(stream, size, whether libdeflate inflates it): whole streams of every level and of random and
    repetitive bytes; streams it leaves to zlib (a smaller window, cut short, trailing bytes, the
    size asked wrong, damaged)."""
    import zlib

    rng = np.random.default_rng(11)
    noise, runs = rng.integers(0, 256, 70000, np.uint8).tobytes(), bytes(range(256)) * 300
    small_window = zlib.compressobj(6, zlib.DEFLATED, 9)
    small = small_window.compress(runs) + small_window.flush()
    whole = zlib.compress(runs)
    damaged = bytearray(whole)
    damaged[len(damaged) // 2] ^= 0xFF
    return {
        "empty": (zlib.compress(b""), 0, b""),
        "noise-0": (zlib.compress(noise, 0), len(noise), noise),
        "noise-9": (zlib.compress(noise, 9), len(noise), noise),
        "runs-1": (zlib.compress(runs, 1), len(runs), runs),
        "runs-6": (whole, len(runs), runs),
        "small-window": (small, len(runs), None),
        "cut-short": (whole[:-9], len(runs), None),
        "trailing": (whole + b"\0\0", len(runs), None),
        "size-below": (whole, len(runs) - 1, None),
        "size-above": (whole, len(runs) + 1, None),
        "damaged": (bytes(damaged), len(runs), None),
    }


@pytest.mark.parametrize("name", list(_zlib_streams()))
def test_inflate_zlib_inflates_whole_streams_and_leaves_the_rest(name):
    stream, size, expected = _zlib_streams()[name]
    inflated = q.inflate_zlib(stream, size)
    if expected is None:
        assert inflated is None
    else:
        assert inflated.dtype == np.uint8 and inflated.tobytes() == expected


def test_tiles_of_other_layouts_are_left_to_the_zarr_view(tmp_path, image):
    stack, strips = str(tmp_path / "stack.tif"), str(tmp_path / "strips.tif")
    tifffile.imwrite(stack, np.stack([image, image]), tile=(64, 64))
    tifffile.imwrite(strips, image)
    region = (slice(0, 10), slice(0, 10))
    assert chunked_files.read_tiles(stack, region) is None
    assert chunked_files.read_tiles(strips, region) is None


def test_interrupted_map_leaves_nothing_that_passes_for_finished(tmp_path, image, client):
    path = write_tiff(tmp_path / "in.tif", image)
    target = str(tmp_path / "in.zarr")
    options = quarnel.check_options()

    def interrupt(done, total):
        if done == total // 2:
            raise KeyboardInterrupt

    source = chunked_files.source_of(path, 64)
    with pytest.raises(KeyboardInterrupt):
        chunked_files.make_map(client, source, target, options, "r1", 64, interrupt)
    assert not os.path.lexists(target) and chunked_files.read_record(target) is None
    # A task still running may write after the store is removed: what it leaves is a temporary
    # of this run, which the command clears once its cluster is closed.
    client.run(lambda: None)  # the cluster's tasks are over
    left = [name for name in os.listdir(tmp_path) if name != "in.tif"]
    assert all(task.is_temporary_of(name, "r1") for name in left)
    task.remove_stale_temporaries({str(tmp_path)}, "r1", 0)
    assert os.listdir(tmp_path) == ["in.tif"]


def test_edges_of_file_reads_a_zarr_store_lazily(tmp_path, image):
    import dask

    path = write_ome_zarr(tmp_path / "in.zarr", image)
    lazy = quarnel.edges_of_file(path, size="input")
    with dask.config.set(scheduler="synchronous"):
        np.testing.assert_array_equal(lazy.compute(), quarnel.edges(image, size="input"))


@pytest.mark.parametrize(("sizes", "side", "offset", "depth"), [(300, 64, 3, 4), (300, 64, 0, 4), (70, 64, 3, 4)])
def test_aligned_chunks_put_each_part_of_the_map_in_one_store_chunk(sizes, side, offset, depth):
    chunks = chunked_files.aligned_chunks(sizes, side, offset, depth)
    assert sum(chunks) == sizes and min(chunks) >= depth
    starts = np.cumsum((0, *chunks[:-1])) - offset  # the parts' starts in the map
    assert all(start <= 0 or start % side == 0 for start in starts)


def test_command_writes_zarr_maps_beside_the_pngs(tmp_path, image):
    """The command end to end on its own local cluster: a tiled TIFF with --chunks and an OME-Zarr
    store become stores, a PNG stays a PNG; the rerun skips all three."""
    from PIL import Image

    inputs = tmp_path / "in"
    inputs.mkdir()
    write_tiff(inputs / "slide.tif", image)
    write_ome_zarr(inputs / "plate.zarr", image[:200])
    Image.fromarray(image[:120, :150]).save(inputs / "small.png")
    command = [sys.executable, "-m", "quarnel", "edges", str(inputs), "--out", str(tmp_path / "out")]
    command += ["--chunks", "128", "--workers", "1", "--no-progress"]
    first = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert first.returncode == 0, first.stderr
    assert "3 done, 0 skipped, 0 failed" in first.stdout
    out = tmp_path / "out"
    assert sorted(os.listdir(out)) == ["plate.zarr.zarr", "slide.tif.zarr", "small.png.png"]
    expected = quarnel.to_uint8(quarnel.edges(image))
    np.testing.assert_array_equal(zarr.open_array(str(out / "slide.tif.zarr"), mode="r")[:], expected)
    plate = quarnel.to_uint8(quarnel.edges(image[:200]))
    np.testing.assert_array_equal(zarr.open_array(str(out / "plate.zarr.zarr"), mode="r")[:], plate)
    again = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert "0 done, 3 skipped, 0 failed" in again.stdout


def test_a_store_that_cannot_be_read_fails_alone(tmp_path):
    from quarnel import inputs

    broken = tmp_path / "broken.zarr"
    broken.mkdir()
    (broken / "zarr.json").write_text("{not json")
    job = inputs.Job(str(broken), str(tmp_path / "out" / "broken.zarr.png"), "broken.zarr")
    in_memory, chunk_wise = chunked_files.split_jobs([job], None)
    assert in_memory == []
    [(done, (status, reason, _))] = chunked_files.results(None, chunk_wise, quarnel.check_options(), "r", 64)
    assert done.source == job.source and status == task.FAILED
    assert reason.startswith("not a readable Zarr store")
