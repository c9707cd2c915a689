"""Times tessal's Welch spectrum, band power and EMA against SciPy on a (64, 600_000) array at 500 Hz.

Run with the build's modules on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/spectral_bench.py
welch and bandpower take one series, so tessal is called once per channel, while SciPy gets the whole
array in one call. Prints SciPy time / tessal time for each case (above 1 means tessal is faster).
"""


import numpy as np
import scipy.signal

import tessal
import tessal_testing
from timing import best_of

FS = 500.0
NPERSEG = 1024
ALPHA = 0.01



def scipy_bandpower(x, fs, fmin, fmax):
    nperseg = max(1, min(int(2 * fs), x.shape[-1]))
    f, p = scipy.signal.welch(x, fs, nperseg=nperseg, axis=-1)
    band = (f >= fmin) & (f <= fmax)
    return np.trapz(p[..., band], f[band], axis=-1)


def scipy_ema(x, alpha):
    zi = (1.0 - alpha) * x[..., :1]
    return scipy.signal.lfilter([alpha], [1.0, -(1.0 - alpha)], x, axis=-1, zi=zi)[0]


def cases():
    """Name -> (tessal call, SciPy call) on one (64, 600_000) input at 500 Hz."""
    x = np.random.default_rng(0).normal(size=(64, 600_000))
    one = x[0]
    return {
        "welch (64 channels)": (lambda: [tessal.welch(row, FS, NPERSEG) for row in x],
                                lambda: scipy.signal.welch(x, FS, nperseg=NPERSEG, axis=-1)),
        "welch (1 channel)": (lambda: tessal.welch(one, FS, NPERSEG),
                              lambda: scipy.signal.welch(one, FS, nperseg=NPERSEG)),
        "bandpower (64 channels)": (lambda: [tessal.bandpower(row, FS, 1.0, 40.0) for row in x],
                                    lambda: scipy_bandpower(x, FS, 1.0, 40.0)),
        "bandpower (1 channel)": (lambda: tessal.bandpower(one, FS, 1.0, 40.0),
                                  lambda: scipy_bandpower(one, FS, 1.0, 40.0)),
        "ema (64 channels)": (lambda: tessal.ema(x, ALPHA), lambda: scipy_ema(x, ALPHA)),
        "ema (1 channel)": (lambda: tessal.ema(one, ALPHA), lambda: scipy_ema(one, ALPHA)),
    }


def main():
    print(f"workers: {tessal_testing.pool_workers()}, input (64, 600000) float64 at {FS:g} Hz, nperseg {NPERSEG}")
    print(f"{'case':26s} {'tessal s':>10s} {'scipy s':>10s} {'ratio':>8s}")
    for name, (ours, reference) in cases().items():
        t_ours, t_ref = best_of(ours), best_of(reference)
        print(f"{name:26s} {t_ours:10.4f} {t_ref:10.4f} {t_ref / t_ours:8.2f}")


if __name__ == "__main__":
    main()
