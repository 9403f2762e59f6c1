"""Times from_list and get/set against the same work done with numpy.

Run: .venv/bin/python benchmarks/bench_python_values.py
Prints each timing and its ratio to numpy's (lower is better; 1.0 = as fast).
"""

import random
import timeit

import numpy as np

import _quarnel as q


def best(stmt, number, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    rng = random.Random(1)
    rows = [[rng.random() for _ in range(1000)] for _ in range(1000)]
    flat = rows[0] * 100
    cases = [
        ("from_list 1000x1000 floats", lambda: q.from_list(rows), lambda: np.array(rows, dtype=np.float32), 3),
        ("from_list 100000 floats", lambda: q.from_list(flat), lambda: np.array(flat, dtype=np.float32), 10),
    ]
    t = q.Tensor(1000, 1000)
    a = np.zeros((1000, 1000), dtype=np.float32)
    idx = [(rng.randrange(1000), rng.randrange(1000)) for _ in range(100_000)]

    def q_get():
        get = t.get
        for i, j in idx:
            get(i, j)

    def np_get():
        for i, j in idx:
            a[i, j]

    def q_set():
        put = t.set
        for i, j in idx:
            put(i, j, 1.5)

    def np_set():
        for i, j in idx:
            a[i, j] = 1.5

    cases += [("1e5 get calls", q_get, np_get, 1), ("1e5 set calls", q_set, np_set, 1)]
    print(f"{'case':32} {'quarnel':>10} {'numpy':>10} {'ratio':>6}")
    for name, ours, theirs, number in cases:
        mine, ref = best(ours, number), best(theirs, number)
        print(f"{name:32} {mine * 1e3:8.2f}ms {ref * 1e3:8.2f}ms {mine / ref:6.2f}")


if __name__ == "__main__":
    main()
