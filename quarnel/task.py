"""One image to one edge map, as a worker does it: read, compute, write, all from paths.

The PNG records what it was made from in three text chunks: the SHA-256 of the
input file's bytes, the options and a format version. An existing output whose
record matches is left alone, so a run that stopped resumes where it stopped.
Outputs appear under their final name only complete: each is written to a
hidden temporary file in its own folder, flushed to disk, then renamed.
"""

from __future__ import annotations

import hashlib
import os
import secrets
import stat
import time

import _quarnel
import quarnel

FORMAT_VERSION = "1"
KEY_SOURCE = "quarnel:source-sha256"
KEY_OPTIONS = "quarnel:options"
KEY_FORMAT = "quarnel:format"
TEMP_SUFFIX = ".quarnel-tmp"

DONE, SKIPPED, FAILED = "done", "skipped", "failed"

# PNG's fastest zlib setting: edge maps are mostly zeros and compress well anyway.
PNG_COMPRESS_LEVEL = 1


def options_text(options: quarnel.Options) -> str:
    return f"blur={options.blur} low={options.low!r} high={options.high!r}"


def make_edge_map(source: str, target: str, out_root: str, options: quarnel.Options,
                  run: str = "") -> tuple[str, str, float]:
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
    side = quarnel.min_side(options.blur)
    if height < side or width < side:
        return FAILED, (f"too small for the chain: {width} x {height} pixels, "
                        f"needs at least {side} x {side} with blur {options.blur}")
    edge_map = quarnel.edges(image, options.blur, options.low, options.high)
    try:
        write_png(target, out_root, quarnel.to_uint8(edge_map), record, run)
    except OSError as error:
        return FAILED, f"cannot write {target}: {error.strerror or error}"
    except ValueError as error:
        return FAILED, f"cannot write {target}: {error}"
    return DONE, ""


def source_digest(path: str) -> str:
    """SHA-256 of a regular file's bytes; anything else (FIFO, device, folder) is refused unopened."""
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
    """The text chunks an earlier run wrote into target, or None when there is no usable PNG."""
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(target, formats=["PNG"]) as picture:
            info = picture.info
            record = {key: info[key] for key in (KEY_SOURCE, KEY_OPTIONS, KEY_FORMAT) if isinstance(info.get(key), str)}
            picture.verify()  # every chunk whole, its checksum right: not cut short by a crash
            return record
    except (OSError, UnidentifiedImageError, SyntaxError, ValueError):
        return None


def temporary_name(name: str, run: str) -> str:
    """A hidden name beside the output's, unique to this write: .NAME.RUN-RANDOM.quarnel-tmp"""
    return f".{name[:120]}.{run}-{secrets.token_hex(6)}{TEMP_SUFFIX}"


def is_temporary_of(name: str, run: str) -> bool:
    return name.startswith(".") and name.endswith(TEMP_SUFFIX) and f".{run}-" in name


def write_png(target: str, out_root: str, pixels, record: dict[str, str], run: str = "") -> None:
    """pixels as an 8-bit grey PNG at target, never partly written, never outside out_root."""
    from PIL import Image, PngImagePlugin

    folder, name = os.path.split(target)
    os.makedirs(folder, exist_ok=True)
    root = os.path.realpath(out_root)
    if not (os.path.realpath(folder) + os.sep).startswith(root.rstrip(os.sep) + os.sep):
        raise ValueError(f"{folder} leads outside {out_root}")
    info = PngImagePlugin.PngInfo()
    for key, value in record.items():
        info.add_text(key, value)
    temporary = os.path.join(folder, temporary_name(name, run))
    # O_EXCL | O_NOFOLLOW: a fresh file of our own, never through a link placed there.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            Image.fromarray(pixels).save(f, format="PNG", pnginfo=info, compress_level=PNG_COMPRESS_LEVEL)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
