import ast
import glob
import importlib
import os
import shutil
import subprocess
import sys
import tomllib

import _quarnel
import pytest
from support.helpers import ROOT

import quarnel

# Every name of the module but the dunder ones, in the order they are registered.
REGISTRATION_ORDER = [
    "add_ints",
    "make_tensor",
    "scalar",
    "from_list",
    "Tensor",
    "imread",
    "imshow",
    "gaussian_blur",
    "sobel_operator",
    "non_max_suppression",
    "double_threshold",
    "hysterisis",
    "from_array",
    "_rebuild_tensor",
    "edge_map",
    "edge_map_u8",
    "release_memory",
    "decode_gray",
    "gradient_magnitude",
    "gradient_suppression",
    "gaussian_blur_sigma",
    "blur_quietly",
    "label_marked",
    "join_roots",
    "largest_magnitude",
    "edge_marks",
    "settle_marks",
    "settle_pending",
    "set_kept_memory_limit",
    "settle_sides",
    "inflate_zlib",
]


def test_module_holds_only_its_functions_and_the_class():
    own = {name for name in dir(_quarnel) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set(REGISTRATION_ORDER)
    assert [name for name in vars(_quarnel) if name in own] == REGISTRATION_ORDER
    assert _quarnel.Tensor.__module__ == "_quarnel"
    assert repr(_quarnel.Tensor) == "<class '_quarnel.Tensor'>"


def test_version_is_the_projects_and_comes_after_every_name():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert _quarnel.__version__ == project
    assert quarnel.__version__ == project
    names = list(vars(_quarnel))
    assert names.index("__version__") > max(names.index(name) for name in REGISTRATION_ORDER)


def test_reimport_gives_the_same_objects():
    module, cls, func = _quarnel, _quarnel.Tensor, _quarnel.add_ints
    del sys.modules["_quarnel"]
    try:
        again = importlib.import_module("_quarnel")
        assert again is module
        assert again.Tensor is cls
        assert again.add_ints is func
    finally:
        sys.modules["_quarnel"] = module


@pytest.mark.parametrize(
    "a, b, total",
    [(2, 3, 5), (2147483647, 1, -2147483648), (-2147483648, -1, 2147483647), (True, 2, 3)],
)
def test_add_ints_wraps_in_32_bits(a, b, total):
    assert _quarnel.add_ints(a, b) == total


@pytest.mark.parametrize(
    "args, kwargs",
    [((2147483648, 0), {}), ((1.0, 2), {}), (("1", 2), {}), ((), {"a": 1, "b": 2}), ((1,), {})],
)
def test_add_ints_refuses_what_does_not_convert(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _quarnel.add_ints(*args, **kwargs)


def test_make_tensor_prints_to_native_stdout(run_python):
    result = run_python(
        """
        import io, sys, _quarnel
        sys.stdout = io.StringIO()  # the text bypasses Python's sys.stdout
        rank = _quarnel.make_tensor()
        sys.stdout = sys.__stdout__
        print("rank", rank)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000\nrank 2\n")


def _runs_as(candidate, minor):
    try:
        out = subprocess.run(
            [candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True,
            text=True,
            timeout=30,
            stdin=subprocess.DEVNULL,
        )
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == minor


def _other_interpreters():
    """CPython 3.11 and 3.13 where this machine has them."""
    found = []
    for minor in ("3.11", "3.13"):
        candidates = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{minor}*/bin/python{minor}")))
        candidates.append(shutil.which(f"python{minor}"))
        for candidate in candidates:
            if candidate and _runs_as(candidate, minor):
                found.append(pytest.param(candidate, id=minor))
                break
    return found or [pytest.param(None, marks=pytest.mark.skip(reason="no CPython 3.11 or 3.13 here"))]


@pytest.mark.parametrize("interpreter", _other_interpreters())
def test_other_python_versions_are_refused(interpreter, tmp_path, run_python):
    shutil.copy(_quarnel.__file__, tmp_path / "_quarnel.so")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    result = run_python(
        """
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        sys.path.insert(0, os.getcwd())
        try:
            import _quarnel
        except ImportError as error:
            print(repr((str(error), sys.version)))
        else:
            print("imported")
        """,
        executable=interpreter,
        env=env,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    message, version = ast.literal_eval(result.stdout)
    assert not version.startswith("3.12")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
