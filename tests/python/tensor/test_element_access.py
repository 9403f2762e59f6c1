import functools
import math
import struct

import numpy as np
import pytest
from _quarnel import Tensor, scalar
from support.helpers import CAST_ERROR, f32


@pytest.fixture
def t():
    return Tensor(2, [3, 4])


def test_set_then_get_in_row_major_order(t):
    t.set(1, 2, 7.5)
    assert t.get(1, 2) == 7.5
    # Position 6 (1 * 4 + 2) is the seventh value of the text form.
    assert repr(t).split()[1:][6] == "7.500000"


@pytest.mark.parametrize(
    "indices, message",
    [
        ((1,), "Expected exactly 2 indices, got 1"),
        ((1, 2, 3), "Expected exactly 2 indices, got 3"),
        ((), "Expected exactly 2 indices, got 0"),
        ((3, 0), "Index out of bounds at axis 0: idx=3, dim=3"),
        ((0, 4), "Index out of bounds at axis 1: idx=4, dim=4"),
        ((-1, 0), "Index must be >= 0"),
        ((0, -7), "Index must be >= 0"),
        ((1.0, 0), "All indices must be int"),
        (("1", 0), "All indices must be int"),
        ((None, 0), "All indices must be int"),
        ((5, "a"), "Index out of bounds at axis 0: idx=5, dim=3"),
        ((0, 2**40), None),
        ((-(2**40), 9), None),
    ],
)
def test_get_index_errors(t, indices, message):
    with pytest.raises(RuntimeError, match=CAST_ERROR if message is None else None) as info:
        t.get(*indices)
    if message is not None:
        assert str(info.value) == message


class Index:
    def __index__(self):
        return 1


def test_bool_is_an_index_but_index_objects_are_not(t):
    t.set(1, 0, 2.0)
    assert t.get(True, False) == 2.0
    with pytest.raises(RuntimeError, match=r"^All indices must be int$"):
        t.get(Index(), 0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 0), "Expected 2 indices + value, got 2"),
        ((0, 0, 1, 2), "Expected 2 indices + value, got 4"),
        ((), "Expected 2 indices + value, got 0"),
        ((9, 0, "x"), "Index out of bounds at axis 0: idx=9, dim=3"),
        ((0, 0.5, 1.0), "All indices must be int"),
        ((0, 0, "x"), None),
        ((0, 0, None), None),
        ((0, 0, [1.0]), None),
    ],
)
def test_failing_set_leaves_the_tensor_unchanged(t, args, message):
    t.set(0, 0, 4.0)
    before = repr(t)
    with pytest.raises(RuntimeError, match=CAST_ERROR if message is None else None) as info:
        t.set(*args)
    if message is not None:
        assert str(info.value) == message
    assert repr(t) == before


@pytest.mark.parametrize(
    "value, stored",
    [
        (3, 3.0),
        (True, 1.0),
        (0.1, 0.10000000149011612),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (2.5e-46, 0.0),
        (16777217, 16777216.0),
        (math.pi, f32(math.pi)),
    ],
)
def test_values_are_rounded_to_float32(t, value, stored):
    t.set(2, 3, value)
    assert t.get(2, 3) == stored
    assert isinstance(t.get(2, 3), float)


def test_nan_round_trips(t):
    t.set(0, 1, float("nan"))
    assert math.isnan(t.get(0, 1))


def test_keywords_match_no_signature(t):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.get(i=0, j=0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.set(0, 0, value=1.0)


def test_scalar_tensors_take_no_index():
    s = scalar(2.5)
    assert s.get() == 2.5
    s.set(1.5)
    assert s.get() == 1.5
    for args, method, message in [
        ((0,), s.get, "Scalar tensor: use get() with no indices"),
        ((), s.set, "Scalar tensor: use set(value)"),
        ((0, 1.5), s.set, "Scalar tensor: use set(value)"),
    ]:
        with pytest.raises(RuntimeError) as info:
            method(*args)
        assert str(info.value) == message
    assert Tensor().get() == 0.0


def test_rank_one_and_rank_three_addressing():
    u = Tensor(5)
    u.set(4, 1.0)
    assert u.get(4) == 1.0
    with pytest.raises(RuntimeError, match=r"^Index out of bounds at axis 0: idx=5, dim=5$"):
        u.get(5)
    cube = Tensor(2, 3, 4)
    cube.set(1, 2, 3, 9.0)
    assert repr(cube).split()[1:][23] == "9.000000"
    with pytest.raises(RuntimeError, match=r"^Index out of bounds at axis 2: idx=4, dim=4$"):
        cube.get(1, 2, 4)


def test_set_is_seen_through_every_reference(t):
    alias = t
    alias.set(2, 2, -3.0)
    assert t.get(2, 2) == -3.0


# A call through an instance takes the fast path where it can; a call through
# the class goes straight to the binding. Both must agree on every outcome.


class IntSub(int):
    pass


class FloatSub(float):
    pass


class Floaty:
    def __float__(self):
        return 2.25


def outcome(call, *args):
    """The result as bits, or the exception's type and text."""
    try:
        result = call(*args)
    except Exception as error:
        return type(error), str(error)
    return "ok", None if result is None else struct.pack("<d", result)


def shapes():
    return {0: Tensor(), 1: Tensor(5), 2: Tensor(3, 4), 3: Tensor(2, 3, 4)}


INDEX_CASES = [
    (),
    (0,),
    (4,),
    (5,),
    (-1,),
    (2, 3),
    (1, 2),
    (3, 0),
    (0, 4),
    (True, False),
    (IntSub(2), 1),
    (np.int64(1), 0),
    (1.0, 0),
    (None, 0),
    (0, 2**40),
    (2**64, 0),
    (-(2**40), 9),
    (5, "a"),
    (1, 2, 3),
    (1, 2, 4),
    (0, 0, 0, 0),
]
VALUE_CASES = [
    1.5,
    -0.0,
    7,
    True,
    IntSub(9),
    FloatSub(0.1),
    np.float32(0.3),
    np.float64(1e40),
    np.int16(-4),
    10**400,
    -(2**63),
    2**128,
    1e-46,
    3.4028235677973366e38,
    float("inf"),
    float("nan"),
    Floaty(),
    "1.5",
    None,
    [1.0],
    1 + 2j,
]


@pytest.mark.parametrize("rank", [0, 1, 2, 3])
@pytest.mark.parametrize("indices", INDEX_CASES, ids=repr)
def test_get_through_an_instance_equals_the_binding(rank, indices):
    t = shapes()[rank]
    t.set(*([0] * rank), -2.5)
    binding = outcome(Tensor.get, t, *indices)
    assert outcome(t.get, *indices) == binding
    bound = t.get
    assert outcome(bound, *indices) == binding
    assert outcome(Tensor.__dict__["get"], t, *indices) == binding


@pytest.mark.parametrize("rank", [0, 1, 2, 3])
@pytest.mark.parametrize("indices", INDEX_CASES, ids=repr)
def test_set_through_an_instance_equals_the_binding(rank, indices):
    for value in VALUE_CASES:
        fast, slow = shapes()[rank], shapes()[rank]
        expected = outcome(Tensor.set, slow, *indices, value)
        assert outcome(fast.set, *indices, value) == expected, value
        assert repr(fast) == repr(slow), value


@pytest.mark.parametrize("method", ["get", "set"])
def test_calls_the_fast_path_declines_end_as_in_the_binding(method):
    t, unbuilt = Tensor(2, 2), Tensor.__new__(Tensor)
    binding, descriptor = getattr(Tensor, method), Tensor.__dict__[method]
    for args, kwargs in [
        ((t, 0, 0), {"extra": 1}),
        ((), {}),
        ((None, 0, 0), {}),
        ((5,), {}),
        ((unbuilt, 0), {}),
        ((unbuilt,), {}),
    ]:
        expected = outcome(functools.partial(binding, *args, **kwargs))
        assert outcome(functools.partial(descriptor, *args, **kwargs)) == expected
    assert outcome(lambda: getattr(t, method)(0, 0, extra=1)) == outcome(lambda: binding(t, 0, 0, extra=1))
    assert outcome(getattr(unbuilt, method)) == outcome(binding, unbuilt)


class Counted:
    """A number whose conversions are counted: the fast path must not run them."""

    def __init__(self, fail):
        self.calls, self.fail = 0, fail

    def __float__(self):
        self.calls += 1
        if self.fail:
            raise ValueError("no")
        return 0.5


@pytest.mark.parametrize("fail", [False, True])
def test_a_value_s_own_code_runs_as_often_as_through_the_binding(fail):
    fast_value, slow_value = Counted(fail), Counted(fail)
    assert outcome(Tensor(2, 2).set, 1, 1, fast_value) == outcome(Tensor.set, Tensor(2, 2), 1, 1, slow_value)
    assert fast_value.calls == slow_value.calls >= 1


def test_subclass_instances_and_bound_methods_outliving_their_name():
    class Image(Tensor):
        pass

    image = Image(2, 3)
    image.set(1, 2, 4.5)
    assert image.get(1, 2) == 4.5
    get = Tensor(4).get
    put = get.__self__.set
    put(3, 8.0)
    assert get(3) == 8.0
