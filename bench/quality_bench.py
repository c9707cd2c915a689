"""Times compute_qi against the SciPy-based quality-index reference of the tests.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/quality_bench.py

Prints the time per call, channels per second, the worker count and the ratio reference time / tessal
time (above 1 means tessal is faster).
"""

import pathlib
import sys

import numpy as np

import tessal
import tessal_testing

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tessal-py" / "tests"))
from quality_reference import quality_reference  # noqa: E402
from timing import best_of



def main():
    fs = 250.0
    rng = np.random.default_rng(0)
    print(f"workers: {tessal_testing.pool_workers()}")
    print(f"{'shape':>14s} {'tessal s':>10s} {'channels/s':>12s} {'scipy s':>10s} {'ratio':>8s}")
    for n in (5_000, 150_000):
        x = rng.normal(0.0, 30.0, (64, n))
        ours = best_of(lambda: tessal.compute_qi(x, fs), 10 if n < 100_000 else 3)
        reference = best_of(lambda: quality_reference(x, fs), 3 if n < 100_000 else 1)
        print(f"{str(x.shape):>14s} {ours:10.5f} {64 / ours:12.0f} {reference:10.4f} {reference / ours:8.1f}")


if __name__ == "__main__":
    main()
