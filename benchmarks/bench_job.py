"""The whole job, photo file in and edge-map PNG out, against the cv2 loop a user would write.

Run: .venv/bin/python benchmarks/bench_job.py [--rounds N] [--sizes 512 2048 4000x3000]
                                              [--parts here worker scaling]

Inputs are made here from data/astronaut.png: resized to the size, with a
little sensor-like noise and a shift per copy so that no two files are alike;
512 x 512 as PNG, larger ones as JPEG (quality 92).

- ours: the batch task itself (task.make_edge_maps: hash, skip test, decode,
  edge map, PNG with its record, rename), into a fresh folder each round;
- cv2: cv2.imread(GRAYSCALE) + cv2.GaussianBlur(5x5) + cv2.Canny + cv2.imwrite,
  on one thread (cv2.setNumThreads(1)), as on a worker of one thread.

Both run interleaved round by round, first in this process and then inside one
worker of the command's own local cluster (the same functions submitted as
tasks). CPU is the calling thread's time here and the worker process's time
there (its Dask threads included); page faults likewise. Prints medians per
image with the round-to-round range (min-max) and ours/cv2 (below 1: ours
uses less CPU). Last, images per second of `--workers 2` over `--workers 1`
on the 2048 x 2048 JPEGs, through the command's own scheduling, beside two
plain loops in two processes over one loop. Round 0 of everything warms up
and is not counted.
"""

from __future__ import annotations

import argparse
import logging
import multiprocessing
import os
import pathlib
import resource
import shutil
import statistics
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from bench_support import PHOTO, native_stdout_silenced
from PIL import Image

import quarnel
from quarnel import cli, inputs, task

COUNTS = {(512, 512): 40, (2048, 2048): 10, (4000, 3000): 4}  # (width, height): files per round
PARTS = ("here", "worker", "scaling")
SCALING_COUNT = 64  # 2048 x 2048 files per round of the workers' comparison


def make_photographs(folder: pathlib.Path, width: int, height: int, count: int) -> list[str]:
    base = Image.open(PHOTO).convert("RGB").resize((width, height), Image.Resampling.BICUBIC)
    rng = np.random.default_rng(width * height)
    noisy = np.asarray(base).astype(np.float32) + rng.normal(0, 3, (height, width, 1)).astype(np.float32)
    pixels = np.clip(noisy, 0, 255).astype(np.uint8)
    suffix = ".png" if width * height <= 512 * 512 else ".jpg"
    paths = []
    for number in range(count):
        path = folder / f"photo{number:03}{suffix}"
        Image.fromarray(np.roll(pixels, 7 * number, axis=1)).save(path, quality=92)
        paths.append(str(path))
    return paths


def ours(paths: list[str], out: str) -> None:
    pairs = [(path, os.path.join(out, os.path.basename(path) + ".png")) for path in paths]
    for status, reason, _ in task.make_edge_maps(pairs, out, quarnel.check_options()):
        assert status == task.DONE, reason


def cv2_loop(paths: list[str], out: str) -> None:
    import cv2

    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        edges = cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), 20, 50)
        cv2.imwrite(os.path.join(out, os.path.basename(path) + ".png"), edges)


MODES = {"ours": ours, "cv2": cv2_loop}


def measured(mode: str, paths: list[str], out: str, who: int) -> tuple[float, int]:
    """(CPU seconds, minor page faults) of one mode over the paths, into a fresh folder out.
    who: resource.RUSAGE_THREAD here, RUSAGE_SELF in a worker (its own threads count too)."""
    import cv2

    cv2.setNumThreads(1)
    os.makedirs(out)
    try:
        before = resource.getrusage(who)
        MODES[mode](paths, out)
        after = resource.getrusage(who)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return cpu, after.ru_minflt - before.ru_minflt


def compare(label: str, paths: list[str], work: pathlib.Path, rounds: int, run) -> None:
    """run(mode, paths, out) -> (CPU seconds, faults); prints the table of one size and place."""
    cpu = {mode: [] for mode in MODES}
    faults = {mode: [] for mode in MODES}
    for number in range(rounds + 1):
        for mode in MODES:
            used, faulted = run(mode, paths, str(work / f"out-{mode}-{number}"))
            if number:
                cpu[mode].append(1e3 * used / len(paths))
                faults[mode].append(faulted / len(paths))
    print(f"\n{label}, {len(paths)} files per round, {rounds} rounds: CPU ms per image, median [range]")
    for mode in MODES:
        values = cpu[mode]
        print(
            f"  {mode:5} {statistics.median(values):8.2f} [{min(values):.2f}-{max(values):.2f}]"
            f"   page faults/image {statistics.median(faults[mode]):8.0f}"
        )
    ratios = [a / b for a, b in zip(cpu["ours"], cpu["cv2"], strict=True)]
    print(
        f"  ours/cv2 {statistics.median(cpu['ours']) / statistics.median(cpu['cv2']):.2f}"
        f" (per round {min(ratios):.2f}-{max(ratios):.2f})"
    )


def here(mode: str, paths: list[str], out: str) -> tuple[float, int]:
    with native_stdout_silenced():  # the staged blur's trace lines
        return measured(mode, paths, out, resource.RUSAGE_THREAD)


def size_label(width: int, height: int, paths: list[str]) -> str:
    return f"{width}x{height} {os.path.splitext(paths[0])[1][1:].upper()}"


def scaling(paths: list[str], work: pathlib.Path, rounds: int) -> None:
    """Images per second through the command's scheduling, 2 workers over 1, beside two loops."""
    clusters = {workers: cli._Cluster(workers, None) for workers in (1, 2)}
    try:
        for workers, cluster in clusters.items():
            cluster.__enter__().wait_for_workers(workers)
        rates = {1: [], 2: []}
        loops = {1: [], 2: []}
        # CPU ms per image of this process (scheduler, client and nannies) and of the workers.
        parts = {workers: {"scheduler, client, nannies": [], "workers": []} for workers in clusters}
        processes = {workers: cluster_processes(cluster.client) for workers, cluster in clusters.items()}
        with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            for number in range(rounds + 1):
                for workers, cluster in clusters.items():
                    out = work / f"scale-{workers}-{number}"
                    before = cpu_by_part(processes[workers])
                    start = time.perf_counter()
                    jobs = inputs.plan(paths, str(out)).jobs
                    work_of_run = cli._Work(
                        jobs, quarnel.check_options(), str(out), os.urandom(4).hex(), quarnel.DEFAULT_MAX_PIXELS
                    )
                    for _, (status, reason, _) in cli._results(cluster.client, work_of_run):
                        assert status == task.DONE, reason
                    elapsed = time.perf_counter() - start
                    used = {
                        part: 1e3 * (cpu - before[part]) / len(paths)
                        for part, cpu in cpu_by_part(processes[workers]).items()
                    }
                    shutil.rmtree(out)
                    # The same work as plain loops: one process, or two taking half each.
                    halves = [paths] if workers == 1 else [paths[0::2], paths[1::2]]
                    start = time.perf_counter()
                    list(pool.map(loop_in_child, halves, [str(work / f"loop-{workers}-{n}") for n in range(workers)]))
                    loop_elapsed = time.perf_counter() - start
                    if number:
                        rates[workers].append(len(paths) / elapsed)
                        loops[workers].append(len(paths) / loop_elapsed)
                        for part, value in used.items():
                            parts[workers][part].append(value)
    finally:
        for cluster in clusters.values():
            cluster.__exit__(None, None, None)
    print(f"\nscaling on {len(paths)} 2048x2048 JPEGs, {rounds} rounds: images/s, median [range]")
    for workers in (1, 2):
        print(
            f"  --workers {workers}: {statistics.median(rates[workers]):6.2f} "
            f"[{min(rates[workers]):.2f}-{max(rates[workers]):.2f}]   plain loops in {workers} process(es): "
            f"{statistics.median(loops[workers]):6.2f}"
        )
        print(
            "    CPU ms per image: "
            + ", ".join(f"{part} {statistics.median(values):.1f}" for part, values in parts[workers].items())
        )
    print(
        f"  --workers 2 / --workers 1: {statistics.median(rates[2]) / statistics.median(rates[1]):.2f}"
        f"   (two loops / one loop: {statistics.median(loops[2]) / statistics.median(loops[1]):.2f})"
    )


def cluster_processes(client) -> dict[str, list]:
    import psutil

    workers = [psutil.Process(pid) for pid in client.run(os.getpid).values()]
    return {"scheduler, client, nannies": [psutil.Process()], "workers": workers}


def cpu_by_part(processes: dict[str, list]) -> dict[str, float]:
    return {part: sum(sum(p.cpu_times()[:2]) for p in group) for part, group in processes.items()}


def loop_in_child(paths: list[str], out: str) -> None:
    os.makedirs(out)
    with native_stdout_silenced():
        ours(paths, out)
    shutil.rmtree(out)


def parse_size(text: str) -> tuple[int, int]:
    width, _, height = text.partition("x")
    return int(width), int(height or width)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", nargs="+", type=parse_size, default=list(COUNTS))
    parser.add_argument(
        "--parts",
        nargs="+",
        choices=PARTS,
        default=list(PARTS),
        help="in this process, inside a worker, --workers 2 over 1 (default: all)",
    )
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the clusters' start and close
    work = pathlib.Path(tempfile.mkdtemp(prefix="quarnel-bench-job-"))
    try:
        sets = {}
        for width, height in args.sizes:
            folder = work / f"in-{width}x{height}"
            folder.mkdir()
            sets[width, height] = make_photographs(folder, width, height, COUNTS.get((width, height), 4))
        if "here" in args.parts:
            for (width, height), paths in sets.items():
                compare(f"{size_label(width, height, paths)}, in this process", paths, work, args.rounds, here)
        if "worker" in args.parts:
            with cli._Cluster(1, None) as client:
                client.wait_for_workers(1)
                in_worker = lambda mode, paths, out: client.submit(  # noqa: E731
                    measured, mode, paths, out, resource.RUSAGE_SELF, pure=False
                ).result()
                for (width, height), paths in sets.items():
                    label = f"{size_label(width, height, paths)}, inside a worker"
                    compare(label, paths, work, args.rounds, in_worker)
        if "scaling" in args.parts:
            folder = work / "in-scaling"
            folder.mkdir()
            scaling(make_photographs(folder, 2048, 2048, SCALING_COUNT), work, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
