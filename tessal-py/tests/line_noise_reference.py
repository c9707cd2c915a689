"""Float64 NumPy transcriptions of ZapLine and CleanLine, the references of the line-noise tests.

They follow the algorithms step by step with NumPy's own linear algebra and FFT, so they agree with
the module to rounding (not bit for bit)."""

import math

import numpy as np
from scipy.signal.windows import dpss

SIGMA = 0.4204225284540523


def sorted_eigh(a, tol):
    values, vectors = np.linalg.eigh(a)
    order = np.argsort(-values, kind="stable")
    lmax = values[order[0]]
    if lmax > 0:
        with np.errstate(invalid="ignore", divide="ignore"):
            order = [i for i in order if values[i] / lmax > tol]
    return vectors[:, order], values[order]


def demean(a):
    return a - a.mean(axis=0)


def normalize_rms(a):
    with np.errstate(divide="ignore", invalid="ignore"):
        f = np.power((a * a).sum(axis=0) / a.shape[0], -0.5)
    f[~np.isfinite(f)] = 0.0
    return a * f


def dss_from_covariances(c0, c1):
    v0, l0 = sorted_eigh(c0, 1e-9)
    if len(l0) == 0 or l0[0] <= 0:
        raise ValueError("rank zero")
    w = v0 / np.sqrt(l0)
    v1, _ = sorted_eigh((w.T @ c1) @ w, 1e-9)
    d = w @ v1
    e = np.diag((d.T @ c0) @ d)
    scale = np.where(e > 0, np.sqrt(np.where(e > 0, e, 1.0)), 1.0)
    return d / scale


def zapline_project(r, p):
    n = r.shape[0]
    xd = demean(r)
    pn = normalize_rms(demean(p))
    v, _ = sorted_eigh(pn.T @ pn, 1e-6)
    q = normalize_rms(pn @ v)
    cq = (q.T @ q) / (n - 1)
    cx = (xd.T @ q) / n
    u, e = sorted_eigh(cq, 1e-12)
    g = (u.T @ cx.T) * (1.0 / e)[:, None]
    beta = u @ g
    return demean(xd - q @ beta)


def line_weights(m, srate, fline, harmonics):
    k = np.arange(m)
    f = (k - np.where(k >= -(-m // 2), m, 0)) * (srate / m)
    w = np.zeros(m)
    for h in range(1, harmonics + 1):
        c = h * fline
        for g in (np.exp(((f + c) / SIGMA) ** 2 * -0.5), np.exp(((f - c) / SIGMA) ** 2 * -0.5)):
            z = g.max()
            if z > 0:
                w = w + g / z
    return w


def dss_line(x, srate, fline, nremove=4, blocksize=None):
    x = np.atleast_2d(np.asarray(x, dtype=float))
    n = x.shape[1]
    bs = int(10.0 * srate) if blocksize is None else blocksize
    bs = min(max(bs, 1), n)
    x0 = demean(x.T)
    period = srate / fline
    d = int(period)
    taps = np.r_[np.ones(d), period - d]
    taps = taps / taps.sum()
    s = np.zeros_like(x0)
    for m in range(min(d, n - 1) + 1):
        s[m:] += taps[m] * x0[:n - m]
    r = x0 - s
    w = line_weights(bs, srate, fline, int(math.floor(0.5 * srate / fline)))
    c0 = np.zeros((x.shape[0], x.shape[0]))
    c1 = np.zeros_like(c0)
    for b in range(n // bs):
        block = r[b * bs:(b + 1) * bs]
        c0 = c0 + block.T @ block
        y = np.fft.ifft(np.fft.fft(block, axis=0) * w[:, None], axis=0).real * 2.0
        c1 = c1 + y.T @ y
    d = dss_from_covariances(c0, c1)
    k = min(max(nremove, 1), d.shape[1])
    return (s + zapline_project(r, r @ d[:, :k])).T


def tapers(n):
    return dpss(n, 4, Kmax=min(n + 1, 8), sym=False)


def hann_window(length, hop):
    denominator = length if length % 2 == 0 else max(length - 1, 1)
    w = 0.5 - np.cos(np.arange(length) * 2 * np.pi / denominator) * 0.5
    sums = np.array([w[j::hop].sum() for j in range(hop)])
    m = np.median(sums)
    return w / m if m != 0 else w


def overlap_weights(starts, n, length, window, hop):
    weights = []
    for i, start in enumerate(starts):
        last = i == len(starts) - 1
        d = n - start if last else length
        weight = np.zeros(d)
        weight[:min(d, length)] = window[:min(d, length)]
        if last:
            v = 1
            while v * hop < d:
                lo = v * hop
                hi = min(d, lo + length)
                weight[lo:hi] += window[:hi - lo]
                v += 1
        if i == 0:
            v = 1
            while v * hop < length:
                hi = min(d, length - v * hop)
                weight[:hi] += window[v * hop:v * hop + hi]
                v += 1
        weights.append(weight)
    return weights


def clean_segment(x, srate, line_freq, notch_width):
    n = len(x)
    h = tapers(n)
    even = h[0::2]
    spectra = np.fft.fft((x - x.mean()) * even, axis=1)[:, :n // 2 + 1]
    spectra[:, 0] /= np.sqrt(2)
    if n % 2 == 0:
        spectra[:, n // 2] /= np.sqrt(2)
    sums = even.sum(axis=1)
    amplitude = (sums[:, None] * spectra).sum(axis=0) / (sums ** 2).sum()
    f = np.arange(n // 2 + 1) * (1.0 / (n * (1.0 / srate)))
    nearest = int(np.argmin(np.abs(f - line_freq)))
    lo, hi = line_freq - notch_width * 0.5, line_freq + notch_width * 0.5
    bins = [nearest] + [b for b in range(len(f)) if b != nearest and lo < f[b] < hi]
    c = x.copy()
    i = np.arange(n)
    for b in bins:
        a = 2 * amplitude[b]
        c = c - np.cos(i * (f[b] * 2 * np.pi / srate) + np.arctan2(a.imag, a.real)) * np.hypot(a.real, a.imag)
    return c


def notch_spectrum_fit(x, srate, line_freq, notch_width=0.2):
    x = np.atleast_2d(np.asarray(x, dtype=float))
    n = x.shape[1]
    length = min(n, max(1, math.ceil(10 * srate)))
    hop = length // 2
    window = hann_window(length, hop)
    starts = list(range(0, n - length + 1, hop))
    weights = overlap_weights(starts, n, length, window, hop)
    out = np.zeros_like(x)
    for row, channel in zip(out, x):
        for i, start in enumerate(starts):
            d = len(weights[i])
            row[start:start + d] += clean_segment(channel[start:start + d], srate, line_freq, notch_width) * weights[i]
    return out
