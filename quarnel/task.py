"""One image to one edge map, as a worker does it: read, compute, write, all from paths.

The PNG records what it was made from in three text chunks: the SHA-256 of the
input file's bytes, the options and a format version. An existing output whose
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

import hashlib
import os
import secrets
import stat
import struct
import time
import zlib

import _quarnel
import numpy as np

import quarnel

FORMAT_VERSION = "1"
KEY_SOURCE = "quarnel:source-sha256"
KEY_OPTIONS = "quarnel:options"
KEY_FORMAT = "quarnel:format"
TEMP_SUFFIX = ".quarnel-tmp"

DONE, SKIPPED, FAILED = "done", "skipped", "failed"


def options_text(options: quarnel.Options) -> str:
    """The options as recorded: the default options keep the text they always had (so existing
    outputs stay valid); every option that differs from its default is appended."""
    text = f"blur={options.blur} low={options.low!r} high={options.high!r}"
    defaults = quarnel.Options._field_defaults
    chosen = [f" {name}={value}" for name, value in options.named().items() if value != defaults[name]]
    return text + "".join(chosen)


def make_edge_map(
    source: str, target: str, out_root: str, options: quarnel.Options, run: str = ""
) -> tuple[str, str, float]:
    """(status, reason, seconds) for one input: DONE, SKIPPED, or FAILED with its reason.

    Problems with this one file are returned, not raised, so that they are
    reported with the path and the rest go on. `run` names the run in the
    temporary file's name, so that the run can clear what its killed tasks left.
    """
    start = time.perf_counter()
    try:
        status, reason = _make(source, target, out_root, options, run)
    except MemoryError:
        status, reason = FAILED, "out of memory"
    return status, reason, time.perf_counter() - start


def make_edge_maps(
    pairs: list[tuple[str, str]], out_root: str, options: quarnel.Options, run: str = ""
) -> list[tuple[str, str, float]]:
    """make_edge_map for each (source, target) in turn: one task for several small images, so
    that the cluster's cost per task is shared among them."""
    return [make_edge_map(source, target, out_root, options, run) for source, target in pairs]


def _make(source: str, target: str, out_root: str, options: quarnel.Options, run: str) -> tuple[str, str]:
    try:
        digest = source_digest(source)
    except OSError as error:
        return FAILED, f"cannot read: {error.strerror or error}"
    except ValueError as error:
        return FAILED, str(error)
    record = {KEY_SOURCE: digest, KEY_OPTIONS: options_text(options), KEY_FORMAT: FORMAT_VERSION}
    if read_record(target) == record:
        return SKIPPED, ""
    try:
        image = _quarnel.imread(source)
    except RuntimeError as error:
        return FAILED, f"not a readable image ({error})"
    height, width = image.dims
    side = options.shrink() + 1
    if height < side or width < side:
        smoothing = f"blur {options.blur}" if options.sigma is None else f"sigma {options.sigma!r}"
        return FAILED, (
            f"too small for the chain: {width} x {height} pixels, needs at least {side} x {side} with {smoothing}"
        )
    edge_map = quarnel.edges(image, options.blur, options.low, options.high, **options.named())
    try:
        write_png(target, out_root, quarnel.to_uint8(edge_map), record, run)
    except OSError as error:
        return FAILED, f"cannot write {target}: {error.strerror or error}"
    except ValueError as error:
        return FAILED, f"cannot write {target}: {error}"
    return DONE, ""


def source_digest(path: str) -> str:
    """SHA-256 of a regular file's bytes; anything else (FIFO, device, folder) is refused unread."""
    # O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused just after.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("not a regular file")
        if status.st_size == 0:
            raise ValueError("empty file")
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
    finally:
        os.close(fd)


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
        if zlib.crc32(body, zlib.crc32(kind)) != struct.unpack_from(">I", data, body_end)[0]:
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
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("not a regular file")
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def temporary_name(name: str, run: str) -> str:
    """A hidden name beside the output's, unique to this write: .NAME.RUN-RANDOM.quarnel-tmp"""
    return f".{name[:120]}.{run}-{secrets.token_hex(6)}{TEMP_SUFFIX}"


def is_temporary_of(name: str, run: str) -> bool:
    return name.startswith(".") and name.endswith(TEMP_SUFFIX) and f".{run}-" in name


def write_png(target: str, out_root: str, pixels, record: dict[str, str], run: str = "") -> None:
    """pixels as an 8-bit grey PNG at target, never partly written, never outside out_root."""
    folder, name = os.path.split(target)
    os.makedirs(folder, exist_ok=True)
    root = os.path.realpath(out_root)
    if not (os.path.realpath(folder) + os.sep).startswith(root.rstrip(os.sep) + os.sep):
        raise ValueError(f"{folder} leads outside {out_root}")
    data = encode_png(pixels, record)
    temporary = os.path.join(folder, temporary_name(name, run))
    # O_EXCL | O_NOFOLLOW: a fresh file of our own, never through a link placed there.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), 0o666)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
        finally:
            os.close(fd)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def encode_png(pixels, text: dict[str, str]) -> bytes:
    """A PNG of a 2-D uint8 array: 8-bit grey, no row filter, text chunks before the pixels.

    Edge maps are long runs of 0 with thin lines of 255: zlib's run-length strategy
    compresses them as well as its slowest setting, at its fastest speed.
    """
    height, width = pixels.shape
    rows = np.zeros((height, width + 1), np.uint8)  # each row starts with its filter type, 0
    rows[:, 1:] = pixels
    compressor = zlib.compressobj(6, zlib.DEFLATED, 15, 9, zlib.Z_RLE)
    compressed = compressor.compress(rows) + compressor.flush()
    parts = [PNG_SIGNATURE, _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))]
    parts += [_chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1")) for key, value in text.items()]
    parts += [_chunk(b"IDAT", compressed), _chunk(b"IEND", b"")]
    return b"".join(parts)


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(data, zlib.crc32(kind)))
