"""An image file read once: the bytes that are hashed are the bytes that are decoded.

The file's bytes are copied into an anonymous memory file (memfd) that is then
sealed against writes, so nothing, this process included, can change them;
its SHA-256, the image size its header declares and the decoding all read that
copy. A file rewritten while it is read thus gives a consistent snapshot, never
a record of one content beside the pixels of another. The file is opened
without blocking and refused unless it is a regular file, so a FIFO or a device
is never waited on.

The pixel budget is checked from the header before anything is decoded: a
333-byte file may declare billions of pixels. Pillow reads the headers of most
formats without decoding them (only its plugins of formats that OpenCV decodes
too are asked); the headers of the formats OpenCV reads and Pillow does not
(Radiance HDR, PAM, DICOM, OpenEXR) are read here. A file whose size none of these can tell is refused
under a budget: decoding it would be a blind trust.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import mmap
import os
import re
import stat
import struct
import warnings
from typing import BinaryIO

import _quarnel
import numpy as np

from quarnel import cut_short

# Any name open() takes: str, bytes, or a path-like object of either.
PathName = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# About the largest photographs people take (a 268-megapixel sensor), with room to spare
# for panoramas of ordinary cameras.
DEFAULT_MAX_PIXELS = 2**28

# Suffixes of TIFF files, which may be tiled and then read chunk by chunk (quarnel/chunked_files.py).
TIFF_SUFFIXES = (".tif", ".tiff", ".btf", ".tf8")

# What decode_gray says of DICOM data, which it leaves to imread.
DICOM_REFUSED = "decode_gray: DICOM is read from its file only"

# Header bytes given to the format guessers, as Pillow reads them.
_PREFIX_BYTES = 16
# The most header bytes the text readers look at.
_TEXT_HEADER_BYTES = 64 * 1024
_COPY_CHUNK = 1 << 20


class ImageTooLarge(ValueError):
    """The header declares more pixels than the budget allows."""

    def __init__(self, width: int, height: int, max_pixels: int):
        self.width, self.height, self.max_pixels = width, height, max_pixels
        super().__init__(f"{width} x {height} pixels ({width * height}) is more than the pixel budget of {max_pixels}")


class SizeUnknown(ValueError):
    """No header reader knows the file, so its size cannot be checked before decoding."""

    def __init__(self) -> None:
        super().__init__("no image header that the pixel budget check can read")


class ImageFile:
    """A regular file's bytes, copied once into a sealed memory file; close() (or `with`) frees them.

    Raises OSError when the file cannot be opened or read, ValueError when it is
    not a regular file or is empty.
    """

    def __init__(self, path: PathName) -> None:
        source = open_regular(path)
        try:
            self._fd, self.size = _sealed_copy(source)
        finally:
            os.close(source)
        if self.size == 0:
            self.close()
            raise ValueError("empty file")

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self) -> ImageFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def sha256(self) -> str:
        with mmap.mmap(self._fd, self.size, prot=mmap.PROT_READ) as view:
            return hashlib.sha256(view).hexdigest()

    def guessed_end(self) -> str:
        """Why the decoder had to guess the end of the picture (data cut short), or ""."""
        with mmap.mmap(self._fd, self.size, prot=mmap.PROT_READ) as view:
            return cut_short.guessed_end(view)

    def dimensions(self) -> tuple[int, int] | None:
        """(width, height) as the header declares them, or None when no reader here knows it."""
        # A descriptor of its own: its read position is not shared with self._fd.
        with open(os.dup(self._fd), "rb") as stream:
            return header_dimensions(stream)

    def check_pixels(self, max_pixels: int | None) -> None:
        """Raises ImageTooLarge or SizeUnknown unless the image fits max_pixels (None: no budget)."""
        if max_pixels is None:
            return
        found = self.dimensions()
        if found is None:
            raise SizeUnknown()
        width, height = found
        if width * height > max_pixels:
            raise ImageTooLarge(width, height, max_pixels)

    def decode(self) -> _quarnel.Tensor:
        """The image as _quarnel.imread reads it (grayscale, 0..255), from these very bytes."""
        return _quarnel.imread(f"/proc/self/fd/{self._fd}")

    def decode_gray(self, keep_depth: bool = False) -> np.ndarray:
        """The image as a 2-D array, colour turned to grey as imread turns it: uint8 (the values
        decode() gives, without the float tensor), or with keep_depth at the depth the file stores
        (uint16 for 16-bit files, float32 for floating-point ones). DICOM is read by imread, 8-bit."""
        with mmap.mmap(self._fd, self.size, prot=mmap.PROT_READ) as view:
            try:
                return _quarnel.decode_gray(view, keep_depth=keep_depth)
            except RuntimeError as error:
                if str(error) != DICOM_REFUSED:
                    raise
        # DICOM is decoded only from a file, by imread.
        return np.asarray(self.decode()).astype(np.uint8)


def read_gray(path: PathName, max_pixels: int | None = DEFAULT_MAX_PIXELS) -> np.ndarray:
    """A file's image as a grey array at the depth the file stores (ImageFile.decode_gray with
    keep_depth), decoded only after its header was found within max_pixels (None: no budget)."""
    with ImageFile(path) as image_file:
        image_file.check_pixels(max_pixels)
        return image_file.decode_gray(keep_depth=True)


def check_max_pixels(max_pixels: int | None) -> int | None:
    """max_pixels as a budget: a whole number >= 1, or None for none. Raises TypeError or ValueError."""
    if max_pixels is None:
        return None
    if isinstance(max_pixels, bool) or not hasattr(max_pixels, "__index__"):
        raise TypeError(f"max_pixels must be an integer or None, not {type(max_pixels).__name__}")
    max_pixels = int(max_pixels.__index__())
    if max_pixels < 1:
        raise ValueError(f"max_pixels must be at least 1, not {max_pixels}")
    return max_pixels


def open_regular(path: PathName) -> int:
    """A descriptor open for reading on a regular file; anything else is refused unread: a
    folder with IsADirectoryError (naming the path, as the errors of opening do), any other
    kind of file with ValueError."""
    # O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused just after.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        status = os.fstat(fd)
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("not a regular file")
        if status.st_size == 0:
            raise ValueError("empty file")
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _sealed_copy(source: int) -> tuple[int, int]:
    """(memory file, byte count): everything source holds up to its end, sealed against any change."""
    copy = os.memfd_create("quarnel-source", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        size = 0
        while True:
            try:
                sent = os.sendfile(copy, source, size, _COPY_CHUNK)
            except OSError as error:
                if error.errno not in (errno.EINVAL, errno.ENOSYS):
                    raise
                return copy, _copy_by_reading(source, copy, size)  # a file system without sendfile
            if sent == 0:
                break
            size += sent
        _seal(copy)
        return copy, size
    except BaseException:
        os.close(copy)
        raise


def _copy_by_reading(source: int, copy: int, size: int) -> int:
    while chunk := os.pread(source, _COPY_CHUNK, size):
        os.pwrite(copy, chunk, size)
        size += len(chunk)
    _seal(copy)
    return size


def _seal(fd: int) -> None:
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_SEAL)


def header_dimensions(stream: BinaryIO) -> tuple[int, int] | None:
    """(width, height) that the header at the start of a seekable binary stream declares, or None."""
    stream.seek(0)
    head = stream.read(_TEXT_HEADER_BYTES)
    for reader in (_radiance_dimensions, _pam_dimensions, _dicom_dimensions, _openexr_dimensions):
        found = reader(head)
        if found is not None:
            return found
    return _pillow_dimensions(head[:_PREFIX_BYTES], stream)


# Pillow's names of the formats that OpenCV decodes too. Only these are asked: a plugin of a
# format OpenCV does not read (TGA has no magic number at all) could claim a file that OpenCV
# decodes as something else (a DICOM file's first 128 bytes are free), with another size.
_PILLOW_FORMATS_OPENCV_DECODES = frozenset(
    {"AVIF", "BMP", "GIF", "JPEG", "JPEG2000", "MPO", "PNG", "PPM", "SUN", "TIFF", "WEBP"}
)


def _pillow_dimensions(prefix: bytes, stream: BinaryIO) -> tuple[int, int] | None:
    """The size from the first Pillow plugin that reads the header: the plugins' own
    openers, as Image.open tries them, without its decompression-bomb warnings."""
    from PIL import Image

    Image.init()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # damaged metadata: the decoder will say what matters
        for name in Image.ID:
            if name not in _PILLOW_FORMATS_OPENCV_DECODES:
                continue
            factory, accept = Image.OPEN[name]
            verdict = accept(prefix) if accept is not None else True
            if isinstance(verdict, str) or not verdict:
                continue
            stream.seek(0)
            try:
                width, height = factory(stream, "").size
            except Exception:  # not this format, or a header it cannot read: the next one may
                continue
            if width > 0 and height > 0:
                return width, height
    return None


_RADIANCE_RESOLUTION = re.compile(rb"([-+])([XY]) (\d+) ([-+])([XY]) (\d+)")


def _radiance_dimensions(header: bytes) -> tuple[int, int] | None:
    """Radiance HDR: "#?..." lines, an empty line, then e.g. "-Y 480 +X 640"."""
    if not header.startswith(b"#?"):
        return None
    end = header.find(b"\n\n")
    if end < 0:
        return None
    line = header[end + 2 :].split(b"\n", 1)[0].strip()
    found = _RADIANCE_RESOLUTION.fullmatch(line)
    if found is None or found.group(2) == found.group(5):
        return None
    sizes = {found.group(2): int(found.group(3)), found.group(5): int(found.group(6))}
    return sizes[b"X"], sizes[b"Y"]


def _pam_dimensions(header: bytes) -> tuple[int, int] | None:
    """PAM: "P7", then "WIDTH n" and "HEIGHT n" lines up to "ENDHDR"."""
    if not header.startswith(b"P7") or not header[2:3].isspace():
        return None
    fields = {}
    for line in header.split(b"\n")[1:]:
        words = line.split(b"#", 1)[0].split()
        if words == [b"ENDHDR"]:
            break
        if len(words) == 2 and words[0] in (b"WIDTH", b"HEIGHT") and words[1].isdigit():
            fields[words[0]] = int(words[1])
    if fields.keys() != {b"WIDTH", b"HEIGHT"}:
        return None
    return fields[b"WIDTH"], fields[b"HEIGHT"]


# DICOM: the file meta group is always explicit VR little endian; the data set after it is
# encoded as its transfer syntax says. These two syntaxes differ from explicit little endian.
_DICOM_IMPLICIT_LITTLE = b"1.2.840.10008.1.2"
_DICOM_EXPLICIT_BIG = b"1.2.840.10008.1.2.2"
# VRs whose explicit length takes 4 bytes, after two reserved ones.
_DICOM_LONG_VRS = frozenset({b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"})
_DICOM_UNDEFINED_LENGTH = 0xFFFFFFFF
_DICOM_DELIMITERS = frozenset({0xFFFEE00D, 0xFFFEE0DD})  # end of an item, end of a sequence
_DICOM_TRANSFER_SYNTAX, _DICOM_ROWS, _DICOM_COLUMNS = 0x00020010, 0x00280010, 0x00280011
# Sequences nest; deeper than this is damage, not a header.
_DICOM_MAX_NESTING = 16


def _dicom_dimensions(header: bytes) -> tuple[int, int] | None:
    """DICOM: a 128-byte preamble, "DICM", then data elements in tag order, among them
    Rows (0028,0010) and Columns (0028,0011). Sequences of undefined length are walked
    item by item. Anything that does not parse, or a header cut before both, gives None."""
    if header[128:132] != b"DICM":
        return None
    dimensions = {}
    explicit, little = True, True  # of the data set, once the meta group has named its syntax
    position = 132
    try:
        while position < len(header):
            meta = struct.unpack_from("<H", header, position)[0] == 0x0002
            tag, length, start = _dicom_element(header, position, *((True, True) if meta else (explicit, little)))
            if tag == _DICOM_TRANSFER_SYNTAX:
                syntax = header[start : start + length].rstrip(b"\0 ")
                explicit, little = syntax != _DICOM_IMPLICIT_LITTLE, syntax != _DICOM_EXPLICIT_BIG
            elif tag in (_DICOM_ROWS, _DICOM_COLUMNS) and length == 2:
                dimensions[tag] = struct.unpack_from("<H" if little else ">H", header, start)[0]
            elif tag > _DICOM_COLUMNS:
                break  # elements come in tag order: both have passed
            if len(dimensions) == 2:
                rows, columns = dimensions[_DICOM_ROWS], dimensions[_DICOM_COLUMNS]
                return (columns, rows) if rows > 0 and columns > 0 else None
            position = _dicom_skip(header, position, explicit or meta, little or meta, 0)
    except (struct.error, ValueError):
        return None
    return None


def _dicom_element(data: bytes, position: int, explicit: bool, little: bool) -> tuple[int, int, int]:
    """(tag, value length, value start) of the element at position."""
    order = "<" if little else ">"
    group, number = struct.unpack_from(order + "HH", data, position)
    if group == 0xFFFE or not explicit:  # items and delimiters never carry a VR
        return group << 16 | number, struct.unpack_from(order + "I", data, position + 4)[0], position + 8
    if data[position + 4 : position + 6] in _DICOM_LONG_VRS:
        return group << 16 | number, struct.unpack_from(order + "I", data, position + 8)[0], position + 12
    return group << 16 | number, struct.unpack_from(order + "H", data, position + 6)[0], position + 8


def _dicom_skip(data: bytes, position: int, explicit: bool, little: bool, depth: int) -> int:
    """Where the element at position ends; one of undefined length ends at its delimiter."""
    tag, length, start = _dicom_element(data, position, explicit, little)
    if length != _DICOM_UNDEFINED_LENGTH:
        return start + length
    if depth >= _DICOM_MAX_NESTING:
        raise ValueError("sequences nested too deep")
    position = start
    while True:
        tag, length, start = _dicom_element(data, position, explicit, little)
        if tag in _DICOM_DELIMITERS:
            return start + length
        position = _dicom_skip(data, position, explicit, little, depth + 1)
        if position > len(data):
            raise ValueError("cut short")


_OPENEXR_MAGIC = b"\x76\x2f\x31\x01"


def _openexr_dimensions(header: bytes) -> tuple[int, int] | None:
    """OpenEXR: magic, version, then attributes (name, type, size, value) up to an empty
    name; the image is the dataWindow box (xMin, yMin, xMax, yMax, inclusive)."""
    if not header.startswith(_OPENEXR_MAGIC):
        return None
    position = 8
    while position < len(header):
        name_end = header.find(b"\0", position)
        if name_end < 0 or name_end == position:
            return None  # cut short, or the end of the header without a data window
        type_end = header.find(b"\0", name_end + 1)
        if type_end < 0 or type_end + 5 > len(header):
            return None
        size = struct.unpack_from("<i", header, type_end + 1)[0]
        value = type_end + 5
        if header[position:name_end] == b"dataWindow" and header[name_end + 1 : type_end] == b"box2i":
            if size != 16 or value + 16 > len(header):
                return None
            x_min, y_min, x_max, y_max = struct.unpack_from("<4i", header, value)
            width, height = x_max - x_min + 1, y_max - y_min + 1
            return (width, height) if width > 0 and height > 0 else None
        if size < 0:
            return None
        position = value + size
    return None
