import pytest
from _quarnel import from_list, scalar
from support.helpers import CAST_ERROR, values


class Seq:
    """A minimal sequence: __len__ and __getitem__ only."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "data, dims, expected",
    [
        ([1, 2, 3], [3], [1.0, 2.0, 3.0]),
        ((1.5,), [1], [1.5]),
        (range(3), [3], [0.0, 1.0, 2.0]),
        ([True, False], [2], [1.0, 0.0]),
        ([0.1], [1], [0.10000000149011612]),
        ([1e40, -1e40], [2], [float("inf"), float("-inf")]),
        (b"ab", [2], [97.0, 98.0]),
        (bytearray(b"\x00\xff"), [2], [0.0, 255.0]),
        (Seq([4, 5]), [2], [4.0, 5.0]),
        ([[1, 2, 3], [4, 5, 6]], [2, 3], [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ([[1, 2, 3]], [1, 3], [[1.0, 2.0, 3.0]]),
        ([(1, 2), [3, 4]], [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
        (((1, 2), (3, 4)), [2, 2], [[1.0, 2.0], [3.0, 4.0]]),
        ([b"ab", b"cd"], [2, 2], [[97.0, 98.0], [99.0, 100.0]]),
        (Seq([Seq([1]), range(2, 3)]), [2, 1], [[1.0], [2.0]]),
    ],
)
def test_from_list_builds(data, dims, expected):
    t = from_list(data)
    assert t.rank == len(dims)
    assert t.dims == dims
    assert values(t) == expected


@pytest.mark.parametrize(
    "data, message",
    [
        ([], "from_list: empty list"),
        ((), "from_list: empty list"),
        ("", "from_list: empty list"),
        (5, "from_list: expected a sequence"),
        (None, "from_list: expected a sequence"),
        ({1: 2}, "from_list: expected a sequence"),
        ({1, 2}, "from_list: expected a sequence"),
        ((x for x in [1, 2]), "from_list: expected a sequence"),
        ([[]], "from_list: empty row in 2D list"),
        ([[], [1]], "from_list: empty row in 2D list"),
        ([[1], []], "from_list: all rows must have same length"),
        ([[1, 2], [3]], "from_list: all rows must have same length"),
        ([[1], 2], "from_list: expected list of lists"),
        ([[1, "x"], [2]], "from_list: all rows must have same length"),
    ],
)
def test_from_list_errors(data, message):
    with pytest.raises(RuntimeError) as info:
        from_list(data)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data",
    [[1, [2]], ["1.5"], "abc", [[1, 2], "ab"], [[[1]]], [None], [1, 2, object()]],
    ids=["flat_with_list", "string_item", "str_as_rows", "str_row", "three_levels", "none", "object"],
)
def test_items_that_do_not_convert_give_the_cast_error(data):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        from_list(data)


class Failing:
    def __init__(self, fail_len=False, fail_item=False):
        self.fail_len, self.fail_item = fail_len, fail_item

    def __len__(self):
        if self.fail_len:
            raise KeyError("length unavailable")
        return 2

    def __getitem__(self, i):
        if self.fail_item:
            raise ZeroDivisionError("item unavailable")
        return 1.0


@pytest.mark.parametrize(
    "data, error", [(Failing(fail_len=True), KeyError), (Failing(fail_item=True), ZeroDivisionError)]
)
def test_errors_of_the_sequence_itself_propagate(data, error):
    with pytest.raises(error):
        from_list(data)


def test_rows_that_change_between_passes():
    class Fickle:
        """A sequence whose second row is a list during validation and an int afterwards."""

        def __init__(self):
            self.reads = 0

        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                self.reads += 1
                return [2] if self.reads == 1 else 7
            return [1]

    with pytest.raises(TypeError, match=r"^Object of type 'int' is not an instance of 'sequence'$"):
        from_list(Fickle())


def test_input_is_not_changed_and_result_is_new():
    data = [[1.0, 2.0], [3.0, 4.0]]
    a, b = from_list(data), from_list(data)
    a.set(0, 0, 9.0)
    assert b.get(0, 0) == 1.0
    assert data == [[1.0, 2.0], [3.0, 4.0]]


def test_too_many_elements_are_refused_before_allocating():
    with pytest.raises(MemoryError):
        from_list(range(2**31))
    with pytest.raises(MemoryError):
        from_list([range(2**16)] * 2**16)


@pytest.mark.parametrize(
    "value, stored", [(2.5, 2.5), (3, 3.0), (True, 1.0), (0.1, 0.10000000149011612), (1e40, float("inf"))]
)
def test_scalar(value, stored):
    s = scalar(value)
    assert (s.rank, s.dims, s.length) == (0, [], 1)
    assert s.get() == stored


@pytest.mark.parametrize("value", ["3", None, [1.0]])
def test_scalar_refuses_non_numbers(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        scalar(value)
