"""Damaged image files of every format the decoders know, and what reading them writes to stderr.

Run as a script to print, per format, how many files were read and how many
lines the decoders wrote to stderr:  .venv/bin/python tests/python/support/corrupt_images.py
"""

import io
import os
import struct
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np

HEIGHT, WIDTH = 48, 64


def _pillow(format_name, mode="RGB", **options):
    def encode(pixels):
        from PIL import Image

        picture = Image.fromarray(pixels if mode == "RGB" else pixels[..., 0]).convert(mode)
        buffer = io.BytesIO()
        picture.save(buffer, format=format_name, **options)
        return buffer.getvalue()

    return encode


def _pfm(pixels):
    gray = pixels[..., 0].astype("<f4") / 255
    return b"Pf\n%d %d\n-1.0\n" % (WIDTH, HEIGHT) + gray[::-1].tobytes()


def _hdr(pixels):
    # Radiance RGBE, flat (not run-length) scanlines.
    header = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (HEIGHT, WIDTH)
    rgbe = np.concatenate([pixels, np.full((HEIGHT, WIDTH, 1), 128, np.uint8)], axis=2)
    return header + rgbe.tobytes()


def _sun_raster(pixels):
    header = struct.pack(">8I", 0x59A66A95, WIDTH, HEIGHT, 24, WIDTH * HEIGHT * 3, 1, 0, 0)
    return header + pixels[..., ::-1].tobytes()


def _pam(pixels):
    header = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" % (WIDTH, HEIGHT)
    return header + pixels.tobytes()


def _exr(pixels):
    # Only the magic number and a version: enough for the decoder to claim the file.
    return b"\x76\x2f\x31\x01\x02\x00\x00\x00" + pixels.tobytes()[:256]


def _dicom(pixels):
    # The 128-byte preamble, the magic "DICM", then a few explicit-VR elements.
    elements = b"\x02\x00\x10\x00UI\x14\x001.2.840.10008.1.2.1\x00"
    return b"\x00" * 128 + b"DICM" + elements + pixels.tobytes()[:512]


# Format name -> encoder of an (H, W, 3) uint8 picture.
ENCODERS = {
    "png": _pillow("PNG"),
    "png-gray": _pillow("PNG", "L"),
    "png-interlaced": _pillow("PNG", interlace=1),
    "jpeg": _pillow("JPEG", quality=90),
    "jpeg-progressive": _pillow("JPEG", quality=90, progressive=True),
    "tiff": _pillow("TIFF"),
    "tiff-lzw": _pillow("TIFF", compression="tiff_lzw"),
    "tiff-deflate": _pillow("TIFF", compression="tiff_adobe_deflate"),
    "tiff-jpeg": _pillow("TIFF", compression="jpeg"),
    "webp": _pillow("WEBP", quality=90),
    "webp-lossless": _pillow("WEBP", lossless=True),
    "bmp": _pillow("BMP"),
    "jpeg2000": _pillow("JPEG2000"),
    "ppm": _pillow("PPM"),
    "pgm": _pillow("PPM", "L"),
    "pbm": _pillow("PPM", "1"),
    "pfm": _pfm,
    "hdr": _hdr,
    "sun-raster": _sun_raster,
    "pam": _pam,
    "exr": _exr,
    "dicom": _dicom,
}


def picture(seed=0):
    """A smooth picture with some noise: every decoder has real work to do."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = np.stack([x * 4, y * 5, (x + y) * 2], axis=2) % 256
    return (base + rng.integers(0, 24, base.shape)).clip(0, 255).astype(np.uint8)


def damaged(data, seed):
    """Versions of a file's bytes: cut short at many lengths, bytes changed, garbage after the start."""
    rng = np.random.default_rng(seed)
    size = len(data)
    cuts = sorted(
        {4, 8, 12, 16, 24, 32, 48, 64, 100, 200, 400, size // 4, size // 2, 3 * size // 4, size - 8, size - 1}
    )
    for cut in cuts:
        if 0 < cut < size:
            yield f"cut{cut}", data[:cut]
    for k in range(12):
        changed = bytearray(data)
        for position in rng.integers(min(8, size - 1), size, 1 + k % 4):
            changed[position] ^= int(rng.integers(1, 256))
        yield f"changed{k}", bytes(changed)
    for start in (4, 8, 16, 32):
        if start < size:
            yield f"garbage{start}", data[:start] + rng.integers(0, 256, size - start, np.uint8).tobytes()


def write_corpus(folder):
    """Writes the damaged files into folder; returns their paths, grouped by format."""
    os.makedirs(folder, exist_ok=True)
    pixels = picture()
    corpus = {}
    for number, (name, encode) in enumerate(ENCODERS.items()):
        paths = []
        for label, data in damaged(encode(pixels), seed=number):
            path = os.path.join(folder, f"{name}-{label}")
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        corpus[name] = paths
    return corpus


# Reads each file in turn, writing a marker line to stderr before each, so
# that what the decoders write can be told apart by file.
READER = """
import sys
import _quarnel
for path in sys.argv[1:]:
    sys.stderr.write("@@ " + path + "\\n")
    sys.stderr.flush()
    try:
        _quarnel.imread(path)
    except RuntimeError:
        pass
sys.stderr.write("@@ end\\n")
"""


def decoder_messages(paths, timeout=300):
    """{path: [lines written to stderr while reading it]}; fails if the reader crashes."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(READER), *paths],
        capture_output=True,
        text=True,
        errors="replace",
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    messages, current = {}, None
    for line in result.stderr.splitlines():
        if line.startswith("@@ "):
            current = line[3:]
            messages.setdefault(current, [])
        elif current is not None:
            messages[current].append(line)
    assert result.returncode == 0 and "end" in messages, f"the reader failed near {current}: {result.stderr[-2000:]}"
    return messages


def main():
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        corpus = write_corpus(folder)
        messages = decoder_messages([p for paths in corpus.values() for p in paths])
        total_files = total_lines = 0
        kinds = Counter()
        for name, paths in corpus.items():
            lines = [line for p in paths for line in messages[p]]
            total_files += len(paths)
            total_lines += len(lines)
            print(f"{name:18} {len(paths):4} files {len(lines):5} lines")
            for line in lines:
                kinds[line[:60]] += 1
        print(f"{'all':18} {total_files:4} files {total_lines:5} lines")
        for text, count in kinds.most_common(25):
            print(f"{count:6}  {text}")


if __name__ == "__main__":
    main()
