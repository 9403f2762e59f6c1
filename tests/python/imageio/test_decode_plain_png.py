"""decode_gray decodes plain PNG files (8-bit grey or RGB, no colour chunks) itself: every row
filter, split data and harmless chunks give the pixels imread reads from the file, and every file
it must leave to OpenCV (gamma, colour profile, transparency, a small zlib window, damage) still
does."""

import json
import struct
import textwrap
import zlib

import numpy as np
import pytest
from support.helpers import TESTS, decodes_as_imread

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def filtered(samples, filters, channels):
    """The rows of an (H, W * channels) uint8 array, each with the filter of filters[row % len(filters)]."""
    out = []
    rows = samples.astype(np.int32)
    for y, row in enumerate(rows):
        kind = filters[y % len(filters)]
        above = rows[y - 1] if y else np.zeros_like(row)
        left = np.concatenate([np.zeros(channels, np.int32), row[:-channels]])
        upper_left = np.concatenate([np.zeros(channels, np.int32), above[:-channels]])
        predicted = [0, left, above, (left + above) // 2, paeth(left, above, upper_left)][kind]
        out.append(bytes([kind]) + ((row - predicted) % 256).astype(np.uint8).tobytes())
    return b"".join(out)


COLOUR_TYPES = {1: 0, 3: 2, 4: 6}  # grey, RGB, RGBA


def png(pixels, filters=(0,), extra=(), idat_pieces=1, wbits=15, raw=None):
    """A PNG of a grey (H, W), RGB or RGBA (H, W, 3 or 4) uint8 array, its rows filtered with filters
    in turn (or given as raw, filter bytes included); extra chunks go before the data."""
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    height, width = pixels.shape[:2]
    header = struct.pack(">IIBBBBB", width, height, 8, COLOUR_TYPES[channels], 0, 0, 0)
    compressor = zlib.compressobj(6, zlib.DEFLATED, wbits)
    if raw is None:
        raw = filtered(pixels.reshape(height, -1), filters, channels)
    data = compressor.compress(raw) + compressor.flush()
    step = -(-len(data) // idat_pieces)
    pieces = [chunk(b"IDAT", data[k : k + step]) for k in range(0, len(data), step)]
    chunks = [chunk(kind, body) for kind, body in extra]
    return SIGNATURE + chunk(b"IHDR", header) + b"".join(chunks + pieces) + chunk(b"IEND", b"")


def random_pixels(shape, seed):
    """Random samples with flat runs and pixels whose three channels are equal (kept as they are)."""
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, shape, dtype=np.uint8)
    pixels[: shape[0] // 3] //= 64  # small values: filters wrap around 0 and 255
    if len(shape) == 3:
        grey = rng.random(shape[:2]) < 0.3
        pixels[grey] = pixels[grey][:, :1]
    return pixels


def assert_decodes_as_imread(tmp_path, data):
    path = tmp_path / "image.png"
    path.write_bytes(data)
    assert decodes_as_imread(path, data, keep_depth=True)


@pytest.mark.parametrize("channels", [1, 3], ids=["grey", "rgb"])
@pytest.mark.parametrize(
    "filters", [(0,), (1,), (2,), (3,), (4,), (4, 3, 2, 1, 0)], ids=lambda f: "filters" + "".join(map(str, f))
)
def test_every_row_filter(tmp_path, channels, filters):
    shape = (41, 53) if channels == 1 else (41, 53, 3)
    assert_decodes_as_imread(tmp_path, png(random_pixels(shape, seed=len(filters) * 10 + filters[0]), filters))


@pytest.mark.parametrize(
    "shape, layout",
    [
        ((30, 70, 3), {"idat_pieces": 5}),
        (
            (30, 70, 3),
            {"extra": [(b"tEXt", b"Comment\0hi"), (b"pHYs", struct.pack(">IIB", 1, 1, 1)), (b"tIME", bytes(7))]},
        ),
        ((17, 1, 3), {"filters": (4, 1, 3)}),
        ((1, 1), {}),
    ],
    ids=["split_data", "harmless_chunks", "one_pixel_wide_rows", "one_pixel"],
)
def test_layouts_of_plain_files(tmp_path, shape, layout):
    assert_decodes_as_imread(tmp_path, png(random_pixels(shape, seed=3), **layout))


@pytest.mark.parametrize("width", [1, 2, 5, 64])
def test_rgb_filters_on_ties_and_wrap_around(tmp_path, width):
    # Few, extreme values: Paeth's distances tie often, sums and differences wrap at 0 and 255.
    rng = np.random.default_rng(width)
    pixels = rng.choice(np.array([0, 1, 127, 128, 254, 255], np.uint8), (24, width, 3))
    pixels[::4] = pixels[::4, :, :1]  # some rows of equal channels
    assert_decodes_as_imread(tmp_path, png(pixels, filters=(4, 3, 1, 4, 2, 3, 0)))


def test_the_shipped_photograph_size(tmp_path):
    assert_decodes_as_imread(tmp_path, png(random_pixels((512, 512, 3), seed=5), filters=(4, 1, 2, 3, 0)))


# Files the fast path must leave to OpenCV, and damaged ones: the same pixels (or refusal) as imread.
def leave_to_opencv_cases():
    pixels = random_pixels((20, 24, 3), seed=7)
    whole = png(pixels, filters=(4,))
    end = len(whole) - 12  # IEND
    raw = bytearray(filtered(pixels.reshape(20, -1), (4,), 3))
    raw[3 * (24 * 3 + 1)] = 5  # no such filter
    return {
        "gamma": png(pixels, extra=[(b"gAMA", struct.pack(">I", 45455))]),
        "srgb": png(pixels, extra=[(b"sRGB", b"\0")]),
        "transparency": png(pixels, extra=[(b"tRNS", bytes(6))]),
        "compressed_text": png(pixels, extra=[(b"zTXt", b"Comment\0\0" + zlib.compress(b"hi"))]),
        "wider_than_libpng_takes": png(np.zeros((1, 1_000_001), np.uint8)),
        "rgba": png(np.dstack([pixels, pixels[..., 1]])),
        "small_window": png(pixels, filters=(4,), wbits=9),
        "bad_filter": png(pixels, raw=bytes(raw)),
        "bad_checksum": whole[: end - 5] + bytes([whole[end - 5] ^ 1]) + whole[end - 4 :],
        "bad_data": whole[:70] + b"\xff" * 8 + whole[78:],
        "cut_short": whole[: len(whole) // 2],
        "after_the_end": whole + b"trailing bytes",
        "too_much_data": png(pixels, raw=filtered(pixels.reshape(20, -1), (4,), 3) + b"\0" * 73),
    }


@pytest.mark.parametrize("case", list(leave_to_opencv_cases()))
def test_files_left_to_opencv(tmp_path, case):
    assert_decodes_as_imread(tmp_path, leave_to_opencv_cases()[case])


def with_checksums_mended(data):
    """The file with every chunk's checksum made right again, so damage inside a chunk reaches the decoder."""
    out, position = bytearray(data[:8]), 8
    while position + 12 <= len(data):
        length = struct.unpack(">I", data[position : position + 4])[0]
        body = data[position + 4 : position + 8 + length]
        out += data[position : position + 8 + length] + struct.pack(">I", zlib.crc32(body))
        position += 12 + length
    return bytes(out + data[position:])


# Damage behind valid checksums (header fields, compressed data, filter bytes) reaches this decoder
# rather than OpenCV's: it must give imread's pixels or refuse, and never crash (hence a child process).
def test_damage_behind_valid_checksums_decodes_as_imread(run_python, tmp_path):
    result = run_python(
        textwrap.dedent(
            f"""
            import json, os, sys
            sys.path.insert(0, {str(TESTS)!r})
            sys.path.insert(0, {str(TESTS / "imageio")!r})
            import _quarnel, numpy as np
            from support.helpers import decodes_as_imread
            from test_decode_plain_png import filtered, png, random_pixels, with_checksums_mended
            rng = np.random.default_rng(11)
            checked, decoded_count, mismatched = 0, 0, []
            for shape in [(23, 31), (23, 31, 3)]:
                pixels = random_pixels(shape, seed=1)
                whole = png(pixels, filters=(4, 3, 2, 1, 0))
                raw = filtered(pixels.reshape(shape[0], -1), (4, 3, 2, 1, 0), 1 if len(shape) == 2 else 3)
                for k in range(150):
                    if k % 2:
                        # Rows and filter bytes changed (or cut, or extended) under a sound zlib stream.
                        changed = bytearray(raw)
                        for position in rng.integers(0, len(raw), 1 + k % 5):
                            changed[position] = int(rng.integers(0, 256))
                        cut = [len(raw), len(raw) - 1 - k % 7, len(raw) + k % 5][k % 3]
                        data = png(pixels, raw=bytes(changed[:cut]) + bytes(max(0, cut - len(raw))))
                    else:
                        # IHDR's fields (bytes 16-28) or the compressed data, checksums mended.
                        data = bytearray(whole)
                        for position in rng.integers(16, len(whole) - 12, 1 + k % 3):
                            data[position] ^= int(rng.integers(1, 256))
                        data = with_checksums_mended(bytes(data))
                    path = os.path.join({str(tmp_path)!r}, "damaged.png")
                    with open(path, "wb") as f:
                        f.write(data)
                    checked += 1
                    try:
                        decoded_count += _quarnel.decode_gray(data) is not None
                    except RuntimeError:
                        pass
                    if not decodes_as_imread(path, data):
                        mismatched.append(k)
            print(json.dumps({{"checked": checked, "decoded": decoded_count, "mismatched": mismatched}}))
            """
        ),
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome["checked"] == 300 and outcome["decoded"] >= 50  # many damaged rows still decode
    assert outcome["mismatched"] == []
