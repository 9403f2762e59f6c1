"""Images per second of the batch path against plain loops, on 512² and 2048² photographs.

Run: .venv/bin/python benchmarks/bench_batch.py [--rounds N]

Photographs are made from data/astronaut.png (resized, each copy shifted so
that no two files are alike) and written as JPEG. For each size, every round
runs, interleaved, on the same files into fresh output folders:

- compute: the chain alone on tensors already in memory (no reading, no writing);
- loop: imread, the chain and the same PNG encoder in a plain loop in this
  process, written straight to the final name;
- cv2: cv2.imread + cv2.GaussianBlur + cv2.Canny + cv2.imwrite in a plain loop;
- batch 1w / 2w: the command's own path (hash, skip check, read, chain, PNG
  with its record, rename) on a local cluster of 1 and of 2 worker processes,
  timed from the first task submitted to the last result; each cluster is
  started once, and its start-up time is printed apart.

Prints median images per second and wall and CPU milliseconds per image (CPU:
for a batch run this process, which holds the local schedulers, plus the
workers; for a loop here the calling thread alone), ratios
ours/peer (above 1: ours faster), the batch path's per-image overhead over the
computation alone, and the 2-worker speed-up. The machine is shared: expect
noise in wall times; CPU times are steadier.
"""

from __future__ import annotations

import argparse
import functools
import os
import pathlib
import shutil
import statistics
import tempfile
import time

import _quarnel as q
import numpy as np
from bench_support import PHOTO, native_stdout_silenced
from PIL import Image

import quarnel
from quarnel import cli, image_file, inputs, task

SIZES = {512: 48, 2048: 48}  # side: number of photographs (enough that two workers share the work evenly)


def make_photographs(folder: pathlib.Path, side: int, count: int) -> list[str]:
    base = Image.open(PHOTO).convert("RGB").resize((side, side), Image.Resampling.BICUBIC)
    pixels = np.asarray(base)
    paths = []
    for number in range(count):
        path = folder / f"photo{number:03}.jpg"
        Image.fromarray(np.roll(pixels, 7 * number, axis=1)).save(path, quality=92)
        paths.append(str(path))
    return paths


def compute_only(images: list[q.Tensor]) -> None:
    for image in images:
        quarnel.edges(image)


def in_process_loop(paths: list[str], out: pathlib.Path) -> None:
    for path in paths:
        pixels = quarnel.to_uint8(quarnel.edges_of_file(path))
        (out / (os.path.basename(path) + ".png")).write_bytes(task.encode_png(pixels, {}))


def cv2_loop(paths: list[str], out: pathlib.Path) -> None:
    import cv2

    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        edges = cv2.Canny(cv2.GaussianBlur(image, (5, 5), 1.4), 20, 50)
        cv2.imwrite(str(out / (os.path.basename(path) + ".png")), edges, [cv2.IMWRITE_PNG_COMPRESSION, 1])


def batch(client, paths: list[str], out: pathlib.Path) -> None:
    jobs = inputs.plan(paths, str(out)).jobs
    assert len(jobs) == len(paths)
    work = cli._Work(jobs, quarnel.check_options(), str(out), os.urandom(4).hex(), image_file.DEFAULT_MAX_PIXELS)
    for _, (status, reason, _) in cli._results(client, work):
        assert status == task.DONE, reason


def cpu_seconds(worker_pids: list[int]) -> float:
    """CPU time used so far: for a batch run, by this whole process (client and local
    schedulers) and the given workers; for a loop here, by this thread alone, so that the
    schedulers' own background work is not charged to it."""
    import psutil

    if not worker_pids:
        return time.thread_time()
    total = sum(os.times()[:2])
    for pid in worker_pids:
        times = psutil.Process(pid).cpu_times()
        total += times.user + times.system
    return total


def timed(call, worker_pids: list[int]) -> tuple[float, float]:
    """(wall seconds, CPU seconds) of a call."""
    cpu, start = cpu_seconds(worker_pids), time.perf_counter()
    call()
    return time.perf_counter() - start, cpu_seconds(worker_pids) - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="quarnel-bench-"))
    try:
        clusters = {}
        for workers in (1, 2):
            start = time.perf_counter()
            clusters[workers] = cli._Cluster(workers, None)
            client = clusters[workers].__enter__()
            client.wait_for_workers(workers)
            print(f"local cluster of {workers} worker(s) started in {time.perf_counter() - start:.2f} s")
        try:
            for side, count in SIZES.items():
                report(side, count, work, clusters, args.rounds)
        finally:
            for cluster in clusters.values():
                cluster.__exit__(None, None, None)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(side: int, count: int, work: pathlib.Path, clusters, rounds: int) -> None:
    folder = work / f"in{side}"
    folder.mkdir()
    paths = make_photographs(folder, side, count)
    tensors = [q.imread(path) for path in paths]
    modes = {
        "compute": lambda out: compute_only(tensors),
        "loop": lambda out: in_process_loop(paths, out),
        "cv2": lambda out: cv2_loop(paths, out),
        "batch 1w": lambda out: batch(clusters[1].client, paths, out),
        "batch 2w": lambda out: batch(clusters[2].client, paths, out),
    }
    pids = {workers: list(cluster.client.run(os.getpid).values()) for workers, cluster in clusters.items()}
    workers_of = {"batch 1w": pids[1], "batch 2w": pids[2]}
    seconds = {mode: [] for mode in modes}
    cpu = {mode: [] for mode in modes}
    for number in range(rounds + 1):  # round 0 warms caches and workers, and is not counted
        for mode, call in modes.items():
            out = work / f"out{side}-{mode.replace(' ', '')}-{number}"
            out.mkdir()
            with native_stdout_silenced():
                elapsed, used = timed(functools.partial(call, out), workers_of.get(mode, []))
            if number:
                seconds[mode].append(elapsed)
                cpu[mode].append(used)
            shutil.rmtree(out)
    rate = {mode: count / statistics.median(values) for mode, values in seconds.items()}
    per_image = {mode: 1e3 / r for mode, r in rate.items()}
    cpu_per_image = {mode: 1e3 * statistics.median(values) / count for mode, values in cpu.items()}
    print(f"\n{side}x{side} JPEG photographs, {count} per round, median of {rounds} rounds")
    print(f"{'mode':10} {'images/s':>9} {'ms/image':>9} {'CPU ms/image':>13}")
    for mode in modes:
        print(f"{mode:10} {rate[mode]:9.1f} {per_image[mode]:9.2f} {cpu_per_image[mode]:13.2f}")
    print(
        f"ours/peer images per second: loop/cv2 {rate['loop'] / rate['cv2']:.2f}, "
        f"batch 1w/cv2 {rate['batch 1w'] / rate['cv2']:.2f}, batch 2w/cv2 {rate['batch 2w'] / rate['cv2']:.2f}, "
        f"batch 1w/loop {rate['batch 1w'] / rate['loop']:.2f}"
    )
    for label, times in (("wall", per_image), ("CPU", cpu_per_image)):
        print(
            f"batch path overhead per image over the computation alone ({label} time): "
            f"{100 * (times['batch 1w'] / times['compute'] - 1):.1f} %, of which reading and writing "
            f"(the loop): {100 * (times['loop'] / times['compute'] - 1):.1f} %, the rest (hash, skip test, "
            f"rename, Dask): {100 * (times['batch 1w'] - times['loop']) / times['compute']:.1f} %"
        )
    print(f"2-worker speed-up over 1 worker: {rate['batch 2w'] / rate['batch 1w']:.2f}x")


if __name__ == "__main__":
    main()
