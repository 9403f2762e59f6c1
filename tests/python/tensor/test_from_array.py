import array
import ctypes
import math

import numpy as np
import pytest
from _quarnel import from_array, from_list
from support.element_types import (
    DTYPES,
    I64_TIE,
    U64_TIE,
    numbered,
    random_values,
    u32_as_f32,
    values_for,
)


def f32_bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def bits_of(t):
    return np.asarray(t).view(np.uint32)


def sequence_reference(a):
    """from_list applied to the array's elements as Python objects, one by one."""
    return f32_bits([from_list([x]).get(0) for x in np.asarray(a).reshape(-1)]).reshape(np.shape(a))


@pytest.mark.parametrize("dtype", DTYPES)
def test_each_element_converts_as_from_list_converts_it(dtype):
    a = values_for(dtype)
    t = from_array(a)
    assert t.rank == 1 and t.dims == [a.size]
    expected = sequence_reference(a)
    if np.dtype(dtype).kind == "f" and np.dtype(dtype).itemsize == 4:
        expected = a.astype(np.float32).view(np.uint32)  # float32 is copied bit for bit
    assert bits_of(t).tolist() == expected.tolist()


@pytest.mark.parametrize("dtype", [dtype for dtype in DTYPES if dtype != "g"])
def test_long_runs_convert_element_by_element(dtype):
    # Long enough for the block-wise conversions and their tails, from an odd start.
    a = random_values(dtype)[1:]
    expected = sequence_reference(a)
    if np.dtype(dtype).kind == "f" and np.dtype(dtype).itemsize == 4:
        expected = a.astype(np.float32).view(np.uint32)
    assert (bits_of(from_array(a)) == expected).all()


@pytest.mark.parametrize(
    "value, dtype, stored",
    [
        (I64_TIE, np.int64, 2.0**60),
        (-I64_TIE, np.int64, -(2.0**60)),
        (U64_TIE, np.uint64, 2.0**63),
        (2**64 - 1, np.uint64, 2.0**64),
        (True, np.bool_, 1.0),
        (1e39, np.float64, math.inf),
        (2.0**-150 * 1.5, np.float64, 2.0**-149),  # rounded, not flushed to zero
    ],
)
def test_rounding_by_way_of_a_double(value, dtype, stored):
    assert from_array(np.array([value], dtype=dtype)).get(0) == stored


def test_long_double_is_rounded_to_a_double_first():
    if np.finfo(np.longdouble).nmant <= 52:
        pytest.skip("long double is a double here")
    one = np.longdouble(1)
    between = one + np.longdouble(2.0**-24) + np.longdouble(2.0**-60)
    huge = np.longdouble(np.finfo(np.float64).max) * 4
    t = from_array(np.array([between, huge, -huge], dtype=np.longdouble))
    assert np.asarray(t).tolist() == [1.0, math.inf, -math.inf]


def test_every_half_precision_pattern_converts_as_from_list_converts_it():
    halves = np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16)
    expected = f32_bits([from_list([x]).get(0) for x in halves])
    assert (bits_of(from_array(halves)) == expected).all()
    assert (bits_of(from_array(halves.astype(">f2"))) == expected).all()


def test_float32_nan_payloads_are_kept():
    nans = u32_as_f32(0x7FC00000, 0x7F800001, 0xFFA00005, 0x7FFFFFFF, 0xFFC12345)
    assert bits_of(from_array(nans)).tolist() == nans.view(np.uint32).tolist()
    assert bits_of(from_array(nans.astype(">f4"))).tolist() == nans.view(np.uint32).tolist()


LAYOUTS = {
    "rank0": lambda: np.array(2.5, dtype=np.float32),
    "numpy_scalar": lambda: np.float64(-0.5),
    "rank1": lambda: numbered((7,)),
    "rank2": lambda: numbered((3, 5)),
    "rank3": lambda: numbered((2, 3, 4)),
    "rank4": lambda: numbered((2, 1, 3, 2)),
    "every_other": lambda: numbered((6, 8))[::2, 1::3],
    "reversed": lambda: numbered((4, 5))[::-1, ::-1],
    "transposed": lambda: numbered((3, 4, 5)).transpose(2, 0, 1),
    "fortran": lambda: np.asfortranarray(numbered((4, 6), np.float64)),
    "broadcast": lambda: np.broadcast_to(numbered((1, 5)), (3, 5)),
    "column": lambda: numbered((5, 4), np.int16)[:, 2:3],
    "unaligned": lambda: np.frombuffer(b"\0" + numbered((6,), np.float64).tobytes(), dtype=np.float64, offset=1),
    "swapped_strided": lambda: numbered((4, 6)).astype(">i4")[1::2, ::-2],
    "zero_rows": lambda: np.zeros((0, 3), dtype=np.float32),
    "zero_columns": lambda: np.zeros((3, 0), dtype=np.uint8),
    "zero_middle": lambda: np.zeros((2, 0, 3), dtype=np.float64),
    "zero_length": lambda: np.zeros(0, dtype=np.int64),
}


@pytest.mark.parametrize("make", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_rank_and_layout(make):
    a = make()
    t = from_array(a)
    assert t.rank == np.ndim(a) and t.dims == list(np.shape(a))
    assert t.length == np.size(a)
    assert bits_of(t).tolist() == sequence_reference(a).tolist()


@pytest.mark.parametrize(
    "shape", [(), (5,), (2, 3), (2, 3, 4), (2, 1, 3, 2), (0,), (2, 0), (0, 3, 2), (1, 2, 0, 1)], ids=str
)
def test_round_trip_numpy_tensor_numpy_is_bit_identical(shape):
    rng = np.random.default_rng(len(shape))
    bits = rng.integers(0, 2**32, size=shape, dtype=np.uint32)
    if bits.size:
        bits.reshape(-1)[:4] = [0x7F800001, 0xFFC0DEAD, 0x00000001, 0x80000000][: bits.size]
    a = bits.view(np.float32)
    back = np.asarray(from_array(a))
    assert back.shape == shape and back.dtype == np.float32 and back.flags.c_contiguous
    assert back.view(np.uint32).tobytes() == bits.tobytes()
    view = memoryview(from_array(a))
    assert view.shape == shape and view.nbytes == 4 * bits.size and view.format == "f"


def test_the_tensor_owns_a_copy():
    a = numbered((2, 3))
    t = from_array(a)
    a[:] = 0
    assert t.get(1, 2) == 3.25
    np.asarray(t)[0, 0] = 8
    assert a[0, 0] == 0


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: b"\x00\x7f\xff", [0.0, 127.0, 255.0]),
        (lambda: bytearray(b"ab"), [97.0, 98.0]),
        (lambda: array.array("d", [0.1, -2.0]), [0.10000000149011612, -2.0]),
        (lambda: array.array("q", [I64_TIE]), [2.0**60]),
        (lambda: memoryview(np.array([1.5, 2.5], dtype=">f8")), [1.5, 2.5]),
        (lambda: memoryview(np.arange(6, dtype=np.int8).tobytes()).cast("b", (2, 3)), [[0, 1, 2], [3, 4, 5]]),
        (lambda: memoryview(np.arange(8, dtype=np.float32).tobytes()).cast("f")[::-3], [7.0, 4.0, 1.0]),
        (lambda: memoryview(b"\x01\x00\x02").cast("?"), [1.0, 0.0, 1.0]),
        (lambda: (ctypes.c_double * 2)(0.1, -3.0), [0.10000000149011612, -3.0]),
        (lambda: ((ctypes.c_uint16 * 2) * 2)((1, 2), (3, 65535)), [[1.0, 2.0], [3.0, 65535.0]]),
        (lambda: from_list([[1.5, 2], [3, 4]]), [[1.5, 2.0], [3.0, 4.0]]),
        # The letters whose size is this machine's: 8-byte long, size_t and ssize_t.
        (lambda: memoryview(np.array([-(2**60), 7], dtype="<i8").tobytes()).cast("l"), [-(2.0**60), 7.0]),
        (lambda: memoryview(np.array([2**63, 7], dtype="<u8").tobytes()).cast("L"), [2.0**63, 7.0]),
        (lambda: memoryview(np.array([-3, 7], dtype="<i8").tobytes()).cast("n"), [-3.0, 7.0]),
        (lambda: memoryview(np.array([2**64 - 1, 7], dtype="<u8").tobytes()).cast("N"), [2.0**64, 7.0]),
        (lambda: memoryview(np.array([0x3C00, 0xFC00], dtype="<u2").tobytes()).cast("e"), [1.0, -math.inf]),
    ],
    ids=[
        "bytes",
        "bytearray",
        "array_d",
        "array_q",
        "memoryview_big_endian",
        "memoryview_2d",
        "memoryview_strided",
        "memoryview_bool",
        "ctypes_double",
        "ctypes_2d",
        "tensor",
        "native_long",
        "native_unsigned_long",
        "ssize_t",
        "size_t",
        "half",
    ],
)
def test_other_buffer_exporters(make, expected):
    assert np.asarray(from_array(make())).tolist() == expected


@pytest.mark.parametrize(
    "data, message",
    [
        ([1.0, 2.0], "from_array: expected a numpy array or another object with the buffer protocol, got 'list'"),
        ("abc", "from_array: expected a numpy array or another object with the buffer protocol, got 'str'"),
        (None, "from_array: expected a numpy array or another object with the buffer protocol, got 'NoneType'"),
        (
            np.array([1 + 2j]),
            "from_array: unsupported element format 'Zd': expected real numbers (floating point, integer or bool)",
        ),
        (
            np.array([None]),
            "from_array: unsupported element format 'O': expected real numbers (floating point, integer or bool)",
        ),
        (
            np.array(["ab"]),
            "from_array: unsupported element format '2w': expected real numbers (floating point, integer or bool)",
        ),
        (
            np.array([b"ab"]),
            "from_array: unsupported element format '2s': expected real numbers (floating point, integer or bool)",
        ),
        (np.zeros(2, dtype=[("x", "f4"), ("y", "i4")]), None),
        (
            memoryview(b"ab").cast("c"),
            "from_array: unsupported element format 'c': expected real numbers (floating point, integer or bool)",
        ),
        (
            (ctypes.c_longdouble * 2)(),  # long double has no standard size: only the native '@g' is read
            "from_array: unsupported element format '<g': expected real numbers (floating point, integer or bool)",
        ),
        (np.array(["2020-01-01"], dtype="M8[D]"), "from_array: cannot include dtype 'M' in a buffer"),
        (np.array([5], dtype="m8[s]"), "from_array: cannot include dtype 'm' in a buffer"),
    ],
    ids=[
        "list",
        "str",
        "none",
        "complex",
        "object",
        "unicode",
        "bytes_dtype",
        "structured",
        "char",
        "standard_long_double",
        "datetime",
        "timedelta",
    ],
)
def test_other_objects_and_element_types_are_refused(data, message):
    with pytest.raises(RuntimeError, match=r"^from_array: ") as info:
        from_array(data)
    if message is not None:
        assert str(info.value) == message


def test_a_tensor_is_still_not_a_sequence_for_from_list():
    with pytest.raises(RuntimeError, match=r"^from_list: expected a sequence$"):
        from_list(from_list([1.0]))


def test_a_released_memoryview_is_refused_with_its_reason():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(RuntimeError, match=r"^from_array: operation forbidden on released memoryview object$") as info:
        from_array(view)
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("shape", [(2**16, 2**16), (2**31,), (3, 2**30), (2**31 - 1, 2, 1)], ids=str)
def test_more_than_2_31_minus_1_elements_are_refused_before_allocating(shape):
    huge = np.broadcast_to(np.float32(1), shape)  # no memory behind it
    with pytest.raises(MemoryError):
        from_array(huge)


def test_rank_0_and_zero_size_tensors_behave():
    s = from_array(np.array(7, dtype=np.int32))
    assert (s.rank, s.dims, s.length, s.get()) == (0, [], 1, 7.0)
    empty = from_array(np.zeros((2, 0, 3), dtype=np.float32))
    assert (empty.rank, empty.dims, empty.length) == (3, [2, 0, 3], 0)
    assert repr(empty).startswith("tensor(3D)<f>:")
    with pytest.raises(RuntimeError, match=r"^Index out of bounds at axis 1: idx=0, dim=0$"):
        empty.get(0, 0, 0)
