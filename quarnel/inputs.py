"""Which files a batch run reads, and where each edge map goes under the output folder.

Every INPUT has a base folder, and an image's output path is its path relative to
that base, under the output folder, with ".png" appended to its full name
(photos/2019/cat.jpg -> OUT/2019/cat.jpg.png), so that cat.jpg and cat.png of
one folder never share an output:

- a folder is its own base: its images, found recursively, mirror its tree;
- a file's base is its folder: it maps to OUT/<name>.png;
- a glob pattern's base is its leading part without wildcards ("photos/*/*.jpg"
  -> "photos"); matching folders are searched like folders, matching files are
  taken whatever their name.

Inside folders only files with an image suffix are taken; hidden files and
folders (name starting with ".") are passed over, and symbolic links to folders
are not entered (no cycles, no escape from the tree). A file reached twice (by
two inputs, or a link) is done once. Two different files that map to one output
keep the first in input order; the later ones are reported. Nothing under the
output folder itself is ever taken as an input.
"""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass, field

# Suffixes of the formats OpenCV's imread decodes.
IMAGE_SUFFIXES = frozenset({
    ".bmp", ".dib", ".jpeg", ".jpg", ".jpe", ".jp2", ".png", ".webp", ".avif", ".pbm", ".pgm",
    ".ppm", ".pxm", ".pnm", ".pfm", ".sr", ".ras", ".tiff", ".tif", ".exr", ".hdr", ".pic", ".gif",
})


@dataclass(frozen=True)
class Job:
    """One image to turn into an edge map: absolute input and output paths, and the input as found."""

    source: str
    target: str
    shown: str


@dataclass
class Plan:
    jobs: list[Job] = field(default_factory=list)
    # (path as the user sees it, reason) for inputs refused before any work.
    refused: list[tuple[str, str]] = field(default_factory=list)
    ignored: int = 0  # files in folders without an image suffix


def is_image_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES


def plan(inputs: list[str], out: str) -> Plan:
    """The jobs for INPUT... under out, in input order, each output strictly inside out."""
    out_abs = os.path.abspath(out)
    out_real = os.path.realpath(out_abs)
    result = Plan()
    seen_sources: set[str] = set()
    target_owner: dict[str, str] = {}

    def add(path: str, base: str) -> None:
        relative = os.path.relpath(os.path.abspath(path), os.path.abspath(base))
        parts = relative.split(os.sep)
        if os.path.isabs(relative) or relative in (".", "") or os.pardir in parts:
            result.refused.append((path, f"lies outside its input folder {base}"))
            return
        real = os.path.realpath(path)
        if _inside(real, out_real):
            result.ignored += 1  # our own output, or something placed among it
            return
        if real in seen_sources:
            return
        seen_sources.add(real)
        target = os.path.join(out_abs, relative + ".png")
        if target in target_owner:
            result.refused.append((path, f"its output {target} is already made from {target_owner[target]}"))
            return
        target_owner[target] = path
        result.jobs.append(Job(os.path.abspath(path), target, path))

    def add_folder(folder: str, base: str) -> None:
        if _inside(os.path.realpath(folder), out_real):
            return
        for here, folders, files in os.walk(folder, onerror=lambda error: result.refused.append(
                (error.filename or folder, error.strerror or str(error)))):
            # Sorted, for a stable order; hidden, linked and output folders are not entered.
            folders[:] = sorted(name for name in folders if not name.startswith(".")
                                and not os.path.islink(os.path.join(here, name))
                                and not _inside(os.path.realpath(os.path.join(here, name)), out_real))
            for name in sorted(files):
                if name.startswith("."):
                    continue
                if not is_image_name(name):
                    result.ignored += 1
                    continue
                add(os.path.join(here, name), base)

    for given in inputs:
        if glob.has_magic(given):
            matches = sorted(glob.glob(given, recursive=True))
            if not matches:
                result.refused.append((given, "matches no file"))
                continue
            base = _glob_base(given)
            for match in matches:
                if os.path.isdir(match):
                    add_folder(match, base)
                else:
                    add(match, base)
        elif os.path.isdir(given):
            add_folder(given, given)
        elif os.path.lexists(given):
            add(given, os.path.dirname(given) or os.curdir)
        else:
            result.refused.append((given, "no such file or folder"))
    return result


def _glob_base(pattern: str) -> str:
    """The leading folders of a pattern that hold no wildcard."""
    head = pattern
    while glob.has_magic(head):
        head = os.path.dirname(head)
    return head or os.curdir


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)
