"""Which files a batch run takes, and where their edge maps go: always strictly inside --out."""

import os

import pytest

from quarnel import inputs

# The tree every case starts from (relative to the test's own folder); contents do not matter here.
TREE = [
    "photos/a.jpg",
    "photos/a.png",
    "photos/2019/b.PNG",
    "photos/2019/deep/c.tif",
    "photos/notes.txt",
    "photos/.hidden.png",
    "photos/.cache/d.png",
    "more/a.jpg",
    "more/e.bmp",
    "loose.pgm",
]


@pytest.fixture
def tree(tmp_path, monkeypatch):
    for name in TREE:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def mapping(found, out):
    """{input as found: output relative to out}, after checking every output lies inside out."""
    root = os.path.abspath(out) + os.sep
    result = {}
    for job in found.jobs:
        assert job.target.startswith(root) and os.pardir not in job.target.split(os.sep)
        assert os.path.isabs(job.source) and os.path.samefile(job.source, job.shown)
        result[job.shown] = os.path.relpath(job.target, out)
    return result


@pytest.mark.parametrize(
    "given, expected, ignored",
    [
        # A folder mirrors its tree, images only, hidden names passed over.
        (
            ["photos"],
            {
                "photos/a.jpg": "a.jpg.png",
                "photos/a.png": "a.png.png",
                "photos/2019/b.PNG": "2019/b.PNG.png",
                "photos/2019/deep/c.tif": "2019/deep/c.tif.png",
            },
            1,
        ),
        # A file goes to the top, whatever its suffix; the same file twice is done once.
        (
            ["loose.pgm", "photos/notes.txt", "./loose.pgm"],
            {"loose.pgm": "loose.pgm.png", "photos/notes.txt": "notes.txt.png"},
            0,
        ),
        # A pattern keeps the path below its wildcard-free part.
        (["photos/*/deep/*.tif"], {"photos/2019/deep/c.tif": "2019/deep/c.tif.png"}, 0),
        (["photos/**/*.tif"], {"photos/2019/deep/c.tif": "2019/deep/c.tif.png"}, 0),
        (["photos/20*"], {"photos/2019/b.PNG": "2019/b.PNG.png", "photos/2019/deep/c.tif": "2019/deep/c.tif.png"}, 0),
        (["*/e.bmp"], {"more/e.bmp": "more/e.bmp.png"}, 0),
        # Folders that merge: a file met again through a second input is not done twice.
        (["more", "more/e.bmp"], {"more/a.jpg": "a.jpg.png", "more/e.bmp": "e.bmp.png"}, 0),
    ],
)
def test_inputs_map_under_out(tree, given, expected, ignored):
    found = inputs.plan(given, "out")
    assert mapping(found, "out") == expected
    assert found.ignored == ignored
    assert found.refused == []


def test_two_inputs_with_one_output_keep_the_first_and_report_the_second(tree):
    found = inputs.plan(["photos", "more"], "out")
    assert mapping(found, "out")["photos/a.jpg"] == "a.jpg.png"
    assert "more/a.jpg" not in mapping(found, "out")
    assert mapping(found, "out")["more/e.bmp"] == "e.bmp.png"
    [(path, reason)] = found.refused
    assert path == "more/a.jpg" and "already made from photos/a.jpg" in reason


@pytest.mark.parametrize(
    "given, reason",
    [
        (["nowhere.png"], "no such file or folder"),
        (["photos/*.gif"], "matches no file"),
        (["photos/*/*.tif"], "matches no file"),
    ],
)
def test_missing_inputs_are_refused_with_a_reason(tree, given, reason):
    found = inputs.plan(given + ["loose.pgm"], "out")
    assert found.refused == [(given[0], reason)]
    assert [job.shown for job in found.jobs] == ["loose.pgm"]


def test_relative_climbs_and_absolute_inputs_stay_inside_out(tree):
    os.chdir(tree / "photos" / "2019")
    found = inputs.plan(
        ["../../more", str(tree / "loose.pgm"), "deep/../../a.jpg", "../*/../../more/*.bmp"], str(tree / "out")
    )
    assert mapping(found, str(tree / "out")) == {
        "../../more/a.jpg": "a.jpg.png",
        "../../more/e.bmp": "e.bmp.png",
        str(tree / "loose.pgm"): "loose.pgm.png",
    }
    # deep/../../a.jpg is photos/a.jpg, at the top of its own base: the place more/a.jpg took first.
    # The pattern's base is "..", and its match climbs above it.
    assert [(path, reason.split(" ")[0]) for path, reason in found.refused] == [
        ("deep/../../a.jpg", "its"),
        ("../2019/../../more/e.bmp", "lies"),
    ]


def test_links_to_folders_are_not_entered_and_links_to_files_are_read(tree, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "secret.png").write_bytes(b"x")
    os.symlink(outside, tree / "photos" / "linked")
    os.symlink(tree / "photos", tree / "photos" / "2019" / "cycle")
    os.symlink(outside / "secret.png", tree / "more" / "shortcut.png")
    found = inputs.plan(["photos", "more"], "out")
    shown = mapping(found, "out")
    assert not any("linked" in path or "cycle" in path for path in shown)
    assert shown["more/shortcut.png"] == "shortcut.png.png"


@pytest.mark.parametrize("out", ["photos/edges", "photos/2019"])
def test_nothing_under_out_is_taken_as_input(tree, out):
    (tree / out).mkdir(exist_ok=True)
    (tree / out / "old.png.png").write_bytes(b"x")
    found = inputs.plan(["photos", f"{out}/old.png.png"], out)
    shown = mapping(found, out)
    assert not any(path.startswith(out + "/") for path in shown)
    assert "photos/a.jpg" in shown
