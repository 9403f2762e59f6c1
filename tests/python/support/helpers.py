"""Paths, conversions and bit-for-bit comparisons shared by the Python tests."""

import os
import struct
from pathlib import Path

import numpy as np
import pytest
from _quarnel import from_list

# tests/python, which a child process puts on sys.path to import support; and the checkout.
TESTS = Path(__file__).resolve().parents[1]
ROOT = TESTS.parents[1]
PHOTO = ROOT / "data" / "astronaut.png"

# The start of pybind11's message when an argument does not convert.
CAST_ERROR = "^Unable to cast Python instance of type"


def f32(x):
    """x rounded to single precision, as a Python float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def values(t):
    """The elements of a rank-1 or rank-2 tensor as (nested) lists, read with get."""
    if t.rank == 1:
        return [t.get(i) for i in range(t.dims[0])]
    return [[t.get(i, j) for j in range(t.dims[1])] for i in range(t.dims[0])]


def to_array(t, dtype=np.float32):
    """A rank-2 tensor's elements, read one by one: get widens each float32 exactly."""
    rows, cols = t.dims
    out = np.empty((rows, cols), dtype=dtype)
    for i in range(rows):
        out[i] = [t.get(i, j) for j in range(cols)]
    return out


def to_tensor(array):
    """A tensor of the array's values as float32, built through from_list."""
    return from_list(np.asarray(array, dtype=np.float32).tolist())


def same_bits(a, b):
    """Whether a and b are float32 arrays of one shape holding the same bits (NaN included)."""
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.dtype == b.dtype == np.float32 and a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))
    )


def assert_same_bits(actual, expected):
    """Float32 arrays of one shape, equal bit for bit; any NaN matches any NaN."""
    assert actual.dtype == expected.dtype == np.float32
    assert actual.shape == expected.shape
    actual_nan, expected_nan = np.isnan(actual), np.isnan(expected)
    np.testing.assert_array_equal(actual_nan, expected_nan)
    mismatch = (actual.view(np.uint32) != expected.view(np.uint32)) & ~actual_nan
    assert not mismatch.any(), (
        f"{mismatch.sum()} elements differ, first at {np.argwhere(mismatch)[0]}: "
        f"{actual[mismatch][0]!r} != {expected[mismatch][0]!r}"
    )


# Under the sanitizer run its allocator replaces malloc: nothing is kept for reuse, and
# glibc's malloc settings have no effect, so tests of memory reuse do not apply there.
needs_glibc_malloc = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator keeps nothing for reuse"
)


def decodes_as_imread(path, data, keep_depth=False):
    """Whether decode_gray(data) gives the pixels imread reads from path (data written there),
    or both refuse the file."""
    import _quarnel

    try:
        read = np.asarray(_quarnel.imread(str(path))).astype(np.uint8)
    except RuntimeError:
        read = None
    try:
        decoded = _quarnel.decode_gray(data, keep_depth=keep_depth)
    except RuntimeError:
        decoded = None
    if read is None or decoded is None:
        return read is None and decoded is None
    return decoded.dtype == np.uint8 and decoded.flags.c_contiguous and np.array_equal(read, decoded)
