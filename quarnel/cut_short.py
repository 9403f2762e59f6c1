"""Image data cut short that still decodes: the decoder guessed the missing part.

A JPEG decoder that runs out of data before the end-of-image marker warns and
fills the rest of the picture in (grey, or the last rows repeated), and the
image decodes: its edge map then has a false edge where the data stopped. The
bytes tell it: the marker structure, walked segment by segment and through the
entropy-coded data, never reaches the end-of-image marker. Data after that
marker (padding, appended pictures) is not a cut.
"""

from __future__ import annotations

from typing import Protocol

JPEG_CUT_SHORT = "JPEG data cut short: the decoder filled in the rest of the picture"

_JPEG_START = b"\xff\xd8\xff"
_MARKER = 0xFF
_END_OF_IMAGE = 0xD9
_START_OF_SCAN = 0xDA
# Markers without a length: stuffed zero, TEM and the restart markers.
_STANDALONE = frozenset({0x00, 0x01, *range(0xD0, 0xD8)})


class _Bytes(Protocol):
    """What is read of the data: bytes, or a memory map of them."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def find(self, sub: bytes, start: int = ..., /) -> int: ...


def guessed_end(data: _Bytes) -> str:
    """Why the decoder had to guess the end of this image, or "" when the data is whole or is of
    a format not checked here."""
    size = len(data)
    if size < 4 or bytes(data[i] for i in range(3)) != _JPEG_START:
        return ""
    if data[size - 2] == _MARKER and data[size - 1] == _END_OF_IMAGE:
        return ""  # the usual ending: no marker but end-of-image can end the data this way
    return "" if _jpeg_reaches_its_end(data) else JPEG_CUT_SHORT


def _jpeg_reaches_its_end(data: _Bytes) -> bool:
    """Whether the segments and scans, read in order from the start, reach end-of-image."""
    size = len(data)
    position = 2
    while True:
        position = data.find(b"\xff", position)  # a damaged gap before a marker is passed over
        if position < 0:
            return False
        while position < size and data[position] == _MARKER:
            position += 1  # fill bytes
        if position >= size:
            return False
        marker = data[position]
        position += 1
        if marker == _END_OF_IMAGE:
            return True
        if marker in _STANDALONE:
            continue
        if position + 2 > size:
            return False
        position += data[position] << 8 | data[position + 1]
        if marker == _START_OF_SCAN:
            position = _end_of_scan(data, position)


def _end_of_scan(data: _Bytes, position: int) -> int:
    """Where the entropy-coded data starting at position ends: the next marker that is neither a
    stuffed zero nor a restart marker (the data's length when there is none)."""
    size = len(data)
    while True:
        position = data.find(b"\xff", position)
        if position < 0 or position + 1 >= size:
            return size
        following = data[position + 1]
        if following == _MARKER:
            position += 1  # a fill byte: the marker starts at the next one
        elif following in _STANDALONE:
            position += 2
        else:
            return position
