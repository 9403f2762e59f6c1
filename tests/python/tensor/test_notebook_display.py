"""How IPython and Jupyter show a Tensor: a one-line summary and, for rank 2, a picture."""

import base64
import html
import io
import math
import re

import numpy as np
import pytest
from _quarnel import Tensor, from_array, from_list, scalar

IPython = pytest.importorskip("IPython")
from IPython.core.formatters import DisplayFormatter  # noqa: E402

# The HTML form: the summary as a notebook shows plain text, then the picture, if any, inline.
HTML_FORM = re.compile(r'<pre>(?P<summary>[^<>]*)</pre>(?:<img src="data:image/png;base64,(?P<png>[A-Za-z0-9+/=]+)">)?')


@pytest.fixture(scope="module")
def display():
    """The mime bundle IPython's formatter sends to a front end (every type it knows)."""
    formatter = DisplayFormatter()

    def show(obj):
        data, _metadata = formatter.format(obj)
        return data

    return show


def html_parts(data: dict) -> tuple[str, bytes | None]:
    """The summary text and the PNG bytes (None without a picture) that the HTML form holds."""
    match = HTML_FORM.fullmatch(data["text/html"])
    assert match, data["text/html"]
    png = match["png"]
    return html.unescape(match["summary"]), None if png is None else base64.b64decode(png, validate=True)


def png_pixels(png: bytes) -> np.ndarray:
    from PIL import Image

    with Image.open(io.BytesIO(png)) as picture:
        assert picture.format == "PNG" and picture.mode == "L"
        return np.asarray(picture)


@pytest.mark.parametrize(
    ("make", "summary"),
    [
        (lambda: from_list([[0.0, 255.0], [12.5, 3.0]]), "rank 2, dims [2, 2], values 0 to 255"),
        (lambda: from_list([1.0, math.nan, -2.5, math.nan]), "rank 1, dims [4], values -2.5 to 1, 2 NaN"),
        (lambda: from_list([math.nan, math.nan]), "rank 1, dims [2], values all NaN"),
        (lambda: from_list([-math.inf, 0.0, math.inf]), "rank 1, dims [3], values -inf to inf"),
        (lambda: from_list([-0.0, 1e-45]), "rank 1, dims [2], values -0 to 1.4013e-45"),
        (lambda: from_list([1e30, 123456789.0]), "rank 1, dims [2], values 1.23457e+08 to 1e+30"),
        (lambda: scalar(3.5), "rank 0, dims [], value 3.5"),
        (lambda: Tensor(2, 3, 4), "rank 3, dims [2, 3, 4], values 0 to 0"),
        (lambda: from_array(np.zeros((0, 3), np.float32)), "rank 2, dims [0, 3], no values"),
    ],
    ids=["image", "nan", "all-nan", "infinities", "zero-and-denormal", "large", "scalar", "rank-3", "empty"],
)
def test_text_is_one_summary_line(display, make, summary):
    t = make()
    assert display(t)["text/plain"] == f"<_quarnel.Tensor {summary}>"


def test_repr_and_str_keep_the_full_text_form(display):
    t = from_list([[1.0, 2.0], [3.0, 4.0]])
    assert repr(t) == str(t) == "tensor(2D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000"
    assert display(t)["text/plain"] != repr(t)


def test_a_subclass_shows_its_own_name(display):
    class Picture(Tensor):
        pass

    data = display(Picture(2, 2))
    text = data["text/plain"]
    assert text.startswith("<") and "test_a_subclass_shows_its_own_name.<locals>.Picture rank 2" in text
    assert html_parts(data)[0] == text


@pytest.mark.parametrize("dims", [(2, 2), (3,)], ids=["picture", "no-picture"])
def test_html_escapes_the_class_name(display, dims):
    class Picture(Tensor):
        pass

    Picture.__qualname__ = 'P</pre><script>alert("&")</script>'
    data = display(Picture(*dims))
    assert "<script>" not in data["text/html"]
    assert html_parts(data)[0] == data["text/plain"]
    assert data["text/plain"].startswith(f"<{__name__}.{Picture.__qualname__} rank {len(dims)}, ")


@pytest.mark.parametrize(
    ("values", "size"),
    [([[0.0, 255.0, 300.7], [math.nan, -1.0, 12.5]], (2, 3)), (np.full((3000, 2000), 200.0, np.float32), (1024, 682))],
    ids=["small", "shrunk"],
)
def test_html_shows_the_summary_above_the_picture(display, values, size):
    # A notebook shows only its richest form, HTML: it must carry both the summary and the picture.
    t = from_array(np.asarray(values, np.float32))
    data = display(t)
    summary, png = html_parts(data)
    assert summary == data["text/plain"]
    assert png == data["image/png"] == t._repr_png_()
    assert png_pixels(png).shape == size


def test_rank_two_shows_the_bytes_a_window_shows(display):
    # Truncation and wrap-around as in imshow: 256 -> 0, -1 -> 255, 300.7 -> 44, NaN and inf -> 0.
    values = [[0.0, 127.9, 255.99, 256.0], [-1.0, 300.7, math.nan, math.inf]]
    data = display(from_list(values))
    np.testing.assert_array_equal(png_pixels(data["image/png"]), [[0, 127, 255, 0], [255, 44, 0, 0]])


@pytest.mark.parametrize(
    ("dims", "size"),
    [((3000, 2000), (1024, 682)), ((1, 5000), (1, 1024)), ((1024, 1024), (1024, 1024)), ((7, 3), (7, 3))],
)
def test_large_pictures_are_shrunk_to_fit(display, dims, size):
    t = from_array(np.full(dims, 200.0, np.float32))
    pixels = png_pixels(display(t)["image/png"])
    assert pixels.shape == size
    assert (pixels == 200).all()  # area averaging keeps a flat picture flat


@pytest.mark.parametrize(
    "make",
    [lambda: scalar(1.0), lambda: Tensor(5), lambda: Tensor(2, 2, 2), lambda: from_array(np.zeros((0, 3), np.float32))],
    ids=["rank-0", "rank-1", "rank-3", "empty"],
)
def test_no_picture_without_a_rank_two_image(display, make):
    t = make()
    data = display(t)
    assert "image/png" not in data
    assert t._repr_png_() is None
    assert html_parts(data) == (data["text/plain"], None)


def test_a_module_only_user_gets_the_display(run_python):
    result = run_python(
        """
        import sys
        import _quarnel
        from IPython.core.interactiveshell import InteractiveShell
        data, _ = InteractiveShell.instance().display_formatter.format(_quarnel.Tensor(3, 4))
        print(data["text/plain"], "quarnel" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "<_quarnel.Tensor rank 2, dims [3, 4], values 0 to 0> False\n"
