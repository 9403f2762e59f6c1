import io
import json
import mmap
import textwrap

import _quarnel
import numpy as np
import pytest
from PIL import Image
from support.corrupt_images import ENCODERS, picture
from support.helpers import PHOTO, TESTS, to_array
from support.image_files import write_pgm, write_png

ROWS, COLS = 23, 37


def jpeg_with_orientation(orientation):
    """A JPEG of a picture that is not symmetric, stored with the given EXIF orientation."""
    pixels = np.zeros((ROWS, COLS, 3), np.uint8)
    pixels[:5, :9] = 255  # a bright corner block: any flip or turn moves it
    pixels[:, :, 1] = np.arange(COLS, dtype=np.uint8)[None, :] * 6
    exif = Image.Exif()
    exif[0x0112] = orientation
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="JPEG", quality=95, exif=exif)
    return buffer.getvalue()


@pytest.mark.parametrize("orientation", range(1, 9))
def test_exif_orientation_is_applied_as_imread_applies_it(tmp_path, orientation):
    data = jpeg_with_orientation(orientation)
    path = tmp_path / "turned.jpg"
    path.write_bytes(data)
    decoded = _quarnel.decode_gray(data)
    read = to_array(_quarnel.imread(str(path)))
    assert decoded.dtype == np.uint8
    np.testing.assert_array_equal(decoded, read)
    if orientation >= 5:  # the four orientations that swap height and width
        assert decoded.shape == (COLS, ROWS)


def test_photograph_decodes_as_imread_reads_it():
    decoded = _quarnel.decode_gray(PHOTO.read_bytes())
    assert decoded.shape == (512, 512) and decoded.flags.c_contiguous
    np.testing.assert_array_equal(decoded, to_array(_quarnel.imread(str(PHOTO))))


# Every format, whole and damaged, in a child process: a decoder may crash on damaged data.
# DICOM is left to imread (its decoder can end the process) and is refused here.
def test_every_format_whole_and_damaged_decodes_as_imread_reads_it(run_python, tmp_path):
    result = run_python(
        textwrap.dedent(
            f"""
            import json, os, sys
            sys.path.insert(0, {str(TESTS)!r})
            import _quarnel, numpy as np
            from support.corrupt_images import ENCODERS, damaged, picture
            from support.helpers import decodes_as_imread
            folder = {str(tmp_path)!r}
            checked, mismatched = 0, []
            for number, (name, encode) in enumerate(ENCODERS.items()):
                if name == "dicom":
                    continue
                whole = encode(picture())
                for label, data in [("whole", whole), *damaged(whole, seed=number)]:
                    path = os.path.join(folder, name + "-" + label)
                    with open(path, "wb") as f:
                        f.write(data)
                    same = decodes_as_imread(path, data)
                    checked += 1
                    if not same:
                        mismatched.append(name + "-" + label)
            print(json.dumps({{"checked": checked, "mismatched": mismatched}}))
            """
        ),
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["checked"] > 500
    assert outcome["mismatched"] == []


@pytest.mark.parametrize(
    "write, pixels, dtype",
    [
        (write_pgm, np.arange(ROWS * COLS, dtype=np.uint16).reshape(ROWS, COLS) * 61, np.uint16),
        (write_png, np.arange(ROWS * COLS, dtype=np.uint16).reshape(ROWS, COLS) * 67, np.uint16),
        (write_png, np.arange(ROWS * COLS, dtype=np.uint32).reshape(ROWS, COLS).astype(np.uint8), np.uint8),
    ],
    ids=["pgm16", "png16", "png8"],
)
def test_keep_depth_gives_the_stored_samples(tmp_path, write, pixels, dtype):
    path = tmp_path / "deep"
    write(str(path), pixels)
    data = path.read_bytes()
    deep = _quarnel.decode_gray(data, keep_depth=True)
    assert deep.dtype == dtype
    np.testing.assert_array_equal(deep, pixels)
    # Without it, the 8-bit reading imread gives (the high byte of 16-bit samples).
    np.testing.assert_array_equal(_quarnel.decode_gray(data), pixels >> 8 if dtype == np.uint16 else pixels)


def test_keep_depth_of_a_float_file():
    data = ENCODERS["pfm"](picture())
    deep = _quarnel.decode_gray(data, keep_depth=True)
    assert deep.dtype == np.float32
    np.testing.assert_array_equal(deep, picture()[..., 0].astype(np.float32) / np.float32(255))


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, "mmap"])
def test_any_contiguous_buffer_of_bytes(tmp_path, wrap):
    data = PHOTO.read_bytes()
    if wrap == "mmap":
        with open(PHOTO, "rb") as f:
            source = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    else:
        source = wrap(data)
    decoded = _quarnel.decode_gray(source)
    del source  # the array owns its pixels, not a view of the input
    assert decoded.shape == (512, 512)
    np.testing.assert_array_equal(decoded, _quarnel.decode_gray(data))


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"", RuntimeError, "decode_gray: no data"),
        (b"not an image at all", RuntimeError, "decode_gray: No image data"),
        (b"\0" * 128 + b"DICM" + b"\0" * 64, RuntimeError, "decode_gray: DICOM is read from its file only"),
        ("text", TypeError, ""),
        (memoryview(b"abcdef")[::2], BufferError, ""),
    ],
    ids=["empty", "garbage", "dicom", "str", "strided"],
)
def test_refusals(data, error, message):
    with pytest.raises(error) as info:
        _quarnel.decode_gray(data)
    assert str(info.value) == message or not message
