"""A step-by-step rebuild of RANSAC bad-channel detection in NumPy, for comparisons with
find_bad_by_ransac: the subset draw is re-derived from SplitMix64 in pure Python, the spline matrices
come from the module itself (tessal_testing.spline_matrix), and every sum runs in sample order, so the
window correlations carry the same bits as the module's."""

import math

import numpy as np

import tessal_testing as tt

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next_u64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def next_f64(self):
        return (self.next_u64() >> 11) * 2.0 ** -53


def round_half_even(v):
    low = math.floor(v)
    fraction = v - low
    if fraction > 0.5:
        return low + 1
    if fraction < 0.5:
        return low
    return low + 1 if low % 2 else low


def draw_subset(n, k, generator):
    pool = list(range(n))
    subset = []
    while len(subset) < k and pool:
        m = len(pool)
        v = (float(m) - 1.0) * generator.next_f64() + 1.0
        subset.append(pool.pop(min(max(round_half_even(v) - 1, 0), m - 1)))
    return subset


def subsets(n_channels, seed, n_subsets=50, sample_prop=0.25):
    generator = SplitMix64(seed)
    n_pred = round_half_even(sample_prop * n_channels)
    return [draw_subset(n_channels, n_pred, generator) for _ in range(n_subsets)]


def windows(n_samples, srate, secs=5.0):
    """(w, n_win) of a recording, (w, 0) when it holds no whole window past the first."""
    w_real = secs * srate
    w = int(w_real)
    d = n_samples - w_real
    if d <= 0:
        return w, 0
    n_win = math.ceil(d / w_real)
    while n_win > 0 and n_win * w > n_samples:
        n_win -= 1
    return w, n_win


def sequential_sum(v):
    return np.cumsum(v)[-1]


def window_correlations(x, srate, positions, seed=1337):
    """The correlation of every channel's median prediction with its signal, (n_channels, n_win)."""
    n_channels, n_samples = x.shape
    w, n_win = windows(n_samples, srate)
    length = n_win * w
    predictions = []
    for subset in subsets(n_channels, seed):
        m = tt.spline_matrix(positions[subset], positions)
        pred = np.zeros((n_channels, length))
        for j, source in enumerate(subset):
            weight = m[:, j:j + 1]
            term = np.where(weight == 0.0, 0.0, weight * x[source, :length])
            pred = np.where(weight == 0.0, pred, pred + term)
        predictions.append(pred)
    v = np.sort(np.stack(predictions), axis=0)
    median = (v[24] + v[25]) * 0.5
    r = np.full((n_channels, n_win), np.nan)
    inv_w = 1.0 / w
    for ch in range(n_channels):
        for i in range(n_win):
            a = x[ch, i * w:(i + 1) * w]
            p = median[ch, i * w:(i + 1) * w]
            da = a - sequential_sum(a) * inv_w
            dp = p - sequential_sum(p) * inv_w
            prod = sequential_sum(da * da) * sequential_sum(dp * dp)
            if prod != 0.0:
                r[ch, i] = sequential_sum(dp * da) / np.sqrt(prod)
    return r


def bad_channels(r, corr_thresh=0.75, frac_bad=0.4):
    low = (r < corr_thresh).sum(axis=1)
    return [ch for ch in range(r.shape[0]) if low[ch] / r.shape[1] > frac_bad]
