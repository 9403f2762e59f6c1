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

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_IMAGE = ROOT / "data" / "astronaut.png"
DEFAULT_OUTPUT = Path("demo-output")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="demo.sh",
        description="Edge detection with _quarnel: blur, Sobel gradient, non-maximum suppression, "
        "double threshold and hysteresis.",
    )
    parser.add_argument("image", nargs="?", default=str(DEFAULT_IMAGE),
                        help="image file to read as grayscale (default: the shipped photograph)")
    parser.add_argument("--blur", type=int, default=1, metavar="N",
                        help="number of 5x5 Gaussian blur passes (default: 1)")
    parser.add_argument("--low", type=float, default=20.0,
                        help="weak-edge threshold on the 0-255 gradient scale (default: 20)")
    parser.add_argument("--high", type=float, default=50.0,
                        help="strong-edge threshold on the 0-255 gradient scale (default: 50)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUTPUT, metavar="DIR",
                        help=f"folder for the PNG files (default: {DEFAULT_OUTPUT})")
    view = parser.add_mutually_exclusive_group()
    view.add_argument("--save", action="store_true",
                      help="write PNG files even when a display is present")
    view.add_argument("--show", action="store_true",
                      help="show windows (fails without a display)")
    args = parser.parse_args(argv)
    if args.blur < 1:
        parser.error("--blur must be at least 1")
    if not (0 <= args.low <= args.high):
        parser.error("thresholds must satisfy 0 <= --low <= --high")
    return args


def tensor_rows(t: q.Tensor) -> list[list[float]]:
    """The values of a rank-2 tensor as rows of Python floats."""
    rows, cols = t.dims
    get = t.get
    return [[get(i, j) for j in range(cols)] for i in range(rows)]


def value_range(rows: list[list[float]]) -> tuple[float, float]:
    finite = [v for row in rows for v in row if not math.isnan(v)]
    return (min(finite), max(finite)) if finite else (math.nan, math.nan)


def to_byte(v: float) -> int:
    """The grey level a window shows for v: truncation and wrap-around, NaN as 0."""
    if not math.isfinite(v) or not (-2147483648.0 <= v < 2147483648.0):
        return 0
    return int(v) & 0xFF


def to_picture(rows: list[list[float]]):
    from PIL import Image  # the encoder is only needed when files are written

    height, width = len(rows), len(rows[0]) if rows else 0
    return Image.frombytes("L", (width, height), bytes(to_byte(v) for row in rows for v in row))


def side_by_side(pictures, gap: int = 8):
    """One picture of the given ones in a row, centred vertically on a grey ground."""
    from PIL import Image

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
    # Each stage's tensor and its values, read out once.
    stages: list[tuple[str, q.Tensor, list[list[float]]]] = []

    def stage(name: str, make):
        start = time.perf_counter()
        result = make()
        elapsed = time.perf_counter() - start
        rows = tensor_rows(result)
        low, high = value_range(rows)
        shape = " x ".join(str(d) for d in result.dims)
        print(f"{name:20} {shape:>11}   range {low:7.2f} .. {high:7.2f}   {elapsed * 1e3:8.2f} ms", flush=True)
        stages.append((name, result, rows))
        return result, rows

    try:
        image, _ = stage("imread", lambda: q.imread(args.image))
    except RuntimeError as error:
        print(f"demo: cannot read image '{args.image}': {error}", file=sys.stderr)
        return 2
    if min(image.dims) < 4 * args.blur + 3:
        print(f"demo: image '{args.image}' is too small for {args.blur} blur pass(es)", file=sys.stderr)
        return 2

    blurred, _ = stage("gaussian_blur", lambda: q.gaussian_blur(image, args.blur))
    gradient, _ = stage("sobel_operator", lambda: q.sobel_operator(blurred))
    thin, _ = stage("non_max_suppression", lambda: q.non_max_suppression(gradient))
    stage("double_threshold", lambda: q.double_threshold(thin, args.low, args.high))
    _, edge_rows = stage("hysterisis", lambda: q.hysterisis(thin, args.low, args.high))

    edges = sum(1 for row in edge_rows for v in row if v == 255.0)
    total = sum(len(row) for row in edge_rows)
    print(f"edge pixels: {edges} of {total} ({100.0 * edges / total:.2f}%)")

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
    pictures = {}
    for number, (name, _, rows) in enumerate(stages):
        pictures[name] = to_picture(rows)
        pictures[name].save(args.out / f"{number}_{name}.png", format="PNG")
    overview = [pictures[name] for name in ("imread", "sobel_operator", "double_threshold", "hysterisis")]
    side_by_side(overview).save(args.out / "overview.png", format="PNG")
    print(f"wrote {len(stages)} stage images and overview.png to {args.out}/")
    return 0


def main(argv: list[str] | None = None) -> int:
    return run(parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
