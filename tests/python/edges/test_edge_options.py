"""The options of quarnel.edges, edges_of_file and the command: chains, placement, checks, records."""

import math

import _quarnel as q
import numpy as np
import pytest
from float32_edge_options import (
    ref_gaussian_blur_sigma,
    ref_gradient_magnitude,
    ref_gradient_suppression,
    ref_pad_to_input,
    ref_quantile_thresholds,
)
from float32_stages import ref_gaussian_blur, ref_hysteresis, ref_non_max_suppression
from support.helpers import PHOTO, same_bits

import quarnel
from quarnel import cli, task


@pytest.fixture(scope="module")
def photo():
    """A 96 x 120 crop of the sample photograph as float32 grey levels."""
    return np.asarray(q.imread(str(PHOTO)))[200:296, 180:300].copy()


def ref_edges(
    image,
    blur=1,
    low=20.0,
    high=50.0,
    sigma=None,
    suppression="lines",
    thresholds="relative",
    magnitude="l2",
    size="valid",
):
    """The whole chain from the float32 references."""
    blurred = ref_gaussian_blur(image, blur) if sigma is None else ref_gaussian_blur_sigma(image, sigma)
    scaled = thresholds == "relative"
    gradient = ref_gradient_magnitude(blurred, magnitude, scaled)
    if suppression == "gradient":
        suppressed = ref_gradient_suppression(blurred, magnitude, scaled)
    else:
        suppressed = ref_non_max_suppression(gradient)
    if thresholds == "quantile":
        low, high = ref_quantile_thresholds(gradient, low, high)
    edge_map = ref_hysteresis(suppressed, low, high)
    return ref_pad_to_input(edge_map, image.shape) if size == "input" else edge_map


CHAINS = [
    dict(suppression="gradient"),
    dict(suppression="gradient", thresholds="absolute"),
    dict(suppression="gradient", thresholds="quantile", low=0.8, high=0.95),
    dict(suppression="gradient", magnitude="l1", thresholds="absolute", low=30, high=90),
    dict(magnitude="l1"),
    dict(thresholds="absolute", low=15, high=60),
    dict(thresholds="quantile", low=0.5, high=0.9),
    dict(sigma=1.4),
    dict(sigma=0.8, suppression="gradient", thresholds="absolute", size="input"),
    dict(blur=2, size="input"),
]


@pytest.mark.parametrize("chosen", CHAINS, ids=lambda c: " ".join(f"{k}={v}" for k, v in c.items()))
def test_each_combination_is_its_reference_chain(photo, chosen, capfd):
    edge_map = quarnel.edges(photo, **chosen)
    assert same_bits(edge_map, ref_edges(photo, **chosen))
    assert 0 < np.count_nonzero(edge_map) < edge_map.size / 4
    capfd.readouterr()


def test_options_given_at_their_defaults_change_nothing(photo):
    plain = quarnel.edges(photo)
    spelled = quarnel.edges(
        photo, 1, 20, 50, sigma=None, suppression="lines", thresholds="relative", magnitude="l2", size="valid"
    )
    assert same_bits(plain, spelled)
    assert same_bits(plain, ref_edges(photo))


def test_stages_show_what_the_thresholds_were_applied_to(photo):
    every = quarnel.edges(photo, suppression="gradient", thresholds="quantile", low=0.7, high=0.9, stages=True)
    blurred = ref_gaussian_blur(photo, 1)
    assert same_bits(every.gradient, ref_gradient_magnitude(blurred))
    assert same_bits(every.suppressed, ref_gradient_suppression(blurred))
    low, high = ref_quantile_thresholds(every.gradient, 0.7, 0.9)
    assert set(np.unique(every.thresholds)) == {0.0, 50.0, 255.0}
    assert same_bits(every.edges, ref_hysteresis(every.suppressed, low, high))


@pytest.mark.parametrize("chosen", [dict(), dict(blur=2), dict(sigma=1.3), dict(suppression="gradient")])
@pytest.mark.parametrize("column", [17, 18, 30])
def test_input_sized_maps_lie_on_their_photo(chosen, column):
    """A vertical step between columns column - 1 and column: the edge lies on the step."""
    image = np.full((40, 48), 60.0, dtype=np.float32)
    image[:, column:] = 180.0
    edge_map = quarnel.edges(image, size="input", **chosen)
    valid = quarnel.edges(image, **chosen)
    assert edge_map.shape == image.shape
    assert np.count_nonzero(edge_map) == np.count_nonzero(valid)
    border = (image.shape[0] - valid.shape[0]) // 2
    edge_columns = set(np.nonzero(edge_map[border:-border].any(axis=0))[0])
    if chosen.get("suppression") == "gradient":
        assert edge_columns == {column - 1}  # the first of the two equal magnitudes
    else:
        # A ridge several pixels wide, centred on the step between columns column - 1 and column.
        assert min(edge_columns) + max(edge_columns) == 2 * column - 1
    # Moving the step moves the map by as much.
    moved = np.roll(image, 3, axis=1)
    moved[:, :3] = 60.0
    assert np.array_equal(quarnel.edges(moved, size="input", **chosen)[:, 3:], edge_map[:, :-3])


def test_input_size_of_a_tensor_is_a_tensor():
    image = q.from_array(np.tile(np.repeat([0.0, 200.0], 10), (20, 1)).astype(np.float32))
    edge_map = quarnel.edges(image, size="input", suppression="gradient")
    assert isinstance(edge_map, q.Tensor) and edge_map.dims == [20, 20]


@pytest.mark.parametrize("noise", [0.0, 1.0, 3.0, 5.0])
@pytest.mark.parametrize("seed", [0, 1])
def test_absolute_thresholds_find_nothing_on_flat_noise(noise, seed):
    rng = np.random.default_rng(seed)
    flat = np.clip(np.rint(128 + rng.normal(0, noise, (256, 256))), 0, 255).astype(np.uint8)
    for suppression in ("lines", "gradient"):
        assert np.count_nonzero(quarnel.edges(flat, thresholds="absolute", suppression=suppression)) == 0
    if noise:
        assert np.count_nonzero(quarnel.edges(flat)) > 0  # relative thresholds find the noise


@pytest.mark.parametrize(
    "chosen, error, message",
    [
        (dict(suppression="nms"), ValueError, "suppression must be one of 'lines', 'gradient', not 'nms'"),
        (dict(thresholds="Absolute"), ValueError, "thresholds must be one of 'relative', 'absolute', 'quantile'"),
        (dict(magnitude="l3"), ValueError, "magnitude must be one of 'l2', 'l1', not 'l3'"),
        (dict(size="same"), ValueError, "size must be one of 'valid', 'input', not 'same'"),
        (dict(size=None), TypeError, "size must be a string, not NoneType"),
        (dict(suppression=1), TypeError, "suppression must be a string, not int"),
        (dict(sigma=0), ValueError, "sigma must be > 0 and finite, not 0.0"),
        (dict(sigma=-1.5), ValueError, "sigma must be > 0 and finite"),
        (dict(sigma=math.nan), ValueError, "sigma must be > 0 and finite, not nan"),
        (dict(sigma=math.inf), ValueError, "sigma must be > 0 and finite"),
        (dict(sigma="2"), TypeError, "sigma must be a real number, not str"),
        (dict(sigma=True), TypeError, "sigma must be a real number, not bool"),
        (dict(sigma=1.0, blur=2), ValueError, "give either sigma or blur, not both"),
        (dict(thresholds="quantile"), ValueError, r"quantile thresholds must be in \[0, 1\]"),
        (dict(thresholds="quantile", low=0.5, high=1.5), ValueError, r"quantile thresholds must be in \[0, 1\]"),
        (dict(thresholds="quantile", low=-0.1, high=0.5), ValueError, "thresholds must be >= 0"),
        (dict(thresholds="quantile", low=0.9, high=0.5), ValueError, "low must be <= high"),
        (dict(thresholds="absolute", low=60, high=50), ValueError, "low must be <= high"),
    ],
)
def test_option_refusals_come_before_any_work(chosen, error, message, tmp_path, capfd):
    with pytest.raises(error, match=message):
        quarnel.check_options(**chosen)
    with pytest.raises(error, match=message):
        quarnel.edges(np.zeros((32, 32)), **chosen)
    with pytest.raises(error, match=message):
        quarnel.edges_of_file(tmp_path / "never-read.png", **chosen)  # refused before the file is opened
    assert capfd.readouterr().out == ""  # no blur pass ran


def test_unknown_option_names_are_refused():
    with pytest.raises(TypeError, match="unexpected keyword argument 'suppresion'"):
        quarnel.edges(np.zeros((16, 16)), suppresion="gradient")
    with pytest.raises(TypeError, match="unexpected keyword argument 'sigmas'"):
        quarnel.edges_of_file("x.png", sigmas=1.0)


@pytest.mark.parametrize("sigma, side", [(1.0, 11), (0.2, 5), (1.26, 15)])
def test_sigma_sets_the_smallest_image(sigma, side, capfd):
    assert quarnel.min_side(sigma=sigma) == side
    assert quarnel.edges(np.zeros((side, side)), sigma=sigma).shape == (1, 1)
    with pytest.raises(ValueError, match=f"too small for sigma={sigma!r}: needs at least {side} x {side}"):
        quarnel.edges(np.zeros((side, side - 1)), sigma=sigma)


def test_records_keep_the_default_text_and_name_every_other_option():
    assert task.options_text(quarnel.check_options()) == "blur=1 low=20.0 high=50.0"
    chosen = quarnel.check_options(1, 0.5, 0.75, sigma=1.5, suppression="gradient", thresholds="quantile")
    assert task.options_text(chosen) == ("blur=1 low=0.5 high=0.75 sigma=1.5 suppression=gradient thresholds=quantile")
    assert task.options_text(quarnel.check_options(size="input", magnitude="l1")).endswith(" magnitude=l1 size=input")


def test_the_command_passes_its_options_and_checks_them(tmp_path, capsys):
    parser = cli._parser()
    args = parser.parse_args(
        [
            "edges",
            "in",
            "--out",
            "o",
            "--sigma",
            "2",
            "--suppression",
            "gradient",
            "--thresholds",
            "absolute",
            "--magnitude",
            "l1",
            "--size",
            "input",
        ]
    )
    assert (args.sigma, args.suppression, args.thresholds, args.magnitude, args.size) == (
        2.0,
        "gradient",
        "absolute",
        "l1",
        "input",
    )
    help_text = parser._subparsers._group_actions[0].choices["edges"].format_help()
    for words in ("relative = on the gradient scaled", "absolute = on the unscaled", "quantile", "--sigma S"):
        assert words in " ".join(help_text.split())
    with pytest.raises(SystemExit) as exited:
        cli.main(["edges", str(tmp_path), "--out", str(tmp_path / "o"), "--sigma", "1", "--blur", "2"])
    assert exited.value.code == cli.EXIT_USAGE
    assert "give either sigma or blur, not both" in capsys.readouterr().err


def test_a_batch_task_with_options_writes_their_map_and_record(photo, tmp_path):
    from PIL import Image

    source = tmp_path / "photo.png"
    Image.fromarray(photo.astype(np.uint8)).save(source)
    out = tmp_path / "out"
    options = quarnel.check_options(suppression="gradient", thresholds="absolute", size="input")
    status, reason, _ = task.make_edge_map(str(source), str(out / "photo.png.png"), str(out), options)
    assert (status, reason) == (task.DONE, "")
    with Image.open(out / "photo.png.png") as written:
        expected = quarnel.edges_of_file(source, **options.named())
        assert np.array_equal(np.asarray(written), np.asarray(expected).astype(np.uint8))
        assert written.size == (photo.shape[1], photo.shape[0])
        assert written.info[task.KEY_OPTIONS] == (
            "blur=1 low=20.0 high=50.0 suppression=gradient thresholds=absolute size=input"
        )


@pytest.fixture(scope="module")
def deep_photo(photo):
    """The crop as 16-bit samples whose low byte matters: a gentle ramp of 0..255 added to photo * 256."""
    ramp = np.add.outer(np.arange(photo.shape[0]), np.arange(photo.shape[1])) % 256
    return (photo.astype(np.uint16) << 8) | ramp.astype(np.uint16)


@pytest.mark.parametrize(
    "suffix, write, as_stored",
    [
        (".png", "write_png", np.uint16),
        (".tiff", "write_tiff", np.uint16),
        (".pgm", "write_pgm", np.uint16),
        (".tiff", "write_tiff", np.float32),
    ],
    ids=["png16", "tiff16", "pgm16", "tiff-float"],
)
@pytest.mark.parametrize(
    "options", [{}, {"suppression": "gradient", "thresholds": "absolute", "size": "input"}], ids=["default", "gradient"]
)
def test_files_keep_their_depth(deep_photo, tmp_path, suffix, write, as_stored, options):
    from support import image_files

    pixels = deep_photo.astype(as_stored) / (as_stored(65535) if as_stored == np.float32 else 1)
    path = tmp_path / f"deep{suffix}"
    getattr(image_files, write)(str(path), pixels.astype(as_stored))
    expected = quarnel.edges(pixels.astype(as_stored), **options)
    assert same_bits(quarnel.edges_of_file(path, **options), expected)
    assert same_bits(quarnel.edges_of_file(path, stages=True, **options).image, q.from_array(pixels))
    check = quarnel.check_options(**options)
    out = tmp_path / "out"
    status, reason, _ = task.make_edge_map(str(path), str(out / "deep.png"), str(out), check)
    assert (status, reason) == (task.DONE, "")
    from PIL import Image

    with Image.open(out / "deep.png") as written:
        assert np.array_equal(np.asarray(written), quarnel.to_uint8(expected))
