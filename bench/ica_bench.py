"""Times Ica.fit against MNE's extended Infomax and Ica.apply against the same products in NumPy.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/ica_bench.py

Each configuration runs in a fresh interpreter, since the worker count is read once per process: at
1 worker (TESSAL_NUM_THREADS=1, and one BLAS thread for NumPy and MNE) and at the default (the
processors available, and the BLAS library's own default). Both sides run max_iter = 20 steps, so
that neither stops early; MNE is given the whitened scores that Ica.fit computes itself, so its
time leaves out the principal-component step that tessal's includes. Prints best-of times and the
ratio reference time / tessal time (above 1 means tessal is faster), and what part of tessal's
Infomax went to the kurtosis estimates, whose subsample draws one row of scores per element
beyond 6000 samples (6000 * n_components rows per estimate, where MNE draws 6000). Ends with the
fit ratios of every shape at 1 worker and at all workers, and the kurtosis estimates' time.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/ica_bench.py 64x60000   # one shape only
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


def on_a_cache_line(a):
    """A copy of a that starts on a 64-byte boundary, as Ica.fit's own scores do (NumPy's large arrays
    start 16 bytes past one)."""
    import numpy as np
    raw = np.empty(a.size + 8, dtype=np.float64)
    start = (-raw.ctypes.data % 64) // 8
    out = raw[start:start + a.size].reshape(a.shape)
    out[...] = a
    return out


def measure(shapes):
    """One configuration: the environment of this process decides the worker counts."""
    import mne
    import numpy as np

    import tessal
    import tessal_testing
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from timing import best_of

    mne.set_log_level("ERROR")
    workers = tessal_testing.pool_workers()
    print(f"workers: {workers}, BLAS threads: {os.environ.get('OPENBLAS_NUM_THREADS', 'default')}")
    print(f"{'shape':>12s} {'':>6s} {'tessal s':>9s} {'reference s':>12s} {'ratio':>6s}   notes")
    for n_ch, n_s in shapes:
        x = mixture(n_ch, n_s)
        fit = best_of(lambda: tessal.Ica.fit(x, max_iter=MAX_ITER), 2)
        centred = x / x.std() - (x / x.std()).mean(axis=1, keepdims=True)
        z = on_a_cache_line(np.linalg.svd(centred.T, full_matrices=False)[0] * np.sqrt(n_s - 1))
        reference = best_of(lambda: mne.preprocessing.infomax(z, extended=True, max_iter=MAX_ITER, random_state=0),
                            1 if n_ch > 32 else 2)
        alone = best_of(lambda: tessal_testing.infomax_iterate(z, MAX_ITER, 97), 1)
        traces = [tessal_testing.infomax_traced(z, MAX_ITER, 97)[1] for _ in range(2)]
        trace = traces[0]
        kurtosis = min(t["kurtosis_seconds"] for t in traces)
        estimates = trace["kurtosis_estimates"]
        print(f"{str(x.shape):>12s} {'fit':>6s} {fit:9.3f} {reference:12.3f} {reference / fit:6.1f}   "
              f"Infomax alone {alone:.3f} s, of which kurtosis estimates {kurtosis:.3f} s "
              f"({estimates} estimates, {1e3 * kurtosis / max(estimates, 1):.2f} ms each, {trace['steps']} steps)")
        print(f"summary {n_ch} {n_s} {workers} {reference / fit:.3f} {kurtosis:.4f} {estimates}")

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


def parse_shape(text):
    n_ch, n_s = text.lower().split("x")
    return int(n_ch), int(n_s)


def main():
    if sys.argv[1:2] == ["--measure"]:
        measure([parse_shape(a) for a in sys.argv[2:]])
        return
    shape_args = sys.argv[1:] or [f"{n_ch}x{n_s}" for n_ch, n_s in SHAPES]
    single = dict(os.environ, TESSAL_NUM_THREADS="1", **{name: "1" for name in BLAS_VARIABLES})
    default = {k: v for k, v in os.environ.items() if k != "TESSAL_NUM_THREADS" and k not in BLAS_VARIABLES}
    summaries = []
    for env in (single, default):
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", *shape_args], env=env,
                              check=True, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if line.startswith("summary "):
                summaries.append(line.split()[1:])
            else:
                print(line)
        print()
    print("Ica.fit against MNE's extended Infomax (ratio above 1: tessal faster), and the kurtosis estimates:")
    for n_ch, n_s, workers, ratio, kurtosis, estimates in summaries:
        print(f"  {n_ch} x {n_s} at {workers:>2s} worker(s): fit {float(ratio):5.2f}x MNE; kurtosis estimates "
              f"{float(kurtosis):.3f} s ({estimates} estimates, {1e3 * float(kurtosis) / max(int(estimates), 1):.2f} ms each)")


if __name__ == "__main__":
    main()
