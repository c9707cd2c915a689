"""Times atar and atar_adaptive with their defaults, and the nearest tool a user has for the same work:
a PyWavelets packet decomposition and reconstruction (db3, level 3) of every sliding window, channel by
channel.

Input: (32, 150_000) float64 samples at 250 Hz. Run with the build's modules on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/atar_bench.py
Prints samples per second, the worker count, the speed-up over TESSAL_NUM_THREADS=1 (measured in a
second interpreter, since the pool reads the setting once) and the ratio PyWavelets time / tessal time
(above 1 means tessal is faster). PyWavelets runs on a few channels and is scaled to all of them.
"""

import json
import os
import subprocess
import sys

import numpy as np

import tessal
import tessal_testing
from timing import best_of

FS = 250.0
SHAPE = (32, 150_000)
PYWT_CHANNELS = 2


def signal():
    rng = np.random.default_rng(0)
    x = 20.0 * rng.normal(size=SHAPE)
    x[:, ::1000] += 300.0
    return x


def tessal_times(x):
    return {
        "atar": best_of(lambda: tessal.atar(x, fs=FS)),
        "atar_adaptive": best_of(lambda: tessal.atar_adaptive(x, FS, "soft")),
    }


def pywt_packets(rows, winsize=128, step=64):
    """Every window of every row through a level-3 packet split and rebuild, windows weighted and summed."""
    import pywt

    window = np.hamming(winsize)
    for row in rows:
        half = winsize // 2
        padded = np.concatenate([row[:half][::-1], row, row[::-1][:winsize - half]])
        acc = np.zeros(len(padded))
        for ws in range(0, len(row) + 1, step):
            packet = pywt.WaveletPacket(padded[ws:ws + winsize], "db3", "symmetric", maxlevel=3)
            packet.get_level(3, "natural")
            acc[ws:ws + winsize] += packet.reconstruct(update=False)[:winsize] * window


def main():
    x = signal()
    if "--json" in sys.argv:
        print(json.dumps(tessal_times(x)))
        return
    times = tessal_times(x)
    single = json.loads(subprocess.run([sys.executable, __file__, "--json"], check=True, capture_output=True,
                                       text=True, env=dict(os.environ, TESSAL_NUM_THREADS="1")).stdout)
    pywt_time = best_of(lambda: pywt_packets(x[:PYWT_CHANNELS]), 1) * SHAPE[0] / PYWT_CHANNELS
    samples = SHAPE[0] * SHAPE[1]
    print(f"workers: {tessal_testing.pool_workers()}, input {SHAPE} float64 at {FS:g} Hz, default settings")
    print(f"{'case':16s} {'tessal s':>10s} {'Msamples/s':>11s} {'1 worker s':>11s} {'speed-up':>9s} "
          f"{'pywt s':>9s} {'ratio':>8s}")
    for name, t in times.items():
        print(f"{name:16s} {t:10.4f} {samples / t / 1e6:11.2f} {single[name]:11.4f} {single[name] / t:9.2f} "
              f"{pywt_time:9.2f} {pywt_time / t:8.1f}")
    print(f"(pywt: packet split and rebuild only, {PYWT_CHANNELS} channels timed once and scaled to {SHAPE[0]})")


if __name__ == "__main__":
    main()
