"""The quarnel package's API: the chain in one call, on tensors and numpy arrays."""

import math
import os
import pathlib

import _quarnel as q
import numpy as np
import pytest
from support.helpers import PHOTO, same_bits, to_tensor
from support.image_files import jpeg_declaring

import quarnel


@pytest.fixture(scope="module")
def photo():
    """A 96 x 120 crop of the sample photograph: real edges, quick to compute."""
    whole = q.imread(str(PHOTO))
    return np.asarray(whole)[200:296, 180:300].copy()


def by_hand(image, blur, low, high):
    """The chain typed out stage by stage."""
    blurred = q.gaussian_blur(image, blur)
    gradient = q.sobel_operator(blurred)
    suppressed = q.non_max_suppression(gradient)
    return [
        image,
        blurred,
        gradient,
        suppressed,
        q.double_threshold(suppressed, low, high),
        q.hysterisis(suppressed, low, high),
    ]


@pytest.mark.parametrize("blur, low, high", [(1, 20, 50), (2, 5, 80), (3, 2, 10), (1, 30.5, 30.5)])
def test_edges_of_a_tensor_is_the_chain_by_hand(photo, blur, low, high):
    image = to_tensor(photo)
    stages = by_hand(image, blur, low, high)
    edge_map = quarnel.edges(image, blur, low, high)
    assert isinstance(edge_map, q.Tensor)
    assert same_bits(edge_map, stages[-1])
    every = quarnel.edges(image, blur=blur, low=low, high=high, stages=True)
    assert every._fields == ("image", "blurred", "gradient", "suppressed", "thresholds", "edges")
    assert all(isinstance(t, q.Tensor) for t in every)
    for mine, theirs in zip(every, stages, strict=True):
        assert same_bits(mine, theirs)
    assert set(np.unique(np.asarray(edge_map))) <= {0.0, 255.0}
    assert 0 < np.count_nonzero(np.asarray(edge_map)) < edge_map.length


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int64, np.float32, np.float64])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "strided"])
def test_edges_of_an_array_matches_the_tensor_result(photo, dtype, layout):
    values = photo.astype(dtype)
    if layout == "transposed":
        values, expected_of = np.ascontiguousarray(values.T).T, photo
    elif layout == "strided":
        values, expected_of = values[::2, ::-1], photo[::2, ::-1]
    else:
        expected_of = photo
    expected = quarnel.edges(to_tensor(expected_of), 1, 20, 50)
    edge_map = quarnel.edges(values, 1, 20, 50)
    assert isinstance(edge_map, np.ndarray)
    assert same_bits(edge_map, expected)
    every = quarnel.edges(values, stages=True)
    assert all(isinstance(a, np.ndarray) and a.dtype == np.float32 for a in every)
    assert same_bits(every.edges, expected)


@pytest.mark.parametrize("name", [b"crop.png", b"caf\xe9 \xff.png"])
def test_edges_reads_files_by_every_name_a_file_system_holds(photo, tmp_path, name):
    from PIL import Image

    path = os.path.join(os.fsencode(tmp_path), name)
    Image.fromarray(photo.astype(np.uint8)).save(os.fsdecode(path), format="PNG")
    expected = quarnel.edges(to_tensor(photo))
    for given in (path, os.fsdecode(path), pathlib.Path(os.fsdecode(path))):
        assert same_bits(quarnel.edges_of_file(given), expected)
    assert same_bits(quarnel.edges_of_file(path, stages=True).image, to_tensor(photo))


def test_edges_of_file_checks_the_pixel_budget_from_the_header(photo, tmp_path, monkeypatch):
    bomb = tmp_path / "bomb.jpg"
    bomb.write_bytes(jpeg_declaring(32768, 32767))
    assert bomb.stat().st_size < 400
    decoded = []
    monkeypatch.setattr(q, "decode_gray", lambda data, **how: decoded.append(data))
    with pytest.raises(
        quarnel.ImageTooLarge, match=r"^32768 x 32767 pixels \(1073709056\) is more than the pixel budget of 268435456$"
    ):
        quarnel.edges_of_file(bomb)
    assert quarnel.DEFAULT_MAX_PIXELS == 2**28
    assert decoded == []
    monkeypatch.undo()
    from PIL import Image

    crop = tmp_path / "crop.png"
    Image.fromarray(photo.astype(np.uint8)).save(crop)
    height, width = photo.shape
    with pytest.raises(ValueError, match=f"^{width} x {height} pixels"):
        quarnel.edges_of_file(crop, max_pixels=width * height - 1)
    assert same_bits(quarnel.edges_of_file(crop, max_pixels=width * height), quarnel.edges(to_tensor(photo)))
    unknown = tmp_path / "unknown.img"
    unknown.write_bytes(b"no header anybody knows" * 4)
    with pytest.raises(quarnel.SizeUnknown):
        quarnel.edges_of_file(unknown)
    with pytest.raises(RuntimeError, match="decode_gray: No image data"):
        quarnel.edges_of_file(unknown, max_pixels=None)


@pytest.mark.parametrize(
    "max_pixels, error", [(0, ValueError), (-5, ValueError), (1.5, TypeError), ("100", TypeError), (True, TypeError)]
)
def test_edges_of_file_refuses_a_budget_that_is_not_one(tmp_path, max_pixels, error):
    with pytest.raises(error, match="max_pixels"):
        quarnel.edges_of_file(tmp_path / "not read.png", max_pixels=max_pixels)


@pytest.mark.parametrize("blur", [1, 2, 3])
def test_smallest_image_gives_a_one_pixel_map_and_one_less_is_refused(blur, capfd):
    side = quarnel.min_side(blur)
    assert side == 4 * blur + 3
    edge_map = quarnel.edges(np.full((side, side + 1), 7.0), blur)
    assert edge_map.shape == (1, 2)
    assert capfd.readouterr().out == ""  # the fused routine is not gaussian_blur: no trace
    assert quarnel.edges(np.full((side, side + 1), 7.0), blur, stages=True).edges.shape == (1, 2)
    assert capfd.readouterr().out == "gaussian_blur\n" * blur  # the stage's own trace, once per pass
    for shape in [(side - 1, side), (side, side - 1)]:
        with pytest.raises(ValueError, match=rf"too small for blur={blur}: needs at least {side} x {side}"):
            quarnel.edges(np.zeros(shape), blur)
    assert capfd.readouterr().out == ""  # refused before any pass


@pytest.mark.parametrize(
    "image, error, message",
    [
        (np.zeros((9, 9, 1)), ValueError, "must have 2 dimensions, not 3"),
        (np.zeros(9), ValueError, "must have 2 dimensions, not 1"),
        (q.Tensor(), ValueError, "must have 2 dimensions, not 0"),
        (np.full((9, 9), "a"), TypeError, "must hold real numbers"),
        (np.zeros((9, 9), dtype=complex), TypeError, "must hold real numbers"),
        (object(), TypeError, "must hold real numbers"),
    ],
)
def test_edges_refuses_what_is_not_a_grey_image(image, error, message, capfd):
    with pytest.raises(error, match=message):
        quarnel.edges(image)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "given, expected",
    [
        ((1, 20, 50), (1, 20.0, 50.0)),
        ((np.int64(2), np.float32(0.1), 0.1), (2, float(np.float32(0.1)), float(np.float32(0.1)))),
        ((1, -0.0, 0), (1, 0.0, 0.0)),
        ((1, 1e-50, 1e-50), (1, 0.0, 0.0)),  # rounds to zero in single precision, as the stage sees it
        ((4, 7, np.float64(9)), (4, 7.0, 9.0)),
    ],
)
def test_check_options_gives_what_the_stages_see(given, expected):
    options = quarnel.check_options(*given)
    assert tuple(options[:3]) == expected
    assert options.named() == dict(sigma=None, suppression="lines", thresholds="relative", magnitude="l2", size="valid")
    assert math.copysign(1.0, options.low) == 1.0


@pytest.mark.parametrize(
    "given, error, message",
    [
        ((0, 20, 50), ValueError, "blur must be at least 1, not 0"),
        ((-3, 20, 50), ValueError, "blur must be at least 1"),
        ((1.0, 20, 50), TypeError, "blur must be an integer, not float"),
        ((True, 20, 50), TypeError, "blur must be an integer, not bool"),
        ((1, -1, 50), ValueError, "thresholds must be >= 0"),
        ((1, 20, -1e-30), ValueError, "thresholds must be >= 0"),
        ((1, 51, 50), ValueError, "low must be <= high"),
        ((1, math.nan, 50), ValueError, "low must be finite"),
        ((1, 20, math.inf), ValueError, "high must be finite"),
        ((1, 20, 1e39), ValueError, "high is too large for single precision"),
        ((1, None, 50), TypeError, "low must be a real number, not NoneType"),
        ((1, 20, "50"), TypeError, "high must be a real number, not str"),
    ],
)
def test_check_options_refusals(given, error, message, capfd):
    with pytest.raises(error, match=message):
        quarnel.check_options(*given)
    with pytest.raises(error, match=message):
        quarnel.edges(np.zeros((16, 16)), *given)
    assert capfd.readouterr().out == ""


def test_to_uint8_is_exact_and_refuses_what_is_not_an_edge_map():
    edge_map = quarnel.edges(np.tile(np.arange(12.0) * 20, (12, 1)))
    pixels = quarnel.to_uint8(edge_map)
    assert pixels.dtype == np.uint8 and pixels.shape == (6, 6)
    assert np.array_equal(pixels, np.asarray(edge_map).astype(np.uint8))
    assert set(np.unique(pixels)) <= {0, 255}
    for bad in ([[0.0, 254.0]], [[math.nan]], [[-0.5]], np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match="to_uint8"):
            quarnel.to_uint8(np.asarray(bad))


@pytest.mark.parametrize("program", [["-m", "quarnel"], "script"])
def test_the_command_is_installed_both_ways(program):
    import subprocess
    import sys

    script = str(pathlib.Path(sys.executable).with_name("quarnel"))
    start = [script] if program == "script" else [sys.executable, *program]
    help_text = subprocess.run([*start, "edges", "--help"], capture_output=True, text=True, timeout=60)
    assert help_text.returncode == 0 and help_text.stdout.startswith("usage: quarnel edges ")
    bare = subprocess.run(start, capture_output=True, text=True, timeout=60)
    assert bare.returncode == 2 and "usage: quarnel" in bare.stderr and "edges" in bare.stderr
    version = subprocess.run([*start, "--version"], capture_output=True, text=True, timeout=60)
    assert (version.returncode, version.stdout) == (0, f"quarnel {quarnel.__version__}\n")


@pytest.mark.parametrize("blur, low, high", [(1, 20, 50), (2, 0, 0), (3, 12.5, 12.5), (4, 1, 200)])
def test_the_writers_bytes_are_the_staged_chains_map(photo, blur, low, high):
    # What the batch task writes: the 8-bit pixels straight to bytes through the fused routine.
    pixels = photo.astype(np.uint8)
    options = quarnel.check_options(blur, low, high)
    written = quarnel._edge_map_bytes(pixels, options)
    staged = quarnel.edges(to_tensor(photo), blur, low, high, stages=True).edges
    assert written.dtype == np.uint8 and np.array_equal(written, quarnel.to_uint8(staged))


_UNDEFINED = 0xFFFFFFFF


def _dicom_with_sequence(rows, cols, explicit):
    import struct

    from support import dicom_files as dicom

    pixels = np.zeros((rows, cols), np.uint8)
    syntax = dicom.EXPLICIT_LITTLE if explicit else dicom.IMPLICIT_LITTLE
    data_set = dicom.image_elements(pixels)
    head, tail = data_set[:2], data_set[2:]

    def element(e):
        return dicom.encode_element(e, explicit)

    item_end, sequence_end = b"\xfe\xff\x0d\xe0\0\0\0\0", b"\xfe\xff\xdd\xe0\0\0\0\0"
    item = b"\xfe\xff\x00\xe0" + struct.pack("<I", _UNDEFINED)
    nested = element(dicom.Element((0x0040, 0xA730), b"SQ", b"", _UNDEFINED)) + item + item_end + sequence_end
    sequence = element(dicom.Element((0x0008, 0x1140), b"SQ", b"", _UNDEFINED))
    sequence += item + element(dicom.Element((0x0008, 0x1155), b"UI", b"1.2.3\0")) + nested + item_end + sequence_end
    meta = dicom.meta_elements(syntax)
    body = b"".join(element(e) for e in head) + sequence + b"".join(element(e) for e in tail)
    plain = dicom.encode_file(meta, [], explicit)
    return plain + body


def _openexr_header(x_min, y_min, x_max, y_max):
    import struct

    def attribute(name, kind, value):
        return name + b"\0" + kind + b"\0" + struct.pack("<i", len(value)) + value

    channels = attribute(b"channels", b"chlist", b"Y\0" + struct.pack("<iBBBBii", 1, 0, 0, 0, 0, 1, 1) + b"\0")
    window = attribute(b"dataWindow", b"box2i", struct.pack("<4i", x_min, y_min, x_max, y_max))
    return b"\x76\x2f\x31\x01" + struct.pack("<I", 2) + channels + window + b"\0"


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: _dicom_with_sequence(12, 10, explicit=True), (10, 12)),
        (lambda: _dicom_with_sequence(300, 7, explicit=False), (7, 300)),
        (lambda: _dicom_with_sequence(0, 7, explicit=True), None),
        (lambda: _dicom_with_sequence(12, 10, explicit=True)[:200], None),
        (lambda: _openexr_header(-2, 5, 637, 484), (640, 480)),
        (lambda: _openexr_header(0, 0, -1, 10), None),
        (lambda: _openexr_header(0, 0, 9, 9)[:30], None),
    ],
    ids=["dicom-explicit", "dicom-implicit", "dicom-zero-rows", "dicom-cut", "exr", "exr-empty", "exr-cut"],
)
def test_header_sizes_of_the_formats_pillow_does_not_read(make, expected):
    import io

    from quarnel import image_file

    assert image_file.header_dimensions(io.BytesIO(make())) == expected


def test_a_dicom_file_goes_through_the_pixel_budget(tmp_path):
    from support.dicom_files import write_dicom

    picture = np.random.default_rng(3).integers(0, 256, (40, 30)).astype(np.uint8)
    path = tmp_path / "scan.dcm"
    write_dicom(path, picture)
    assert same_bits(quarnel.edges_of_file(path), quarnel.edges(to_tensor(picture)))
    with pytest.raises(quarnel.ImageTooLarge, match=r"^30 x 40 pixels \(1200\)"):
        quarnel.edges_of_file(path, max_pixels=1199)


@pytest.mark.parametrize("given", ["photo.jpg", b"photo.jpg", pathlib.Path("photo.jpg")])
def test_edges_of_a_file_name_says_to_use_edges_of_file(given, capfd):
    hint = r"not (str|bytes|PosixPath): to read an image file, use quarnel\.edges_of_file\("
    with pytest.raises(TypeError, match=hint):
        quarnel.edges(given)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "make, error",
    [(lambda p: None, FileNotFoundError), (lambda p: p.mkdir(), IsADirectoryError)],
    ids=["missing", "folder"],
)
def test_file_errors_name_the_file(tmp_path, make, error):
    path = tmp_path / "photo.jpg"
    make(path)
    for given in (path, str(path), os.fsencode(path)):
        with pytest.raises(error) as raised:
            quarnel.edges_of_file(given)
        assert raised.value.filename == os.fspath(given) and repr(os.fspath(given)) in str(raised.value)


def test_a_file_that_may_not_be_read_raises_permission_error_with_its_name(tmp_path, run_python, photo):
    from PIL import Image

    path = tmp_path / "private.png"
    Image.fromarray(photo.astype(np.uint8)).save(path)
    path.chmod(0o200)
    result = run_python(
        f"""
        import os
        import quarnel

        if os.geteuid() == 0:  # root reads every file: go on as an unprivileged user
            os.setgid(65534)
            os.setuid(65534)
        try:
            quarnel.edges_of_file({str(path)!r})
        except PermissionError as error:
            print(type(error).__name__, error.filename == {str(path)!r}, {str(path)!r} in str(error))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["PermissionError", "True", "True"]


# A user's script: every revealed type must be the precise one, and the one mistake found.
USER_SCRIPT = """
import numpy as np
import quarnel
from quarnel import Tensor

image = Tensor(2, [16, 16])
pixels = np.zeros((16, 16), np.uint8)
reveal_type(quarnel.edges(image))
reveal_type(quarnel.edges(image, 2, 10.0, 40.0, suppression="gradient"))
reveal_type(quarnel.edges(pixels))
reveal_type(quarnel.edges(image, stages=True))
reveal_type(quarnel.edges(pixels, stages=True).gradient)
reveal_type(quarnel.edges_of_file("photo.jpg"))
reveal_type(quarnel.edges_of_file("photo.jpg", stages=True).blurred)
mistake: Tensor = quarnel.edges(pixels)
"""


def test_mypy_checks_a_script_against_the_package_types(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "user_script.py"
    script.write_text(USER_SCRIPT)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    lines = result.stdout.splitlines()
    revealed = [line.split("Revealed type is ", 1)[1].strip('"') for line in lines if "Revealed type is " in line]
    tensor = "_quarnel.Tensor"
    stages = f"tuple[{', '.join([tensor] * 6)}, fallback=quarnel.EdgeStages[_quarnel.Tensor]]"
    array = revealed[2]  # numpy's spelling of a float32 array changes with its version
    assert array.startswith("numpy.ndarray[") and "32Bit" in array and "floating" in array, result.stdout
    assert revealed == [tensor, tensor, array, stages, array, tensor, tensor], result.stdout
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user_script.py:15:" in errors[0] and "Incompatible types" in errors[0], result.stdout
