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
    found = inputs.plan([*given, "loose.pgm"], "out")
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
    # Named for -v: what was passed over, and why.
    assert found.passed_over == [
        ("photos/notes.txt", inputs.NO_IMAGE_SUFFIX),
        (f"{out}/old.png.png", inputs.UNDER_OUT),
    ]
    assert found.ignored == 2


def test_links_that_loop_are_reported_per_input_and_planning_goes_on(tree):
    os.symlink("loop.png", tree / "photos" / "loop.png")
    os.symlink("b.png", tree / "more" / "a.png")  # a.png -> b.png -> a.png
    os.symlink("a.png", tree / "more" / "b.png")
    os.symlink("gone.png", tree / "photos" / "dangling.png")
    found = inputs.plan(["photos/loop.png", "photos", "more/*.png", "loose.pgm"], "out")
    assert sorted(found.refused) == [
        ("more/a.png", "a link that loops"),
        ("more/b.png", "a link that loops"),
        ("photos/dangling.png", "cannot read: No such file or directory"),
        ("photos/loop.png", "a link that loops"),
    ]
    assert set(mapping(found, "out")) == {
        "photos/a.jpg",
        "photos/a.png",
        "photos/2019/b.PNG",
        "photos/2019/deep/c.tif",
        "loose.pgm",
    }


@pytest.mark.parametrize("pattern", ["photos/**/*.tif", "photos/**", "photos/*/*/*.tif", "photos/*"])
def test_patterns_do_not_enter_links_to_folders(tree, tmp_path_factory, pattern):
    outside = tmp_path_factory.mktemp("outside")
    (outside / "deep").mkdir()
    (outside / "deep" / "secret.tif").write_bytes(b"x")
    os.symlink(outside, tree / "photos" / "linked")
    os.symlink(tree / "photos", tree / "photos" / "2019" / "cycle")
    os.symlink(".", tree / "photos" / "2019" / "self")
    found = inputs.plan([pattern], "out")
    shown = mapping(found, "out")
    assert "photos/2019/deep/c.tif" in shown
    assert not any(part in path for path in shown for part in ("linked", "cycle", "self"))
    assert found.refused == []


def test_a_link_between_folders_of_out_does_not_let_two_inputs_share_an_output(tree):
    for folder in ("one", "two"):
        (tree / "pair" / folder).mkdir(parents=True)
        (tree / "pair" / folder / "x.png").write_bytes(b"x")
    (tree / "out").mkdir()
    (tree / "out" / "one").mkdir()
    os.symlink("one", tree / "out" / "two")
    found = inputs.plan(["pair"], "out")
    assert mapping(found, "out") == {"pair/one/x.png": "one/x.png.png"}
    [(path, reason)] = found.refused
    assert path == "pair/two/x.png" and reason.endswith("is already made from pair/one/x.png")


def test_an_output_folder_linked_out_of_out_is_refused_when_planning(tree, tmp_path_factory):
    (tree / "out").mkdir()
    os.symlink(tmp_path_factory.mktemp("elsewhere"), tree / "out" / "2019")
    found = inputs.plan(["photos"], "out")
    assert "photos/2019/b.PNG" not in mapping(found, "out")
    assert sorted(path for path, _ in found.refused) == ["photos/2019/b.PNG", "photos/2019/deep/c.tif"]
    assert all("leads outside --out" in reason for _, reason in found.refused)


@pytest.mark.parametrize("given", [["clash"], ["clash/a.png.*", "clash/a.png"]])
def test_a_file_whose_output_is_another_output_s_folder_is_reported(tree, given):
    (tree / "clash" / "a.png.png").mkdir(parents=True)
    (tree / "clash" / "a.png").write_bytes(b"x")
    (tree / "clash" / "a.png.png" / "b.png").write_bytes(b"x")
    found = inputs.plan(given, "out")
    assert len(found.jobs) == 1 and len(found.refused) == 1
    [(path, reason)] = found.refused
    if given == ["clash"]:  # the file first: the folder's image is refused
        assert path == "clash/a.png.png/b.png" and "needs the folder" in reason and "clash/a.png" in reason
    else:  # the folder's image first: the file is refused
        assert path == "clash/a.png" and reason.endswith("is a folder that other outputs need")


@pytest.mark.parametrize(
    "name, shown",
    [
        ("photos/a.jpg", "photos/a.jpg"),
        ("with space/ü.png", "with space/ü.png"),
        ("new\nline.png", "'new\\nline.png'"),
        ("tab\there.png", "'tab\\there.png'"),
        (os.fsdecode(b"caf\xe9.png"), "'caf\\udce9.png'"),
        ("'quoted'.png", "\"'quoted'.png\""),
    ],
)
def test_names_are_quoted_only_when_they_would_not_print_as_one_plain_line(name, shown):
    assert inputs.quoted(name) == shown
