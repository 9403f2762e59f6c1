"""Numpy element types and values of each that test conversion to float32: ties, NaN, extremes."""

import math

import numpy as np

I64_TIE = 2**60 + 2**36 + 1  # rounds up to float32 directly, down to 2**60 by way of a double
U64_TIE = 2**63 + 2**39 + 1


def u32_as_f32(*bits):
    """A float32 array holding the given bit patterns."""
    return np.array(bits, dtype=np.uint32).view(np.float32)


SPECIAL_FLOATS = [
    0.0,
    -0.0,
    1.5,
    -2.75,
    math.inf,
    -math.inf,
    math.nan,
    1e-45,
    1e-40,
    3.4028235e38,
    1e39,
    -1e300,
    5e-324,
    0.1,
    2.0**-126,
    1 + 2.0**-24,
    1 + 3 * 2.0**-24,
]


def values_for(dtype):
    """The values of a dtype that convert awkwardly: extremes, ties, signed zeros, NaN, infinities."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return np.array([True, False, True, True], dtype=dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = {info.min, info.max, 0, 1, info.max - 1, info.min + 1, info.max // 3}
        if dtype.itemsize == 8:
            values |= {2**53 + 1, 2**24 + 1} | ({I64_TIE, -I64_TIE} if dtype.kind == "i" else {U64_TIE})
        return np.array(sorted(values), dtype=dtype)
    with np.errstate(over="ignore"):
        return np.array(SPECIAL_FLOATS, dtype=dtype)


# The element types the conversion tests run over: each kind, sizes, byte orders.
DTYPES = [
    "f4",
    "f8",
    "f2",
    "g",
    "i1",
    "u1",
    "i2",
    "u2",
    "i4",
    "u4",
    "i8",
    "u8",
    "?",
    ">f4",
    ">f8",
    ">f2",
    ">i2",
    ">u4",
    ">i8",
    ">u8",
    "<i8",
    "=f4",
]


def random_values(dtype, size=1013):
    """Random bit patterns of a dtype (every NaN, subnormal and infinity kind for floats)."""
    rng = np.random.default_rng(7)
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=size).astype(dtype)
    return np.frombuffer(rng.integers(0, 256, size=size * dtype.itemsize, dtype=np.uint8).tobytes(), dtype=dtype)


def numbered(shape, dtype=np.float32):
    """An array of the shape holding -3, -1.75, -0.5, ... in row-major order."""
    return (np.arange(math.prod(shape), dtype=np.float64) * 1.25 - 3).astype(dtype).reshape(shape)
