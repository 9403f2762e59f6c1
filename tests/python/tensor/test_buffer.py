import inspect
import math

import numpy as np
import pytest
from _quarnel import Tensor, _rebuild_tensor, from_list, scalar

SHAPES = [(), (5,), (2, 3), (2, 3, 4), (2, 1, 3, 2)]


def numbered(shape):
    """A tensor of the given shape whose elements are 0.5, 1.5, 2.5, ... in row-major order."""
    t = Tensor(len(shape), list(shape)) if shape else scalar(0.0)
    for position in range(t.length):
        index, rest = [], position
        for extent in reversed(shape):
            index.insert(0, rest % extent)
            rest //= extent
        t.set(*index, position + 0.5)
    return t


def c_strides(shape):
    return tuple(4 * math.prod(shape[k + 1 :]) for k in range(len(shape)))


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_memoryview_describes_the_elements(shape):
    t = numbered(shape)
    view = memoryview(t)
    assert (view.format, view.itemsize, view.ndim) == ("f", 4, len(shape))
    assert view.shape == shape
    assert view.strides == c_strides(shape)
    assert view.nbytes == 4 * t.length
    assert view.c_contiguous and not view.readonly
    expected = [position + 0.5 for position in range(t.length)]
    assert view.cast("B").cast("f").tolist() == expected


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_numpy_view_shares_the_elements_both_ways(shape):
    t = numbered(shape)
    array = np.asarray(t)
    assert array.dtype == np.float32 and array.shape == shape
    assert array.flags.c_contiguous and array.flags.writeable
    assert array.ravel().tolist() == [position + 0.5 for position in range(t.length)]
    # Two views are the same memory, not copies.
    assert np.asarray(t).__array_interface__["data"][0] == array.__array_interface__["data"][0]

    last = tuple(extent - 1 for extent in shape)
    array[last] = -7.25
    assert t.get(*last) == -7.25
    t.set(*last, 3.0)
    assert array[last] == 3.0


def test_writes_through_the_view_keep_every_bit():
    t = from_list([0.0] * 4)
    bits = np.array([0x7FC12345, 0xFFA00001, 0x00000001, 0x80000000], dtype=np.uint32)
    np.asarray(t).view(np.uint32)[:] = bits
    # The elements read back through numpy carry the same bits, signalling NaN included.
    assert np.asarray(t).view(np.uint32).tolist() == bits.tolist()
    assert math.isnan(t.get(0)) and t.get(2) == 2.0**-149 and math.copysign(1, t.get(3)) == -1


def test_subclass_instances_export_their_elements():
    class Image(Tensor):
        pass

    image = Image(2, 2)
    np.asarray(image)[1, 0] = 4.0
    assert image.get(1, 0) == 4.0
    assert memoryview(image).shape == (2, 2)


@pytest.mark.parametrize(
    "flags, shape, error",
    [
        (inspect.BufferFlags.FULL_RO, (2, 3), None),
        (inspect.BufferFlags.CONTIG, (2, 3), None),
        (inspect.BufferFlags.F_CONTIGUOUS, (4,), None),
        (inspect.BufferFlags.F_CONTIGUOUS, (2, 3), BufferError),
    ],
    ids=["full_ro", "contig", "fortran_1d", "fortran_2d"],
)
def test_buffer_requests(flags, shape, error):
    t = numbered(shape)
    if error is not None:
        with pytest.raises(error):
            t.__buffer__(flags)
        return
    with t.__buffer__(flags) as view:
        assert view.shape == shape and not view.readonly
        assert view.tobytes() == np.asarray(t).tobytes()


def test_view_outlives_its_tensor_variable(run_python):
    result = run_python(
        """
        import gc, weakref
        import numpy as np
        import _quarnel

        class Kept(_quarnel.Tensor):  # a subclass, for a weak reference
            pass

        t = Kept(3, 4)
        ref = weakref.ref(t)
        array, view = np.asarray(t), memoryview(t)
        t.set(2, 3, 11.0)
        del t
        gc.collect()
        assert ref() is not None, "the views keep the tensor alive"
        churn = [_quarnel.from_list([[9.0] * 4] * 3) for _ in range(200)]
        assert array[2, 3] == 11.0 and view[2, 3] == 11.0 and array.sum() == 11.0
        array[0, 0] = 5.0
        assert ref().get(0, 0) == 5.0
        del array
        gc.collect()
        assert ref() is not None, "the memoryview alone keeps it alive"
        view.release()
        gc.collect()
        assert ref() is None, "no view left: the tensor is freed"
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(
    "reinit",
    [
        "t.__init__()",
        "t.__init__(1, [2])",
        "t.__init__(5, 5, 5)",
        "_quarnel.Tensor.__init__(t, 7)",
        "t.__init__(-1, [])",
    ],
)
def test_init_again_leaves_a_viewed_tensor_untouched(reinit, run_python):
    # pybind11 ignores __init__ on an object that is already built: the
    # elements stay where they are and keep their values.
    result = run_python(
        f"""
        import gc
        import numpy as np
        import _quarnel
        t = _quarnel.Tensor(3, 4)
        array = np.asarray(t)
        array[:] = 2.5
        before = array.__array_interface__["data"][0]
        {reinit}
        gc.collect()
        churn = [_quarnel.Tensor(3, 4) for _ in range(100)]
        assert t.dims == [3, 4]
        assert np.asarray(t).__array_interface__["data"][0] == before
        assert (array == 2.5).all() and t.get(2, 3) == 2.5
        t.set(1, 1, 6.0)
        assert array[1, 1] == 6.0
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_subclass_init_twice_keeps_the_first_tensor(run_python):
    result = run_python(
        """
        import numpy as np
        import _quarnel

        class Twice(_quarnel.Tensor):
            def __init__(self):
                _quarnel.Tensor.__init__(self, 2, 2)
                self.view = np.asarray(self)
                self.view[:] = 1.0
                _quarnel.Tensor.__init__(self, 100, 100)

        t = Twice()
        assert t.dims == [2, 2] and t.get(1, 1) == 1.0 and t.view.sum() == 4.0
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(
    "code, outcome",
    [
        ("memoryview(_quarnel.Tensor.__new__(_quarnel.Tensor))", "BufferError"),
        ("class S(_quarnel.Tensor): pass\nmemoryview(S.__new__(S))", "BufferError"),
        ("memoryview(_quarnel.Tensor(*[1] * 65))", "ValueError"),
        # numpy falls back to wrapping the object when it cannot take a view.
        ("print(np.asarray(_quarnel.Tensor.__new__(_quarnel.Tensor)).dtype)", "object"),
    ],
    ids=["new", "subclass_new", "rank_beyond_memoryview", "new_through_numpy"],
)
def test_unbuilt_or_unviewable_tensors_are_refused(code, outcome, run_python):
    result = run_python(
        "import numpy as np, _quarnel\ntry:\n"
        + "".join(f"    {line}\n" for line in code.split("\n"))
        + "except Exception as e:\n    print(type(e).__name__)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == outcome


def test_strides_of_an_empty_tensor_with_huge_later_dims_do_not_overflow():
    # Only a pickle can make such a tensor; the row-major strides of its later
    # dims overflow 64 bits, and it addresses no element: they are 0.
    big = 2**31 - 1
    t = _rebuild_tensor(Tensor, (0, big, big, big), b"")
    view = memoryview(t)
    assert view.shape == (0, big, big, big)
    assert view.strides == (0, 0, 4 * big, 4)
    assert view.nbytes == 0 and view.tolist() == []
