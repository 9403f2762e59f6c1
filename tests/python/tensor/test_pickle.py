import copy
import io
import pickle

import _quarnel
import numpy as np
import pytest
from _quarnel import Tensor, from_array, from_list

SHAPES = [(), (5,), (2, 3), (2, 3, 4), (2, 1, 3, 2), (0,), (3, 0), (2, 0, 4), (1, 1, 0, 1)]
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def random_tensor(shape, seed=0):
    """Random bit patterns, NaN payloads (signalling ones too) and ±0 included."""
    bits = np.random.default_rng(seed).integers(0, 2**32, size=shape, dtype=np.uint32)
    if bits.size:
        special = [0x7F800001, 0xFFC0BEEF, 0x80000000, 0x00000001]
        bits.reshape(-1)[: len(special)] = special[: bits.size]
    return from_array(bits.view(np.float32))


def same_tensor(a, b):
    return (a.rank, a.dims) == (b.rank, b.dims) and np.asarray(a).tobytes() == np.asarray(b).tobytes()


def assert_independent(original, copied):
    assert copied is not original
    if original.length:
        before = np.asarray(original).copy()
        np.asarray(copied).reshape(-1)[0] = 123.0
        assert np.asarray(original).tobytes() == before.tobytes()


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_pickle_round_trip_is_bit_identical(shape, protocol):
    t = random_tensor(shape, seed=len(shape) + protocol)
    back = pickle.loads(pickle.dumps(t, protocol=protocol))
    assert type(back) is Tensor
    assert same_tensor(back, t)
    assert_independent(t, back)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_copies_are_equal_and_independent(shape, copier):
    t = random_tensor(shape)
    copied = copier(t)
    assert type(copied) is Tensor and same_tensor(copied, t)
    assert_independent(t, copied)


def test_deepcopy_keeps_shared_references_shared():
    t = from_list([1.0, 2.0])
    first, second = copy.deepcopy([t, t])
    assert first is second and first is not t


def test_protocol_5_sends_the_elements_out_of_band_without_copying():
    t = random_tensor((64, 64))
    buffers = []
    data = pickle.dumps(t, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 200 and len(buffers) == 1  # the 16 KiB of elements are not in the pickle
    assert np.shares_memory(np.frombuffer(buffers[0], dtype=np.float32), np.asarray(t))
    assert same_tensor(pickle.loads(data, buffers=buffers), t)
    assert same_tensor(pickle.loads(data, buffers=[bytearray(buffers[0].raw())]), t)
    with pytest.raises(pickle.UnpicklingError):
        pickle.loads(data)
    in_band = pickle.dumps(t, protocol=5)
    assert len(in_band) > 64 * 64 * 4 and same_tensor(pickle.loads(in_band), t)


class Labelled(Tensor):
    """A subclass with an instance dict."""


class Slotted(Tensor):
    __slots__ = ("unit",)


class Custom(Tensor):
    """A subclass with its own state methods."""

    def __getstate__(self):
        return {"scale": self.scale * 10}

    def __setstate__(self, state):
        self.scale = state["scale"] + 1


def make_labelled():
    t = Labelled(2, 2)
    t.set(1, 0, 4.5)
    t.label, t.history = "edges", [1, 2]
    return t


def make_slotted():
    t = Slotted(3)
    t.set(2, -1.0)
    t.unit = "grey"
    return t


def make_custom():
    t = Custom(1)
    t.scale = 2
    return t


@pytest.mark.parametrize(
    "make, check",
    [
        (make_labelled, lambda t: (t.label, t.history, t.get(1, 0)) == ("edges", [1, 2], 4.5)),
        (make_slotted, lambda t: (t.unit, t.get(2)) == ("grey", -1.0)),
        (make_custom, lambda t: t.scale == 21),
    ],
    ids=["dict", "slots", "own_state"],
)
@pytest.mark.parametrize(
    "copier",
    [
        lambda t: pickle.loads(pickle.dumps(t, protocol=0)),
        lambda t: pickle.loads(pickle.dumps(t, protocol=5)),
        copy.copy,
        copy.deepcopy,
    ],
    ids=["pickle0", "pickle5", "copy", "deepcopy"],
)
def test_subclass_instances_come_back_as_their_class_with_their_state(make, check, copier):
    original = make()
    copied = copier(original)
    assert type(copied) is type(original) and same_tensor(copied, original)
    assert check(copied)
    assert_independent(original, copied)


def test_deepcopy_copies_subclass_state_deeply():
    t = make_labelled()
    assert copy.deepcopy(t).history is not t.history
    assert copy.copy(t).history is t.history


def test_old_protocols_do_not_abort(run_python):
    result = run_python(
        """
        import pickle, _quarnel
        t = _quarnel.from_list([[1.5, -2.0], [0.25, 8.0]])
        for protocol in (0, 1):
            back = pickle.loads(pickle.dumps(t, protocol=protocol))
            print(protocol, back.dims, back.get(1, 0))
        rebuild, args = t.__reduce__()
        print(rebuild(*args).get(0, 1))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0 [2, 2] 0.25\n1 [2, 2] 0.25\n-2.0\n"


def test_tensors_travel_to_and_from_spawned_workers(run_python):
    result = run_python(
        """
        import multiprocessing, numpy as np, _quarnel
        if __name__ == "__main__":
            images = [_quarnel.from_array(np.arange(25, dtype=np.float32).reshape(5, 5) * k) for k in (1, 2, 3)]
            with multiprocessing.get_context("spawn").Pool(2) as pool:
                built = pool.map(_quarnel.from_list, [[1.0, 2.0], [[3.0], [4.0]]], chunksize=1)
                thinned = pool.map_async(_quarnel.non_max_suppression, images, chunksize=1).get(timeout=120)
            print([t.dims for t in built], built[1].get(1, 0))
            expected = [_quarnel.non_max_suppression(image) for image in images]
            print(all(np.array_equal(np.asarray(a), np.asarray(b)) for a, b in zip(thinned, expected)))
        """,
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[[2], [2, 1]] 4.0\nTrue\n"


class OnlyTensors(pickle.Unpickler):
    """An unpickler that refuses every global but the two a tensor needs (and bytes for old protocols)."""

    ALLOWED = frozenset({("_quarnel", "_rebuild_tensor"), ("_quarnel", "Tensor"), ("_codecs", "encode")})

    def find_class(self, module, name):
        if (module, name) not in self.ALLOWED:
            raise pickle.UnpicklingError(f"refused {module}.{name}")
        return super().find_class(module, name)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_pickle_names_only_the_rebuild_function_and_the_class(protocol):
    t = random_tensor((3, 4))
    back = OnlyTensors(io.BytesIO(pickle.dumps(t, protocol=protocol))).load()
    assert same_tensor(back, t)


def test_rebuild_is_registered_after_every_name_before_it():
    # Names added later come after it (test_module checks the whole order).
    names = [name for name in vars(_quarnel) if not name.startswith("__")]
    assert names.index("_rebuild_tensor") == names.index("from_array") + 1
    assert _quarnel._rebuild_tensor.__module__ == "_quarnel"


HOSTILE = [
    ("int, (2,), bytes(8)", "RuntimeError: _rebuild_tensor: cls must be Tensor or a subclass of it"),
    ("Tensor(), (2,), bytes(8)", "RuntimeError: _rebuild_tensor: cls must be Tensor or a subclass of it"),
    ("Tensor, [2], bytes(8)", "RuntimeError: _rebuild_tensor: dims must be a tuple of ints"),
    ("Tensor, (2.0,), bytes(8)", "RuntimeError: _rebuild_tensor: dims must be a tuple of ints"),
    ("Tensor, ('2',), bytes(8)", "RuntimeError: _rebuild_tensor: dims must be a tuple of ints"),
    ("Tensor, (-1,), b''", "RuntimeError: _rebuild_tensor: dims must be >= 0"),
    ("Tensor, (2, -2**70), b''", "RuntimeError: _rebuild_tensor: dims must be >= 0"),
    ("Tensor, (2**31,), b''", "MemoryError: std::bad_array_new_length"),
    ("Tensor, (2**80,), b''", "MemoryError: std::bad_array_new_length"),
    ("Tensor, (65536, 65536), b''", "MemoryError: std::bad_array_new_length"),
    (
        "Tensor, (2**31 - 1,), bytes(4)",
        "RuntimeError: _rebuild_tensor: data holds 4 bytes where the dims need 8589934588",
    ),
    ("Tensor, (2, 3), bytes(20)", "RuntimeError: _rebuild_tensor: data holds 20 bytes where the dims need 24"),
    ("Tensor, (), bytes(8)", "RuntimeError: _rebuild_tensor: data holds 8 bytes where the dims need 4"),
    ("Tensor, (2, 0), bytes(4)", "RuntimeError: _rebuild_tensor: data holds 4 bytes where the dims need 0"),
    ("Tensor, (1,), 'abcd'", "RuntimeError: _rebuild_tensor: data must be a contiguous bytes-like object"),
    ("Tensor, (1,), None", "RuntimeError: _rebuild_tensor: data must be a contiguous bytes-like object"),
    ("Tensor, (2,), Strided()", "RuntimeError: _rebuild_tensor: data must be a contiguous bytes-like object"),
    (
        "Returns, (1,), bytes(4)",
        "RuntimeError: _rebuild_tensor: cls.__new__ must return a new, uninitialised instance of cls",
    ),
    (
        "ReturnsOther, (1,), bytes(4)",
        "RuntimeError: _rebuild_tensor: cls.__new__ must return a new, uninitialised instance of cls",
    ),
    ("Tensor, (1,)", "TypeError: _rebuild_tensor() takes exactly 3 arguments (2 given)"),
]


@pytest.mark.parametrize("args, error", HOSTILE, ids=[args for args, _ in HOSTILE])
def test_hostile_pickle_states_raise(args, error, run_python):
    # Each state is pickled as a reduction, as a corrupt or crafted pickle would carry it.
    result = run_python(
        f"""
        import pickle, numpy as np, _quarnel
        from _quarnel import Tensor

        LIVE = Tensor(2, 2)
        VIEW = np.asarray(LIVE)
        VIEW[:] = 7.0

        class Returns(Tensor):
            def __new__(cls):
                return LIVE  # an existing tensor, viewed by numpy

        class ReturnsOther(Tensor):
            def __new__(cls):
                return 5

        def strided():
            return np.zeros(4, dtype=np.float32)[::2]

        class Strided:  # unpickles as a buffer that is not contiguous
            def __reduce__(self):
                return (strided, ())

        class Crafted:
            def __reduce__(self):
                return (_quarnel._rebuild_tensor, ({args}))

        data = pickle.dumps(Crafted())
        try:
            pickle.loads(data)
        except Exception as error:
            print(type(error).__name__ + ": " + str(error).splitlines()[0])
        else:
            print("no error")
        assert (VIEW == 7.0).all() and LIVE.dims == [2, 2]
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == error.strip()


def test_truncated_and_flipped_pickles_never_crash(run_python):
    result = run_python(
        """
        import pickle, _quarnel
        t = _quarnel.from_list([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        outcomes = {"tensor": 0, "other": 0, "error": 0}
        for protocol in (0, 2, 5):
            data = pickle.dumps(t, protocol=protocol)
            damaged = [data[:n] for n in range(len(data))]
            damaged += [data[:i] + bytes([data[i] ^ flip]) + data[i + 1:]
                        for i in range(len(data)) for flip in (0x01, 0x80, 0xFF)]
            for sample in damaged:
                try:
                    back = pickle.loads(sample)
                except Exception:
                    outcomes["error"] += 1
                else:
                    outcomes["tensor" if isinstance(back, _quarnel.Tensor) else "other"] += 1
                    if isinstance(back, _quarnel.Tensor):
                        back.length, repr(back)
        print(outcomes["error"] > 0)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n"


@pytest.mark.parametrize(
    "code, outcome",
    [
        ("pickle.dumps(_quarnel.Tensor.__new__(_quarnel.Tensor))", "RuntimeError"),
        ("copy.copy(_quarnel.Tensor.__new__(_quarnel.Tensor))", "RuntimeError"),
        ("_quarnel.Tensor.__reduce_ex__(None, 2)", "TypeError"),
    ],
    ids=["pickle_unbuilt", "copy_unbuilt", "none"],
)
def test_unbuilt_tensors_are_refused(code, outcome, run_python):
    result = run_python(
        f"import copy, pickle, _quarnel\ntry:\n    {code}\nexcept Exception as e:\n    print(type(e).__name__)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == outcome


def test_rebuild_runs_no_init_that_could_view_elements_it_replaces(run_python):
    # A rebound Tensor.__init__ that keeps a view of its instance saw the
    # elements that the rebuild then freed.
    result = run_python(
        """
        import pickle, numpy as np, _quarnel
        from _quarnel import Tensor
        views = []
        original_init = Tensor.__init__
        def viewing_init(self, *args):
            original_init(self, *args)
            views.append(np.asarray(self))
        Tensor.__init__ = viewing_init

        class Sub(Tensor):
            pass

        t = _quarnel._rebuild_tensor(Sub, (2,), np.array([1.5, -2.0], np.float32).tobytes())
        garbage = [bytearray(8) for _ in range(1000)]
        back = pickle.loads(pickle.dumps(t))
        print(type(t).__name__, t.dims, t.get(0), t.get(1), type(back).__name__, back.get(1), len(views))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Sub [2] 1.5 -2.0 Sub -2.0 0\n"
