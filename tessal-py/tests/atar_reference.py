"""A NumPy transcription of transient artifact removal and its wavelet packet transform, written from the
algorithm's description (sliding windows, full packet tree with half-sample symmetric extension,
inter-percentile threshold, the three shrink rules, Hamming-weighted overlap-add), for comparisons with
the module. The filters are PyWavelets' published tables with the two end taps the module uses."""

import numpy as np
import pywt

END_TAPS = {
    "db3": (0.035226291885709533, 0.33267055295008258),
    "db4": (-0.010597401784997278, 0.23037781330885523),
    "sym4": (-0.075765714789273325, 0.032223100604042702),
}


def filters(name):
    """(dec_lo, dec_hi, rec_lo, rec_hi)."""
    lo = np.array(pywt.Wavelet(name).dec_lo, dtype=float)
    lo[0], lo[-1] = END_TAPS[name]
    k = np.arange(len(lo))
    hi = np.where(k % 2 == 0, -1.0, 1.0) * lo[::-1]
    return lo, hi, lo[::-1].copy(), hi[::-1].copy()


def reflect(j, h):
    j = np.array(j)
    while True:
        low, high = j < 0, j >= h
        if not (low.any() or high.any()):
            return j
        j[low] = -j[low] - 1
        j[high] = 2 * h - 1 - j[high]


def analysis(s, lo, hi):
    h, f = len(s), len(lo)
    c = (h + f - 1) // 2
    taps = s[reflect(2 * np.arange(c)[:, None] + 1 - np.arange(f)[None, :], h)]
    return taps @ lo, taps @ hi


def synthesis(a, d, rec_lo, rec_hi, h):
    f = len(rec_lo)
    k = np.arange(h)[:, None]
    m = np.arange(f)[None, :]
    used = (m % 2) == (k % 2)
    q = np.where(used, (k + f - 2 - m) // 2, 0)
    return np.sum(np.where(used, a[q] * rec_lo[m] + d[q] * rec_hi[m], 0.0), axis=1)


def packet_levels(s, name, max_level):
    """The nodes of every level, each level a list in index order; the last level holds the leaves."""
    lo, hi, _, _ = filters(name)
    levels = [[np.asarray(s, dtype=float)]]
    while len(levels) - 1 < max_level and len(levels[-1][0]) >= len(lo):
        children = []
        for node in levels[-1]:
            children.extend(analysis(node, lo, hi))
        levels.append(children)
    return levels


def rebuild(leaves, name, h0):
    """The segment of length h0 from the leaves of a full tree."""
    _, _, rec_lo, rec_hi = filters(name)
    lengths = [h0]
    while lengths[-1] != len(leaves[0]):
        lengths.append((lengths[-1] + len(rec_lo) - 1) // 2)
    nodes = list(leaves)
    for h in reversed(lengths[:-1]):
        nodes = [synthesis(nodes[2 * i], nodes[2 * i + 1], rec_lo, rec_hi, h) for i in range(len(nodes) // 2)]
    return nodes[0]


def hamming(n):
    if n == 1:
        return np.ones(1)
    return np.cos((np.arange(n) * 6.283185307179586) / (n - 1)) * -0.46 + 0.54


def percentile(sorted_values, p):
    m = len(sorted_values)
    pos = p * (m - 1)
    i = 0 if np.isnan(pos) else int(np.floor(pos))
    j = min(i + 1, m - 1)
    return sorted_values[i] + (pos - i) * (sorted_values[j] - sorted_values[i])


def shrink(w, mode, theta, bf, gf):
    if np.isnan(theta):
        return w
    a = np.abs(w)
    sign = np.where(w < 0, -1.0, 1.0)
    if mode == "linatten" and abs(bf * theta - theta) < 1e-12:
        mode = "elim"
    if mode == "elim":
        return np.where(a > theta, 0.0, w)
    if mode == "linatten":
        theta_b = bf * theta
        r = 1.0 / (theta_b - theta)
        ramp = (1.0 - (a - theta) * r) * (sign * theta)
        return np.where(a <= theta, w, np.where(a > theta_b, 0.0, ramp))
    theta_g = gf * theta
    if abs(theta_g) < 1e-12:
        return np.where(a <= theta_g, w, np.where(a > theta, sign * theta, w))
    lam = -np.log((theta - theta_g) / (theta + theta_g)) / theta_g
    return np.where(a <= theta_g, w, np.tanh(w * lam * 0.5) * theta)


def atar_row(x, winsize=128, step_size=None, beta=0.1, mode="soft", k1=10.0, k2=100.0, ipr=(25.0, 75.0),
             max_level=3, control_c=100.0, bf=2.0, gf=0.8, wavelet="db3"):
    step = winsize // 2 if step_size is None else step_size
    x = np.asarray(x, dtype=float)
    n = len(x)
    if winsize == 0 or n < winsize:
        return x.copy()
    half, right = winsize // 2, winsize - winsize // 2
    padded = np.concatenate([x[:half][::-1], x, x[::-1][:right]])
    window = hamming(winsize)
    acc = np.zeros(len(padded))
    wacc = np.zeros(len(padded))
    p_lo, p_hi = (min(max(p / 100.0, 0.0), 1.0) if not np.isnan(p) else p for p in ipr)
    ws = 0
    while ws <= n - winsize % 2:
        leaves = packet_levels(padded[ws:ws + winsize], wavelet, max_level)[-1]
        ordered = np.sort(np.concatenate(leaves))
        spread = abs(percentile(ordered, p_hi) - percentile(ordered, p_lo))
        t = np.exp(spread * ((-beta) * control_c) / (k2 + k2)) * k2
        theta = k1 if k1 > t else t
        leaves = [shrink(leaf, mode, theta, bf, gf) for leaf in leaves]
        acc[ws:ws + winsize] += rebuild(leaves, wavelet, winsize) * window
        wacc[ws:ws + winsize] += window
        ws += step
    weights = wacc[half:half + n]
    safe = np.where(np.abs(weights) > 1e-12, weights, 1.0)
    return np.where(np.abs(weights) > 1e-12, acc[half:half + n] / safe, 0.0)


def atar(x, **settings):
    x = np.asarray(x, dtype=float)
    rows = np.atleast_2d(x)
    out = np.array([atar_row(row, **settings) for row in rows])
    return out.reshape(x.shape)
