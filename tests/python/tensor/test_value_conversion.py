"""Python values converted by set, from_list and index arguments.

They convert exactly as pybind11's own conversion does (scalar() is bound
through it), except that KeyboardInterrupt, SystemExit and MemoryError raised
by a value's own code propagate unchanged instead of becoming a cast error.
"""

import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from _quarnel import Tensor, from_list, scalar

FLOAT_CAST = "Unable to cast Python instance of type {} to C++ type 'float'"
INT_CAST = "Unable to cast Python instance of type {} to C++ type 'int'"


class Converts:
    """Counts its conversions; each answer comes from `answers` in turn."""

    def __init__(self, *answers):
        self.answers, self.calls = list(answers), 0

    def _next(self):
        self.calls += 1
        answer = self.answers[min(self.calls, len(self.answers)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer


class FloatMethod(Converts):
    def __float__(self):
        return self._next()


class IndexMethod(Converts):
    def __index__(self):
        return self._next()


# Factories: stateful values are made afresh for every path.
VALUES = [
    lambda: 1.5,
    lambda: -0.0,
    lambda: 7,
    lambda: True,
    lambda: 10**400,
    lambda: -(2**1000),
    lambda: 2**64 + 1,
    lambda: 1e-46,
    lambda: float("nan"),
    lambda: np.float32(0.1),
    lambda: np.int8(-3),
    lambda: np.float64(3e38),
    lambda: Decimal("0.1"),
    lambda: Fraction(1, 3),
    lambda: FloatMethod(2.5),
    lambda: FloatMethod(1),
    lambda: FloatMethod(ValueError("x"), 4.0),
    lambda: FloatMethod(TypeError("x")),
    lambda: FloatMethod(OverflowError("x")),
    lambda: FloatMethod(RecursionError("x")),
    lambda: FloatMethod(GeneratorExit()),
    lambda: IndexMethod(7),
    lambda: IndexMethod(10**400),
    lambda: IndexMethod(ValueError("x")),
    lambda: "1.5",
    lambda: b"1",
    lambda: None,
    lambda: [1.0],
    lambda: 1 + 2j,
    object,
]


def through_pybind11(value):
    return scalar(value).get()


def through_set(value):
    t = Tensor(2, 2)
    t.set(1, 0, value)
    return t.get(1, 0)


def through_set_on_a_scalar(value):
    t = Tensor()
    t.set(value)
    return t.get()


def through_flat_list(value):
    return from_list([0.0, value]).get(1)


def through_nested_list(value):
    return from_list([[0.0], [value]]).get(1, 0)


PATHS = [through_set, through_set_on_a_scalar, through_flat_list, through_nested_list]


def converted(path, make):
    """(outcome, calls of the value's own conversion)."""
    value = make()
    try:
        result = ("value", struct.pack("<d", path(value)))
    except TypeError as error:
        result = ("refused", str(error))
    except RuntimeError as error:
        result = ("cast error", str(error))
    return result, getattr(value, "calls", None), type(value)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("make", VALUES)
def test_conversion_matches_pybind11(path, make):
    (kind, detail), calls, value_type = converted(path, make)
    (reference_kind, reference_detail), reference_calls, _ = converted(through_pybind11, make)
    assert calls == reference_calls
    if reference_kind == "value":
        assert (kind, detail) == ("value", reference_detail)
    else:
        assert reference_kind == "refused"
        assert (kind, detail) == ("cast error", FLOAT_CAST.format(value_type))


INTERRUPTS = [KeyboardInterrupt, SystemExit, MemoryError, type("Stop", (KeyboardInterrupt,), {})]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("interrupt", INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize(
    "make",
    [
        FloatMethod,  # the first conversion
        lambda error: FloatMethod(ValueError("x"), error),  # the second chance through float()
        IndexMethod,
    ],
    ids=["__float__", "float() retry", "__index__"],
)
def test_interrupts_in_a_value_s_own_code_propagate_unchanged(path, interrupt, make):
    error = interrupt()
    with pytest.raises(interrupt) as info:
        path(make(error))
    assert info.value is error


def test_a_set_ended_by_an_interrupt_changes_nothing():
    t = Tensor(2, 2)
    t.set(0, 1, 3.0)
    with pytest.raises(KeyboardInterrupt):
        t.set(0, 1, FloatMethod(KeyboardInterrupt()))
    assert t.get(0, 1) == 3.0


class BigIndex(int):
    """An int subclass whose own int() conversion runs code."""

    def __int__(self):
        return self.answer()


def big_index(answer):
    index = BigIndex(2**70)
    index.answer = answer
    return index


def test_an_index_beyond_64_bits_gets_int_s_second_chance_as_in_pybind11():
    t = Tensor(3, 3)
    t.set(1, 0, 7.0)
    assert t.get(big_index(lambda: 1), 0) == 7.0
    t.set(big_index(lambda: 2), 0, 5.0)
    assert t.get(2, 0) == 5.0
    for answer in [lambda: 2**40, lambda: 1 / 0]:
        with pytest.raises(RuntimeError) as info:
            t.get(big_index(answer), 0)
        assert str(info.value) == INT_CAST.format(BigIndex)


@pytest.mark.parametrize("interrupt", INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("method", ["get", "set"])
def test_interrupts_in_an_index_s_own_code_propagate_unchanged(interrupt, method):
    error = interrupt()

    def answer():
        raise error

    t = Tensor(3, 3)
    args = (big_index(answer), 0) + ((1.0,) if method == "set" else ())
    with pytest.raises(interrupt) as info:
        getattr(t, method)(*args)
    assert info.value is error


def test_positional_dims_convert_as_indices_do():
    assert Tensor(big_index(lambda: 3)).dims == [3]
    with pytest.raises(RuntimeError) as info:
        Tensor(big_index(lambda: 2**40))
    assert str(info.value) == INT_CAST.format(BigIndex)
    error = KeyboardInterrupt()

    def answer():
        raise error

    with pytest.raises(KeyboardInterrupt) as interrupted:
        Tensor(2, big_index(answer))
    assert interrupted.value is error
