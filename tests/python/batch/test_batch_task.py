"""One batch task, run in this process: read, compute, write, skip, refuse."""

import hashlib
import io
import os

import _quarnel as q
import numpy as np
import pytest
from PIL import Image
from support import corrupt_images
from support.helpers import PHOTO
from support.image_files import jpeg_declaring

import quarnel
from quarnel import image_file, task

OPTIONS = quarnel.check_options(1, 20, 50)


@pytest.fixture
def photo_file(tmp_path):
    """A 64 x 80 crop of the sample photograph as a PNG file."""
    pixels = np.asarray(q.imread(str(PHOTO)))[150:214, 200:280].astype(np.uint8)
    path = tmp_path / "in" / "photo.png"
    path.parent.mkdir()
    Image.fromarray(pixels).save(path)
    return path


def run(source, out, options=OPTIONS, name="photo.png.png"):
    target = out / name
    return task.make_edge_map(str(source), str(target), str(out), options), target


def expected_pixels(source, options=OPTIONS):
    return np.asarray(quarnel.edges_of_file(source, *options[:3], **options.named())).astype(np.uint8)


def test_writes_the_edge_map_with_its_record_then_skips_it(photo_file, tmp_path):
    out = tmp_path / "out"
    (status, reason, seconds), target = run(photo_file, out)
    assert (status, reason) == (task.DONE, "") and seconds > 0
    with Image.open(target) as written:
        assert written.format == "PNG" and written.mode == "L"
        assert np.array_equal(np.asarray(written), expected_pixels(photo_file))
        assert written.info[task.KEY_FORMAT] == task.FORMAT_VERSION
        assert written.info[task.KEY_OPTIONS] == "blur=1 low=20.0 high=50.0"
        assert written.info[task.KEY_SOURCE] == hashlib.sha256(photo_file.read_bytes()).hexdigest()
    assert np.array_equal(np.asarray(q.imread(str(target))), expected_pixels(photo_file))  # OpenCV reads it too
    assert os.listdir(out) == ["photo.png.png"]  # no temporary file left
    before = os.stat(target)
    (status, _, _), _ = run(photo_file, out)
    assert status == task.SKIPPED
    assert os.stat(target).st_mtime_ns == before.st_mtime_ns and os.stat(target).st_ino == before.st_ino


@pytest.mark.parametrize("change", ["options", "content", "cut output", "damaged output", "foreign output"])
def test_a_changed_input_or_a_bad_output_is_made_again(photo_file, tmp_path, change):
    out = tmp_path / "out"
    run(photo_file, out)
    options = OPTIONS
    if change == "options":
        options = quarnel.check_options(2, 20, 50)
    elif change == "content":  # same name, same size, other pixels
        with Image.open(photo_file) as original:
            Image.fromarray(255 - np.asarray(original)).save(photo_file)
    elif change == "cut output":  # its record intact, its pixels cut short
        (out / "photo.png.png").write_bytes((out / "photo.png.png").read_bytes()[:-30])
    elif change == "damaged output":
        data = bytearray((out / "photo.png.png").read_bytes())
        data[-40] ^= 1
        (out / "photo.png.png").write_bytes(bytes(data))
    else:
        Image.fromarray(np.zeros((3, 3), np.uint8)).save(out / "photo.png.png")
    (status, _, _), target = run(photo_file, out, options)
    assert status == task.DONE
    with Image.open(target) as written:
        assert np.array_equal(np.asarray(written), expected_pixels(photo_file, options))


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda p: p.write_bytes(b""), "empty file"),
        (
            lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 100),
            "not a readable image (no image header that the pixel budget check can read; "
            "--max-pixels none decodes it unchecked)",
        ),
        (
            lambda p: p.write_bytes(jpeg_declaring(32768, 32767)),
            "too large: 32768 x 32767 pixels (1073709056) is more than the pixel budget of 268435456 (--max-pixels)",
        ),
        (
            lambda p: Image.fromarray(np.zeros((6, 40), np.uint8)).save(p, format="PNG"),
            "too small for the chain: 40 x 6 pixels, needs at least 7 x 7 with blur 1",
        ),
        (lambda p: p.mkdir(), "not a regular file"),
        (lambda p: None, "cannot read: No such file or directory"),
    ],
)
def test_unusable_inputs_are_reported_and_nothing_is_written(tmp_path, make, reason, monkeypatch):
    source = tmp_path / "in.png"
    make(source)
    decoded, decode = [], q.decode_gray
    monkeypatch.setattr(q, "decode_gray", lambda data, **how: decoded.append(data) or decode(data, **how))
    (status, given, _), target = run(source, tmp_path / "out")
    assert (status, given) == (task.FAILED, reason)
    assert not target.exists()
    assert bool(decoded) == reason.startswith("too small")  # the others are refused before decoding


def test_without_a_budget_a_file_of_unknown_size_is_decoded(tmp_path):
    source = tmp_path / "in.png"
    source.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 100)
    status, reason, _ = task.make_edge_map(
        str(source), str(tmp_path / "out" / "x.png"), str(tmp_path / "out"), OPTIONS, max_pixels=None
    )
    assert (status, reason) == (task.FAILED, "not a readable image (decode_gray: No image data)")


def test_a_file_rewritten_while_it_is_read_keeps_its_record_and_pixels_together(photo_file, tmp_path, monkeypatch):
    """The input is rewritten in place just before it is decoded: the record and the pixels
    must both be those of one content."""
    original = photo_file.read_bytes()
    with Image.open(photo_file) as picture:
        inverted = np.asarray(picture)[::-1].copy()
    decode = q.decode_gray

    def rewrite_then_decode(data, **how):
        Image.fromarray(inverted).save(photo_file)
        return decode(data, **how)

    monkeypatch.setattr(q, "decode_gray", rewrite_then_decode)
    out = tmp_path / "out"
    (status, _, _), target = run(photo_file, out)
    monkeypatch.undo()
    assert status == task.DONE and photo_file.read_bytes() != original
    (tmp_path / "original.png").write_bytes(original)
    with Image.open(target) as written:
        assert written.info[task.KEY_SOURCE] == hashlib.sha256(original).hexdigest()
        assert np.array_equal(np.asarray(written), expected_pixels(tmp_path / "original.png"))
    (status, _, _), _ = run(photo_file, out)  # the new content is made on the next run
    assert status == task.DONE


def test_an_exception_from_one_image_fails_that_image_alone(photo_file, tmp_path, monkeypatch):
    sources = [photo_file.with_name(f"{name}.png") for name in ("a", "b", "c")]
    for source in sources:
        source.write_bytes(photo_file.read_bytes())
    decode = q.decode_gray
    calls = []

    def fail_on_the_second(data, **how):
        calls.append(data)
        if len(calls) == 2:
            raise TypeError("a fault nobody expected")
        return decode(data, **how)

    monkeypatch.setattr(q, "decode_gray", fail_on_the_second)
    out = tmp_path / "out"
    pairs = [(str(source), str(out / (source.name + ".png"))) for source in sources]
    results = task.make_edge_maps(pairs, str(out), OPTIONS)
    assert [result[:2] for result in results] == [
        (task.DONE, ""),
        (task.FAILED, "unexpected TypeError: a fault nobody expected"),
        (task.DONE, ""),
    ]
    assert sorted(os.listdir(out)) == ["a.png.png", "c.png.png"]


@pytest.mark.parametrize("name", sorted(corrupt_images.ENCODERS))
def test_the_budget_reads_the_size_from_every_header_that_declares_one(name):
    data = corrupt_images.ENCODERS[name](corrupt_images.picture())
    found = image_file.header_dimensions(io.BytesIO(data))
    if name in ("exr", "dicom"):  # no reader here knows them
        assert found is None
    else:
        assert found == (corrupt_images.WIDTH, corrupt_images.HEIGHT)


def test_a_header_of_a_format_opencv_does_not_decode_tells_no_size():
    """A DICOM file's first 128 bytes are free: a TGA header there must not set its size."""
    buffer = io.BytesIO()
    Image.fromarray(np.zeros((8, 8), np.uint8)).save(buffer, format="TGA")
    with Image.open(io.BytesIO(buffer.getvalue())) as tga:
        assert tga.size == (8, 8)  # Pillow reads it
    assert image_file.header_dimensions(io.BytesIO(buffer.getvalue())) is None


@pytest.mark.parametrize(
    "header, size",
    [
        (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+X 300 -Y 20\n", (300, 20)),
        (b"#?RGBE\n\n-Y 7 +X 9", (9, 7)),
        (b"#?RADIANCE\n\n-Y 20 -Y 30\n", None),
        (b"P7\n# made by hand\nHEIGHT 5\nWIDTH 70000\nDEPTH 1\nMAXVAL 255\nENDHDR\n", (70000, 5)),
        (b"P7\nWIDTH 3\nENDHDR\nHEIGHT 4\n", None),
    ],
)
def test_the_text_headers_read_here(header, size):
    assert image_file.header_dimensions(io.BytesIO(header)) == size


def test_a_fifo_is_refused_without_waiting_for_a_writer(run_python, tmp_path):
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    result = run_python(
        f"""
        import quarnel
        from quarnel import image_file, task
        print(task.make_edge_map({str(fifo)!r}, {str(tmp_path / "out" / "x.png")!r}, {str(tmp_path / "out")!r},
                                 quarnel.check_options())[:2])
    """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "('failed', 'not a regular file')"


@pytest.mark.parametrize("name", ["sub/photo.png.png", "sub/deeper/photo.png.png"])
def test_an_output_folder_linked_outside_out_is_refused_and_nothing_is_made_there(photo_file, tmp_path, name):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (out / "sub").symlink_to(elsewhere)
    (status, reason, _), _ = run(photo_file, out, name=name)
    assert status == task.FAILED and "leads outside" in reason
    assert os.listdir(elsewhere) == []


def test_an_existing_link_at_the_output_name_is_replaced_not_followed(photo_file, tmp_path):
    out, victim = tmp_path / "out", tmp_path / "victim.txt"
    out.mkdir()
    victim.write_text("keep me")
    (out / "photo.png.png").symlink_to(victim)
    (status, _, _), target = run(photo_file, out)
    assert status == task.DONE
    assert victim.read_text() == "keep me"
    assert not target.is_symlink()
    with Image.open(target) as written:
        assert np.array_equal(np.asarray(written), expected_pixels(photo_file))


@pytest.mark.parametrize("shape", [(1, 1), (3, 7), (64, 5), (300, 257)])
def test_the_png_encoder_round_trips_any_grey_picture(shape, tmp_path):
    pixels = np.random.default_rng(sum(shape)).integers(0, 256, shape, dtype=np.uint8)
    pixels[: shape[0] // 2] = np.where(pixels[: shape[0] // 2] > 127, 255, 0)  # runs, as in edge maps
    path = tmp_path / "p.png"
    path.write_bytes(task.encode_png(pixels, {"key:one": "value 1", "two": ""}))
    with Image.open(path) as decoded:
        decoded.load()
        assert decoded.mode == "L" and np.array_equal(np.asarray(decoded), pixels)
        assert {k: decoded.info[k] for k in ("key:one", "two")} == {"key:one": "value 1", "two": ""}
    assert np.array_equal(np.asarray(q.imread(str(path))), pixels)


def zlib_png(pixels, text):
    """The PNG as the standard library's zlib writes it: what earlier runs wrote."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height, width = pixels.shape
    rows = np.zeros((height, width + 1), np.uint8)
    rows[:, 1:] = pixels
    compressor = zlib.compressobj(6, zlib.DEFLATED, 15, 9, zlib.Z_RLE)
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    texts = [chunk(b"tEXt", key.encode("latin-1") + b"\0" + value.encode("latin-1")) for key, value in text.items()]
    idat = chunk(b"IDAT", compressor.compress(rows) + compressor.flush())
    return b"".join([task.PNG_SIGNATURE, chunk(b"IHDR", header), *texts, idat, chunk(b"IEND", b"")])


@pytest.mark.parametrize("picture", ["photo edges", "empty", "full", "random lines", "one pixel", "many strips"])
def test_the_png_encoder_writes_the_very_bytes_of_earlier_runs(picture):
    # The same files as before, so no larger, and outputs of earlier runs read as this run's.
    if picture == "photo edges":
        pixels = np.asarray(quarnel.edges(q.imread(str(PHOTO)))).astype(np.uint8)
    elif picture == "random lines":
        pixels = (np.random.default_rng(5).random((333, 517)) < 0.05).astype(np.uint8) * 255
    elif picture == "many strips":  # compressed a strip at a time, the last one short
        pixels = np.tile(np.asarray(quarnel.edges(q.imread(str(PHOTO)))).astype(np.uint8), (7, 3))[:-5]
        assert pixels.size > 5 * task.STRIP_BYTES
    else:
        pixels = np.full({"empty": (200, 300), "full": (200, 300), "one pixel": (1, 1)}[picture], 0, np.uint8)
        pixels[:] = 255 if picture == "full" else 0
    record = {task.KEY_SOURCE: "cd" * 32, task.KEY_OPTIONS: "blur=1 low=20.0 high=50.0", task.KEY_FORMAT: "1"}
    assert task.encode_png(pixels, record) == zlib_png(pixels, record)


def test_the_record_of_a_huge_map_is_read_from_its_chunks_alone(tmp_path):
    """A record is checked without decoding: a header of 10^10 pixels costs nothing more."""
    import struct
    import zlib

    record = {task.KEY_SOURCE: "ab" * 32, task.KEY_OPTIONS: "blur=1 low=20.0 high=50.0", task.KEY_FORMAT: "1"}
    data = bytearray(task.encode_png(np.zeros((2, 2), np.uint8), record))
    header = struct.pack(">4sII", b"IHDR", 100_000, 100_000) + bytes(data[24:29])
    data[12:29] = header
    data[29:33] = struct.pack(">I", zlib.crc32(header))
    (tmp_path / "huge.png").write_bytes(bytes(data))
    assert task.read_record(str(tmp_path / "huge.png")) == record
    for cut in (len(data) - 1, 40):
        (tmp_path / "cut.png").write_bytes(bytes(data[:cut]))
        assert task.read_record(str(tmp_path / "cut.png")) is None
    (tmp_path / "tail.png").write_bytes(bytes(data) + b"\0")
    assert task.read_record(str(tmp_path / "tail.png")) is None


def test_a_fifo_at_the_output_name_does_not_stall_the_skip_test(run_python, photo_file, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "photo.png.png")
    result = run_python(
        f"""
        import quarnel
        from quarnel import image_file, task
        print(task.read_record({str(out / "photo.png.png")!r}))
        print(task.make_edge_map({str(photo_file)!r}, {str(out / "photo.png.png")!r}, {str(out)!r},
                                 quarnel.check_options())[:2])
    """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n") == ["None", "('done', '')", ""]  # the fused map prints no trace
    assert (out / "photo.png.png").is_file()


def test_data_the_in_memory_decoder_leaves_to_imread_is_read_from_the_sealed_file(photo_file, monkeypatch):
    from quarnel.image_file import DICOM_REFUSED, ImageFile

    def refuse(data, **how):
        raise RuntimeError(DICOM_REFUSED)

    read = []
    imread = q.imread
    monkeypatch.setattr(q, "decode_gray", refuse)
    monkeypatch.setattr(q, "imread", lambda path: read.append(path) or imread(path))
    with ImageFile(str(photo_file)) as image_file:
        pixels = image_file.decode_gray()
    assert read and read[0].startswith("/proc/self/fd/")  # the very bytes that were hashed
    assert pixels.dtype == np.uint8
    assert np.array_equal(pixels, np.asarray(imread(str(photo_file))))


def test_a_dicom_file_is_read_by_imread_from_the_sealed_copy(photo_file, tmp_path):
    from support.dicom_files import write_dicom

    pixels = np.asarray(Image.open(photo_file))
    source = tmp_path / "in" / "scan.dcm"
    write_dicom(str(source), pixels)
    with pytest.raises(RuntimeError, match=r"^decode_gray: DICOM is read from its file only$"):
        q.decode_gray(source.read_bytes())
    out = tmp_path / "out"
    target = out / "scan.dcm.png"
    status, reason, _ = task.make_edge_map(str(source), str(target), str(out), OPTIONS, max_pixels=None)
    assert (status, reason) == (task.DONE, "")
    with Image.open(target) as written:
        assert np.array_equal(np.asarray(written), expected_pixels(photo_file))


def jpeg_bytes(pixels, **options):
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="JPEG", **options)
    return buffer.getvalue()


def photo_pixels(height=96, width=128):
    return np.asarray(q.imread(str(PHOTO)))[100 : 100 + height, 150 : 150 + width].astype(np.uint8)


JPEG_KINDS = {
    "baseline": {},
    "progressive": {"progressive": True},
    "restart markers": {"restart_marker_rows": 1},
    "optimised": {"optimize": True, "quality": 95},
}


@pytest.mark.parametrize("kind", sorted(JPEG_KINDS))
def test_a_jpeg_is_cut_short_only_when_its_data_ends_before_the_end_of_image_marker(kind):
    from quarnel import cut_short

    whole = jpeg_bytes(photo_pixels(), **JPEG_KINDS[kind])
    assert whole.endswith(b"\xff\xd9")
    assert cut_short.guessed_end(whole) == ""
    assert cut_short.guessed_end(whole + b"\0" * 7) == ""  # padding after the end
    assert cut_short.guessed_end(whole + jpeg_bytes(photo_pixels(16, 16))) == ""  # a picture appended
    # Cut anywhere inside the pictures' data, also just before the end marker or inside it.
    first_scan = whole.index(b"\xff\xda")
    for cut in (first_scan + 20, len(whole) // 2, len(whole) - 40, len(whole) - 2, len(whole) - 1):
        assert cut_short.guessed_end(whole[:cut]) == cut_short.JPEG_CUT_SHORT, cut
        assert cut_short.guessed_end(whole[:cut] + b"\0" * 3) == cut_short.JPEG_CUT_SHORT, cut
    # Other formats are not judged here.
    assert cut_short.guessed_end(task.encode_png(photo_pixels(), {})[:-20]) == ""


@pytest.mark.parametrize("kind", ["baseline", "progressive"])
def test_a_jpeg_cut_short_is_made_with_a_warning_and_its_usual_map(tmp_path, kind):
    source = tmp_path / "in" / "cut.jpg"
    source.parent.mkdir()
    whole = jpeg_bytes(photo_pixels(256, 256), **JPEG_KINDS[kind])
    source.write_bytes(whole[: len(whole) * 2 // 3])
    (status, reason, _), target = run(source, tmp_path / "out", name="cut.jpg.png")
    assert (status, reason) == (task.WARNING, "JPEG data cut short: the decoder filled in the rest of the picture")
    with Image.open(target) as written:  # the map is the one the decoder's picture gives, as ever
        assert np.array_equal(np.asarray(written), expected_pixels(source))
    (status, reason, _), _ = run(source, tmp_path / "out", name="cut.jpg.png")
    assert (status, reason) == (task.SKIPPED, "")


def test_force_makes_again_what_would_be_skipped(photo_file, tmp_path):
    out = tmp_path / "out"
    _, target = run(photo_file, out)
    before = os.stat(target)
    status, reason, _ = task.make_edge_map(str(photo_file), str(target), str(out), OPTIONS, force=True)
    assert (status, reason) == (task.DONE, "")
    assert os.stat(target).st_ino != before.st_ino  # written anew, by rename
    with Image.open(target) as written:
        assert np.array_equal(np.asarray(written), expected_pixels(photo_file))
    [(status, _, _)] = task.make_edge_maps([(str(photo_file), str(target))], str(out), OPTIONS)
    assert status == task.SKIPPED


@pytest.mark.parametrize("kind", ["file", "store"])
def test_stale_temporaries_are_cleared_and_another_runs_new_ones_kept(tmp_path, kind):
    def temporary(run, age):
        path = tmp_path / task.temporary_name("a.png", run)
        if kind == "file":
            path.write_bytes(b"half")
        else:
            (path / "c").mkdir(parents=True)
        os.utime(path, (1000.0 - age, 1000.0 - age))
        return path.name

    temporary("r1", 0)  # this run's own
    temporary("r0", 10)  # older than this run
    newer = temporary("r2", -10)  # another run's, newer: left to it
    (tmp_path / "a.png").write_bytes(b"kept")
    task.remove_stale_temporaries({str(tmp_path)}, "r1", 1000.0)
    assert sorted(os.listdir(tmp_path)) == sorted(["a.png", newer])
