import pytest
from _quarnel import Tensor, from_list, scalar

I32_MAX = 2**31 - 1


@pytest.mark.parametrize(
    "args, kwargs, rank, dims",
    [
        ((), {}, 0, []),
        ((2, [3, 4]), {}, 2, [3, 4]),
        ((2, (3, 4)), {}, 2, [3, 4]),
        ((), {"rank": 2, "dims": [3, 4]}, 2, [3, 4]),
        ((1, [5]), {}, 1, [5]),
        ((3, 4), {}, 2, [3, 4]),
        ((5,), {}, 1, [5]),
        ((2, 3, 4), {}, 3, [2, 3, 4]),
        ((True, [2]), {}, 1, [2]),
        ((2, range(3, 5)), {}, 2, [3, 4]),
    ],
)
def test_construction_forms(args, kwargs, rank, dims):
    t = Tensor(*args, **kwargs)
    assert t.rank == rank
    assert t.dims == dims
    length = 1
    for d in dims:
        length *= d
    assert t.length == length
    # New elements are zero-filled.
    assert repr(t).count("0.000000") == length


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((0, [1]), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((-1, []), "Tensor(rank, dims): rank must be >= 0"),
        ((2, [3]), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3, 0]), "Tensor(rank, dims): dims must be > 0"),
        ((2, [-3, 4]), "Tensor(rank, dims): dims must be > 0"),
        ((2.0, [3, 4]), "Tensor(*dims): all dims must be int"),
        ((2, [3, 4.0]), "Tensor(*dims): all dims must be int"),
        (([3, 4],), "Tensor(*dims): all dims must be int"),
        ((2, "ab"), "Tensor(*dims): all dims must be int"),
        ((3, 0), "Tensor(*dims): dims must be > 0"),
        ((0, "x"), "Tensor(*dims): dims must be > 0"),
        ((4, -2), "Tensor(*dims): dims must be > 0"),
    ],
)
def test_construction_errors(args, message):
    with pytest.raises(RuntimeError) as info:
        Tensor(*args)
    assert str(info.value) == message


def test_construction_errors_from_conversion():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Tensor(rank=2.0, dims=[3, 4])
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Tensor(2, dims=[3], extra=1)
    # An int beyond 32 bits in the positional form: pybind11's cast error.
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type"):
        Tensor(2**31, 1)


@pytest.mark.parametrize(
    "args",
    [(65536, 65536), (2, [65536, 65536]), (50000, 50000), (I32_MAX, 2), (3, [1024, 1024, 4096])],
)
def test_shapes_beyond_a_32_bit_count_are_refused_without_allocating(args):
    with pytest.raises(MemoryError):
        Tensor(*args)


def test_properties_are_read_only_and_dims_is_a_fresh_list():
    t = Tensor(2, 3)
    dims = t.dims
    dims.append(9)
    assert t.dims == [2, 3]
    assert t.dims is not t.dims
    for name in ("rank", "length", "dims"):
        assert getattr(Tensor, name).__doc__ in ("", None)
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
        with pytest.raises(AttributeError):
            delattr(t, name)
    with pytest.raises(TypeError):
        t.rank()


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: scalar(3.5), "tensor(0D)<f>:\n 3.500000"),
        (lambda: from_list([0.5, -2, 7]), "tensor(1D)<f>:\n 0.500000 -2.000000 7.000000"),
        (
            lambda: from_list([[1, 2, 3], [4, 5, 6]]),
            "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000",
        ),
        (
            lambda: from_list([1e30, -1.5, float("nan"), -float("inf")]),
            "tensor(1D)<f>:\n 1000000015047466219876688855040.000000 -1.500000 nan -inf",
        ),
    ],
)
def test_repr_str_and_print_agree(make, text, capsys):
    t = make()
    assert repr(t) == text
    assert str(t) == text
    print(t)
    assert capsys.readouterr().out == text + "\n"


def test_repr_of_higher_ranks_separates_blocks():
    t = Tensor(2, 2, 2)
    for i in range(2):
        for j in range(2):
            for k in range(2):
                t.set(i, j, k, 4 * i + 2 * j + k + 1)
    assert repr(t) == (
        "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"
    )


class Sub(Tensor):
    pass


def test_subclasses_are_tensors():
    s = Sub(2, 2)
    s.set(1, 1, 4.0)
    assert s.get(1, 1) == 4.0
    assert isinstance(s, Tensor)


@pytest.mark.parametrize(
    "code",
    [
        "_quarnel.Tensor.rank.fget(None)",
        "_quarnel.Tensor.dims.fget(None)",
        "_quarnel.Tensor.__repr__(None)",
        "_quarnel.Tensor.get(None)",
        "_quarnel.Tensor.__new__(_quarnel.Tensor).rank",
        "_quarnel.Tensor.__new__(_quarnel.Tensor).length",
        "repr(_quarnel.Tensor.__new__(_quarnel.Tensor))",
        "_quarnel.Tensor.__new__(_quarnel.Tensor).get()",
        "_quarnel.Tensor.__new__(_quarnel.Tensor).set(1.0)",
        "_quarnel.Tensor.__new__(_quarnel.Tensor)._repr_png_()",
        "_quarnel.Tensor.__new__(_quarnel.Tensor)._repr_pretty_(None, False)",
        "_quarnel.Tensor._repr_pretty_(None, None, False)",
        "_quarnel.Tensor.__new__(_quarnel.Tensor)._repr_html_()",
        "_quarnel.Tensor._repr_html_(None)",
        "class S(_quarnel.Tensor):\n    def __init__(self): pass\nS().rank",
        "class S(_quarnel.Tensor):\n    def __init__(self): pass\nrepr(S())",
    ],
    ids=lambda code: code.replace("_quarnel.", "").split("\n")[-1],
)
def test_odd_calls_raise_instead_of_crashing(code, run_python):
    result = run_python(
        "import _quarnel\ntry:\n"
        + "".join(f"    {line}\n" for line in code.split("\n"))
        + "except (TypeError, RuntimeError) as error:\n    print(type(error).__name__)\n"
        + "else:\n    print('no error')\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("TypeError", "RuntimeError")


# pybind11's base of bound classes holds no tensor: making one, or turning a
# tensor into one, is refused instead of crashing. Class changes among Tensor
# and its subclasses keep working.
BINDING_BASE_MISUSES = {
    "assign_class": "t = Tensor(2, 2)\nt.__class__ = Base\ndel t",
    "assign_class_of_subclass": "class S(Tensor): pass\nt = S(2)\nt.__class__ = Base",
    "call_base": "Base()",
    "new_of_base": "Base.__new__(Base)",
    "subclass_of_base": "class B(Base): pass\nB()",
    "copyreg_protocol_0": "import copyreg\ncopyreg._reduce_ex(Tensor(2, 2), 0)",
    "copyreg_protocol_1": "import copyreg\ncopyreg._reduce_ex(Tensor(2, 2), 1)",
}


@pytest.mark.parametrize("code", BINDING_BASE_MISUSES.values(), ids=BINDING_BASE_MISUSES.keys())
def test_the_binding_base_is_refused(code, run_python):
    result = run_python(
        "from _quarnel import Tensor\nBase = Tensor.__mro__[1]\ntry:\n"
        + "".join(f"    {line}\n" for line in code.split("\n"))
        + "except TypeError:\n    print('TypeError')\n"
        + "import gc; gc.collect(); print(Tensor(3).dims)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "TypeError\n[3]\n"


def test_class_changes_within_tensor_and_explicit_new_keep_working():
    class Other(Tensor):
        pass

    t = Sub(2, 3)
    t.set(1, 2, 6.5)
    t.__class__ = Other
    assert type(t) is Other and t.get(1, 2) == 6.5 and t.dims == [2, 3]
    for cls in (Tensor, Sub):
        unbuilt = cls.__new__(cls)
        assert type(unbuilt) is cls
        cls.__init__(unbuilt, 4)
        assert unbuilt.dims == [4]
