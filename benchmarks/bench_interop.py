"""Times tensors crossing to and from numpy, and pickling, against numpy doing the same.

Run: .venv/bin/python benchmarks/bench_interop.py [--size N]
Each case runs ours and numpy's alternately, keeps the best of several rounds
and prints the ratio ours / numpy (lower is better; 1.0 = as fast).
"""

import argparse
import copy
import pickle
import time

import _quarnel as q
import numpy as np


def best_of_interleaved(ours, theirs, rounds):
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        best_theirs = min(best_theirs, time.perf_counter() - start)
    return best_ours, best_theirs


def round_trip(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096, help="side of the square tensor (default 4096)")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    n = args.size
    rng = np.random.default_rng(1)
    a32 = (rng.random((n, n), dtype=np.float32) * 255).astype(np.float32)
    a64 = a32.astype(np.float64)
    a8 = a32.astype(np.uint8)
    t = q.from_array(a32)

    def out_of_band(obj):
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        return pickle.loads(data, buffers=buffers)

    cases = [
        ("np.asarray(t) (view)", lambda: np.asarray(t), lambda: np.asarray(a32)),
        ("np.asarray(t).copy()", lambda: np.asarray(t).copy(), a32.copy),
        ("from_array(float32)", lambda: q.from_array(a32), a32.copy),
        ("from_array(float64)", lambda: q.from_array(a64), lambda: a64.astype(np.float32)),
        ("from_array(uint8)", lambda: q.from_array(a8), lambda: a8.astype(np.float32)),
        # Both sides make the strided view in each call.
        ("from_array(float32[::-1, ::2])", lambda: q.from_array(a32[::-1, ::2]), lambda: a32[::-1, ::2].copy()),  # noqa: PLW0108
        ("from_list(float32 array)", lambda: q.from_list(a32), a32.copy),
        ("pickle round trip, protocol 4", lambda: round_trip(t, 4), lambda: round_trip(a32, 4)),
        ("pickle round trip, protocol 5", lambda: round_trip(t, 5), lambda: round_trip(a32, 5)),
        ("pickle 5, out-of-band buffers", lambda: out_of_band(t), lambda: out_of_band(a32)),
        ("copy.deepcopy", lambda: copy.deepcopy(t), lambda: copy.deepcopy(a32)),
    ]
    print(f"{n} x {n} float32 elements ({n * n * 4 / 2**20:.0f} MiB)")
    print(f"{'case':34} {'quarnel':>11} {'numpy':>11} {'ratio':>6}")
    for name, ours, theirs in cases:
        mine, ref = best_of_interleaved(ours, theirs, args.rounds)
        print(f"{name:34} {mine * 1e3:9.3f}ms {ref * 1e3:9.3f}ms {mine / ref:6.2f}")


if __name__ == "__main__":
    main()
