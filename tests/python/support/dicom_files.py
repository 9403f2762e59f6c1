"""A small DICOM writer and a corpus of structurally damaged DICOM files.

A file is a list of data elements, so damage can be aimed at the structure: a
wrong length or VR on one element, a missing element, an absurd value for the
image's dims, depth or colour model, a transfer syntax that does not match the
data, and cuts and changed bytes anywhere.

Run as a script to read a large corpus, each file in a child process, and print
how many files made the reading process die:
    .venv/bin/python tests/python/support/dicom_files.py [files per kind of damage]
"""

import os
import struct
import subprocess
import sys
import textwrap
from dataclasses import dataclass, replace

import numpy as np

EXPLICIT_LITTLE = "1.2.840.10008.1.2.1"
IMPLICIT_LITTLE = "1.2.840.10008.1.2"
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
# VRs whose explicit length takes 4 bytes after two reserved ones.
LONG_VRS = {b"OB", b"OD", b"OF", b"OL", b"OW", b"SQ", b"UC", b"UN", b"UR", b"UT"}
PIXEL_DATA = (0x7FE0, 0x0010)


@dataclass(frozen=True)
class Element:
    tag: tuple  # (group, element)
    vr: bytes
    value: bytes
    length: int | None = None  # the length written, when it should lie


def _text(value, pad=b" "):
    data = value.encode("ascii")
    return data + pad if len(data) % 2 else data


def _uid(value):
    return _text(value, b"\0")


def _us(number):
    return struct.pack("<H", number & 0xFFFF)


def encode_element(element, explicit=True):
    group, number = element.tag
    length = len(element.value) if element.length is None else element.length
    head = struct.pack("<HH", group, number)
    if not explicit:
        return head + struct.pack("<I", length & 0xFFFFFFFF) + element.value
    if element.vr in LONG_VRS:
        return head + element.vr + b"\0\0" + struct.pack("<I", length & 0xFFFFFFFF) + element.value
    return head + element.vr + struct.pack("<H", length & 0xFFFF) + element.value


def meta_elements(transfer_syntax):
    return [
        Element((0x0002, 0x0001), b"OB", b"\0\1"),
        Element((0x0002, 0x0002), b"UI", _uid(SECONDARY_CAPTURE)),
        Element((0x0002, 0x0003), b"UI", _uid("1.2.3.4.5.6.7.8")),
        Element((0x0002, 0x0010), b"UI", _uid(transfer_syntax)),
        Element((0x0002, 0x0012), b"UI", _uid("1.2.3.4.9")),
    ]


def image_elements(pixels):
    """The data set of a monochrome picture: an (H, W) uint8 or uint16 array."""
    bits = 16 if pixels.dtype == np.uint16 else 8
    rows, cols = pixels.shape
    data = pixels.astype("<u2" if bits == 16 else np.uint8).tobytes()
    if len(data) % 2:
        data += b"\0"
    return [
        Element((0x0008, 0x0016), b"UI", _uid(SECONDARY_CAPTURE)),
        Element((0x0008, 0x0018), b"UI", _uid("1.2.3.4.5.6.7.8")),
        Element((0x0008, 0x0060), b"CS", _text("OT")),
        Element((0x0010, 0x0010), b"PN", _text("Test^Picture")),
        Element((0x0028, 0x0002), b"US", _us(1)),
        Element((0x0028, 0x0004), b"CS", _text("MONOCHROME2")),
        Element((0x0028, 0x0010), b"US", _us(rows)),
        Element((0x0028, 0x0011), b"US", _us(cols)),
        Element((0x0028, 0x0100), b"US", _us(bits)),
        Element((0x0028, 0x0101), b"US", _us(bits)),
        Element((0x0028, 0x0102), b"US", _us(bits - 1)),
        Element((0x0028, 0x0103), b"US", _us(0)),
        Element(PIXEL_DATA, b"OW" if bits == 16 else b"OB", data),
    ]


def encode_file(meta, data_set, explicit=True):
    """Preamble, magic, the file meta group (always explicit VR) and the data set."""
    meta_bytes = b"".join(encode_element(e) for e in meta)
    group_length = encode_element(Element((0x0002, 0x0000), b"UL", struct.pack("<I", len(meta_bytes))))
    body = b"".join(encode_element(e, explicit) for e in data_set)
    return b"\0" * 128 + b"DICM" + group_length + meta_bytes + body


def dicom_bytes(pixels, transfer_syntax=EXPLICIT_LITTLE):
    """A valid DICOM file of a monochrome picture, explicit or implicit VR little endian."""
    explicit = transfer_syntax != IMPLICIT_LITTLE
    return encode_file(meta_elements(transfer_syntax), image_elements(pixels), explicit)


def write_dicom(path, pixels, transfer_syntax=EXPLICIT_LITTLE):
    with open(path, "wb") as f:
        f.write(dicom_bytes(pixels, transfer_syntax))


# Values that a decoder must survive in the image's own elements.
ABSURD_VALUES = {
    (0x0028, 0x0002): [_us(v) for v in (0, 2, 3, 4, 0xFFFF)],  # samples per pixel
    (0x0028, 0x0004): [_text(v) for v in ("RGB", "PALETTE COLOR", "YBR_FULL", "MONOCHROME1", "", "XYZ")],
    (0x0028, 0x0010): [_us(v) for v in (0, 1, 2, 0x7FFF, 0xFFFF)],  # rows
    (0x0028, 0x0011): [_us(v) for v in (0, 1, 3, 0x7FFF, 0xFFFF)],  # columns
    (0x0028, 0x0100): [_us(v) for v in (0, 1, 7, 12, 16, 24, 32, 64, 255, 0xFFFF)],  # bits allocated
    (0x0028, 0x0101): [_us(v) for v in (0, 1, 9, 16, 33, 0xFFFF)],  # bits stored
    (0x0028, 0x0102): [_us(v) for v in (0, 8, 15, 31, 0xFFFF)],  # high bit
    (0x0028, 0x0103): [_us(v) for v in (1, 2, 0xFFFF)],  # pixel representation
    (0x0002, 0x0010): [
        _uid(v)
        for v in (
            "1.2.840.10008.1.2.2",  # big endian
            "1.2.840.10008.1.2.1.99",  # deflated
            "1.2.840.10008.1.2.4.50",  # JPEG baseline
            "1.2.840.10008.1.2.4.57",  # JPEG lossless
            "1.2.840.10008.1.2.4.70",
            "1.2.840.10008.1.2.4.80",  # JPEG-LS
            "1.2.840.10008.1.2.4.90",  # JPEG 2000
            "1.2.840.10008.1.2.5",  # RLE
            "1.2.3",
            "",
            "garbage",
        )
    ],
}
WRONG_VRS = [b"SQ", b"UN", b"OB", b"OW", b"US", b"UL", b"FD", b"AT", b"XX", b"\0\0", b"UT"]
WRONG_LENGTHS = [0, 1, 3, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFF0]
# An encapsulated pixel data element whose items are broken in various ways.
BROKEN_FRAGMENTS = [
    b"\xfe\xff\x00\xe0\x00\x00\x00\x00" + b"\xfe\xff\x00\xe0\x10\x00\x00\x00" + b"\xff\xd8\xff" * 6,
    b"\xfe\xff\x00\xe0\xff\xff\xff\xff",
    b"\xfe\xff\x00\xe0\x00\x00\x00\x00" + b"\xfe\xff\x00\xe0\x08\x00\x00\x00" + b"\0" * 8 + b"\xfe\xff\xdd\xe0\0\0\0\0",
    b"\xfe\xff\x00\xe0\x04\x00\x00\x00\x00\x00\x00\x00" + b"\xfe\xff\x00\xe0\x00\x01\x00\x00" + b"\x01" * 16,
    b"\xfe\xff\xdd\xe0\0\0\0\0",
]


def _picture(rows=12, cols=10, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (rows, cols)).astype(np.uint8)


def damaged_dicoms(per_kind=40, seed=0):
    """(label, bytes) of damaged DICOM files: structured damage first, then random changes."""
    rng = np.random.default_rng(seed)
    pixels = _picture(seed=seed)
    meta, data_set = meta_elements(EXPLICIT_LITTLE), image_elements(pixels)
    valid = encode_file(meta, data_set)
    yield "valid", valid
    for cut in sorted({*range(128, min(len(valid), 420), 3), *rng.integers(132, len(valid), per_kind).tolist()}):
        yield f"cut{cut}", valid[:cut]
    yield from _wrong_elements(meta, data_set)
    yield from _absurd_values(meta, data_set)
    yield from _broken_fragments(meta, data_set)
    yield from _mixed_values(meta, data_set, rng, per_kind)
    for number in range(per_kind):
        changed = bytearray(valid)
        for position in rng.integers(132, len(valid), 1 + number % 6):
            changed[position] ^= int(rng.integers(1, 256))
        yield f"changed{number}", bytes(changed)


def _with_element(elements, index, **changes):
    return [replace(e, **changes) if k == index else e for k, e in enumerate(elements)]


def _wrong_elements(meta, data_set):
    """Elements of wrong lengths and value representations, and each data element left out."""
    for k in range(len(meta)):
        for length in WRONG_LENGTHS:
            yield f"meta{k}-length{length}", encode_file(_with_element(meta, k, length=length), data_set)
    for k in range(len(data_set)):
        for length in WRONG_LENGTHS:
            yield f"data{k}-length{length}", encode_file(meta, _with_element(data_set, k, length=length))
        for vr in WRONG_VRS:
            yield f"data{k}-vr{vr.hex()}", encode_file(meta, _with_element(data_set, k, vr=vr))
        yield f"data{k}-missing", encode_file(meta, data_set[:k] + data_set[k + 1 :])


def _absurd_values(meta, data_set):
    for tag, values in ABSURD_VALUES.items():
        for number, value in enumerate(values):
            label = f"{tag[0]:04x}{tag[1]:04x}-value{number}"
            if tag[0] == 0x0002:
                index = next(k for k, e in enumerate(meta) if e.tag == tag)
                yield label, encode_file(_with_element(meta, index, value=value), data_set)
            else:
                index = next(k for k, e in enumerate(data_set) if e.tag == tag)
                yield label, encode_file(meta, _with_element(data_set, index, value=value))


def _broken_fragments(meta, data_set):
    pixel_index = len(data_set) - 1
    for syntax in ("1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.5"):
        syntax_meta = _with_element(meta, 3, value=_uid(syntax))
        for number, fragments in enumerate(BROKEN_FRAGMENTS):
            broken = _with_element(data_set, pixel_index, value=fragments, length=0xFFFFFFFF)
            yield f"encapsulated-{syntax}-{number}", encode_file(syntax_meta, broken)


def _mixed_values(meta, data_set, rng, per_kind):
    """Several absurd values at once."""
    keys = list(ABSURD_VALUES)
    for number in range(per_kind):
        changed_meta, changed_data = list(meta), list(data_set)
        for key_index in rng.choice(len(keys), 3, replace=False):
            tag = keys[key_index]
            value = ABSURD_VALUES[tag][int(rng.integers(len(ABSURD_VALUES[tag])))]
            target = changed_meta if tag[0] == 0x0002 else changed_data
            index = next(k for k, e in enumerate(target) if e.tag == tag)
            target[index] = replace(target[index], value=value)
        yield f"mixed{number}", encode_file(changed_meta, changed_data)


def write_damaged_dicoms(folder, per_kind=40, seed=0):
    """Writes the damaged files into folder; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for number, (label, data) in enumerate(damaged_dicoms(per_kind, seed)):
        path = os.path.join(folder, f"{number:05}-{label}.dcm")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


# Reads each file named on its command line, in this one process, and prints
# one line per file: its path, a tab and the outcome or the exception.
READER = """
import sys
import _quarnel
for path in sys.argv[1:]:
    try:
        t = _quarnel.imread(path)
        outcome = "read %dx%d" % tuple(t.dims)
    except Exception as error:
        outcome = type(error).__name__ + ": " + " ".join(str(error).split())
    print(path + "\t" + outcome, flush=True)
"""


def read_in_one_process(paths, timeout=600):
    """{path: outcome}; returns also the reader's exit status (0 when no file ended it)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(READER), *paths],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
    outcomes = dict(line.split("\t", 1) for line in result.stdout.splitlines())
    return outcomes, result.returncode


def main():
    import tempfile
    from collections import Counter

    per_kind = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    with tempfile.TemporaryDirectory() as folder:
        paths = write_damaged_dicoms(folder, per_kind)
        outcomes, killers = Counter(), []
        remaining = paths
        while remaining:
            read, status = read_in_one_process(remaining)
            outcomes.update(outcome.split(":")[0].split(" ")[0] for outcome in read.values())
            if status == 0:
                break
            # The first file without an outcome ended the reader; go on after it.
            culprit = next(k for k, path in enumerate(remaining) if path not in read)
            killers.append(os.path.basename(remaining[culprit]))
            remaining = remaining[culprit + 1 :]
        print(f"{len(paths)} damaged DICOM files: {len(killers)} ended the reading process")
        for name in killers[:20]:
            print("   ", name)
        for outcome, count in outcomes.most_common():
            print(f"{count:6}  {outcome}")


if __name__ == "__main__":
    main()
