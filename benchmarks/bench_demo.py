"""Times the edge-detection demo on a 4000 x 3000 photograph and measures its peak memory.

Run: .venv/bin/python benchmarks/bench_demo.py [rounds]
The photograph is the shipped one enlarged with Pillow and saved as JPEG.
Two jobs run in fresh processes, interleaved, best of the rounds:
- ours: the demo with --save (read, five stages and the side view, six PNG
  files and the overview);
- peer: the same files' input and output alone with Pillow and numpy (read the
  photograph as grey float32, write the demo's seven pictures at the demo's
  PNG level): what any program that writes these files pays.
Prints each job's time (imports included, interpreter start-up not), the demo's
own stage times, its peak memory against the image's size, and ours/peer.
"""

import pathlib
import subprocess
import sys
import tempfile
import textwrap

from bench_support import PHOTO, ROOT

DEMO = ROOT / "demo" / "edge_demo.py"
WIDTH, HEIGHT = 4000, 3000

OURS = """
import resource, runpy, sys, time
photo, out = sys.argv[1:3]
sys.argv = ["edge_demo.py", photo, "--save", "--out", out]
start = time.perf_counter()
try:
    runpy.run_path({demo!r}, run_name="__main__")
except SystemExit as end:
    assert not end.code, end.code
print("@@", time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

PEER = """
import os, resource, sys, time
from PIL import Image
photo, pictures, out = sys.argv[1:4]
os.makedirs(out, exist_ok=True)
# Not timed: the demo's pictures, decoded, to be written again.
names = sorted(os.listdir(pictures))
decoded = []
for name in names:
    with Image.open(os.path.join(pictures, name)) as picture:
        decoded.append(picture.copy())
start = time.perf_counter()
import numpy as np
with Image.open(photo) as source:
    grey = np.asarray(source.convert("L"), dtype=np.float32)
for name, picture in zip(names, decoded):
    picture.save(os.path.join(out, name), format="PNG", compress_level={level})
print("@@", time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run(code, *args):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=900,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    _, seconds, peak_kb = lines[-1].split()
    return float(seconds), int(peak_kb), lines[:-1]


def stage_seconds(demo_lines):
    """Sum of the stage times the demo prints (the last field of each stage line, in ms)."""
    return sum(float(line.split()[-2]) for line in demo_lines if line.endswith(" ms")) / 1e3


def main():
    sys.path.insert(0, str(DEMO.parent))
    import edge_demo
    from PIL import Image

    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as folder_name:
        folder = pathlib.Path(folder_name)
        photo = folder / "photo.jpg"
        with Image.open(PHOTO) as source:
            source.convert("RGB").resize((WIDTH, HEIGHT), Image.BICUBIC).save(photo, quality=92)

        ours_code = OURS.format(demo=str(DEMO))
        peer_code = PEER.format(level=edge_demo.PNG_LEVEL)
        ours, peer = [], []
        for number in range(rounds):
            ours.append(run(ours_code, photo, folder / f"ours{number}"))
            peer.append(run(peer_code, photo, folder / "ours0", folder / f"peer{number}"))

    best_ours = min(ours, key=lambda r: r[0])
    best_peer = min(peer, key=lambda r: r[0])
    float_image_mb = WIDTH * HEIGHT * 4 / 2**20
    print(f"photograph {WIDTH} x {HEIGHT}: {float_image_mb:.0f} MB as a float32 tensor; best of {rounds} rounds")
    print(f"{'job':34} {'seconds':>8} {'peak MB':>8}")
    print(f"{'ours: demo --save':34} {best_ours[0]:8.2f} {best_ours[1] / 1024:8.0f}")
    print(f"{'  of which its stages':34} {stage_seconds(best_ours[2]):8.2f}")
    print(f"{'peer: Pillow + numpy, same files':34} {best_peer[0]:8.2f} {best_peer[1] / 1024:8.0f}")
    print(
        f"ours/peer time {best_ours[0] / best_peer[0]:.2f}; "
        f"demo peak memory {best_ours[1] / 1024 / float_image_mb:.1f} x the float32 image"
    )


if __name__ == "__main__":
    main()
