"""One image to one edge map, as a worker does it: read, compute, write, all from paths.

The PNG records what it was made from in three text chunks: the SHA-256 of the
input file's bytes (read once: the bytes hashed are the bytes decoded), the
options and a format version. An existing output whose
record matches is left alone, so a run that stopped resumes where it stopped.
Outputs appear under their final name only complete: each is written to a
hidden temporary file in its own folder, then renamed. They are not flushed to
disk one by one (that costs more than the rest of the write): should the
machine itself crash, a map that had not reached the disk fails the checksums
that the skip test verifies on every chunk, and is made again. The PNG is
written and read here, not by an imaging library: the files are simple, and
this way a big map is neither refused as too big nor decoded just to be checked.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import shutil
import struct
import time

import numpy as np
import numpy.typing as npt
from zlib_ng import zlib_ng

import quarnel
from quarnel.image_file import DEFAULT_MAX_PIXELS, ImageFile, ImageTooLarge, SizeUnknown, open_regular
from quarnel.inputs import inside, quoted

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
FORMAT_VERSION = "1"
KEY_SOURCE = "quarnel:source-sha256"
KEY_OPTIONS = "quarnel:options"
KEY_FORMAT = "quarnel:format"
TEMP_SUFFIX = ".quarnel-tmp"
# The rows handed to the PNG compressor at a time, about: a strip that stays in cache.
STRIP_BYTES = 1 << 18

# What became of one input. WARNING: made, from data the decoder had to complete (cut short).
DONE, SKIPPED, FAILED, WARNING = "done", "skipped", "failed", "warning"


def options_text(options: quarnel.Options) -> str:
    """The options as recorded: the default options keep the text they always had (so existing
    outputs stay valid); every option that differs from its default is appended."""
    text = f"blur={options.blur} low={options.low!r} high={options.high!r}"
    defaults = quarnel.Options._field_defaults
    chosen = [f" {name}={value}" for name, value in options.named().items() if value != defaults[name]]
    return text + "".join(chosen)


def make_edge_map(
    source: str,
    target: str,
    out_root: str,
    options: quarnel.Options,
    run: str = "",
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    force: bool = False,
) -> tuple[str, str, float]:
    """(status, reason, seconds) for one input: DONE, SKIPPED, FAILED or WARNING (made, but
    the decoder had to guess part of the picture) with its reason.

    Problems with this one file are returned, not raised, so that they are
    reported with the path and the rest go on: any exception it raises fails
    this input alone. `run` names the run in the temporary file's name, so that
    the run can clear what its killed tasks left. An image whose header declares
    more than max_pixels pixels (None: no budget) is refused before decoding.
    With `force`, an output that an earlier run made from the same content with
    the same options is made again instead of skipped.
    """
    start = time.perf_counter()
    try:
        status, reason = _make(source, target, out_root, options, run, max_pixels, force)
    except MemoryError:
        status, reason = FAILED, "out of memory"
    except Exception as error:  # a fault of ours or of a library on this one file: it fails alone
        status, reason = FAILED, f"unexpected {type(error).__name__}: {error}"
    return status, reason, time.perf_counter() - start


def make_edge_maps(
    pairs: list[tuple[str, str]],
    out_root: str,
    options: quarnel.Options,
    run: str = "",
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    force: bool = False,
) -> list[tuple[str, str, float]]:
    """make_edge_map for each (source, target) in turn: one task for several small images, so
    that the cluster's cost per task is shared among them."""
    return [make_edge_map(source, target, out_root, options, run, max_pixels, force) for source, target in pairs]


def make_edge_maps_and_tell(
    topic: str,
    key: str,
    pairs: list[tuple[str, str]],
    out_root: str,
    options: quarnel.Options,
    run: str = "",
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    force: bool = False,
) -> list[tuple[str, str, float]]:
    """make_edge_maps that, on a Dask worker, also sends [key, outcomes] to the client as an
    event on topic before returning: the client then needs no request of its own to fetch
    the result (about half the cluster's CPU per task). The result stays the same, for a
    client that missed the event."""
    outcomes = make_edge_maps(pairs, out_root, options, run, max_pixels, force)
    from distributed import get_worker

    try:
        worker = get_worker()
    except ValueError:  # not on a worker
        return outcomes
    worker.log_event(topic, [key, outcomes])
    return outcomes


def _make(
    source: str,
    target: str,
    out_root: str,
    options: quarnel.Options,
    run: str,
    max_pixels: int | None,
    force: bool,
) -> tuple[str, str]:
    try:
        image_file = ImageFile(source)
    except IsADirectoryError:
        return FAILED, "not a regular file"  # kept: the command's words for a folder given as a file
    except OSError as error:
        return FAILED, f"cannot read: {error.strerror or error}"
    except ValueError as error:
        return FAILED, str(error)
    with image_file:
        record = {KEY_SOURCE: image_file.sha256(), KEY_OPTIONS: options_text(options), KEY_FORMAT: FORMAT_VERSION}
        if not force and read_record(target) == record:
            return SKIPPED, ""
        pixels, refused = _decoded(image_file, max_pixels)
        if pixels is None:
            return FAILED, refused
        guessed = image_file.guessed_end()
    height, width = pixels.shape
    side = options.min_side()
    if height < side or width < side:
        smoothing = f"blur {options.blur}" if options.sigma is None else f"sigma {options.sigma!r}"
        return FAILED, (
            f"too small for the chain: {width} x {height} pixels, needs at least {side} x {side} with {smoothing}"
        )
    edge_map = quarnel._edge_map_bytes(pixels, options)
    try:
        write_png(target, out_root, edge_map, record, run)
    except OSError as error:
        return FAILED, f"cannot write {quoted(target)}: {error.strerror or error}"
    except ValueError as error:
        return FAILED, f"cannot write {quoted(target)}: {error}"
    return (WARNING, guessed) if guessed else (DONE, "")


def _decoded(image_file: ImageFile, max_pixels: int | None) -> tuple[np.ndarray | None, str]:
    """(the pixels at the depth the file stores, ""), or (None, why not) when the image is too
    large or does not decode."""
    try:
        image_file.check_pixels(max_pixels)
    except ImageTooLarge as error:
        return None, f"too large: {error} (--max-pixels)"
    except SizeUnknown as error:
        return None, f"not a readable image ({error}; --max-pixels none decodes it unchecked)"
    try:
        return image_file.decode_gray(keep_depth=True), ""
    except RuntimeError as error:
        return None, f"not a readable image ({error})"


def read_record(target: str) -> dict[str, str] | None:
    """The record an earlier run wrote into target, or None unless target is a whole PNG: its
    signature, then chunks up to IEND at the very end, each with its checksum right. Checksums,
    not decoding, so that a big map is checked at the speed of reading it."""
    try:
        data = _read_regular_file(target)
    except (OSError, ValueError):
        return None
    if not data.startswith(PNG_SIGNATURE):
        return None
    text = {}
    position = len(PNG_SIGNATURE)
    while position + 12 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, position)
        body_end = position + 8 + length
        if body_end + 4 > len(data):
            return None
        body = data[position + 8 : body_end]
        if zlib_ng.crc32(body, zlib_ng.crc32(kind)) != struct.unpack_from(">I", data, body_end)[0]:
            return None
        if kind == b"tEXt":
            key, _, value = body.partition(b"\0")
            text[key.decode("latin-1")] = value.decode("latin-1")
        position = body_end + 4
        if kind == b"IEND":
            if position != len(data):
                return None
            return {key: text[key] for key in (KEY_SOURCE, KEY_OPTIONS, KEY_FORMAT) if key in text}
    return None


def _read_regular_file(path: str) -> bytes:
    """A regular file's bytes; a FIFO or device placed there is refused without waiting on it."""
    with open(open_regular(path), "rb") as f:
        return f.read()


def temporary_name(name: str, run: str) -> str:
    """A hidden name beside the output's, unique to this write: .NAME.RUN-RANDOM.quarnel-tmp"""
    return f".{name[:120]}.{run}-{secrets.token_hex(6)}{TEMP_SUFFIX}"


def is_temporary_of(name: str, run: str) -> bool:
    return name.startswith(".") and name.endswith(TEMP_SUFFIX) and f".{run}-" in name


def remove_stale_temporaries(folders: set[str], run: str, before: float) -> None:
    """Temporaries left in these folders by killed writes (PNG files and map stores alike): this
    run's own (all its tasks are over), and any older than this run. Newer ones of another run are
    left to it."""
    for folder in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            if not (entry.name.startswith(".") and entry.name.endswith(TEMP_SUFFIX)):
                continue
            with contextlib.suppress(OSError):
                if is_temporary_of(entry.name, run) or entry.stat(follow_symlinks=False).st_mtime < before:
                    _remove_temporary(entry)


def _remove_temporary(entry: os.DirEntry[str]) -> None:
    if entry.is_dir(follow_symlinks=False):
        shutil.rmtree(entry.path)
    elif entry.is_file(follow_symlinks=False):
        os.unlink(entry.path)


def write_png(target: str, out_root: str, pixels: npt.NDArray[np.uint8], record: dict[str, str], run: str = "") -> None:
    """pixels as an 8-bit grey PNG at target, never partly written, never outside out_root."""
    folder, name = os.path.split(target)
    data = encode_png(pixels, record)
    folder_fd = _output_folder(out_root, folder)
    try:
        temporary = temporary_name(name, run)
        # O_EXCL | O_NOFOLLOW: a fresh file of our own, never through a link placed there.
        fd = os.open(
            temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666, dir_fd=folder_fd
        )
        try:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view) :]
            finally:
                os.close(fd)
            os.replace(temporary, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary, dir_fd=folder_fd)
            raise
    finally:
        os.close(folder_fd)


def _output_folder(out_root: str, folder: str) -> int:
    """A descriptor of folder, a folder inside out_root, made one level at a time. Each level
    is created only inside the one above it once that one is open and its real path (from
    the descriptor, so a link swapped in meanwhile cannot mislead) lies inside out_root:
    a link out of out_root never gets a folder made through it."""
    relative = os.path.relpath(folder, out_root)
    parts = [] if relative == os.curdir else relative.split(os.sep)
    if os.pardir in parts or os.path.isabs(relative):
        raise ValueError(f"{quoted(folder)} leads outside {quoted(out_root)}")
    os.makedirs(out_root, exist_ok=True)  # the folder the user chose: made as given
    fd = os.open(out_root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        root = _real_path_of(fd)
        for part in parts:
            with contextlib.suppress(FileExistsError):
                os.mkdir(part, 0o777, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
            os.close(fd)
            fd = inner
            real = _real_path_of(fd)
            if not inside(real, root):
                raise ValueError(f"{quoted(folder)} leads outside {quoted(out_root)}")
    except BaseException:
        os.close(fd)
        raise
    return fd


def _real_path_of(fd: int) -> str:
    return os.readlink(f"/proc/self/fd/{fd}")


def encode_png(pixels: npt.NDArray[np.uint8], text: dict[str, str]) -> bytes:
    """A PNG of a 2-D uint8 array: 8-bit grey, no row filter, text chunks before the pixels.

    Edge maps are long runs of 0 with thin lines of 255: the run-length strategy
    compresses them as well as the slowest setting, at the fastest speed. zlib-ng
    gives the very bytes zlib gives here, in a quarter of the time.

    The rows go to the compressor a strip at a time (the same stream: nothing
    is flushed between strips), so that no second copy of a large map is made.
    """
    height, width = pixels.shape
    strip = max(1, min(height, STRIP_BYTES // (width + 1)))
    rows = np.empty((strip, width + 1), np.uint8)
    rows[:, 0] = 0  # each row starts with its filter type: none
    compressor = zlib_ng.compressobj(6, zlib_ng.DEFLATED, 15, 9, zlib_ng.Z_RLE)
    pieces = []
    for top in range(0, height, strip):
        part = pixels[top : top + strip]
        rows[: len(part), 1:] = part
        pieces.append(compressor.compress(rows[: len(part)]))
    pieces.append(compressor.flush())
    compressed = b"".join(pieces)
    parts = [PNG_SIGNATURE, _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))]
    parts += [_chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1")) for key, value in text.items()]
    parts += [_chunk(b"IDAT", compressed), _chunk(b"IEND", b"")]
    return b"".join(parts)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib_ng.crc32(data, zlib_ng.crc32(kind)))
