"""quarnel.edges on dask arrays: chunk by chunk, the whole-image map bit for bit."""

import _quarnel as q
import numpy as np
import pytest
from support.helpers import PHOTO

import quarnel
from quarnel import chunked

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    """Chunks one after another: the tests compare maps, not schedulers."""
    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.fixture(scope="module")
def photo():
    """A 190 x 230 crop of the sample photograph, uint8 as files give it."""
    return np.asarray(q.imread(str(PHOTO)))[150:340, 140:370].astype(np.uint8)


def winding_path(height=180, width=240):
    """A faint line that snakes through the whole image, with one bright dot at its far end: only
    hysteresis across every chunk keeps the line's start."""
    image = np.zeros((height, width), np.float32)
    rows = range(10, height - 20, 24)
    for k, row in enumerate(rows):
        image[row, 10 : width - 10] = 40
        if row != rows[-1]:
            image[row : row + 25, width - 11 if k % 2 == 0 else 10] = 40
    image[rows[-1] - 1 : rows[-1] + 2, 10:13] = 255  # the dot, at the path's far end
    return image


def flat_and_ties():
    """Flat areas, a plateau of equal gradients (ties in the suppression) and a staircase."""
    image = np.full((150, 170), 90, np.float32)
    image[40:110, 30:80] = 160
    image[:, 120:] = np.arange(50, dtype=np.float32)[None, :]  # a ramp: equal gradients side by side
    image[120:, :60] = 10
    return image


def non_finite(photo):
    image = photo.astype(np.float32)
    image[40, 50] = np.nan
    image[100, 120] = np.inf
    image[130:133, 30:33] = -np.inf
    return image


def scenes(photo):
    return {
        "photo": photo,
        "small": photo[60:112, 80:140],
        "path": winding_path(),
        "flat": flat_and_ties(),
        "nonfinite": non_finite(photo),
        "constant": np.full((60, 70), 7, np.uint16),
        "photo16": photo.astype(np.uint16) * np.uint16(257),
    }


# (scene, chunks, options): a chunk reaches 4 * blur + 4 beyond itself (2 ceil(4 sigma) + 4 for sigma).
# Chunks about that small make many tasks: they run on a small crop.
CASES = [
    ("photo", -1, {}),
    ("photo", 64, {}),
    ("small", 3, {}),  # below the depth of 4: merged
    ("small", 5, {"low": 0, "high": 0}),
    ("small", (7, 13), {"blur": 2}),  # 6 is the depth: 1 more, and non-square
    ("small", (9, 4), {"blur": 2, "low": 30, "high": 30}),  # 2 less than the depth on one side
    ("small", (11, 8), {"blur": 3, "thresholds": "absolute", "low": 40, "high": 120}),
    ("small", (5, 30), {"sigma": 1.2, "magnitude": "l1", "size": "input"}),
    ("photo", (37, 41), {"blur": 3, "suppression": "gradient"}),  # uneven last chunks
    ("photo", (23, 47), {"suppression": "gradient", "thresholds": "absolute", "magnitude": "l1", "size": "input"}),
    ("path", 30, {"low": 5, "high": 60}),
    ("path", (26, 19), {"suppression": "gradient", "low": 5, "high": 60}),
    ("path", 50, {"thresholds": "absolute", "low": 20, "high": 300, "size": "input"}),
    ("flat", 16, {}),
    ("flat", (21, 33), {"suppression": "gradient", "thresholds": "absolute", "low": 0, "high": 0}),
    ("nonfinite", (31, 29), {}),
    ("nonfinite", 40, {"suppression": "gradient", "thresholds": "absolute"}),
    ("constant", 9, {}),
    ("constant", 9, {"low": 0, "high": 0, "size": "input"}),
    ("photo16", (5, 6), {}),  # the fused passes on 16-bit blocks, chunks 1 and 2 above the depth
    ("photo16", (3, 40), {"blur": 2, "thresholds": "absolute", "low": 900, "high": 4000}),
    ("nonfinite", (5, 4), {"thresholds": "absolute", "low": 10, "high": 60}),
]


@pytest.mark.parametrize(("scene", "chunks", "options"), CASES, ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_chunked_map_equals_the_whole_image_map(photo, scene, chunks, options):
    image = scenes(photo)[scene]
    expected = quarnel.edges(image, **options)
    lazy = quarnel.edges(da.from_array(image, chunks=chunks), **options)
    assert isinstance(lazy, da.Array)
    assert lazy.dtype == np.float32 and lazy.shape == expected.shape
    result = lazy.compute()
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, expected)


def test_winding_path_is_kept_across_every_chunk():
    """The faint start of the path, a hundred chunks from the dot, is an edge: per-chunk hysteresis
    (or tiles cut and stitched) would drop it."""
    image = winding_path()
    options = {"thresholds": "absolute", "low": 20, "high": 300}
    result = quarnel.edges(da.from_array(image, chunks=20), size="input", **options).compute()
    assert result[6:15, 10:40].any()  # the line's first stretch, top left
    alone = quarnel.edges(image[:40, :60], **options)  # that corner without the dot: nothing strong
    assert not alone.any()


def test_each_chunk_is_settled_once(photo, monkeypatch):
    """The lazy map settles each chunk's marks once: the join and the map read the same settled chunk."""
    calls = []
    settle_sides = q.settle_sides
    monkeypatch.setattr(q, "settle_sides", lambda marks: calls.append(marks.shape) or settle_sides(marks))
    lazy = quarnel.edges(da.from_array(photo, chunks=(64, 80)))
    np.testing.assert_array_equal(lazy.compute(), quarnel.edges(photo))
    assert len(calls) == lazy.numblocks[0] * lazy.numblocks[1]


def test_every_input_dtype_converts_as_in_memory(photo):
    for dtype in (np.uint8, np.int16, np.float64, np.bool_):
        image = (photo > 100) if dtype is np.bool_ else photo.astype(dtype)
        result = quarnel.edges(da.from_array(image, chunks=50)).compute()
        np.testing.assert_array_equal(result, quarnel.edges(image))


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"thresholds": "quantile", "low": 0.2, "high": 0.8}, ValueError, "quantile.*need every magnitude"),
        ({"stages": True}, ValueError, "stages=True is not available for dask arrays"),
        ({"suppression": "nope"}, ValueError, "suppression must be one of"),
    ],
)
def test_refused_before_any_work(photo, kwargs, error, match):
    with pytest.raises(error, match=match):
        quarnel.edges(da.from_array(photo, chunks=50), **kwargs)


@pytest.mark.parametrize(
    ("image", "match"),
    [
        (da.zeros((10, 10, 3), chunks=5), "must have 2 dimensions, not 3"),
        (da.zeros((9, 40), chunks=5), "image of 9 x 40 is too small for blur=2: needs at least 11 x 11"),
    ],
)
def test_shapes_refused_as_in_memory(image, match):
    with pytest.raises(ValueError, match=match):
        quarnel.edges(image, blur=2)


@pytest.mark.parametrize(
    ("sizes", "minimum", "merged"),
    [
        ((10, 10, 3), 4, (10, 13)),
        ((2, 10, 10), 4, (12, 10)),
        ((1, 1, 1, 1, 1), 4, (5,)),
        ((3, 3, 3), 4, (9,)),
        ((4, 4, 0, 4), 4, (4, 4, 4)),
    ],
)
def test_merged_chunks(sizes, minimum, merged):
    assert chunked.merged_chunks(sizes, minimum) == merged
    assert sum(merged) == sum(sizes)


def test_label_marked_matches_8_connected_components():
    ndimage = pytest.importorskip("scipy.ndimage")
    marks = (np.random.default_rng(5).random((120, 90)) < 0.45).astype(np.uint8)
    marks[0, :] = 2  # a row that joins many components from above
    labels, count = q.label_marked(marks)
    expected, expected_count = ndimage.label(marks, structure=np.ones((3, 3)))
    assert count == expected_count
    # The same partition, numbered by first pixel in raster order.
    pairs = set(zip(labels[marks > 0].tolist(), expected[marks > 0].tolist(), strict=True))
    assert len(pairs) == count
    firsts = [np.flatnonzero(labels.ravel() == label)[0] for label in range(1, count + 1)]
    assert firsts == sorted(firsts)
    assert (labels[marks == 0] == 0).all()
    again, _ = q.label_marked(marks)
    np.testing.assert_array_equal(again, labels)


def test_settle_marks_decides_what_the_chunk_alone_decides():
    ndimage = pytest.importorskip("scipy.ndimage")
    rng = np.random.default_rng(7)
    marks = np.where(rng.random((70, 60)) < 0.4, chunked.WEAK, chunked.UNMARKED).astype(np.uint8)
    marks[rng.random(marks.shape) < 0.01] = chunked.STRONG
    own_map, strong, sides, top, bottom, left, right = q.settle_marks(marks)
    pending = np.flatnonzero(sides & ~strong).astype(np.int32)
    own = chunked.Summary(len(strong) - 1, strong, top, bottom, left, right, pending)
    labels, count = q.label_marked(marks)
    assert own.count == count
    components, _ = ndimage.label(marks, structure=np.ones((3, 3)))
    for label in range(1, count + 1):
        pixels = labels == label
        strong = (marks[pixels] == chunked.STRONG).any()
        on_side = pixels[0].any() or pixels[-1].any() or pixels[:, 0].any() or pixels[:, -1].any()
        assert len(set(components[pixels].tolist())) == 1
        assert own.strong[label] == strong
        assert (label in own.pending) == (on_side and not strong)
        assert (own_map[pixels] == (255 if strong else chunked.PENDING if on_side else 0)).all()
    assert (own_map[marks == 0] == 0).all()
    np.testing.assert_array_equal(own.top, labels[0])
    np.testing.assert_array_equal(own.right, labels[:, -1])
    # Settled by a table: each pending component as its entry says, the rest unchanged.
    table = np.zeros(count + 1, bool)
    table[own.pending[::2]] = True
    table[np.flatnonzero(own.strong)] = True
    settled = chunked.settle(own_map.copy(), own, table)
    np.testing.assert_array_equal(settled, np.where(table[labels], 255, 0))
    with pytest.raises(ValueError, match="settle_pending: the map's pending components are not the table's"):
        q.settle_pending(own_map.copy(), np.zeros(len(own.pending) + 1, np.uint8))
    with pytest.raises(TypeError):
        q.settle_pending(own_map.astype(np.int16), np.zeros(len(own.pending), np.uint8))  # a copy would hide the result


def _sides_reference(marks):
    """settle_sides by plain labelling: the map, the pending count and the four sides' labels."""
    ndimage = pytest.importorskip("scipy.ndimage")
    components, count = ndimage.label(marks > 0, structure=np.ones((3, 3)))
    strong = np.zeros(count + 1, bool)
    strong[components[marks == chunked.STRONG]] = True
    on_side = np.zeros(count + 1, bool)
    for side in (components[0], components[-1], components[:, 0], components[:, -1]):
        on_side[side] = True
    pending = np.flatnonzero(on_side & ~strong)
    pending = pending[pending > 0]  # by label, that is by first pixel
    numbers = np.zeros(count + 1, np.int32)
    numbers[pending] = np.arange(1, len(pending) + 1)
    numbers[strong] = len(pending) + 1
    own_map = np.where(strong[components], 255, np.where(numbers[components] > 0, chunked.PENDING, 0))
    sides = [numbers[side] for side in (components[0], components[-1], components[:, 0], components[:, -1])]
    return own_map.astype(np.uint8), len(pending), sides


@pytest.mark.parametrize("seed", range(8))
def test_settle_sides_matches_plain_labelling(seed):
    """Random marks, dense and sparse, of many shapes (single rows and columns too): the grown map,
    the pending components numbered by first pixel and the sides' labels of a plain labelling."""
    rng = np.random.default_rng(seed)
    rows, cols = [(1, 1), (1, 40), (37, 1), (2, 3), (64, 57), (90, 120), (33, 200), (150, 31)][seed]
    weak_share, strong_share = [(0.3, 0.01), (0.45, 0.002), (0.6, 0.0), (1.0, 0.05)][seed % 4]
    marks = np.where(rng.random((rows, cols)) < weak_share, chunked.WEAK, chunked.UNMARKED).astype(np.uint8)
    marks[rng.random(marks.shape) < strong_share] = chunked.STRONG
    before = marks.copy()
    own_map, count, *sides = q.settle_sides(marks)
    expected_map, expected_count, expected_sides = _sides_reference(marks)
    np.testing.assert_array_equal(marks, before)  # the marks are only read
    np.testing.assert_array_equal(own_map, expected_map)
    assert count == expected_count
    for side, expected in zip(sides, expected_sides, strict=True):
        assert side.dtype == np.int32
        np.testing.assert_array_equal(side, expected)
    # settle_pending numbers the same components in the same order.
    kept = (np.arange(count) % 3 == 0).astype(np.uint8)
    settled = own_map.copy()
    q.settle_pending(settled, kept)
    numbers = np.zeros(count + 2, np.uint8)
    numbers[1 : count + 1] = kept
    pending_labels, _ = q.label_marked((own_map == chunked.PENDING).astype(np.uint8))
    np.testing.assert_array_equal(settled, np.where(own_map == 255, 255, np.where(numbers[pending_labels] > 0, 255, 0)))


def test_settle_sides_is_the_chunked_summary():
    """chunked.settled reads settle_sides: one strong label after the pending ones, whatever edge
    pixels the sides hold."""
    marks = np.array([[1, 0, 255, 0], [0, 0, 1, 0], [1, 0, 0, 0], [0, 0, 0, 1]], np.uint8)
    own_map, own = chunked.settled(marks)
    assert own.count == 4 and own.pending.tolist() == [1, 2, 3]
    assert own.strong.tolist() == [False, False, False, False, True]
    assert own.top.tolist() == [1, 0, 4, 0] and own.left.tolist() == [1, 0, 2, 0] and own.right.tolist() == [0, 0, 0, 3]
    assert own_map.tolist() == [[1, 0, 255, 0], [0, 0, 255, 0], [1, 0, 0, 0], [0, 0, 0, 1]]


def _shapes_of_pending():
    """Maps of pending (1), edge (255) and empty pixels whose components join in every way a row
    scan meets them: diagonally only, after a later row (a U), along the last column, beside edges."""
    u_shape = np.zeros((5, 9), np.uint8)
    u_shape[:4, 1] = u_shape[:4, 7] = u_shape[3, 1:8] = 1
    u_shape[0, 4] = 1  # a later component between the arms
    diagonal = np.eye(6, dtype=np.uint8)
    diagonal[0, 5] = diagonal[5, 0] = 1  # anti-diagonal corners, alone
    beside_edges = np.array([[1, 255, 1, 1], [255, 0, 0, 1], [1, 0, 255, 255]], np.uint8)
    rng = np.random.default_rng(3)
    scattered = np.where(rng.random((64, 57)) < 0.3, 1, np.where(rng.random((64, 57)) < 0.2, 255, 0)).astype(np.uint8)
    return {
        "u_shape": u_shape,
        "diagonal": diagonal,
        "beside_edges": beside_edges,
        "one_row": np.array([[1, 1, 0, 1, 0, 0, 0, 0, 0, 1]], np.uint8),
        "one_column": np.array([[1], [1], [0], [1]], np.uint8),
        "none": np.zeros((3, 11), np.uint8),
        "scattered": scattered,
    }


@pytest.mark.parametrize("name", list(_shapes_of_pending()))
def test_settle_pending_numbers_components_by_first_pixel(name):
    ndimage = pytest.importorskip("scipy.ndimage")
    own_map = _shapes_of_pending()[name]
    components, count = ndimage.label(own_map == chunked.PENDING, structure=np.ones((3, 3)))
    # ndimage numbers by first pixel in raster order too; kept: every other component.
    kept = (np.arange(count) % 2 == 0).astype(np.uint8)
    expected = np.where(components > 0, np.where(np.r_[0, kept][components] > 0, 255, 0), own_map)
    settled = own_map.copy()
    q.settle_pending(settled, kept)
    np.testing.assert_array_equal(settled, expected)


def test_join_roots():
    roots = q.join_roots(7, np.array([5, 1, 3, 6], np.int32), np.array([3, 2, 1, 6], np.int32))
    assert roots.tolist() == [0, 1, 1, 1, 4, 1, 6]
    with pytest.raises(IndexError, match="join_roots: node out of range"):
        q.join_roots(3, np.array([0], np.int32), np.array([3], np.int32))


def test_blur_quietly_is_the_blur_without_trace_lines(photo, capfd):
    image = q.from_array(photo)
    capfd.readouterr()
    quiet = np.asarray(q.blur_quietly(image, 2))
    sigma = np.asarray(q.blur_quietly(image, 1, 1.5))
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(quiet, np.asarray(q.gaussian_blur(image, 2)))
    np.testing.assert_array_equal(sigma, np.asarray(q.gaussian_blur_sigma(image, 1.5)))


def staged_marks(image, options, block_id, layout, scale, monkeypatch):
    """A block's marks and largest magnitude through the staged chain (numpy and the stages)."""
    with monkeypatch.context() as patched:
        patched.setattr(chunked, "fused_passes", lambda options: False)
        return (
            chunked.marks_of_block(image, layout, options, scale, block_id),
            chunked.largest_of_block(image, layout, options, block_id),
        )


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize(("thresholds", "low", "high"), [("relative", 20, 50), ("absolute", 8, 30), ("relative", 0, 0)])
@pytest.mark.parametrize("blur", [1, 2])
def test_fused_passes_give_the_staged_marks_of_a_block(photo, monkeypatch, dtype, thresholds, low, high, blur):
    """The native largest magnitude and marks of overlapped blocks (inner, edge and corner ones,
    NaN and infinities in float blocks) equal those of the staged chain, bit for bit."""
    image = photo[:90, :100].astype(dtype)
    if dtype in (np.float32, np.float64):
        image[30, 40] = np.nan
        image[60:62, 70] = np.inf
        image[10, 80] = -np.inf
    options = quarnel.check_options(blur, low, high, thresholds=thresholds)
    assert chunked.fused_passes(options)
    layout = chunked.Layout(90, 100, (4 * blur + 2) // 2, (30, 30, 30), (25, 40, 35))
    for block_id in [(0, 0), (1, 1), (2, 2), (0, 2)]:
        top, bottom, left, right = layout.core(block_id)
        above, before = layout.halo(block_id)
        block = image[top - above : bottom + layout.depth, left - before : right + layout.depth]
        largest = chunked.largest_of_block(block, layout, options, block_id)
        scale = chunked.scale_of(largest, options)
        marks = chunked.marks_of_block(block, layout, options, scale, block_id)
        expected_marks, expected_largest = staged_marks(block, options, block_id, layout, scale, monkeypatch)
        assert marks.dtype == np.uint8 and marks.flags.c_contiguous
        np.testing.assert_array_equal(marks, expected_marks)
        # The staged largest covers the chunk's part only; the fused one the whole block (all the image's).
        assert largest >= expected_largest


def test_fused_marks_and_largest_magnitude_against_the_stages(photo):
    image = q.from_array(photo)
    gradient = np.asarray(q.gradient_magnitude(q.gaussian_blur(image, 2), "l2", False))
    largest = q.largest_magnitude(photo, 2)
    assert np.float32(largest) == gradient.max()
    scale = np.float32(255.0) / np.float32(largest)
    suppressed = np.asarray(q.non_max_suppression(q.from_array(gradient * scale)))
    marks = q.edge_marks(photo, 2, 20.0, 50.0, scale)
    expected = np.where(suppressed >= 50, 255, np.where(suppressed >= 20, 1, 0))
    np.testing.assert_array_equal(marks, expected)
    assert set(np.unique(marks)) == {0, 1, 255}
    nan = np.full((20, 20), np.nan, np.float32)
    assert q.largest_magnitude(nan, 1) == -2147483648.0
    assert not q.edge_marks(nan, 1, 1.0, 1.0, 1.0).any()  # NaN is neither weak nor strong
    assert (q.edge_marks(nan, 1, 0.0, 0.0, 1.0) == 255).all()  # the 0s of the suppression are
    with pytest.raises(RuntimeError, match="edge_marks: low must be <= high"):
        q.edge_marks(photo, 1, 5.0, 4.0, 1.0)
    with pytest.raises(RuntimeError, match="largest_magnitude: blur must be >= 1"):
        q.largest_magnitude(photo, 0)


def test_import_quarnel_does_not_import_dask(run_python):
    result = run_python("import sys, quarnel; print('dask' in sys.modules, 'zarr' in sys.modules)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False"]
