"""Timing helper shared by the benchmark scripts."""

import time


def best_of(fn, repeats=3):
    """The shortest wall-clock time of `repeats` calls of fn, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
