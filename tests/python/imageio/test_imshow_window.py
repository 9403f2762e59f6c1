"""imshow in real windows on a private Xvfb server.

imshow holds the interpreter lock while it waits, so every call runs in a
child process; the test finds the window by its title, reads the screen and
sends keys.
"""

import json
import math
import os
import signal
import textwrap
import time

import _quarnel
import numpy as np
import pytest
from support.helpers import PHOTO
from support.virtual_display import Child, virtual_display

# Loads the tensor(s) that the test wrote as JSON (NaN and infinities included).
PRELUDE = """
import json, sys
import _quarnel
def load(path):
    with open(path) as f:
        return _quarnel.from_list(json.load(f))
"""


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    with virtual_display(str(tmp_path_factory.mktemp("xvfb"))) as server:
        yield server


@pytest.fixture
def start_child(display, tmp_path):
    children = []

    def start(body):
        child = Child(PRELUDE + textwrap.dedent(body), display.env(), str(tmp_path))
        children.append(child)
        return child

    yield start
    for child in children:
        child.stop()


@pytest.fixture
def save(tmp_path):
    """Writes a list of rows as JSON and returns the file's path."""
    count = [0]

    def write(rows):
        count[0] += 1
        path = tmp_path / f"tensor{count[0]}.json"
        path.write_text(json.dumps(rows))
        return str(path)

    return write


def shown_byte(value):
    """The byte a value is shown as: its integer part modulo 256; 0 for NaN, infinities and beyond int32."""
    if math.isnan(value) or math.isinf(value):
        return 0
    whole = math.trunc(value)
    return whole & 0xFF if -(2**31) <= whole < 2**31 else 0


def gradient(rows, cols, seed):
    """A pattern no other part of the screen shows: it can be found by its corners."""
    return [[float((3 * i + 5 * j + seed) % 251) for j in range(cols)] for i in range(rows)]


def expected_image(rows):
    return np.array([[shown_byte(v) for v in row] for row in rows], dtype=np.uint8)


def test_default_call_shows_the_mapped_values_and_waits_for_a_key(display, start_child, save):
    rows = gradient(120, 160, seed=17)
    specials = [256.0, -1.0, math.nan, 300.7, 127.9, -0.5, 1e10, -math.inf]
    for i in range(50, 70):
        for block, value in enumerate(specials):
            rows[i][20 * block : 20 * block + 20] = [value] * 20
    expected = expected_image(rows)
    # 256 black, -1 white, NaN black: the wrap-around mapping, not saturation.
    assert list(expected[60, 10::20]) == [0, 255, 0, 44, 127, 0, 0, 0]

    child = start_child(f"""
        _quarnel.imshow(load({save(rows)!r}))
        print("returned", flush=True)
    """)
    (window,) = display.wait_for_window("Quarnel")
    display.wait_for_image(expected)
    time.sleep(0.5)
    assert child.running() and not child.has_line(), "imshow returned without a key press"

    display.press_key(window)
    assert child.next_line() == "returned"
    assert child.finish() == 0


def test_positive_delay_returns_by_itself_and_leaves_the_window_open(display, start_child, save):
    rows = gradient(110, 150, seed=41)
    child = start_child(f"""
        _quarnel.imshow(tensor=load({save(rows)!r}), title="Timed", delay_ms=300)
        print("returned", flush=True)
        sys.stdin.readline()
    """)
    assert child.next_line() == "returned"
    assert len(display.windows("Timed")) == 1
    display.wait_for_image(expected_image(rows))
    assert child.finish() == 0


def test_a_later_call_with_the_same_title_draws_into_the_same_window(display, start_child, save):
    first, second = gradient(100, 140, seed=3), gradient(100, 140, seed=99)
    child = start_child(f"""
        _quarnel.imshow(load({save(first)!r}), "Shared", 100)
        _quarnel.imshow(load({save(second)!r}), "Shared")
        print("returned", flush=True)
    """)
    display.wait_for_image(expected_image(second))
    (window,) = display.windows("Shared")
    display.press_key(window)
    assert child.next_line() == "returned"
    assert child.finish() == 0


def test_each_title_has_its_own_window(display, start_child, save):
    child = start_child(f"""
        _quarnel.imshow(load({save(gradient(100, 140, seed=5))!r}), "First", 100)
        _quarnel.imshow(load({save(gradient(100, 140, seed=6))!r}), "Second", 100)
        _quarnel.imshow(load({save(gradient(100, 140, seed=7))!r}), "First", 100)
        print("ready", flush=True)
        sys.stdin.readline()
    """)
    assert child.next_line() == "ready"
    assert len(display.windows("First")) == 1
    assert len(display.windows("Second")) == 1
    assert child.finish() == 0


def test_tensor_of_another_rank_is_refused_without_waiting(display, start_child):
    # With the default delay a wait would last until a key press, and no key is sent.
    child = start_child("""
        cases = [("Rank zero", _quarnel.Tensor()), ("Rank zero scalar", _quarnel.scalar(3.0)),
                 ("Rank one", _quarnel.Tensor(5)), ("Rank three", _quarnel.Tensor(100, 100, 2))]
        for title, tensor in cases:
            try:
                _quarnel.imshow(tensor, title)
                print(title, "showed")
            except RuntimeError as error:
                print(title, "refused:", error, flush=True)
        _quarnel.imshow(_quarnel.Tensor(100, 100), "Last", 100)  # lets the toolkit map the windows
        print("ready", flush=True)
        sys.stdin.readline()
    """)
    for title in ["Rank zero", "Rank zero scalar", "Rank one", "Rank three"]:
        assert child.next_line() == f"{title} refused: tensor2mat: unsupported image format"
    assert child.next_line() == "ready"
    for title in ["Rank zero", "Rank zero scalar", "Rank one", "Rank three"]:
        assert len(display.windows(title)) == 1, f"no window {title!r} was created"
    assert child.finish() == 0


def test_imread_then_imshow_shows_the_gray_levels_unchanged(display, start_child):
    photo = _quarnel.imread(str(PHOTO))
    rows, cols = photo.dims
    expected = np.array([[photo.get(i, j) for j in range(cols)] for i in range(rows)], dtype=np.uint8)
    child = start_child(f"""
        _quarnel.imshow(_quarnel.imread({str(PHOTO)!r}), "Photo")
        print("returned", flush=True)
    """)
    display.wait_for_image(expected)
    (window,) = display.windows("Photo")
    display.press_key(window)
    assert child.next_line() == "returned"
    assert child.finish() == 0


# A pending signal ends the wait for a key with whatever its handler raises,
# and the interpreter goes on; a key no longer needs to come.
@pytest.mark.parametrize(
    "signum, delay_ms, raised",
    [
        (signal.SIGINT, 0, "KeyboardInterrupt"),
        (signal.SIGINT, 600_000, "KeyboardInterrupt"),
        (signal.SIGUSR1, 0, "Stop"),
    ],
    ids=["ctrl-c", "ctrl-c-timed", "own-handler"],
)
def test_a_signal_ends_the_wait(display, start_child, signum, delay_ms, raised):
    child = start_child(f"""
        import signal
        class Stop(Exception):
            pass
        def stop(signum, frame):
            raise Stop()
        signal.signal(signal.SIGUSR1, stop)
        try:
            _quarnel.imshow(_quarnel.Tensor(100, 140), "Interrupted", {delay_ms})
            print("returned", flush=True)
        except BaseException as error:
            print("raised", type(error).__name__, flush=True)
        print("after", flush=True)
    """)
    display.wait_for_window("Interrupted")
    os.kill(child.process.pid, signum)
    assert child.next_line() == f"raised {raised}"
    assert child.next_line() == "after"
    assert child.finish() == 0


def test_a_handler_that_raises_nothing_runs_during_the_wait_and_the_wait_goes_on(display, start_child):
    child = start_child("""
        import signal
        signal.signal(signal.SIGUSR1, lambda signum, frame: print("handled", flush=True))
        _quarnel.imshow(_quarnel.Tensor(100, 140), "Handled")
        print("returned", flush=True)
    """)
    (window,) = display.wait_for_window("Handled")
    os.kill(child.process.pid, signal.SIGUSR1)
    assert child.next_line() == "handled"
    time.sleep(0.5)
    assert child.running() and not child.has_line(), "imshow returned without a key press"
    display.press_key(window)
    assert child.next_line() == "returned"
    assert child.finish() == 0
