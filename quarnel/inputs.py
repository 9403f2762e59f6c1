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
IMAGE_SUFFIXES = frozenset(
    {
        ".bmp",
        ".dib",
        ".jpeg",
        ".jpg",
        ".jpe",
        ".jp2",
        ".png",
        ".webp",
        ".avif",
        ".pbm",
        ".pgm",
        ".ppm",
        ".pxm",
        ".pnm",
        ".pfm",
        ".sr",
        ".ras",
        ".tiff",
        ".tif",
        ".exr",
        ".hdr",
        ".pic",
        ".gif",
    }
)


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
    out_prefix = os.path.join(os.path.abspath(out), "")  # with its trailing separator
    out_real = os.path.realpath(out)
    result = Plan()
    seen_sources: set[str] = set()
    target_owner: dict[str, str] = {}

    def add(path: str, base: str) -> None:
        absolute = os.path.abspath(path)
        relative = os.path.relpath(absolute, os.path.abspath(base))
        if os.path.isabs(relative) or relative in (".", "") or os.pardir in relative.split(os.sep):
            result.refused.append((path, f"lies outside its input folder {base}"))
            return
        take(path, absolute, relative, os.path.realpath(path))

    def take(path: str, absolute: str, relative: str, real: str) -> None:
        if _inside(real, out_real):
            result.ignored += 1  # our own output, or something placed among it
            return
        if real in seen_sources:
            return
        seen_sources.add(real)
        target = out_prefix + relative + ".png"
        if target in target_owner:
            result.refused.append((path, f"its output {target} is already made from {target_owner[target]}"))
            return
        target_owner[target] = path
        result.jobs.append(Job(absolute, target, path))

    def add_folder(folder: str, base: str) -> None:
        # Depth first, each folder's files before its subfolders, names sorted: a stable order.
        # Paths are worked out once per folder, not per file: a million files are listed quickly.
        absolute_base = os.path.abspath(base)
        stack = [folder]
        while stack:
            here = stack.pop()
            real_here = os.path.realpath(here)
            if _inside(real_here, out_real):
                continue
            absolute_here = os.path.abspath(here)
            relative_here = os.path.relpath(absolute_here, absolute_base)
            if os.pardir in relative_here.split(os.sep) or os.path.isabs(relative_here):
                result.refused.append((here, f"lies outside its input folder {base}"))
                continue
            prefix = "" if relative_here == os.curdir else relative_here + os.sep
            try:
                with os.scandir(here) as listing:
                    entries = sorted(listing, key=lambda entry: entry.name)
            except OSError as error:
                result.refused.append((here, error.strerror or str(error)))
                continue
            subfolders = []
            for entry in entries:
                name = entry.name
                if name.startswith("."):
                    continue  # hidden, our temporary files among them
                link = entry.is_symlink()
                if entry.is_dir(follow_symlinks=False):
                    subfolders.append(entry.path)
                elif link and entry.is_dir():
                    continue  # a link to a folder is not entered: no cycles, no escape
                elif not is_image_name(name):
                    result.ignored += 1
                else:
                    real = os.path.realpath(entry.path) if link else real_here + os.sep + name
                    take(entry.path, absolute_here + os.sep + name, prefix + name, real)
            stack.extend(reversed(subfolders))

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
