"""An independent quality-index reference built from SciPy's Welch spectrum and Butterworth filter."""

import math

import numpy as np
from scipy import signal


def band_power(freqs, psd, fmin, fmax):
    inside = (freqs >= fmin) & (freqs <= fmax)
    if freqs.size < 2 or not fmax > fmin or inside.sum() < 2:
        return 0.0
    return float(np.trapz(psd[inside], freqs[inside]))


def label(qi):
    if not math.isfinite(qi):
        return "invalid"
    return "good" if qi < 0.55 else "warn" if qi < 0.85 else "bad"


def quality_reference(x, fs, scale=1.0):
    x = np.atleast_2d(np.asarray(x, dtype=np.float64)) * scale
    n_channels, n = x.shape
    nperseg = max(min(n, int(math.floor(2 * fs))), 1)
    spectra = [signal.welch(row, fs=fs, window="hann", nperseg=nperseg, detrend="constant",
                            scaling="density") for row in x]
    freqs0 = spectra[0][0]
    mean = np.mean([p for _, p in spectra], axis=0)
    line, best = 50.0, -1.0
    for f, p in zip(freqs0, mean):
        if 45.0 < f < 65.0 and p > best:  # a NaN power never compares greater
            line, best = f, p
    sos = signal.butter(2, 0.5, btype="highpass", fs=fs, output="sos")
    qi, offset, main, line_noise = [], [], [], []
    for row, (f, p) in zip(x, spectra):
        m0 = row.mean()
        s0 = row.std()
        if s0 < 2.0:
            y = row - m0
        elif n >= 4:
            y = signal.sosfiltfilt(sos, row, padtype="odd", padlen=min(n - 1, 9 * sos.shape[0]))
        else:
            y = row
        s = y.std()
        mn = band_power(f, p, 0.5, 40.0)
        ln = band_power(f, p, line - 1.0, line + 1.0)
        if not all(math.isfinite(v) for v in (m0, mn, ln, s)):
            q = math.nan
        elif s < 2.0:
            q = 1.0
        else:
            q = math.tanh(math.sqrt((m0 / 2.8e6) ** 2 + mn / 62500.0 + ln / 10000.0))
        qi.append(q)
        offset.append(m0)
        main.append(mn)
        line_noise.append(ln)
    return np.array(qi), [label(q) for q in qi], {
        "offset": np.array(offset), "main_noise": np.array(main), "line_noise": np.array(line_noise)}
