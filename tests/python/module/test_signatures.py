"""The signature lines and docstrings that pybind11 generates for the module."""

import pydoc

import _quarnel
import numpy as np
import pytest
from _quarnel import Tensor, from_array, from_list, scalar


def test_module_docstrings():
    assert _quarnel.__doc__ == "Quarnel Python bindings"
    assert "A test function" in _quarnel.add_ints.__doc__
    assert _quarnel.make_tensor.__doc__.strip() == "make_tensor() -> int"


@pytest.mark.parametrize(
    "function, signature",
    [
        ("scalar", "scalar(value: typing.SupportsFloat | typing.SupportsIndex) -> tensor::Tensor<float>"),
        ("from_list", "from_list(data: object) -> tensor::Tensor<float>"),
        ("imread", "imread(path: str | bytes | bytearray | os.PathLike) -> _quarnel.Tensor"),
        (
            "imshow",
            "imshow(tensor: _quarnel.Tensor, title: str = 'Quarnel', "
            "delay_ms: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
        ),
        (
            "gaussian_blur",
            "gaussian_blur(image: _quarnel.Tensor, "
            "times: typing.SupportsInt | typing.SupportsIndex = 1) -> _quarnel.Tensor",
        ),
        ("sobel_operator", "sobel_operator(image: _quarnel.Tensor) -> _quarnel.Tensor"),
        ("from_array", "from_array(array: object) -> _quarnel.Tensor"),
        ("decode_gray", "decode_gray(data: collections.abc.Buffer, keep_depth: bool = False) -> numpy.ndarray"),
    ],
)
def test_signature_lines_follow_the_registration_order(function, signature):
    # Functions registered before the class name their result by its native type.
    assert getattr(_quarnel, function).__doc__.splitlines()[0] == signature


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("gaussian_blur", ["image", "times"]),
        ("sobel_operator", ["image"]),
        ("non_max_suppression", ["image"]),
        ("double_threshold", ["image", "low", "high"]),
        ("hysterisis", ["image", "low", "high"]),
    ],
)
def test_signature_only_docstring(name, parameters):
    doc = getattr(_quarnel, name).__doc__
    assert doc.count("\n") == 1 and doc.endswith(") -> _quarnel.Tensor\n")
    assert doc.startswith(f"{name}(image: _quarnel.Tensor")
    assert [p.split(":")[0].strip() for p in doc[len(name) + 1 : doc.index(") ->")].split(", ")] == parameters


def test_from_array_is_documented():
    doc = from_array.__doc__
    assert "buffer protocol" in doc and "bit for bit" in doc and "MemoryError" in doc
    assert isinstance(from_array(np.zeros(2)), Tensor)


def test_from_list_and_scalar_name_the_native_type():
    assert "-> tensor::Tensor<float>" in from_list.__doc__
    assert "-> tensor::Tensor<float>" in scalar.__doc__
    assert isinstance(from_list([1]), Tensor)


def test_imshow_signature_and_docstring():
    doc = _quarnel.imshow.__doc__
    assert doc.startswith("imshow(tensor: _quarnel.Tensor, title: str = 'Quarnel', delay_ms: ")
    assert doc.rstrip().endswith("Show a tensor in an OpenCV window.")


def test_introspection_is_the_binding_s():
    t = Tensor(2, 2)
    for name in ["get", "set"]:
        method = getattr(Tensor, name)
        assert type(method) is type(Tensor.__repr__)
        assert getattr(t, name).__doc__ == method.__doc__ == Tensor.__dict__[name].__doc__
        assert getattr(t, name).__name__ == name
        assert getattr(t, name).__self__ is t
    assert Tensor.get.__doc__.startswith("get(self: _quarnel.Tensor, *args) -> float")
    text = pydoc.render_doc(Tensor, renderer=pydoc.plaintext)
    assert "get(self: _quarnel.Tensor, *args) -> float" in text
    assert "set(self: _quarnel.Tensor, *args) -> None" in text


def test_imread_signature_and_docstring():
    assert _quarnel.imread.__doc__.startswith("imread(path: str | bytes | bytearray | os.PathLike) -> _quarnel.Tensor")
    assert "Read an image as grayscale Tensor<float>." in _quarnel.imread.__doc__


def test_pickling_is_documented():
    assert "cls.__new__(cls)" in _quarnel._rebuild_tensor.__doc__
    assert "PickleBuffer" in Tensor.__reduce_ex__.__doc__
