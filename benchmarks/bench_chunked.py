"""The command on an image larger than memory: peak memory of every process, time per pixel.

Run: nice -n 10 .venv/bin/python benchmarks/bench_chunked.py [--side 32768] [--chunks N]

Makes a SIDE x SIDE 8-bit tiled BigTIFF (256 x 256 tiles, deflate; the sample
photograph tiled with a shift per copy, so that no two tiles are alike), then
runs `quarnel edges FILE --out DIR --chunks N --workers W` for W = 1 and 2
and prints, for each run:

- the peak resident memory of every process of the run (the command, the
  cluster's nannies and workers), sampled every 0.1 s: each must stay <= 2 GB
  (the image as float32 would take 4 GB at the default side);
- the wall and CPU time per pixel (CPU: of every process of the run, as last
  sampled), the CPU one against two in-memory figures per pixel on a
  4096 x 4096 image, both in this process (the goal is <= 1.5 x):
  (a) the computation alone: quarnel's own path for a decoded 8-bit image
      (_edge_map_bytes), no decoding, no writing;
  (b) the job on the same kind of input: the image as a deflate-tiled TIFF
      through the command's in-memory path (decode, edge map, the PNG written
      with its record), without a cluster;
- the cost of starting the run: the command's CPU time on a 512 x 512 tiled
  TIFF (the cluster started, next to no work), and the chunked figures
  without it;
- the speed-up from 1 to 2 workers.

The machine is shared: run it once, with nice, and read the figures as such.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _quarnel as q
import numpy as np
import psutil
import tifffile
from bench_support import PHOTO

import quarnel
from quarnel import chunked_files, task

TILE = 256
IN_MEMORY_SIDE = 4096
START_SIDE = 512
MEMORY_GOAL = 2 * 1024**3


def photo_tiles(side: int):
    """Tiles of the photograph, each shifted by its position: rows of tiles, row-major."""
    photo = np.asarray(q.imread(str(PHOTO))).astype(np.uint8)
    reps = np.tile(photo, (3, 3))
    for i in range(side // TILE):
        for j in range(side // TILE):
            shift = (7 * i + 13 * j) % 512
            yield reps[shift : shift + TILE, (shift * 3) % 512 : (shift * 3) % 512 + TILE]


def make_tiff(path: Path, side: int, bigtiff: bool = True) -> None:
    tifffile.imwrite(
        path,
        photo_tiles(side),
        shape=(side, side),
        dtype=np.uint8,
        tile=(TILE, TILE),
        bigtiff=bigtiff,
        compression="zlib",
    )


def in_memory_seconds_per_pixel() -> float:
    photo = np.asarray(q.imread(str(PHOTO))).astype(np.uint8)
    image = np.tile(photo, (IN_MEMORY_SIDE // 512, IN_MEMORY_SIDE // 512))
    options = quarnel.check_options()
    times = []
    for _ in range(3):
        start = time.process_time()
        quarnel._edge_map_bytes(image, options)
        times.append(time.process_time() - start)
    return sorted(times)[1] / image.size


def in_memory_job_seconds_per_pixel(folder: Path) -> float:
    """CPU seconds per pixel of the in-memory job on a deflate-tiled 4096 x 4096 TIFF: decoded,
    mapped and written as a PNG with its record (remade each round)."""
    source, target = folder / "job.tif", folder / "job.png"
    make_tiff(source, IN_MEMORY_SIDE, bigtiff=False)
    options = quarnel.check_options()
    times = []
    for _ in range(3):
        start = time.process_time()
        status, reason, _ = task.make_edge_map(str(source), str(target), str(folder), options, force=True)
        times.append(time.process_time() - start)
        if status != task.DONE:
            raise SystemExit(f"the in-memory job failed: {status} {reason}")
    return sorted(times)[1] / IN_MEMORY_SIDE**2


def run_command(source: Path, out: Path, workers: int, chunks: int) -> tuple[float, float, dict]:
    """Wall seconds of the run, CPU seconds of all its processes (as last sampled) and the peak RSS
    of each of them: pid -> (name, bytes)."""
    command = [sys.executable, "-m", "quarnel", "edges", str(source), "--out", str(out)]
    command += ["--chunks", str(chunks), "--workers", str(workers), "--no-progress"]
    start = time.perf_counter()
    process = subprocess.Popen(command)
    root = psutil.Process(process.pid)
    peaks: dict[int, tuple[str, int]] = {}
    cpu: dict[int, float] = {}
    while process.poll() is None:
        try:
            family = [root, *root.children(recursive=True)]
        except psutil.NoSuchProcess:
            break
        for member in family:
            try:
                rss = member.memory_info().rss
                name = " ".join(member.cmdline()[1:4])[:60]
                times = member.cpu_times()
            except psutil.Error:
                continue
            cpu[member.pid] = times.user + times.system
            if rss > peaks.get(member.pid, ("", 0))[1]:
                peaks[member.pid] = (name, rss)
        time.sleep(0.1)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit(f"the command failed with status {process.returncode}")
    return seconds, sum(cpu.values()), peaks


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=32768)
    parser.add_argument("--chunks", type=int, default=chunked_files.DEFAULT_CHUNK_SIDE)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as folder:
        source = Path(folder) / "big.tif"
        start = time.perf_counter()
        make_tiff(source, args.side)
        print(
            f"made {source.name}: {args.side} x {args.side} tiled, {source.stat().st_size / 1e6:.0f} MB "
            f"in {time.perf_counter() - start:.0f} s"
        )
        pixels = args.side * args.side
        computation = in_memory_seconds_per_pixel()
        job = in_memory_job_seconds_per_pixel(Path(folder))
        print(f"in-memory, {IN_MEMORY_SIDE}^2 in this process (CPU):")
        print(f"  (a) the computation alone (decoded 8-bit image):     {computation * 1e9:.1f} ns/px")
        print(f"  (b) the job (tiled deflate TIFF -> edge map -> PNG): {job * 1e9:.1f} ns/px")
        small = Path(folder) / "start.tif"
        make_tiff(small, START_SIDE)
        walls = {}
        for workers in (1, 2):
            _, start_cpu, _ = run_command(small, Path(folder) / f"start{workers}", workers, START_SIDE)
            seconds, cpu, peaks = run_command(source, Path(folder) / f"out{workers}", workers, args.chunks)
            walls[workers] = seconds
            work = cpu - start_cpu
            print(
                f"\n{workers} worker(s): {seconds:.1f} s wall, {seconds / pixels * 1e9:.1f} ns/px wall; "
                f"{cpu:.1f} s CPU of all processes, {cpu / pixels * 1e9:.1f} ns/px\n"
                f"  ours/in-memory (CPU): (a) computation {cpu / pixels / computation:.2f}, "
                f"(b) job {cpu / pixels / job:.2f}\n"
                f"  the start (command on {START_SIDE}^2): {start_cpu:.1f} s CPU; without it "
                f"{work / pixels * 1e9:.1f} ns/px: (a) {work / pixels / computation:.2f}, (b) {work / pixels / job:.2f}"
            )
            for pid, (name, rss) in sorted(peaks.items(), key=lambda item: -item[1][1]):
                flag = "" if rss <= MEMORY_GOAL else "  ABOVE 2 GB"
                print(f"  peak {rss / 2**20:7.0f} MiB  pid {pid:<7} {name}{flag}")
        print(f"\nspeed-up from 1 to 2 workers: {walls[1] / walls[2]:.2f}")


if __name__ == "__main__":
    main()
