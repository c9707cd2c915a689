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



FS = 250.0


def cases():
    """Name -> (tessal call, SciPy-based reference call) for 64 channels of 5_000 and 150_000 samples."""
    rng = np.random.default_rng(0)
    out = {}
    for n in (5_000, 150_000):
        x = rng.normal(0.0, 30.0, (64, n))
        out[f"compute_qi {x.shape}"] = (lambda x=x: tessal.compute_qi(x, FS), lambda x=x: quality_reference(x, FS))
    return out


def main():
    print(f"workers: {tessal_testing.pool_workers()}")
    print(f"{'shape':>14s} {'tessal s':>10s} {'channels/s':>12s} {'scipy s':>10s} {'ratio':>8s}")
    for name, (ours_call, reference_call) in cases().items():
        long = "150000" in name
        ours = best_of(ours_call, 3 if long else 10)
        reference = best_of(reference_call, 1 if long else 3)
        shape = name.split(" ", 1)[1]
        print(f"{shape:>14s} {ours:10.5f} {64 / ours:12.0f} {reference:10.4f} {reference / ours:8.1f}")


if __name__ == "__main__":
    main()
