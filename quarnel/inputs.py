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
are not entered, neither in a folder's search nor by a pattern's wildcards
(no cycles, no escape from the tree); links to files are read. A link that
loops is reported, never followed. A file reached twice (by two inputs, or a
link) is done once. Two different files that map to one output (also through
a link inside the output folder, or a file's output that another's needs as a
folder) keep the first in input order; the later ones are reported. Nothing
under the output folder itself is ever taken as an input.
"""

from __future__ import annotations

import errno
import fnmatch
import glob
import os
from collections.abc import Iterator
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
    """One image to turn into an edge map: absolute input and output paths, the input as found
    and the output under --out as given."""

    source: str
    target: str
    shown: str
    shown_target: str = ""


# Why a file found in a folder is passed over.
NO_IMAGE_SUFFIX = "no image suffix"
UNDER_OUT = "under --out"


@dataclass
class Plan:
    jobs: list[Job] = field(default_factory=list)
    # (path as the user sees it, reason) for inputs refused before any work.
    refused: list[tuple[str, str]] = field(default_factory=list)
    # (path as found, why) for files passed over: without an image suffix, or under --out.
    passed_over: list[tuple[str, str]] = field(default_factory=list)

    @property
    def ignored(self) -> int:
        """How many files were passed over."""
        return len(self.passed_over)


def is_image_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES


def plan(inputs: list[str], out: str) -> Plan:
    """The jobs for INPUT... under out, in input order, each output strictly inside out."""
    planner = _Planner(out)
    for given in inputs:
        planner.add_given(given)
    return planner.result


class _Planner:
    """Builds a Plan input by input: each source taken once, each refusal reported once."""

    def __init__(self, out: str) -> None:
        self.out = out  # as given, for the outputs' names as the user sees them
        self.out_prefix = os.path.join(os.path.abspath(out), "")  # with its trailing separator
        self.out_real = os.path.realpath(out)
        self.result = Plan()
        self.seen_sources: set[str] = set()
        self.refused: set[str] = set()
        self.outputs = _Outputs(self.out_real)

    def add_given(self, given: str) -> None:
        """One INPUT: a pattern, a folder or a file."""
        if glob.has_magic(given):
            base = _glob_base(given)
            matches = sorted(set(_matches(given)))
            if not matches:
                self.refuse(given, "matches no file")
            for match in matches:
                if os.path.isdir(match) and not _is_store_name(os.path.basename(match), match):
                    self.add_folder(match, base)
                else:
                    self.add(match, base)
        elif os.path.isdir(given) and not _is_store_name(os.path.basename(os.path.normpath(given)), given):
            self.add_folder(given, given)
        elif os.path.lexists(given):
            self.add(given, os.path.dirname(given) or os.curdir)
        else:
            self.refuse(given, "no such file or folder")

    def refuse(self, path: str, reason: str) -> None:
        absolute = os.path.abspath(path)
        if absolute not in self.refused:  # reached twice, reported once
            self.refused.add(absolute)
            self.result.refused.append((path, reason))

    def pass_over(self, path: str, reason: str) -> None:
        """A file that is not an input: without an image suffix, or under the output folder."""
        self.result.passed_over.append((path, reason))

    def add(self, path: str, base: str) -> None:
        absolute = os.path.abspath(path)
        relative = os.path.relpath(absolute, os.path.abspath(base))
        if os.path.isabs(relative) or relative in (".", "") or os.pardir in relative.split(os.sep):
            self.refuse(path, f"lies outside its input folder {quoted(base)}")
            return
        try:
            real = os.path.realpath(path, strict=True)
        except OSError as error:
            self.refuse(path, _unreachable(error))
            return
        self.take(path, absolute, relative, real)

    def take(self, path: str, absolute: str, relative: str, real: str) -> None:
        if inside(real, self.out_real):
            self.pass_over(path, UNDER_OUT)  # our own output, or something placed among it
            return
        if real in self.seen_sources:
            return
        self.seen_sources.add(real)
        target = self.out_prefix + relative + ".png"
        clash = self.outputs.claim(target, path)
        if clash:
            self.refuse(path, clash)
            return
        self.result.jobs.append(Job(absolute, target, path, os.path.join(self.out, relative + ".png")))

    def add_folder(self, folder: str, base: str) -> None:
        # Depth first, each folder's files before its subfolders, names sorted: a stable order.
        # Paths are worked out once per folder, not per file: a million files are listed quickly.
        absolute_base = os.path.abspath(base)
        stack = [folder]
        while stack:
            stack.extend(reversed(self._add_files_of(stack.pop(), base, absolute_base)))

    def _add_files_of(self, here: str, base: str, absolute_base: str) -> list[str]:
        """Adds the files of one folder; returns its subfolders."""
        real_here = os.path.realpath(here)
        if inside(real_here, self.out_real):
            return []
        absolute_here = os.path.abspath(here)
        relative_here = os.path.relpath(absolute_here, absolute_base)
        if os.pardir in relative_here.split(os.sep) or os.path.isabs(relative_here):
            self.refuse(here, f"lies outside its input folder {quoted(base)}")
            return []
        prefix = "" if relative_here == os.curdir else relative_here + os.sep
        try:
            entries = _listing(here)
        except OSError as error:
            self.refuse(here, error.strerror or str(error))
            return []
        subfolders = []
        for entry in entries:
            if entry.name.startswith("."):
                continue  # hidden, our temporary files among them
            if not entry.is_dir(follow_symlinks=False):
                self._add_entry(entry, absolute_here + os.sep, prefix, real_here + os.sep)
            elif _is_store_name(entry.name, entry.path):  # a Zarr image, read chunk by chunk
                self.take(
                    entry.path,
                    absolute_here + os.sep + entry.name,
                    prefix + entry.name,
                    real_here + os.sep + entry.name,
                )
            else:
                subfolders.append(entry.path)
        return subfolders

    def _add_entry(self, entry: os.DirEntry[str], absolute_here: str, prefix: str, real_here: str) -> None:
        """A file (or a link) found in a folder; the folder's paths end with a separator."""
        name = entry.name
        if not entry.is_symlink():
            real = real_here + name
        else:
            try:
                real = os.path.realpath(entry.path, strict=True)
            except OSError as error:
                if is_image_name(name):
                    self.refuse(entry.path, _unreachable(error))
                else:
                    self.pass_over(entry.path, NO_IMAGE_SUFFIX)
                return
            if os.path.isdir(real):
                return  # a link to a folder is not entered: no cycles, no escape
        if not is_image_name(name):
            self.pass_over(entry.path, NO_IMAGE_SUFFIX)
        else:
            self.take(entry.path, absolute_here + name, prefix + name, real)


def _is_store_name(name: str, path: str) -> bool:
    """A folder named *.zarr that holds a Zarr store is an image, not a folder to search."""
    from quarnel.chunked_files import STORE_SUFFIX, is_store

    return name.lower().endswith(STORE_SUFFIX) and is_store(path)


def quoted(path: str) -> str:
    """A path as it is when it prints as one plain line; else quoted and escaped as a Python
    string literal is, so that a newline or an undecodable byte cannot break a report line."""
    if path.isprintable() and not path.startswith(("'", '"')):
        return path
    return repr(path)


class _Outputs:
    """The outputs claimed so far, by their real path (a link inside the output folder may
    lead two names to one file), and the folders that they need."""

    def __init__(self, out_real: str) -> None:
        self.out_real = out_real
        self.owners: dict[str, str] = {}  # real output path -> input that makes it
        self.folders: set[str] = set()  # real folders that hold outputs
        self.real_folders: dict[str, str] = {}  # output folder as named -> its real path

    def claim(self, target: str, path: str) -> str:
        """Claims target for the input path; returns why it cannot be, or ""."""
        folder, name = os.path.split(target)
        real_folder = self.real_folders.get(folder)
        if real_folder is None:
            real_folder = self.real_folders[folder] = os.path.realpath(folder)
        if not inside(real_folder, self.out_real):
            return f"its output folder {quoted(folder)} leads outside --out"
        real = os.path.join(real_folder, name)
        if real in self.owners:
            return f"its output {quoted(target)} is already made from {quoted(self.owners[real])}"
        if real in self.folders:
            return f"its output {quoted(target)} is a folder that other outputs need"
        clash = self._claim_folder(real_folder)
        if clash:
            return f"its output needs the folder {quoted(clash)}, the output of {quoted(self.owners[clash])}"
        self.owners[real] = path
        return ""

    def _claim_folder(self, real_folder: str) -> str:
        """Marks real_folder and those above it (up to the output folder) as needed; returns the
        first of them that is already an output file, or ""."""
        chain = []
        here = real_folder
        while here not in self.folders and here != self.out_real and inside(here, self.out_real):
            if here in self.owners:
                return here
            chain.append(here)
            here = os.path.dirname(here)
        self.folders.update(chain)
        return ""


def _unreachable(error: OSError) -> str:
    if error.errno == errno.ELOOP:
        return "a link that loops"
    return f"cannot read: {error.strerror or error}"


def _listing(folder: str) -> list[os.DirEntry[str]]:
    with os.scandir(folder) as listing:
        return sorted(listing, key=lambda entry: entry.name)


def _matches(pattern: str) -> Iterator[str]:
    """The paths a glob pattern matches, as glob.glob(recursive=True) finds them (hidden names
    only where the pattern's part starts with "."), except that wildcards never enter a link to
    a folder, nor take one: no cycles, no escape from the tree. Parts written without
    wildcards are followed as written."""
    head = _literal_head(pattern)
    return _expand(head, [part for part in pattern[len(head) :].split(os.sep) if part])


def _expand(folder: str, parts: list[str]) -> Iterator[str]:
    if not parts:
        yield folder
        return
    part, rest = parts[0], parts[1:]
    if not glob.has_magic(part):
        path = os.path.join(folder, part)
        if os.path.isdir(path) if rest else os.path.lexists(path):
            yield from _expand(path, rest)
        return
    try:
        entries = _listing(folder or os.curdir)
    except OSError:
        return
    if part == "**":
        yield from _expand_any_depth(folder, parts, entries)
    else:
        yield from _expand_wildcard(folder, part, rest, entries)


def _expand_any_depth(folder: str, parts: list[str], entries: list[os.DirEntry[str]]) -> Iterator[str]:
    """parts[0] is "**": no folder at all, or any number of them below folder."""
    rest = parts[1:]
    if folder or rest:
        yield from _expand(folder, rest)  # no folder at all
    for entry in entries:
        if entry.name.startswith("."):
            continue
        if entry.is_dir(follow_symlinks=False):
            yield from _expand(entry.path if folder else entry.name, parts)
        elif not rest and not _is_link_to_folder(entry):
            yield entry.path if folder else entry.name


def _expand_wildcard(folder: str, part: str, rest: list[str], entries: list[os.DirEntry[str]]) -> Iterator[str]:
    for entry in entries:
        if entry.name.startswith(".") and not part.startswith("."):
            continue
        if not fnmatch.fnmatchcase(entry.name, part) or _is_link_to_folder(entry):
            continue
        path = entry.path if folder else entry.name
        if not rest:
            yield path
        elif entry.is_dir(follow_symlinks=False):
            yield from _expand(path, rest)


def _is_link_to_folder(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_symlink() and entry.is_dir()
    except OSError:  # a link that loops: taken, and reported as such
        return False


def _glob_base(pattern: str) -> str:
    """The leading folders of a pattern that hold no wildcard."""
    return _literal_head(pattern) or os.curdir


def _literal_head(pattern: str) -> str:
    """The pattern's leading folders without a wildcard, as written ("" when there are none)."""
    head = pattern
    while glob.has_magic(head):
        head = os.path.dirname(head)
    return head


def inside(path: str, folder: str) -> bool:
    """Whether path is folder or lies below it (both real, absolute paths)."""
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)
