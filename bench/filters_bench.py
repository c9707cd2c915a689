"""Times tessal's IIR filtering and resampling against the matching SciPy calls.

Input: (64, 600_000) float64 samples at 500 Hz; the streaming case filters one channel in blocks of 32.
Run with the build's modules on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/filters_bench.py
Prints SciPy time / tessal time for each case (above 1 means tessal is faster) and the worker count.
"""


import numpy as np
import scipy.signal as ss

import tessal
import tessal_testing
from timing import best_of

FS = 500.0



def sos_of(order, low, high, ftype):
    rows = tessal_testing.design_sections(order, FS, low, high, ftype)
    return np.hstack([rows[:, :3], np.ones((len(rows), 1)), rows[:, 3:]])


def notch_sos(f0, q=30.0):
    w0 = 2 * np.pi * f0 / FS
    alpha = np.sin(w0) / (2 * q)
    a0 = 1 + alpha
    return np.array([[1 / a0, -2 * np.cos(w0) / a0, 1 / a0, 1.0, -2 * np.cos(w0) / a0, (1 - alpha) / a0]])


def zero_phase(sos, x):
    return ss.sosfiltfilt(sos, x, axis=-1, padtype="odd", padlen=min(x.shape[-1] - 1, 9 * len(sos)))


def resample_reference(x, up, down):
    taps, u, d = tessal_testing.resample_filter(up, down)
    return ss.resample_poly(x, u, d, axis=-1, window=taps / u, padtype="constant")


def stream_in_blocks(x, block=32):
    f = tessal.OnlineFilter(4, FS, 30.0)
    for start in range(0, len(x), block):
        f.process(x[start:start + block])


def scipy_stream_in_blocks(x, sos, block=32):
    zi = np.zeros((len(sos), 2))
    for start in range(0, len(x), block):
        _, zi = ss.sosfilt(sos, x[start:start + block], zi=zi)


def cases():
    """Name -> (tessal call, SciPy call) on one (64, 600_000) input at 500 Hz."""
    x = np.random.default_rng(0).normal(size=(64, 600_000))
    highpass = ss.butter(2, 1.0, "highpass", fs=FS, output="sos")
    bank = tessal.MultiChannelFilter(4, FS, 64, 1.0, 40.0, "bandpass")
    bank_sos = sos_of(4, 1.0, 40.0, "bandpass")
    stream = x[0]
    stream_sos = sos_of(4, 30.0, None, "lowpass")
    return {
        "highpass_filtfilt": (lambda: tessal.highpass_filtfilt(x, 1.0, FS), lambda: zero_phase(highpass, x)),
        "notch_filtfilt": (lambda: tessal.notch_filtfilt(x, 50.0, FS), lambda: zero_phase(notch_sos(50.0), x)),
        "MultiChannelFilter.filtfilt_batch": (lambda: bank.filtfilt_batch(x), lambda: zero_phase(bank_sos, x)),
        "resample up 2, down 1": (lambda: tessal.resample(x, 2, 1), lambda: resample_reference(x, 2, 1)),
        "resample up 1, down 2": (lambda: tessal.resample(x, 1, 2), lambda: resample_reference(x, 1, 2)),
        "resample up 3, down 2": (lambda: tessal.resample(x, 3, 2), lambda: resample_reference(x, 3, 2)),
        "OnlineFilter.process, blocks of 32": (lambda: stream_in_blocks(stream),
                                               lambda: scipy_stream_in_blocks(stream, stream_sos)),
    }


def main():
    print(f"workers: {tessal_testing.pool_workers()}, input (64, 600000) float64 at {FS:g} Hz "
          f"(the stream: one channel of 600000 samples)")
    print(f"{'case':36s} {'tessal s':>10s} {'scipy s':>10s} {'ratio':>8s}")
    for name, (ours, reference) in cases().items():
        t_ours, t_ref = best_of(ours), best_of(reference)
        print(f"{name:36s} {t_ours:10.4f} {t_ref:10.4f} {t_ref / t_ours:8.2f}")


if __name__ == "__main__":
    main()
