"""from_list reads numpy arrays and other buffers from memory: same results and errors as its sequence path."""

import array
import ctypes

import numpy as np
import pytest
from _quarnel import from_list
from support.element_types import DTYPES, numbered, random_values, u32_as_f32, values_for


class AsSequence:
    """The same items through the sequence protocol only: from_list's sequence path."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)

    def __getitem__(self, i):
        return self.data[i]


def outcome(data):
    try:
        t = from_list(data)
    except Exception as error:
        return ("error", type(error), str(error))
    return ("tensor", t.rank, t.dims, np.asarray(t).view(np.uint32).tobytes())


class SubArray(np.ndarray):
    pass


def released_view():
    view = memoryview(b"ab")
    view.release()
    return view


SOURCES = {
    **{f"{dtype}_1d": (lambda dtype=dtype: values_for(dtype)) for dtype in DTYPES},
    **{f"{dtype}_2d": (lambda dtype=dtype: np.stack([values_for(dtype), values_for(dtype)[::-1]])) for dtype in DTYPES},
    **{f"{dtype}_long": (lambda dtype=dtype: random_values(dtype)[1:]) for dtype in DTYPES if dtype != "g"},
    "float32_nans": lambda: u32_as_f32(0x7F800001, 0xFFA00005, 0x7FC12345, 0x7F800000),
    "float32_nans_swapped": lambda: u32_as_f32(0x7F800001, 0xFFA00005).astype(">f4"),
    "float64_nans": lambda: np.array([0x7FF0000000000001, 0xFFF8000000000ABC], dtype=np.uint64).view(np.float64),
    "longdouble_beyond_double": lambda: np.array(
        [np.longdouble(np.finfo(np.float64).max) * 4, np.longdouble("1e-4000")], dtype=np.longdouble
    ),
    "strided": lambda: numbered((6, 8))[::2, ::-3],
    "transposed": lambda: numbered((3, 5), np.int64).T,
    "fortran": lambda: np.asfortranarray(numbered((4, 3), np.float64)),
    "broadcast": lambda: np.broadcast_to(numbered((1, 4)), (3, 4)),
    "single_row": lambda: numbered((1, 5)),
    "single_column": lambda: numbered((5, 1), np.uint16),
    "rank0": lambda: np.array(1.5),
    "rank3": lambda: numbered((2, 2, 1)),
    "rank3_wide": lambda: numbered((2, 2, 3)),
    "empty": lambda: np.zeros(0),
    "zero_rows": lambda: np.zeros((0, 3)),
    "zero_columns": lambda: np.zeros((3, 0)),
    "object": lambda: np.array([1, 2.5, None], dtype=object),
    "object_numbers": lambda: np.array([1, 2.5], dtype=object),
    "complex": lambda: np.array([1 + 0j, 2 + 0j]),
    "unicode": lambda: np.array(["1", "2"]),
    "bytes_dtype": lambda: np.array([b"ab", b"cd"]),
    "datetime": lambda: np.array(["2020-01-01"], dtype="M8[D]"),
    "structured": lambda: np.zeros(2, dtype=[("x", "f4")]),
    "subclass": lambda: numbered((2, 3)).view(SubArray),
    "bytes": lambda: b"ab\xff",
    "bytes_empty": lambda: b"",
    "bytearray": lambda: bytearray(b"\x00\x10"),
    "array_f": lambda: array.array("f", u32_as_f32(0x7F800001, 0x3F800000).tobytes()),
    "array_q": lambda: array.array("q", [2**60 + 2**36 + 1, -1]),
    "array_L": lambda: array.array("L", [2**64 - 1]),
    "array_u": lambda: array.array("u", "ab"),
    "memoryview_f": lambda: memoryview(u32_as_f32(0x7F800001, 0x40490FDB).tobytes()).cast("f"),
    "memoryview_strided": lambda: memoryview(numbered((9,), np.int32).tobytes()).cast("i")[::-4],
    "memoryview_2d": lambda: memoryview(numbered((2, 3))),
    "memoryview_swapped": lambda: memoryview(numbered((3,)).astype(">f4")),
    "memoryview_little_endian_prefix": lambda: memoryview((ctypes.c_float * 3)(1.5, 2, 3)),  # format '<f'
    "ctypes_array": lambda: (ctypes.c_int64 * 2)(2**60 + 2**36 + 1, -3),
    "memoryview_half_nan": lambda: memoryview(np.array([0x7C01, 0x3C00], dtype=np.uint16).tobytes()).cast("e"),
    "memoryview_char": lambda: memoryview(b"ab").cast("c"),
    "memoryview_pointer": lambda: memoryview(bytes(16)).cast("P"),
    "memoryview_bool": lambda: memoryview(b"\x00\x02").cast("?"),
    "memoryview_rank0": lambda: memoryview(numbered((1,)).tobytes()).cast("f", ()),
    "memoryview_released": released_view,
}


@pytest.mark.parametrize("make", SOURCES.values(), ids=SOURCES.keys())
def test_buffers_give_what_the_sequence_path_gives(make):
    assert outcome(make()) == outcome(AsSequence(make()))


def test_every_half_precision_pattern():
    halves = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    assert outcome(halves) == outcome(AsSequence(halves))


def test_float32_nans_come_out_quiet_as_through_a_python_float():
    t = from_list(u32_as_f32(0x7F800001, 0xFFA00005))
    assert np.asarray(t).view(np.uint32).tolist() == [0x7FC00001, 0xFFE00005]
