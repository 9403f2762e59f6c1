"""The batch command end to end, on real Dask clusters started by the command or by hand.

Each run is a child process with a timeout; the clusters listen on 127.0.0.1 only.
"""

import base64
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import _quarnel as q
import numpy as np
import psutil
import pytest
from PIL import Image
from support.helpers import PHOTO, needs_glibc_malloc
from support.image_files import jpeg_declaring

import quarnel
from quarnel import task

SUMMARY = re.compile(r"^edges: (\d+) done, (\d+) skipped, (\d+) failed in [\d.]+ s \([\d.]+ images/s\)$", re.M)
FAILURE = re.compile(r"^quarnel: failed: (.+?): (.+)$", re.M)


def photo(height, width):
    """A crop of the sample photograph, tiled when larger."""
    whole = np.asarray(q.imread(str(PHOTO))).astype(np.uint8)
    return np.tile(whole, (height // 512 + 1, width // 512 + 1))[:height, :width]


GOOD = {
    "gray.png": lambda p: Image.fromarray(photo(512, 512)).save(p),
    "colour.png": lambda p: Image.fromarray(
        np.dstack([photo(90, 120), photo(90, 120)[::-1], photo(90, 120)[:, ::-1]])
    ).save(p),
    "sub/photo.jpg": lambda p: Image.fromarray(photo(200, 300)).convert("RGB").save(p, quality=90),
    "sub/deeper/scan.bmp": lambda p: Image.fromarray(photo(80, 64)).convert("RGB").save(p),
    "sub/deeper/page.tiff": lambda p: Image.fromarray(photo(90, 100)).save(p),
    "sub/small.pgm": lambda p: Image.fromarray(photo(33, 40)).save(p),
    "sub/smallest.png": lambda p: Image.fromarray(photo(7, 7)).save(p),  # gives a 1 x 1 edge map
}
BAD = {
    "corrupt.jpg": (lambda p: p.write_bytes(b"\xff\xd8\xff\xe0" + os.urandom(300)), "not a readable image"),
    "sub/cut.png": (
        lambda p: p.write_bytes((PHOTO).read_bytes()[:60]),
        "not a readable image",
    ),
    "sub/empty.png": (lambda p: p.write_bytes(b""), "empty file"),
    "sub/tiny.png": (lambda p: Image.fromarray(photo(6, 20)).save(p), "too small for the chain: 20 x 6 pixels"),
}


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    """A folder of good and bad images, and the edge map each good one must give."""
    folder = tmp_path_factory.mktemp("collection") / "images"
    for name, make in GOOD.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        make(folder / name)
    for name, (make, _) in BAD.items():
        make(folder / name)
    (folder / "README.txt").write_text("not an image, passed over")
    expected = {name + ".png": quarnel.to_uint8(quarnel.edges_of_file(folder / name)) for name in GOOD}
    return folder, expected


@pytest.fixture(scope="module")
def copies(tmp_path_factory):
    """60 copies of one 1024 x 1024 photograph: work that lasts a few seconds on two workers."""
    folder = tmp_path_factory.mktemp("copies") / "images"
    folder.mkdir()
    Image.fromarray(photo(1024, 1024)).save(folder / "00.png")
    for number in range(1, 60):
        shutil.copyfile(folder / "00.png", folder / f"{number:02}.png")
    return folder, quarnel.to_uint8(quarnel.edges_of_file(folder / "00.png"))


def command(*args):
    return [sys.executable, "-m", "quarnel", "edges", *map(str, args)]


def run(*args, cwd, timeout=180):
    return subprocess.run(
        command(*args), cwd=cwd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL
    )


def summary(result):
    [counts] = SUMMARY.findall(result.stdout)
    return tuple(map(int, counts))


def written(out):
    """{output path relative to out: its pixels}; also checks that no temporary file is left."""
    found = {}
    for path in sorted(pathlib.Path(out).rglob("*")):
        assert not path.name.endswith(task.TEMP_SUFFIX)
        if path.is_file():
            with Image.open(path) as picture:
                assert picture.mode == "L"
                found[str(path.relative_to(out))] = np.asarray(picture)
    return found


def check_collection_run(result, out, expected, progress=False):
    assert result.returncode == 1, result.stderr
    assert summary(result) == (len(GOOD), 0, len(BAD))
    assert "gaussian_blur" not in result.stdout
    total = len(GOOD) + len(BAD)
    if progress:  # asked for: images done of all, and the rate
        assert f"{total}/{total}" in result.stderr and "img/s" in result.stderr
    else:  # no bar without a terminal
        assert "\r" not in result.stderr and "img/s" not in result.stderr
    outputs = written(out)
    assert outputs.keys() == expected.keys()
    for name, pixels in expected.items():
        assert np.array_equal(outputs[name], pixels), name
    assert outputs["sub/smallest.png.png"].shape == (1, 1)
    failures = dict(FAILURE.findall(result.stderr))
    assert failures.keys() == {f"images/{name}" for name in BAD}
    for name, (_, reason) in BAD.items():
        assert failures[f"images/{name}"].startswith(reason)


def test_local_cluster_makes_every_edge_map_and_reports_every_bad_file(collection):
    folder, expected = collection
    out = folder.parent / "out-local"
    result = run("images", "--out", out.name, "--workers", 2, cwd=folder.parent)
    check_collection_run(result, out, expected)


@pytest.fixture
def start_dask(tmp_path):
    """Starts `dask ARGS...` processes in tmp_path, each in a session of its own; ends them all after the test."""
    dask = pathlib.Path(sys.executable).with_name("dask")
    started = []

    def start(*args):
        started.append(
            subprocess.Popen(
                [str(dask), *map(str, args)],
                cwd=tmp_path,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                stdin=subprocess.DEVNULL,
                start_new_session=True,
            )
        )

    try:
        yield start
    finally:
        for process in reversed(started):
            os.killpg(process.pid, signal.SIGTERM)
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=30)


def scheduler_address(address_file, run_python, workers=0):
    """The address of the scheduler that writes address_file, once it is up with `workers` workers."""
    waited = run_python(
        f"""
        import time, pathlib
        path = pathlib.Path({str(address_file)!r})
        while not path.exists():
            time.sleep(0.1)
        from distributed import Client
        with Client(scheduler_file=str(path), timeout=60) as client:
            if {workers}:
                client.wait_for_workers({workers}, timeout=90)
            print(client.scheduler.address)
    """,
        timeout=120,
    )
    assert waited.returncode == 0, waited.stderr
    return waited.stdout.strip()


@pytest.fixture
def hand_started_cluster(tmp_path, run_python, start_dask):
    """`dask scheduler` and `dask worker` (two single-threaded processes) started by hand on 127.0.0.1."""
    address_file = tmp_path / "scheduler.json"
    start_dask("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", address_file)
    start_dask(
        "worker",
        "--scheduler-file",
        address_file,
        "--host",
        "127.0.0.1",
        "--nworkers",
        "2",
        "--nthreads",
        "1",
        "--no-dashboard",
    )
    return scheduler_address(address_file, run_python, workers=2)


def test_a_cluster_started_by_hand_gives_the_same_maps(collection, hand_started_cluster):
    folder, expected = collection
    assert hand_started_cluster.startswith("tcp://127.0.0.1:")
    out = folder.parent / "out-scheduler"
    result = run("images", "--out", out.name, "--scheduler", hand_started_cluster, "--progress", cwd=folder.parent)
    check_collection_run(result, out, expected, progress=True)


def worker_processes(command_pid, count, timeout=60):
    """The command's worker processes: the children of its fork server."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            servers = [p for p in psutil.Process(command_pid).children() if "forkserver" in " ".join(p.cmdline())]
            workers = [child for server in servers for child in server.children()]
        except psutil.NoSuchProcess:
            workers = []
        if len(workers) == count:
            return workers
        time.sleep(0.05)
    raise AssertionError(f"the command did not start {count} workers")


def wait_for_outputs(out, count, process, timeout=120):
    deadline = time.monotonic() + timeout
    while len(list(pathlib.Path(out).glob("*.png"))) < count:
        assert process.poll() is None, "the run ended before the fault could be injected"
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_a_killed_worker_is_replaced_and_its_images_retried(copies, tmp_path):
    folder, expected = copies
    out = tmp_path / "out"
    process = subprocess.Popen(
        command(folder, "--out", out, "--workers", 2, "--report", tmp_path / "report.jsonl"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        victim = worker_processes(process.pid, 2)[0]
        wait_for_outputs(out, 4, process)
        victim.kill()
        stdout, stderr = process.communicate(timeout=180)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    done, skipped, failed = summary(subprocess.CompletedProcess([], 0, stdout))
    # Maps written before their worker died are found whole by the retry, and skipped.
    assert done + skipped == 60 and failed == 0
    # Each image reported once: neither lost with its worker nor told again by its task's retry.
    reported, _ = report_of(tmp_path / "report.jsonl")  # fails on an input reported twice
    assert sorted(reported) == sorted(str(folder / f"{number:02}.png") for number in range(60))
    assert {status for _, status, _ in reported.values()} <= {task.DONE, task.SKIPPED}
    outputs = written(out)
    assert len(outputs) == 60
    assert all(np.array_equal(pixels, expected) for pixels in outputs.values())


def test_a_file_that_keeps_killing_workers_is_given_up(tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    Image.fromarray(photo(64, 64)).save(images / "fine00.png")
    for number in range(1, 40):
        shutil.copyfile(images / "fine00.png", images / f"fine{number:02}.png")
    # 144 megapixels: far more memory than the workers are given even on the fused path (about 6 bytes
    # a pixel), so each worker that tries it is ended long before it could finish, however slow the
    # machine. It comes last, in one task with the fine images that follow the first timed ones.
    huge = np.zeros((12000, 12000), np.uint8)
    huge[::7, ::5] = 200
    Image.fromarray(huge).save(images / "huge.png", compress_level=1)
    result = run("images", "--out", "out", "--workers", 2, "--memory-limit", "400MB", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    done, skipped, failed = summary(result)
    assert done + skipped == 40 and failed == 1
    assert dict(FAILURE.findall(result.stderr)) == {
        "images/huge.png": "worker processes kept dying on this file (out of memory, or a crash); given up"
    }
    assert sorted(written(tmp_path / "out")) == [f"fine{number:02}.png.png" for number in range(40)]


def test_an_interrupted_run_resumes_with_only_the_missing_maps(copies, tmp_path):
    folder, expected = copies
    out = tmp_path / "out"
    # Ctrl+C in a terminal: SIGINT to the whole foreground process group, workers included.
    process = subprocess.Popen(
        command(folder, "--out", out, "--workers", 2),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        start_new_session=True,
    )
    try:
        workers = worker_processes(process.pid, 2)
        wait_for_outputs(out, 5, process)
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130, stderr
    assert "interrupted; run the same command again to resume" in stderr
    assert "Traceback" not in stderr
    _, alive = psutil.wait_procs(workers, timeout=10)
    assert alive == []  # the cluster is closed
    done, skipped, failed = summary(subprocess.CompletedProcess([], 0, stdout))
    # Nothing half-written under a final name; a temporary file may be left by a killed write.
    finals = {path: path.stat() for path in out.glob("*.png")}
    assert done <= len(finals) < 60 and (skipped, failed) == (0, 0)
    for path in finals:
        with Image.open(path) as picture:
            assert np.array_equal(np.asarray(picture), expected)

    again = run(folder, "--out", out, "--workers", 2, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert summary(again) == (60 - len(finals), len(finals), 0)
    outputs = written(out)  # and the stale temporary files are gone
    assert len(outputs) == 60 and all(np.array_equal(pixels, expected) for pixels in outputs.values())
    for path, status in finals.items():
        assert (path.stat().st_ino, path.stat().st_mtime_ns) == (status.st_ino, status.st_mtime_ns)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--blur", "0"], "blur must be at least 1"),
        (["--low", "-1"], "thresholds must be >= 0"),
        (["--low", "60", "--high", "50"], "low must be <= high"),
        (["--high", "nan"], "high must be finite"),
        (["--workers", "0"], "--workers must be at least 1"),
        (["--workers", "100000"], "--workers must be at most"),
        (["--max-pixels", "0"], "--max-pixels: must be at least 1, not 0"),
        (["--max-pixels", "lots"], "--max-pixels: not a whole number or 'none': lots"),
        (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with argument"),
        (["--memory-limit", "lots"], "--memory-limit: not a size: lots"),
        (["--scheduler", "tcp://127.0.0.1:1", "--memory-limit", "1GB"], "--memory-limit applies to the local cluster"),
        (["--wait", "5"], "--wait applies to --scheduler only"),
        (["--scheduler", "tcp://127.0.0.1:1", "--wait", "-1"], "--wait: must be at least 0 and finite, not -1"),
        (["--scheduler", "tcp://127.0.0.1:1", "--wait", "soon"], "--wait: not a number of seconds: soon"),
        (["--report", "nowhere/report.jsonl"], "quarnel: cannot write --report nowhere/report.jsonl: No such file"),
    ],
)
def test_options_are_checked_before_any_cluster_starts(tmp_path, args, message):
    (tmp_path / "a.png").write_bytes(b"x")
    result = run("a.png", "--out", "out", *args, cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "out").exists()


def test_an_unreachable_scheduler_is_reported(tmp_path):
    Image.fromarray(photo(16, 16)).save(tmp_path / "a.png")
    with socket.socket() as unused:  # a loopback port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    result = run("a.png", "--out", "out", "--scheduler", f"tcp://127.0.0.1:{port}", cwd=tmp_path, timeout=120)
    assert result.returncode == 1
    assert f"quarnel: cannot reach the scheduler at tcp://127.0.0.1:{port}" in result.stderr
    assert "Traceback" not in result.stderr


def test_nothing_to_do_starts_no_cluster(tmp_path):
    result = run("nowhere", "none*.png", "--out", "out", cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert dict(FAILURE.findall(result.stderr)) == {"nowhere": "no such file or folder", "none*.png": "matches no file"}
    assert summary(result) == (0, 0, 2)
    assert not (tmp_path / "out").exists()


def test_tensors_go_to_workers_and_their_edge_maps_come_back(run_python):
    """The API on a cluster by hand: tensors and arrays shipped both ways, results bit for bit."""
    result = run_python(
        f"""
        import numpy as np
        from distributed import Client, LocalCluster
        import _quarnel as q
        import quarnel

        if __name__ == "__main__":
            image = q.imread({str(PHOTO)!r})
            here = np.asarray(quarnel.edges(image, 2, 10, 40))
            with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
                from_tensor = client.submit(quarnel.edges, image, 2, 10, 40).result()
                from_array = client.submit(quarnel.edges, np.asarray(image)[::-1], 2, 10, 40).result()
                stages = client.submit(quarnel.edges, image, 2, 10, 40, stages=True).result()
            assert type(from_tensor) is q.Tensor and type(stages.gradient) is q.Tensor
            assert np.asarray(from_tensor).tobytes() == here.tobytes()
            assert np.asarray(stages.edges).tobytes() == here.tobytes()
            assert from_array.tobytes() == np.asarray(quarnel.edges(np.asarray(image)[::-1], 2, 10, 40)).tobytes()
            print("same")
    """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "same"


def test_an_out_that_cannot_be_made_is_a_usage_error(tmp_path):
    Image.fromarray(photo(16, 16)).save(tmp_path / "a.png")
    (tmp_path / "file").write_text("a file, not a folder")
    result = run("a.png", "--out", "file/out", cwd=tmp_path, timeout=60)
    assert result.returncode == 2
    assert result.stderr == "quarnel: cannot make --out file/out: Not a directory\n"


def test_awkward_names_links_and_bombs_fail_alone(tmp_path):
    """Each of these once failed its group, crashed planning, or was decoded whatever its size."""
    images = tmp_path / "images"
    images.mkdir()
    for number in range(6):
        Image.fromarray(photo(40, 40 + number)).save(images / f"fine{number}.png")
    awkward = os.path.join(os.fsencode(images), b"caf\xe9.png")  # not UTF-8
    with open(awkward, "wb") as f:
        Image.fromarray(photo(40, 50)).save(f, format="PNG")
    (images / "new\nline.png").write_bytes(b"")
    (images / "bomb.jpg").write_bytes(jpeg_declaring(32768, 32767))
    os.symlink("loop.png", images / "loop.png")
    os.symlink(".", images / "self")
    result = run("images/**/*.png", "images/bomb.jpg", "--out", "out", "--workers", 2, cwd=tmp_path)
    assert "Traceback" not in result.stderr
    assert result.returncode == 1, result.stderr
    assert summary(result) == (7, 0, 3)
    assert dict(FAILURE.findall(result.stderr)) == {
        "images/loop.png": "a link that loops",
        "'images/new\\nline.png'": "empty file",
        "images/bomb.jpg": "too large: 32768 x 32767 pixels (1073709056) is more than the pixel budget of "
        "268435456 (--max-pixels)",
    }
    made = sorted(os.listdir(os.path.join(os.fsencode(tmp_path), b"out")))
    assert made == sorted([b"caf\xe9.png.png"] + [f"fine{number}.png.png".encode() for number in range(6)])


KILLER = b"quarnel-test: this file ends its worker"

# Test-only: put on PYTHONPATH, this makes every worker process end itself when it decodes a
# file holding KILLER, as a decoder that crashes after a while would. And the scheduler gives
# a task up at the first death of a worker that held it: any task waiting beside the culprit
# is then given up by the scheduler at once, the case the command must not blame.
KILLING_SITECUSTOMIZE = f"""
import os
import time
import _quarnel
import quarnel.cli

quarnel.cli.ALLOWED_FAILURES = 0

_decode = _quarnel.decode_gray


def _decode_gray(data, keep_depth=False):
    if {KILLER!r} in bytes(data):
        time.sleep(1)  # long enough for the next task to be waiting on this worker
        os._exit(70)
    return _decode(data, keep_depth)


_quarnel.decode_gray = _decode_gray
"""


def test_only_the_file_that_kills_its_workers_is_blamed(tmp_path):
    """Innocent images waiting on a worker that the culprit ends are counted as suspects by
    the scheduler too; none of them may be given up."""
    from PIL import PngImagePlugin

    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(KILLING_SITECUSTOMIZE)
    images = tmp_path / "images"
    images.mkdir()
    # Images slow enough to go one per task; a worker holds the one it runs and the next one.
    picture = Image.fromarray(photo(1600, 1600))
    for number in range(12):
        picture.save(images / f"fine{number:02}.png", compress_level=1)
    marked = PngImagePlugin.PngInfo()
    marked.add_text("note", KILLER.decode())
    picture.save(images / "fine02x-killer.png", pnginfo=marked, compress_level=1)
    result = subprocess.run(
        command("images", "--out", "out", "--workers", 2),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(hook), os.environ.get("PYTHONPATH")]))},
    )
    assert result.returncode == 1, result.stderr
    assert dict(FAILURE.findall(result.stderr)) == {
        "images/fine02x-killer.png": "worker processes kept dying on this file (out of memory, or a crash); given up"
    }
    done, skipped, failed = summary(result)
    assert done + skipped == 12 and failed == 1  # a map written just before its worker died is skipped
    assert sorted(os.listdir(tmp_path / "out")) == [f"fine{number:02}.png.png" for number in range(12)]


FAULTS_OF_FREED_ARRAYS = """
    import resource, sys
    import numpy as np
    from quarnel import local_worker

    if sys.argv[-1] == "kept":
        assert local_worker.keep_freed_memory()
    if sys.argv[-1] == "limited":  # a quarter of this limit is less than one array
        assert local_worker.keep_freed_memory(memory_limit=32 << 20)

    def image():  # the arrays of one image: several large blocks, then all freed
        arrays = [np.ones(4 << 20, np.float32) for _ in range(3)]
        del arrays

    image()
    image()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(5):
        image()
    print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) // 5)
"""


@needs_glibc_malloc
@pytest.mark.parametrize("setting", ["default", "kept", "limited"])
def test_the_worker_set_up_keeps_freed_arrays_for_the_next_image(tmp_path, setting):
    # Dask starts its workers with this trim threshold: every freed array went back to the kernel.
    env = dict(os.environ, MALLOC_TRIM_THRESHOLD_="65536")
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FAULTS_OF_FREED_ARRAYS), setting],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    faults_per_image = int(result.stdout)
    # 48 MiB per image, mapped afresh each time (the kernel may fault some in as huge pages);
    # kept, they are reused without a fault.
    if setting == "kept":
        assert faults_per_image < 100
    else:
        assert faults_per_image > 500


@pytest.mark.parametrize(
    "seconds_per_image, left, threads, size",
    [
        (0.1, 1000, 2, 10),  # about a second of work per task
        (0.0001, 1000, 2, 64),  # never more than MAX_GROUP
        (5.0, 1000, 2, 1),  # a slow image is a task of its own
        (0.1, 12, 2, 3),  # near the end, a quarter of what is left per task on two threads
        (0.1, 7, 2, 2),  # rounded up
        (0.1, 3, 2, 1),
        (0.1, 0, 1, 1),
    ],
)
def test_groups_last_about_a_second_and_shrink_towards_the_end(seconds_per_image, left, threads, size):
    from quarnel import cli

    assert cli.group_size(seconds_per_image, left, threads) == size


def _faults_per_image_in_this_process() -> int:
    import resource

    def image():  # the arrays of one 2048 x 2048 image through the staged chain: 96 MiB
        arrays = [np.ones(4 << 20, np.float32) for _ in range(6)]
        del arrays

    image()
    image()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(5):
        image()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) // 5


@needs_glibc_malloc
def test_a_local_worker_reuses_freed_arrays_without_page_faults():
    # Beyond the worker set-up's own settings: the task thread shares the one malloc arena,
    # so a whole image's memory is not handed back in 64 MiB heaps and faulted in again.
    from quarnel import cli

    with cli._Cluster(1, None) as client:
        client.wait_for_workers(1)
        assert client.submit(_faults_per_image_in_this_process, pure=False).result() < 100


def _kept_arrays_limit() -> int:
    import _quarnel

    limit = _quarnel.set_kept_memory_limit(0)
    _quarnel.set_kept_memory_limit(limit)
    return limit


@pytest.mark.parametrize("memory_limit, kept", [(400_000_000, 100_000_000), (0, 1 << 30), (None, 1 << 30)])
def test_the_worker_set_up_bounds_the_kept_arrays_by_its_memory_limit(memory_limit, kept):
    from quarnel import local_worker

    before = _kept_arrays_limit()
    try:
        assert local_worker.limit_kept_arrays(memory_limit) == kept
        assert _kept_arrays_limit() == kept
    finally:
        q.set_kept_memory_limit(before)


def test_a_local_worker_keeps_arrays_within_a_quarter_of_its_memory_limit():
    from quarnel import cli

    with cli._Cluster(1, None, memory_limit="400MB") as client:
        client.wait_for_workers(1)
        assert client.submit(_kept_arrays_limit, pure=False).result() == 100_000_000


TWO_CLUSTERS = """
    import pathlib, sys
    import quarnel
    from quarnel import cli, inputs, task

    folder, out = pathlib.Path(sys.argv[1]), sys.argv[2]
    first, second = cli._Cluster(1, None), cli._Cluster(1, None)
    try:
        client = first.__enter__()
        second.__enter__()  # the latest client: Dask's default
        jobs = inputs.plan([str(folder)], out).jobs
        work = cli._Work(jobs, quarnel.check_options(), out, "twoclusters", None)
        print(sorted(status for _, (status, _, _) in cli._results(client, work)))
    finally:
        second.__exit__()
        first.__exit__()
"""


def test_results_arrive_on_a_client_that_is_not_the_latest(copies, tmp_path, run_python):
    folder, _ = copies
    result = run_python(
        TWO_CLUSTERS.replace("sys.argv[1]", repr(str(folder))).replace("sys.argv[2]", repr(str(tmp_path / "out"))),
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str([task.DONE] * 60)


OUTCOME_EVENTS = """
    import json, pathlib, sys
    import quarnel
    from quarnel import cli, inputs, task

    folder, out, mode = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    fetched, lost = [], []
    fetch = cli._outcomes
    cli._outcomes = lambda future, *rest: fetched.append(future.key) or fetch(future, *rest)
    tell = cli._TaskFeed._told

    def told(feed, event):
        key, outcomes = event[1]
        if mode == "every other lost" and int(key.rsplit("-", 1)[1]) % 2:
            lost.append(key)
            return
        tell(feed, event)
        if mode == "told twice":  # as by a task run again after its worker died: the first counts
            tell(feed, (event[0], [key, [[task.FAILED, "told again", 0.0]] * len(outcomes)]))

    cli._TaskFeed._told = told
    with cli._Cluster(2, None) as client:
        client.wait_for_workers(2)
        jobs = inputs.plan([str(folder)], out).jobs
        work = cli._Work(jobs, quarnel.check_options(), out, "events", None)
        reported = [(job.source, status) for job, (status, _, _) in cli._results(client, work)]
    print(json.dumps({"reported": sorted(reported), "fetched": sorted(fetched), "lost": sorted(lost)}))
"""


@pytest.mark.parametrize("mode", ["all told", "every other lost", "told twice"])
def test_outcomes_come_as_events_and_a_lost_event_is_fetched_once(tmp_path, run_python, mode):
    folder = tmp_path / "images"
    folder.mkdir()
    Image.fromarray(photo(128, 160)).save(folder / "00.png")
    for number in range(1, 24):
        shutil.copyfile(folder / "00.png", folder / f"{number:02}.png")
    script = OUTCOME_EVENTS
    for number, argument in enumerate([str(folder), str(tmp_path / "out"), mode], 1):
        script = script.replace(f"sys.argv[{number}]", repr(argument))
    result = run_python(script, timeout=180)
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    # Every image once, made: none lost with its event, none twice.
    assert found["reported"] == [[str(folder / f"{number:02}.png"), task.DONE] for number in range(24)]
    # A result is fetched for exactly the tasks whose event did not come.
    assert found["fetched"] == found["lost"]
    assert (mode == "every other lost") == bool(found["lost"])
    assert len(list((tmp_path / "out").glob("*.png"))) == 24


def test_a_scheduler_without_workers_is_waited_for_then_given_up(tmp_path, run_python, start_dask):
    Image.fromarray(photo(16, 16)).save(tmp_path / "a.png")
    address_file = tmp_path / "scheduler.json"
    start_dask("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", address_file)
    address = scheduler_address(address_file, run_python)
    result = run("a.png", "--out", "out", "--scheduler", address, "--wait", "7", cwd=tmp_path, timeout=120)
    assert result.returncode == 2, result.stderr
    assert result.stderr.splitlines() == [
        f"quarnel: waiting for a worker to join the scheduler at {address} (up to 7 s: --wait)",
        f"quarnel: no worker joined the scheduler at {address} in 7 s: start some with `dask worker {address}`, "
        "or wait longer with --wait SECONDS",
    ]
    assert result.stdout == ""
    assert not (tmp_path / "out" / "a.png.png").exists()


REPORTED = re.compile(r"^edges: (\d+) done(?: \((\d+) with a warning\))?, (\d+) skipped, (\d+) failed in ", re.M)


def report_of(path):
    """{input: (output, status, reason)} of a report, and {input: (input_bytes, output_bytes)} for the
    names that are not UTF-8, after checking each line's fields."""
    outcomes, raw_names = {}, {}
    for line in path.read_text(encoding="utf-8").splitlines():
        entry = json.loads(line)
        assert isinstance(entry["seconds"], float) and entry["seconds"] >= 0
        assert entry["input"] not in outcomes
        outcomes[entry["input"]] = (entry["output"], entry["status"], entry["reason"])
        if "input_bytes" in entry:
            raw_names[entry["input"]] = (entry["input_bytes"], entry["output_bytes"])
        assert set(entry) == {"input", "output", "status", "reason", "seconds"} | (
            {"input_bytes", "output_bytes"} if "input_bytes" in entry else set()
        )
    return outcomes, raw_names


def test_the_report_gives_each_input_its_outcome_and_force_makes_them_all_again(tmp_path):
    images = tmp_path / "mixed"
    images.mkdir()
    Image.fromarray(photo(64, 64)).save(images / "made.png")
    Image.fromarray(photo(64, 80)).save(images / "made before.png")
    whole = images / "whole.jpg"
    Image.fromarray(photo(256, 256)).save(whole, quality=90)
    (images / "cut.jpg").write_bytes(whole.read_bytes()[:5000])
    whole.unlink()
    (images / "empty.png").write_bytes(b"")
    with open(os.path.join(os.fsencode(images), b"caf\xe9.png"), "wb") as f:
        Image.fromarray(photo(40, 50)).save(f, format="PNG")
    (images / "notes.txt").write_text("passed over")
    out = tmp_path / "out"
    options = quarnel.check_options()
    before = task.make_edge_map(str(images / "made before.png"), str(out / "made before.png.png"), str(out), options)
    assert before[0] == task.DONE

    result = run("mixed", "nowhere.png", "--out", "out", "--workers", 1, "--report", "report.jsonl", "-v", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    assert REPORTED.findall(result.stdout) == [("3", "1", "1", "2")]
    cut_short = "JPEG data cut short: the decoder filled in the rest of the picture"
    assert f"quarnel: warning: mixed/cut.jpg: {cut_short}\n" in result.stderr
    assert "quarnel: passed over: mixed/notes.txt: no image suffix\n" in result.stderr
    assert "quarnel: ignored 1 file(s) without an image suffix or under --out\n" in result.stderr
    cafe = "mixed/caf\ufffd.png"
    outcomes, raw_names = report_of(tmp_path / "report.jsonl")
    assert outcomes == {
        "nowhere.png": (None, "failed", "no such file or folder"),
        "mixed/made.png": ("out/made.png.png", "done", ""),
        "mixed/made before.png": ("out/made before.png.png", "skipped", ""),
        "mixed/cut.jpg": ("out/cut.jpg.png", "warning", cut_short),
        "mixed/empty.png": ("out/empty.png.png", "failed", "empty file"),
        cafe: ("out/caf\ufffd.png.png", "done", ""),
    }
    assert raw_names == {
        cafe: (base64.b64encode(b"mixed/caf\xe9.png").decode(), base64.b64encode(b"out/caf\xe9.png.png").decode())
    }
    with Image.open(out / "cut.jpg.png") as cut_map:  # the warning's map is written as ever
        assert cut_map.size == (250, 250)

    again = run("mixed", "--out", "out", "--workers", 1, "--report", "report.jsonl", "--force", cwd=tmp_path)
    assert again.returncode == 1, again.stderr
    assert REPORTED.findall(again.stdout) == [("4", "1", "0", "1")]
    assert "passed over" not in again.stderr
    outcomes, _ = report_of(tmp_path / "report.jsonl")
    assert {name: status for name, (_, status, _) in outcomes.items()} == {
        "mixed/made.png": "done",
        "mixed/made before.png": "done",
        "mixed/cut.jpg": "warning",
        "mixed/empty.png": "failed",
        cafe: "done",
    }
