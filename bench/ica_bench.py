"""Times Ica.fit against MNE's extended Infomax and Ica.apply against the same products in NumPy.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/ica_bench.py

Each configuration runs in a fresh interpreter, since the worker count is read once per process: at
1 worker (TESSAL_NUM_THREADS=1, and one BLAS thread for NumPy and MNE) and at the default (the
processors available, and the BLAS library's own default). Both sides run max_iter = 20 steps, so
that neither stops early; MNE is given the whitened scores that Ica.fit computes itself, so its
time leaves out the principal-component step that tessal's includes. Prints best-of times and the
ratio reference time / tessal time (above 1 means tessal is faster), and what part of tessal's
Infomax went to the kurtosis estimates, whose subsample draws one row of scores per element
beyond 6000 samples (6000 * n_components rows per estimate, where MNE draws 6000).
"""

import os
import subprocess
import sys

SHAPES = [(32, 30_000), (64, 60_000)]
MAX_ITER = 20
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def mixture(n_ch, n_s):
    import numpy as np
    rng = np.random.default_rng(0)
    s = np.vstack([rng.laplace(size=(n_ch // 2, n_s)), rng.uniform(-1.0, 1.0, size=(n_ch - n_ch // 2, n_s))])
    return rng.normal(size=(n_ch, n_ch)) @ s + rng.normal(size=(n_ch, 1))


def measure():
    """One configuration: the environment of this process decides the worker counts."""
    import mne
    import numpy as np

    import tessal
    import tessal_testing
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from timing import best_of

    mne.set_log_level("ERROR")
    print(f"workers: {tessal_testing.pool_workers()}, BLAS threads: "
          f"{os.environ.get('OPENBLAS_NUM_THREADS', 'default')}")
    print(f"{'shape':>12s} {'':>6s} {'tessal s':>9s} {'reference s':>12s} {'ratio':>6s}   notes")
    for n_ch, n_s in SHAPES:
        x = mixture(n_ch, n_s)
        fit = best_of(lambda: tessal.Ica.fit(x, max_iter=MAX_ITER), 2)
        centred = x / x.std() - (x / x.std()).mean(axis=1, keepdims=True)
        z = np.ascontiguousarray(np.linalg.svd(centred.T, full_matrices=False)[0] * np.sqrt(n_s - 1))
        reference = best_of(lambda: mne.preprocessing.infomax(z, extended=True, max_iter=MAX_ITER, random_state=0),
                            1 if n_ch > 32 else 2)
        alone = best_of(lambda: tessal_testing.infomax_iterate(z, MAX_ITER, 97), 1)
        _, trace = tessal_testing.infomax_traced(z, MAX_ITER, 97)
        print(f"{str(x.shape):>12s} {'fit':>6s} {fit:9.3f} {reference:12.3f} {reference / fit:6.1f}   "
              f"Infomax alone {alone:.3f} s, of which kurtosis estimates {trace['kurtosis_seconds']:.3f} s "
              f"({trace['kurtosis_estimates']} estimates, {trace['steps']} steps)")

        model = tessal.Ica.fit(x, max_iter=MAX_ITER)
        n_c = model.n_components
        exclude = [0, 3]
        ours = best_of(lambda: model.apply(x, exclude), 5)
        rng = np.random.default_rng(1)
        p, unmixing, mixing = rng.normal(size=(n_ch, n_ch)), rng.normal(size=(n_c, n_c)), rng.normal(size=(n_c, n_c))
        means, scale = x.mean(axis=1), x.std()

        def numpy_apply():
            u_hat, m_hat = np.eye(n_ch), np.eye(n_ch)
            u_hat[:n_c, :n_c] = unmixing
            m_hat[:n_c, :n_c] = mixing
            keep = [j for j in range(n_ch) if j not in exclude]
            t3 = (p.T @ m_hat)[:, keep] @ (u_hat @ p)[keep, :]
            return (t3 @ (x / scale - means[:, None]) + means[:, None]) * scale

        reference = best_of(numpy_apply, 5)
        print(f"{str(x.shape):>12s} {'apply':>6s} {ours:9.4f} {reference:12.4f} {reference / ours:6.1f}")


def main():
    if sys.argv[1:] == ["--measure"]:
        measure()
        return
    single = dict(os.environ, TESSAL_NUM_THREADS="1", **{name: "1" for name in BLAS_VARIABLES})
    default = {k: v for k, v in os.environ.items() if k != "TESSAL_NUM_THREADS" and k not in BLAS_VARIABLES}
    for env in (single, default):
        subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"], env=env, check=True)
        print()


if __name__ == "__main__":
    main()
