"""Times element access, from_list and zero-filled construction against numpy.

Run: .venv/bin/python benchmarks/bench_python_values.py [--rounds N]
Ours and numpy's run in interleaved rounds in this one process; each line
prints the median time of both and the ratio ours/numpy (lower is better,
1.0 = as fast). The machine is shared and noisy: read ratios, not times.
"""

import argparse
import random
import statistics
import time

import _quarnel as q
import numpy as np

CALLS = 100_000


def element_access_cases(rng, n, label):  # noqa: C901 - each timed loop is written out, no helper call in it
    # Both hold written data: an untouched np.zeros array reads the kernel's
    # shared zero page, which stays in cache whatever the index.
    a = np.random.default_rng(1).random((n, n), dtype=np.float32)
    t = q.from_list(a.tolist())
    idx = [(rng.randrange(n), rng.randrange(n)) for _ in range(CALLS)]

    def q_get():
        for i, j in idx:
            t.get(i, j)

    def np_get():
        for i, j in idx:
            a[i, j]

    def q_get_bound():
        get = t.get
        for i, j in idx:
            get(i, j)

    def q_set():
        for i, j in idx:
            t.set(i, j, 1.5)

    def np_set():
        for i, j in idx:
            a[i, j] = 1.5

    def q_set_int():
        for i, j in idx:
            t.set(i, j, 3)

    def np_set_int():
        for i, j in idx:
            a[i, j] = 3

    return [
        (f"get {label}: t.get(i, j) / a[i, j]", q_get, np_get, 1),
        (f"get {label}, method held", q_get_bound, np_get, 1),
        (f"set {label}: t.set(i, j, 1.5) / a[i, j] = 1.5", q_set, np_set, 1),
        (f"set {label} of an int value", q_set_int, np_set_int, 1),
    ]


def from_list_cases(rng):
    rows = [[rng.random() for _ in range(1000)] for _ in range(1000)]
    flat = rows[0] * 100
    return [
        ("from_list 1000x1000 / np.array", lambda: q.from_list(rows), lambda: np.array(rows, dtype=np.float32), 1),
        ("from_list 100000 / np.array", lambda: q.from_list(flat), lambda: np.array(flat, dtype=np.float32), 5),
    ]


def construction_cases():
    return [
        (f"Tensor({n}, {n}) / np.zeros", lambda n=n: q.Tensor(n, n), lambda n=n: np.zeros((n, n), np.float32), 5)
        for n in (512, 4096, 8192)
    ]


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    rng = random.Random(1)
    # 1e5 calls at random places: in a 1000 x 1000 tensor each one also waits
    # for memory; in a 100 x 100 one (in cache) only the calls themselves count.
    cases = (
        element_access_cases(rng, 1000, "1000^2")
        + element_access_cases(rng, 100, "100^2")
        + from_list_cases(rng)
        + construction_cases()
    )
    print(f"{'case':46} {'quarnel':>11} {'numpy':>11} {'ratio':>6}")
    for name, ours, theirs, number in cases:
        ours(), theirs()  # warm up
        mine, ref = [], []
        for _ in range(rounds):
            mine.append(timed(ours, number))
            ref.append(timed(theirs, number))
        m, r = statistics.median(mine), statistics.median(ref)
        print(f"{name:46} {m * 1e3:9.3f}ms {r * 1e3:9.3f}ms {m / r:6.2f}")


if __name__ == "__main__":
    main()
