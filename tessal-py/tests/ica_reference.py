"""Independent references for the ICA tests: the module's SplitMix64 streams in NumPy, a RandomState
that hands MNE's Infomax the module's sample order, and a NumPy transcription of the whitening,
ordering, sources and rebuild around it."""

import numpy as np

GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def splitmix64_uniform(state, n):
    """The next n uniform doubles of a SplitMix64 stream at `state`; returns them and the new state."""
    with np.errstate(over="ignore"):
        states = np.uint64(state) + GOLDEN * np.arange(1, n + 1, dtype=np.uint64)
        z = states.copy()
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    new_state = int(states[-1]) if n else int(state)
    return (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53, new_state


def shuffled_order(state, n):
    """One permutation of 0..n-1 drawn from the shuffle stream; returns it and the new state."""
    v, state = splitmix64_uniform(state, n - 1)
    perm = np.arange(n)
    for k, i in enumerate(range(n - 1, 0, -1)):
        j = min(int(np.floor((i + 1.0) * v[k])), i)
        perm[i], perm[j] = perm[j], perm[i]
    return perm, state


class SplitMixOrder(np.random.RandomState):
    """A RandomState whose uniform(size=n) ranks the samples so that their argsort is the module's
    permutation of that step: MNE's Infomax then visits the samples in the module's order."""

    def __init__(self, seed):
        super().__init__(0)
        self.stream = int(seed)

    def uniform(self, low=0.0, high=1.0, size=None):
        perm, self.stream = shuffled_order(self.stream, int(size))
        ranks = np.empty(len(perm))
        ranks[perm] = np.arange(len(perm), dtype=np.float64)
        return (ranks + 0.5) / len(perm)


def mne_infomax(z, max_iter, seed):
    """MNE 1.3's extended Infomax on scores z (samples as rows) in the module's sample order: R = W^T."""
    import mne
    mne.set_log_level("ERROR")
    return mne.preprocessing.infomax(z, extended=True, max_iter=max_iter, random_state=SplitMixOrder(seed))


def pinv_absolute(a, tolerance=1e-12):
    """The pseudo-inverse that inverts only singular values above an absolute tolerance."""
    u, s, vt = np.linalg.svd(a)
    inv = np.where(s > tolerance, 1.0 / np.where(s > tolerance, s, 1.0), 0.0)
    return (vt.T * inv) @ u.T


def fit_reference(x, seed=97, max_iter=500, infomax=mne_infomax):
    """The whole fit of a (n_channels, n_samples) array with n_channels >= 30 and n_samples >= 2."""
    n_ch, n_s = x.shape
    scale = x.std()
    scale = scale if scale > 0 else 1.0
    xs = x / scale
    means = xs.mean(axis=1)
    d = (xs - means[:, None]).T
    u, sigma, vt = np.linalg.svd(d, full_matrices=False)
    for j in range(u.shape[1]):
        i = int(np.argmax(np.abs(u[:, j])))
        if u[i, j] < 0:
            u[:, j] *= -1
            vt[j] *= -1
    ev = sigma ** 2 / (n_s - 1)
    total = ev.sum()
    n_c = len(ev)
    if total > 0:
        reached = np.nonzero(np.cumsum(ev / total) > 0.999999)[0]
        if len(reached):
            n_c = int(reached[0]) + 1
    z = u[:, :n_c] * np.sqrt(n_s - 1)
    r = infomax(np.ascontiguousarray(z), max_iter, seed)
    d_j = np.where(ev[:n_c] == 0, 1.0, np.sqrt(ev[:n_c]))
    wu = r / d_j
    a = pinv_absolute(wu)
    s = (wu @ vt[:n_c]) @ d.T
    key = (a ** 2).sum(axis=0) * (s ** 2).sum(axis=1) / (float(n_s) * float(n_ch) - 1)
    order = np.argsort(-key, kind="stable")
    return {"channel_means": means, "pca_components": vt, "unmixing": wu[order], "mixing": a[:, order],
            "scale": scale, "n_components": n_c}


def sources_reference(model, x):
    n_c = model["n_components"]
    centred = x / model["scale"] - model["channel_means"][:, None]
    return (model["unmixing"] @ model["pca_components"][:n_c]) @ centred


def apply_reference(model, x, exclude=()):
    n_ch = x.shape[0]
    n_c = model["n_components"]
    p = model["pca_components"]
    u_hat, m_hat = np.eye(n_ch), np.eye(n_ch)
    u_hat[:n_c, :n_c] = model["unmixing"]
    m_hat[:n_c, :n_c] = model["mixing"]
    keep = [j for j in range(n_c) if j not in set(exclude)] + list(range(n_c, n_ch))
    t3 = (p.T @ m_hat)[:, keep] @ (u_hat @ p)[keep, :]
    centred = x / model["scale"] - model["channel_means"][:, None]
    return (t3 @ centred + model["channel_means"][:, None]) * model["scale"]


def infomax_reference(z, max_iter, seed):
    """A NumPy transcription of the module's extended Infomax (MNE's differs beyond 6000 samples, in
    its block count across steps and at restarts): R = W^T."""
    n_s, n_c = z.shape
    eye = np.eye(n_c)
    if n_c == 1:
        return eye
    block = max(int(np.floor(np.sqrt(n_s / 3.0))), 1)
    last_start = (n_s // block - 1) * block + 1
    initial_signs = np.ones(n_c)
    initial_signs[0] = -1.0
    w, w_old, old_delta, old_change = eye.copy(), eye.copy(), np.zeros((n_c, n_c)), 0.0
    bias, signs, old_signs, old_kurt = np.zeros(n_c), initial_signs.copy(), np.zeros(n_c), np.zeros(n_c)
    lr = 0.01 / np.log(float(n_c * n_c))
    step = small_angle = sign_count = 0
    ext_blocks = 1
    shuffle, kurtosis = int(seed), int(seed) ^ 0xABCD1234
    while step < max_iter:
        perm, shuffle = shuffled_order(shuffle, n_s)
        block_no = 0
        restarted = False
        for t in range(0, last_start, block):
            u = z[perm[t:t + block]] @ w + bias
            y = np.tanh(u)
            m = block * eye - (u.T @ y) * signs - u.T @ u
            w = w + (w @ m) * lr
            bias = bias - (2.0 * y.sum(axis=0)) * lr
            magnitudes = np.abs(w)[~np.isnan(w)]
            if magnitudes.size and magnitudes.max() > 1e8:
                lr *= 0.9
                w, w_old, old_delta, bias = eye.copy(), eye.copy(), np.zeros((n_c, n_c)), np.zeros(n_c)
                signs, old_signs = initial_signs.copy(), np.zeros(n_c)
                if lr <= 1e-10:
                    return eye
                old_change, ext_blocks, step = 0.0, 1, 0
                restarted = True
                break
            block_no += 1
            if ext_blocks > 0 and block_no % ext_blocks == 0:
                if n_s <= 6000:
                    values = z @ w
                else:
                    v, kurtosis = splitmix64_uniform(kurtosis, 6000 * n_c)
                    rows = np.minimum(np.floor(v * (n_s - 1)).astype(np.int64), n_s - 1).reshape(6000, n_c)
                    values = np.einsum("rci,ic->rc", z[rows], w)
                inv = 1.0 / values.shape[0]
                d = values - values.sum(axis=0) * inv
                m2 = (d * d).sum(axis=0) * inv
                m4 = ((d * d) * (d * d)).sum(axis=0) * inv
                with np.errstate(divide="ignore", invalid="ignore"):
                    k = np.where(m2 == 0, 0.0, m4 / (m2 * m2) - 3.0)
                k = old_kurt * 0.5 + k * 0.5
                old_kurt = k
                biased = k + 0.02
                signs = np.where(np.isnan(biased), np.nan, np.copysign(1.0, biased))
                sign_count = 0 if np.any(signs != old_signs) else sign_count + 1
                old_signs = signs.copy()
                if sign_count >= 25:
                    ext_blocks, sign_count = max(2 * ext_blocks, 1), 0
        if restarted:
            continue
        delta = w - w_old
        change = float((delta * delta).sum())
        step += 1
        w_old = w.copy()
        annealed = False
        if step >= 3 and old_change * change > 0:
            cosine = np.clip((delta * old_delta).sum() / np.sqrt(old_change * change), -1.0, 1.0)
            if np.arccos(cosine) * 57.29577951308232 > 60.0:
                lr *= 0.9
                old_delta, old_change, small_angle, annealed = delta, change, 0, True
        if not annealed:
            if step == 1:
                old_delta, old_change = delta, change
            small_angle += 1
            if small_angle > 20:
                max_iter = step
        if step >= 3 and change < 1e-12:
            step = max_iter
        elif change > 1e4:
            lr *= 0.5
    return w.T
