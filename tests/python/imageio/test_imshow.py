"""imshow without a reachable display, and its argument checks.

The GUI toolkit ends the process when it cannot open a display, so imshow
must refuse before any window call; each case runs in a child process.
"""

import os

import _quarnel
import pytest

DISPLAY_VARIABLES = (
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",
    "XDG_SESSION_TYPE",
    "QT_QPA_PLATFORM",
    "GDK_BACKEND",
    "XDG_RUNTIME_DIR",
)


def free_display_number():
    """A display number that no local X server uses."""
    for number in range(4000, 5000):
        if not any(os.path.exists(path) for path in (f"/tmp/.X11-unix/X{number}", f"/tmp/.X{number}-lock")):
            return number
    pytest.skip("no free display number", allow_module_level=True)


@pytest.fixture
def no_display_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in DISPLAY_VARIABLES}
    runtime_dir = tmp_path / "runtime"  # an empty one: no Wayland socket in it
    runtime_dir.mkdir(mode=0o700)
    env["XDG_RUNTIME_DIR"] = str(runtime_dir)
    return env


NUMBER = free_display_number()


@pytest.mark.parametrize(
    "settings, reason",
    [
        ({}, "DISPLAY is not set"),
        ({"DISPLAY": ""}, "DISPLAY is not set"),
        ({"DISPLAY": f":{NUMBER}"}, f'cannot connect to X display ":{NUMBER}"'),
        ({"DISPLAY": f":{NUMBER}", "QT_QPA_PLATFORM": "wayland"}, 'cannot connect to Wayland display "wayland-0"'),
        (
            {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-7"},
            'cannot connect to Wayland display "wayland-7"; DISPLAY is not set',
        ),
        ({"QT_QPA_PLATFORM": "eglfs"}, 'platform "eglfs" cannot be checked'),
    ],
    ids=["unset", "empty", "no-server", "wayland-platform", "wayland-session", "unknown-platform"],
)
@pytest.mark.parametrize("shape", [(120, 160), (5,)], ids=["rank-2", "rank-1"])
def test_no_reachable_display_raises_instead_of_aborting(run_python, no_display_env, settings, reason, shape):
    env = dict(no_display_env, **settings)
    result = run_python(
        f"""
        import _quarnel
        try:
            _quarnel.imshow(_quarnel.Tensor(*{shape!r}))
        except RuntimeError as error:
            print(error)
        else:
            print("no error")
    """,
        timeout=60,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"imshow: no display can be reached: {reason}\n"


def test_no_display_is_found_before_the_tensor_is_converted(run_python, no_display_env):
    # A 144 MB tensor: a copy or conversion made before the refusal would
    # raise the peak memory by about that much.
    result = run_python(
        """
        import resource
        import _quarnel
        t = _quarnel.Tensor(6000, 6000)
        t.set(5999, 5999, 300.5)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            _quarnel.imshow(t)
        except RuntimeError as error:
            print(error)
        grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown_kb < 20_000, t.dims, t.get(5999, 5999), t.get(0, 0))
    """,
        timeout=60,
        env=no_display_env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "imshow: no display can be reached: DISPLAY is not set\nTrue [6000, 6000] 300.5 0.0\n"


@pytest.fixture
def headless(monkeypatch):
    """In case a call got past the binding here, it would raise instead of opening a window."""
    for name in DISPLAY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QT_QPA_PLATFORM", "xcb")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (([[1.0, 2.0]],), {}),
        ((3.0,), {}),
        ((_quarnel.Tensor(2, 2), 7), {}),
        ((_quarnel.Tensor(2, 2),), {"title": None}),
        ((_quarnel.Tensor(2, 2),), {"delay_ms": 1.5}),
        ((_quarnel.Tensor(2, 2),), {"delay_ms": "5"}),
        ((_quarnel.Tensor(2, 2),), {"delay_ms": 2**31}),
        ((_quarnel.Tensor(2, 2),), {"delay": 5}),
    ],
)
def test_arguments_that_do_not_convert(headless, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _quarnel.imshow(*args, **kwargs)
