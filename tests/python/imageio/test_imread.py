import os
import pathlib

import _quarnel
import numpy as np
import pytest
from support.corrupt_images import decoder_messages, write_corpus
from support.helpers import PHOTO, to_array
from support.image_files import write_bmp, write_pgm, write_png, write_tiff

# 23 rows by 37 columns: a swapped height and width shows in the dims and the pixels.
ROWS, COLS = 23, 37
LUMA = np.array([0.299, 0.587, 0.114])


def random_pixels(shape, dtype=np.uint8, seed=0):
    high = 65536 if dtype == np.uint16 else 256
    return np.random.default_rng(seed).integers(0, high, shape).astype(dtype)


def read_as_array(path):
    t = _quarnel.imread(path)
    assert t.rank == 2
    assert t.dims == [ROWS, COLS]
    return to_array(t, np.float64)


# Gray files keep their bytes: the reading is exact. 16-bit samples keep their high byte.
@pytest.mark.parametrize(
    "name, writer, dtype",
    [
        ("gray.pgm", write_pgm, np.uint8),
        ("gray16.pgm", write_pgm, np.uint16),
        ("gray.png", write_png, np.uint8),
        ("gray16.png", write_png, np.uint16),
        ("gray.tiff", write_tiff, np.uint8),
    ],
)
def test_gray_files_read_exactly(tmp_path, name, writer, dtype):
    pixels = random_pixels((ROWS, COLS), dtype)
    writer(str(tmp_path / name), pixels)
    expected = pixels >> 8 if dtype == np.uint16 else pixels
    np.testing.assert_array_equal(read_as_array(str(tmp_path / name)), expected)


# Colour files become the usual weighted sum of R, G and B (alpha ignored),
# rounded by the decoder's own fixed-point arithmetic.
@pytest.mark.parametrize(
    "name, writer, channels",
    [("rgb.png", write_png, 3), ("rgba.png", write_png, 4), ("rgb.bmp", write_bmp, 3), ("rgb.tiff", write_tiff, 3)],
)
def test_colour_files_read_as_luminance(tmp_path, name, writer, channels):
    pixels = random_pixels((ROWS, COLS, channels), seed=channels)
    writer(str(tmp_path / name), pixels)
    gray = read_as_array(str(tmp_path / name))
    assert np.all(gray == np.floor(gray))
    np.testing.assert_allclose(gray, pixels[..., :3] @ LUMA, atol=1.5)


def test_real_photograph():
    t = _quarnel.imread(str(PHOTO))
    assert t.dims == [512, 512]
    gray = to_array(t)
    assert np.all(gray == np.floor(gray))
    assert gray.min() >= 0 and gray.max() <= 255
    assert len(np.unique(gray)) > 100  # a photograph, not a flat field


class FsPath:
    """A path-like object of the user's own, as os.PathLike describes it."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


PATH_TYPES = {
    "str": str,
    "bytes": os.fsencode,
    "bytearray": lambda p: bytearray(os.fsencode(p)),
    "pathlib": pathlib.Path,
    "pure-path": pathlib.PurePosixPath,
    "pathlike-str": FsPath,
    "pathlike-bytes": lambda p: FsPath(os.fsencode(p)),
}


@pytest.mark.parametrize("as_path", PATH_TYPES.values(), ids=PATH_TYPES.keys())
def test_path_types(tmp_path, as_path):
    pixels = random_pixels((ROWS, COLS))
    write_pgm(str(tmp_path / "image.pgm"), pixels)
    np.testing.assert_array_equal(read_as_array(as_path(str(tmp_path / "image.pgm"))), pixels)


class PathError(Exception):
    pass


def _raise(error):
    raise error


# A path-like object's own errors come through unchanged, as from os.fspath.
@pytest.mark.parametrize(
    "fspath, error, message",
    [
        (lambda: 3, TypeError, "expected FsPath.__fspath__() to return str or bytes, not int"),
        (lambda: None, TypeError, "expected FsPath.__fspath__() to return str or bytes, not NoneType"),
        (lambda: _raise(PathError("no path today")), PathError, "no path today"),
        (lambda: _raise(KeyboardInterrupt()), KeyboardInterrupt, ""),
        (lambda: _raise(MemoryError()), MemoryError, ""),
    ],
    ids=["int", "none", "own-exception", "keyboard-interrupt", "memory-error"],
)
def test_errors_of_a_path_like_object_propagate(fspath, error, message):
    path = type("FsPath", (), {"__fspath__": lambda self: fspath()})()
    with pytest.raises(error) as info:
        _quarnel.imread(path)
    assert str(info.value) == message


def test_non_ascii_file_name(tmp_path):
    path = tmp_path / "grå bild 画像 ü.png"
    pixels = random_pixels((ROWS, COLS))
    write_png(str(path), pixels)
    np.testing.assert_array_equal(read_as_array(str(path)), pixels)


# A name that is not UTF-8 comes back from os.listdir as a str with surrogate
# escapes; every form of it names the file again, as with open().
@pytest.mark.parametrize(
    "as_path",
    [str, pathlib.Path, FsPath, os.fsencode],
    ids=["str", "pathlib", "pathlike-str", "bytes"],
)
def test_file_name_that_is_not_utf8(tmp_path, as_path):
    pixels = random_pixels((ROWS, COLS))
    write_pgm(os.path.join(os.fsencode(tmp_path), b"caf\xe9 \xff.pgm"), pixels)
    (listed,) = os.listdir(tmp_path)
    assert "\udce9" in listed
    np.testing.assert_array_equal(read_as_array(as_path(os.path.join(tmp_path, listed))), pixels)


def test_str_that_no_bytes_encode_raises_as_open_does(tmp_path):
    name = str(tmp_path / "lone \ud800 surrogate.png")
    with pytest.raises(UnicodeEncodeError) as expected, open(name, "rb"):
        pass
    with pytest.raises(UnicodeEncodeError) as info:
        _quarnel.imread(name)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "path",
    ["", b"", bytearray(), FsPath(""), FsPath(b"")],
    ids=["str", "bytes", "bytearray", "pathlike-str", "pathlike-bytes"],
)
def test_empty_path(path):
    with pytest.raises(RuntimeError) as info:
        _quarnel.imread(path)
    assert str(info.value) == "imread: path is empty"


def _not_an_image(tmp_path):
    path = tmp_path / "text.png"
    path.write_text("this is not an image")
    return str(path)


def _truncated_png(tmp_path):
    write_png(str(tmp_path / "whole.png"), random_pixels((ROWS, COLS)))
    data = (tmp_path / "whole.png").read_bytes()
    (tmp_path / "truncated.png").write_bytes(data[:40])
    return str(tmp_path / "truncated.png")


def _unreadable(tmp_path):
    path = tmp_path / "locked.pgm"
    write_pgm(str(path), random_pixels((ROWS, COLS)))
    path.chmod(0)
    if os.access(path, os.R_OK):
        pytest.skip("file permissions are not enforced for this user")
    return str(path)


def _dangling_link(tmp_path):
    (tmp_path / "link.png").symlink_to(tmp_path / "missing.png")
    return str(tmp_path / "link.png")


@pytest.mark.parametrize(
    "make_path",
    [
        lambda tmp_path: str(tmp_path / "missing.png"),
        lambda tmp_path: pathlib.Path(tmp_path / "missing.png"),
        lambda tmp_path: str(tmp_path / "missing" / "image.png"),
        _dangling_link,
        _not_an_image,
        _truncated_png,
        _unreadable,
    ],
    ids=[
        "missing",
        "missing-pathlib",
        "missing-directory",
        "dangling-link",
        "not-an-image",
        "truncated",
        "no-permission",
    ],
)
def test_no_image_data(tmp_path, make_path, capfd):
    path = make_path(tmp_path)
    with pytest.raises(RuntimeError) as info:
        _quarnel.imread(path)
    assert str(info.value) == "read_gray: No image data"
    # The exception is the report: nothing is written to stderr.
    assert capfd.readouterr().err == ""


def test_damaged_files_of_every_format_write_nothing_to_stderr(tmp_path):
    # Without the module's silencing, the decoders write hundreds of lines here.
    corpus = write_corpus(str(tmp_path))
    messages = decoder_messages([path for paths in corpus.values() for path in paths])
    noisy = {os.path.basename(path): lines for path, lines in messages.items() if lines}
    assert noisy == {}


@pytest.mark.parametrize("as_path", [str, FsPath], ids=["str", "pathlike"])
def test_path_with_a_null_byte_is_refused(tmp_path, as_path):
    # The file system would see only the part before the null byte, an existing image.
    write_pgm(str(tmp_path / "image.pgm"), random_pixels((ROWS, COLS)))
    with pytest.raises(RuntimeError) as info:
        _quarnel.imread(as_path(str(tmp_path / "image.pgm") + "\0.png"))
    assert str(info.value) == "imread: path contains a null byte"


def test_link_to_an_image_is_read(tmp_path):
    pixels = random_pixels((ROWS, COLS))
    write_pgm(str(tmp_path / "image.pgm"), pixels)
    (tmp_path / "link").symlink_to("image.pgm")
    (tmp_path / "link-to-link").symlink_to("link")
    np.testing.assert_array_equal(read_as_array(str(tmp_path / "link-to-link")), pixels)


# Anything but a regular file is refused before it is opened: a FIFO without
# a writer would block the open for ever, a device might never end. Each case
# runs in a child process, so a hang fails one test only.
NOT_REGULAR = {
    "directory": ("os.mkdir(path)", "directory"),
    "fifo": ("os.mkfifo(path)", "FIFO"),
    "fifo-behind-a-link": ("os.mkfifo(path + '.fifo'); os.symlink(path + '.fifo', path)", "FIFO"),
    "socket": ("s = socket.socket(socket.AF_UNIX); s.bind(path)", "socket"),
    "device": ("os.symlink('/dev/zero', path)", "character device"),
}


@pytest.mark.parametrize("make, kind", NOT_REGULAR.values(), ids=NOT_REGULAR.keys())
def test_path_that_is_not_a_regular_file_is_refused(run_python, tmp_path, make, kind):
    result = run_python(
        f"""
        import os, socket
        import _quarnel
        path = {str(tmp_path / "x")!r}
        {make}
        try:
            _quarnel.imread(path)
        except RuntimeError as error:
            print(error)
    """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"read_gray: not a regular file: {kind}\n"


@pytest.mark.parametrize("path", [None, 3, ["a.png"]])
def test_path_that_is_not_text(path):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _quarnel.imread(path)


def test_keyword(tmp_path):
    write_pgm(str(tmp_path / "image.pgm"), random_pixels((ROWS, COLS)))
    assert _quarnel.imread(path=str(tmp_path / "image.pgm")).dims == [ROWS, COLS]
    assert _quarnel.imread(path=pathlib.Path(tmp_path / "image.pgm")).dims == [ROWS, COLS]
