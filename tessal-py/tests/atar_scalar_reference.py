"""A scalar transcription of transient artifact removal: every sum, product and comparison in the order the
algorithm states it, one value at a time in Python floats (IEEE doubles, the C library's exp, log, tanh and
cos), so that the module's results can be compared bit for bit. Slow: for short rows only.

atar_reference.py is the fast, vectorised transcription; its matrix products sum in their own order, so it
can only agree to rounding."""

import math

from atar_reference import filters as _filter_arrays


def filters(name):
    return tuple([float(v) for v in f] for f in _filter_arrays(name))


def _reflect(j, h):
    while j < 0 or j >= h:
        j = -j - 1 if j < 0 else 2 * h - 1 - j
    return j


def analysis(s, lo, hi):
    h, f = len(s), len(lo)
    a, d = [], []
    for i in range((h + f - 1) // 2):
        sa = sd = 0.0
        for k in range(f):
            v = s[_reflect(2 * i + 1 - k, h)]
            sa += lo[k] * v
            sd += hi[k] * v
        a.append(sa)
        d.append(sd)
    return a, d


def synthesis(a, d, rec_lo, rec_hi, h):
    f = len(rec_lo)
    y = []
    for k in range(h):
        total = 0.0
        for m in range(k % 2, f, 2):
            q = (k + f - 2 - m) // 2
            total += a[q] * rec_lo[m]
            total += d[q] * rec_hi[m]
        y.append(total)
    return y


def decompose(segment, name, max_level):
    """{node index: coefficients} and the set of split nodes; children of node i are 2i + 1 and 2i + 2."""
    lo, hi, _, _ = filters(name)
    nodes, split = {0: list(segment)}, set()
    for level in range(max_level):
        first = 2 ** level - 1
        if first not in nodes:
            break
        for i in range(first, 2 * first + 1):
            if len(nodes[i]) >= len(lo):
                nodes[2 * i + 1], nodes[2 * i + 2] = analysis(nodes[i], lo, hi)
                split.add(i)
    return nodes, split


def leaves(nodes, split):
    return [i for i in sorted(nodes) if i not in split and nodes[i]]


def reconstruct(nodes, split, name):
    _, _, rec_lo, rec_hi = filters(name)
    work = {i: list(c) for i, c in nodes.items()}
    for i in sorted(split, reverse=True):  # children before parents, deepest level first
        work[i] = synthesis(work[2 * i + 1], work[2 * i + 2], rec_lo, rec_hi, len(work[i]))
    return work[0]


def _clamp_unit(p):
    return p if math.isnan(p) else min(max(p, 0.0), 1.0)


def _percentile(ordered, p):
    m = len(ordered)
    pos = p * (m - 1)
    i = 0 if math.isnan(pos) else math.floor(pos)
    j = min(i + 1, m - 1)
    return ordered[i] + (pos - i) * (ordered[j] - ordered[i])


def threshold(values, ipr, beta, k1, k2, control_c):
    ordered = sorted(values)
    spread = abs(_percentile(ordered, _clamp_unit(ipr[1] / 100.0)) - _percentile(ordered, _clamp_unit(ipr[0] / 100.0)))
    t = math.exp(spread * ((-beta) * control_c) / (k2 + k2)) * k2
    return k1 if k1 > t else t


def _sign(w):
    return -1.0 if w < 0.0 else 1.0


def shrink(w, mode, theta, bf, gf):
    if math.isnan(theta):
        return w
    a = abs(w)
    if mode == "linatten":
        theta_b = bf * theta
        if abs(theta_b - theta) >= 1e-12:
            r = 1.0 / (theta_b - theta)
            if a <= theta:
                return w
            return 0.0 if a > theta_b else (1.0 - (a - theta) * r) * (_sign(w) * theta)
        mode = "elim"
    if mode == "elim":
        return 0.0 if a > theta else w
    theta_g = gf * theta
    if abs(theta_g) < 1e-12:
        return _sign(w) * theta if a > theta_g and a > theta else w
    lam = -math.log((theta - theta_g) / (theta + theta_g)) / theta_g
    return w if a <= theta_g else math.tanh(w * lam * 0.5) * theta


def hamming(n):
    if n == 1:
        return [1.0]
    return [math.cos((j * 6.283185307179586) / float(n - 1)) * (-0.46) + 0.54 for j in range(n)]


def atar_row(x, winsize=128, step_size=None, beta=0.1, mode="soft", k1=10.0, k2=100.0, ipr=(25.0, 75.0),
             max_level=3, control_c=100.0, bf=2.0, gf=0.8, wavelet="db3"):
    x = [float(v) for v in x]
    n, w = len(x), winsize
    step = w // 2 if step_size is None else step_size
    if w == 0 or n < w:
        return x
    half = w // 2
    right = w - half
    padded = [x[half - 1 - j] for j in range(half)] + x + [x[n - 1 - j] for j in range(right)]
    acc = [0.0] * len(padded)
    wacc = [0.0] * len(padded)
    window = hamming(w)
    ws = 0
    while ws + right <= len(padded) - right:
        nodes, split = decompose(padded[ws:ws + w], wavelet, max_level)
        kept = leaves(nodes, split)
        theta = threshold([v for i in kept for v in nodes[i]], ipr, beta, k1, k2, control_c)
        for i in kept:
            nodes[i] = [shrink(v, mode, theta, bf, gf) for v in nodes[i]]
        y = reconstruct(nodes, split, wavelet)
        for k in range(w):
            acc[ws + k] += y[k] * window[k]
            wacc[ws + k] += window[k]
        ws += step
    return [acc[half + i] / wacc[half + i] if abs(wacc[half + i]) > 1e-12 else 0.0 for i in range(n)]
