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
