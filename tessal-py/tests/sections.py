"""Filter sections in SciPy's layout, for comparisons with scipy.signal."""

import numpy as np

import tessal_testing as tt


def designed_sos(order, fs, cutoff_low=None, cutoff_high=None, ftype="lowpass"):
    """The sections tessal designs, as a SciPy sos array (b0, b1, b2, 1, a1, a2)."""
    rows = tt.design_sections(order, fs, cutoff_low, cutoff_high, ftype)
    return np.hstack([rows[:, :3], np.ones((len(rows), 1)), rows[:, 3:]])


def notch_sos(f0, fs, q):
    """The one notch section: zeros at +-w0 on the unit circle, alpha = sin(w0) / (2 q)."""
    w0 = 2 * np.pi * f0 / fs
    alpha = np.sin(w0) / (2 * q)
    a0 = 1 + alpha
    return np.array([[1 / a0, -2 * np.cos(w0) / a0, 1 / a0, 1.0, -2 * np.cos(w0) / a0, (1 - alpha) / a0]])


def pad_length(n, sos):
    """The odd-extension length of the zero-phase pass: min(n - 1, 9 per section)."""
    return min(n - 1, 9 * max(len(sos), 1))
