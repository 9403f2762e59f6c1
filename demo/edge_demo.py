"""Runs the whole edge-detection chain of _quarnel on a photograph.

imread -> gaussian_blur -> sobel_operator -> non_max_suppression -> hysterisis,
with double_threshold as a side view. Prints each stage's shape, value range
and time; shows the stages in windows when a display is present, and writes
them as PNG files otherwise (or when --save is given).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import _quarnel as q
import numpy as np

from quarnel import DEFAULT_BLUR, DEFAULT_HIGH, DEFAULT_LOW, min_side

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_IMAGE = ROOT / "data" / "astronaut.png"
DEFAULT_OUTPUT = Path("demo-output")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="demo.sh",
        description="Edge detection with _quarnel: blur, Sobel gradient, non-maximum suppression, "
        "double threshold and hysteresis.",
    )
    parser.add_argument(
        "image",
        nargs="?",
        default=str(DEFAULT_IMAGE),
        help="image file to read as grayscale (default: the shipped photograph)",
    )
    parser.add_argument(
        "--blur",
        type=int,
        default=DEFAULT_BLUR,
        metavar="N",
        help=f"number of 5x5 Gaussian blur passes (default: {DEFAULT_BLUR})",
    )
    parser.add_argument(
        "--low",
        type=float,
        default=DEFAULT_LOW,
        help=f"weak-edge threshold on the 0-255 gradient scale (default: {DEFAULT_LOW:g})",
    )
    parser.add_argument(
        "--high",
        type=float,
        default=DEFAULT_HIGH,
        help=f"strong-edge threshold on the 0-255 gradient scale (default: {DEFAULT_HIGH:g})",
    )
    parser.add_argument(
        "--out",
        type=Path,
        default=DEFAULT_OUTPUT,
        metavar="DIR",
        help=f"folder for the PNG files (default: {DEFAULT_OUTPUT})",
    )
    view = parser.add_mutually_exclusive_group()
    view.add_argument("--save", action="store_true", help="write PNG files even when a display is present")
    view.add_argument("--show", action="store_true", help="show windows (fails without a display)")
    args = parser.parse_args(argv)
    if args.blur < 1:
        parser.error("--blur must be at least 1")
    if not (0 <= args.low <= args.high):
        parser.error("thresholds must satisfy 0 <= --low <= --high")
    return args


def value_range(values: np.ndarray) -> tuple[float, float]:
    """Smallest and largest value, NaN left out; NaN for both when nothing else is left."""
    if values.size == 0:
        return math.nan, math.nan
    # fmin and fmax skip NaN without copying the values.
    return float(np.fmin.reduce(values, axis=None)), float(np.fmax.reduce(values, axis=None))


# zlib's fastest level: on large pictures the default level spends seconds
# for files a fifth smaller.
PNG_LEVEL = 1
ROWS_PER_BLOCK = 256  # keeps the temporaries of grey_levels small


def grey_levels(values: np.ndarray) -> np.ndarray:
    """The bytes a window shows for float values: truncation toward zero and
    wrap-around, with NaN, infinities and values beyond 32 bits as 0."""
    levels = np.empty(values.shape, np.uint8)
    for start in range(0, values.shape[0], ROWS_PER_BLOCK):
        block = values[start : start + ROWS_PER_BLOCK]
        fits = (block >= -2147483648.0) & (block < 2147483648.0)  # False for NaN
        levels[start : start + ROWS_PER_BLOCK] = np.where(fits, block, 0).astype(np.int32) & 0xFF
    return levels


def to_picture(levels: np.ndarray):
    from PIL import Image  # the encoder is only needed when files are written

    return Image.fromarray(levels)  # 8-bit grey, mode "L"


# The overview's longer side at most: a 12 MP photo would otherwise give a
# sheet 16 006 pixels wide.
OVERVIEW_MAX_SIDE = 2048


def side_by_side(pictures, gap: int = 8, max_side: int = OVERVIEW_MAX_SIDE):
    """One picture of the given ones in a row, centred vertically on a grey ground.

    When the row would be longer than `max_side` on either side, every picture
    is shrunk by the same factor (pixel-area averaging) so that it fits.
    """
    from PIL import Image

    room = max_side - gap * (len(pictures) - 1)
    scale = min(1.0, room / sum(p.width for p in pictures), max_side / max(p.height for p in pictures))
    if scale < 1.0:
        pictures = [
            p.resize((max(1, int(p.width * scale)), max(1, int(p.height * scale))), Image.Resampling.BOX)
            for p in pictures
        ]
    width = sum(p.width for p in pictures) + gap * (len(pictures) - 1)
    height = max(p.height for p in pictures)
    sheet = Image.new("L", (width, height), 128)
    x = 0
    for picture in pictures:
        sheet.paste(picture, (x, (height - picture.height) // 2))
        x += picture.width + gap
    return sheet


def display_available() -> bool:
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def run(args: argparse.Namespace) -> int:
    show = args.show or (display_available() and not args.save)
    # Each stage's name with its tensor (kept for the windows) or its grey
    # levels (for the files); a tensor no later stage needs is released early.
    stages: list[tuple[str, q.Tensor | None, np.ndarray | None]] = []

    def stage(name: str, make, *inputs: q.Tensor) -> q.Tensor:
        start = time.perf_counter()
        result = make(*inputs)
        elapsed = time.perf_counter() - start
        values = np.asarray(result)  # a view of the tensor's elements, no copy
        low, high = value_range(values)
        shape = " x ".join(str(d) for d in result.dims)
        print(f"{name:20} {shape:>11}   range {low:7.2f} .. {high:7.2f}   {elapsed * 1e3:8.2f} ms", flush=True)
        stages.append((name, result, None) if show else (name, None, grey_levels(values)))
        return result

    try:
        image = stage("imread", q.imread, args.image)
    except RuntimeError as error:
        print(f"demo: cannot read image '{args.image}': {error}", file=sys.stderr)
        return 2
    if min(image.dims) < min_side(args.blur):
        print(f"demo: image '{args.image}' is too small for {args.blur} blur pass(es)", file=sys.stderr)
        return 2

    blurred = stage("gaussian_blur", lambda t: q.gaussian_blur(t, args.blur), image)
    del image
    gradient = stage("sobel_operator", q.sobel_operator, blurred)
    del blurred
    thin = stage("non_max_suppression", q.non_max_suppression, gradient)
    del gradient
    stage("double_threshold", lambda t: q.double_threshold(t, args.low, args.high), thin)
    edges = stage("hysterisis", lambda t: q.hysterisis(t, args.low, args.high), thin)
    del thin

    edge_values = np.asarray(edges)
    kept, total = int(np.count_nonzero(edge_values == 255.0)), edge_values.size
    del edge_values, edges
    print(f"edge pixels: {kept} of {total} ({100.0 * kept / total:.2f}%)")

    if show:
        try:
            # Every stage gets its own window; the last call waits for a key.
            for number, (name, result, _) in enumerate(stages):
                last = number == len(stages) - 1
                if last:
                    print("showing the stages; press a key in a window to finish", flush=True)
                q.imshow(result, f"{number} {name}", 0 if last else 1)
            return 0
        except RuntimeError as error:
            print(f"demo: cannot show windows ({error}); writing PNG files instead", file=sys.stderr)

    args.out.mkdir(parents=True, exist_ok=True)
    overview = []
    for number, (name, result, levels) in enumerate(stages):
        picture = to_picture(levels if levels is not None else grey_levels(np.asarray(result)))
        stages[number] = (name, None, None)  # the picture holds the grey levels now
        picture.save(args.out / f"{number}_{name}.png", format="PNG", compress_level=PNG_LEVEL)
        if name in ("imread", "sobel_operator", "double_threshold", "hysterisis"):
            overview.append(picture)
    side_by_side(overview).save(args.out / "overview.png", format="PNG", compress_level=PNG_LEVEL)
    print(f"wrote {len(stages)} stage images and overview.png to {args.out}/")
    return 0


def main(argv: list[str] | None = None) -> int:
    return run(parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
