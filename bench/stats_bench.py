"""Times tessal's statistics against the NumPy expressions on a (64, 2_000_000) array.

Run with the build's module on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/stats_bench.py
Prints NumPy time / tessal time for each function (above 1 means tessal is faster).
"""


import numpy as np

import tessal
import tessal_testing
from timing import best_of



SHAPE = (64, 2_000_000)


def cases():
    """Name -> (tessal call, NumPy call) on one (64, 2_000_000) input."""
    x = np.random.default_rng(0).normal(size=SHAPE)
    return {
        "mean": (lambda: tessal.mean(x), lambda: x.mean(axis=1)),
        "std_dev": (lambda: tessal.std_dev(x), lambda: x.std(axis=1, ddof=1)),
        "demean": (lambda: tessal.demean(x), lambda: x - x.mean(axis=1, keepdims=True)),
        "detrend": (lambda: tessal.detrend(x), lambda: _numpy_detrend(x)),
        "common_average_reference": (lambda: tessal.common_average_reference(x), lambda: x - x.mean(axis=0)),
    }


def main():
    print(f"workers: {tessal_testing.pool_workers()}, input {SHAPE} float64")
    print(f"{'function':28s} {'tessal s':>10s} {'numpy s':>10s} {'ratio':>8s}")
    for name, (ours, reference) in cases().items():
        t_ours, t_ref = best_of(ours), best_of(reference)
        print(f"{name:28s} {t_ours:10.4f} {t_ref:10.4f} {t_ref / t_ours:8.2f}")


def _numpy_detrend(x):
    n = x.shape[1]
    t = np.linspace(-1.0, 1.0, n)
    slope = (x @ t) / (t @ t)
    return x - (slope[:, None] * t + x.mean(axis=1, keepdims=True))


if __name__ == "__main__":
    main()
