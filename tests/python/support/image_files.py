"""Writers for small uncompressed image files, so that tests make their own images."""

import struct
import zlib

import numpy as np


def write_pgm(path, gray):
    """Binary PGM (P5); 16-bit samples are big-endian."""
    maxval = 65535 if gray.dtype == np.uint16 else 255
    header = b"P5\n%d %d\n%d\n" % (gray.shape[1], gray.shape[0], maxval)
    with open(path, "wb") as f:
        f.write(header + gray.astype(">u2" if maxval > 255 else np.uint8).tobytes())


def write_png(path, pixels):
    """PNG of a gray (H, W), RGB (H, W, 3) or RGBA (H, W, 4) array of 8- or 16-bit samples."""
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    colour_type = {1: 0, 3: 2, 4: 6}[channels]
    depth = 16 if pixels.dtype == np.uint16 else 8
    height, width = pixels.shape[:2]
    samples = pixels.astype(">u2" if depth == 16 else np.uint8).reshape(height, -1)
    raw = b"".join(b"\x00" + row.tobytes() for row in samples)  # filter type 0 on every row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(
            b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
        )


def write_bmp(path, rgb):
    """24-bit BMP: rows stored bottom-up in BGR order, each padded to 4 bytes."""
    height, width = rgb.shape[:2]
    row_size = (3 * width + 3) // 4 * 4
    rows = bytearray()
    for row in rgb[::-1, :, ::-1]:
        rows += row.astype(np.uint8).tobytes().ljust(row_size, b"\x00")
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset) + info + rows)


def write_tiff(path, pixels):
    """Uncompressed little-endian TIFF, one strip: gray (H, W) or RGB (H, W, 3) of uint8, uint16 or float32."""
    height, width = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    dtype = {np.dtype(np.uint16): "<u2", np.dtype(np.float32): "<f4"}.get(pixels.dtype, np.uint8)
    data = pixels.astype(dtype).tobytes()
    depth = 8 * np.dtype(dtype).itemsize
    floating = pixels.dtype == np.float32
    entries = 10 if floating else 9
    ifd_offset = 8
    extra_offset = ifd_offset + 2 + 12 * entries + 4  # after the directory: bits per sample, then pixels
    bits = struct.pack("<" + "H" * channels, *([depth] * channels))
    data_offset = extra_offset + (len(bits) if channels > 2 else 0)

    def entry(tag, kind, count, value):
        if kind == 3 and count <= 2:
            return struct.pack("<HHIHH", tag, kind, count, value, 0)
        return struct.pack("<HHII", tag, kind, count, value)

    tags = [
        entry(256, 4, 1, width),
        entry(257, 4, 1, height),
        entry(258, 3, channels, extra_offset if channels > 2 else depth),
        entry(259, 3, 1, 1),  # no compression
        entry(262, 3, 1, 2 if channels == 3 else 1),  # RGB or BlackIsZero
        entry(273, 4, 1, data_offset),
        entry(277, 3, 1, channels),
        entry(278, 4, 1, height),
        entry(279, 4, 1, len(data)),
    ]
    if floating:
        tags.append(entry(339, 3, 1, 3))  # SampleFormat: IEEE floating point
    body = struct.pack("<H", entries) + b"".join(tags) + struct.pack("<I", 0)
    with open(path, "wb") as f:
        f.write(b"II*\x00" + struct.pack("<I", ifd_offset) + body + (bits if channels > 2 else b"") + data)


def jpeg_declaring(width, height):
    """A gray JPEG of a few hundred bytes whose frame header declares width x height pixels:
    a decompression bomb, for a decoder that trusts the header."""
    import io

    from PIL import Image

    buffer = io.BytesIO()
    Image.fromarray(np.zeros((8, 8), np.uint8)).save(buffer, "JPEG")
    data = bytearray(buffer.getvalue())
    frame = data.index(b"\xff\xc0")  # baseline frame: length, precision, height, width
    data[frame + 5 : frame + 9] = struct.pack(">HH", height, width)
    return bytes(data)
