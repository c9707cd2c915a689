"""Welch spectra, band power and band integration, against SciPy and NumPy."""

import math
import warnings

import numpy as np
import pytest
import scipy.signal

import tessal
import tessal_testing as tt
from layouts import layouts

rng = np.random.default_rng(5)


def test_docstrings():
    assert tessal.welch.__doc__ is None and tessal.bandpower_from_psd.__doc__ is None
    assert tessal.bandpower.__doc__ == "Simple band power using Welch PSD and integration."


def scipy_welch(x, fs, nperseg, noverlap=None, detrend="constant", scaling="density"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # nperseg above the length: SciPy warns, then uses the length
        return scipy.signal.welch(x, fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=detrend,
                                  return_onesided=True, scaling=scaling, average="mean")


def assert_spectrum_close(ours, reference, level=0.0):
    """rtol 1e-12 with atol 1e-12 x the largest reference value (or x `level`, the power level of the
    series, where detrending leaves only rounding noise)."""
    f, p = ours
    f_ref, p_ref = reference
    assert f.shape == f_ref.shape and p.shape == p_ref.shape
    np.testing.assert_allclose(f, f_ref, rtol=1e-15, atol=0)
    np.testing.assert_allclose(p, p_ref, rtol=1e-12, atol=1e-12 * max(np.max(np.abs(p_ref)), level))


# (series length, nperseg, fs): even and odd segments, prime lengths, nperseg above the length, n = 2 and 5.
CASES = [(1000, 256, 250.0), (1000, 255, 250.0), (4097, 1024, 500.0), (1009, 101, 3.3), (100, 1000, 250.0),
         (10, 2, 1.0), (600, 5, 100.0), (37, 37, 1.5), (20000, 4000, 1000.0)]


@pytest.mark.parametrize("length, nperseg, fs", CASES)
def test_welch_against_scipy(length, nperseg, fs):
    x = rng.normal(size=length) * 3.0 + 1.5 + np.linspace(0, 4, length)
    assert_spectrum_close(tessal.welch(x, fs, nperseg), scipy_welch(x, fs, nperseg))


@pytest.mark.parametrize("length, nperseg, fs", CASES)
@pytest.mark.parametrize("detrend, scipy_detrend", [(0, "constant"), (1, "linear"), (2, False)])
@pytest.mark.parametrize("scaling", ["density", "spectrum"])
def test_core_settings_against_scipy(length, nperseg, fs, detrend, scipy_detrend, scaling):
    x = rng.normal(size=length) + np.linspace(-3, 5, length)
    code = 1 if scaling == "spectrum" else 0
    ours = tt.welch_core(x, fs, nperseg, detrend=detrend, scaling=code)
    level = np.max(scipy_welch(x, fs, nperseg, detrend=False, scaling=scaling)[1])  # two-sample lines leave 0
    assert_spectrum_close(ours, scipy_welch(x, fs, nperseg, detrend=scipy_detrend, scaling=scaling), level)


@pytest.mark.parametrize("noverlap", [0, 1, 85, 255])
def test_overlap_against_scipy(noverlap):
    x = rng.normal(size=3001)
    assert_spectrum_close(tt.welch_core(x, 200.0, 256, noverlap), scipy_welch(x, 200.0, 256, noverlap=noverlap))


def test_unknown_codes_and_large_overlaps():
    x = rng.normal(size=500) + 2.0
    same = [
        (tt.welch_core(x, 10.0, 64, detrend=7), tt.welch_core(x, 10.0, 64, detrend=2)),   # unknown: no detrend
        (tt.welch_core(x, 10.0, 64, scaling=9), tt.welch_core(x, 10.0, 64, scaling=0)),   # unknown: density
        (tt.welch_core(x, 10.0, 64, 64), tt.welch_core(x, 10.0, 64, 63)),                 # overlap n acts as n-1
        (tt.welch_core(x, 10.0, 64, 2**64 - 1), tt.welch_core(x, 10.0, 64, 63)),
        (tt.welch_core(x, 10.0, 64), tessal.welch(x, 10.0, 64)),
    ]
    for ours, reference in same:
        np.testing.assert_array_equal(ours[0], reference[0])
        np.testing.assert_array_equal(ours[1], reference[1])
    # Step 1: every start position is a segment; SciPy agrees once its own overlap limit is respected.
    assert_spectrum_close(tt.welch_core(x, 10.0, 64, 1000), scipy_welch(x, 10.0, 64, noverlap=63))


def test_welch_bins_and_segments():
    x = rng.normal(size=1000)
    f, p = tessal.welch(x, 250.0, 256)
    assert f.shape == p.shape == (129,)
    np.testing.assert_array_equal(f, np.arange(129) * (250.0 / 256))
    # Samples after the last whole segment are ignored: 1000 - 128 + 127 samples still give 6 segments.
    np.testing.assert_array_equal(tessal.welch(x[:256 + 127], 250.0, 256)[1], tessal.welch(x[:256], 250.0, 256)[1])
    n2 = tessal.welch(np.array([1.0, 3.0, -2.0, 5.0]), 8.0, 2)
    np.testing.assert_array_equal(n2[0], [0.0, 4.0])
    assert tessal.welch(x, 100.0, 5)[0].shape == (3,)


def test_welch_edge_cases():
    x = rng.normal(size=50)
    for f, p in (tessal.welch(x, 250.0, 0), tt.welch_core(x, 250.0, 0, detrend=1, scaling=1)):
        assert f.shape == p.shape == (0,) and f.dtype == p.dtype == np.float64
    f, p = tessal.welch(x, 250.0, 1)   # one-sample segments: window [1.0], one bin, constant detrend leaves 0
    np.testing.assert_array_equal(f, [0.0])
    np.testing.assert_array_equal(p, [0.0])
    np.testing.assert_array_equal(tt.welch_core(x, 250.0, 1, detrend=1)[1], [0.0])
    np.testing.assert_allclose(tt.welch_core(x, 1.0, 1, detrend=2)[1], [np.mean(x ** 2)], rtol=1e-14)
    np.testing.assert_array_equal(tessal.welch(np.ones(300), 250.0, 64)[1], np.zeros(33))
    big = tessal.welch(x, 250.0, 10**6)   # above the length: one segment of the whole series
    assert_spectrum_close(big, scipy_welch(x, 250.0, len(x)))


def test_welch_passes_fs_on_unchecked():
    x = rng.normal(size=64)
    with np.errstate(divide="ignore", invalid="ignore"):
        f, p = tessal.welch(x, 0.0, 16)
        np.testing.assert_array_equal(f, np.zeros(9))
        assert not np.isfinite(p).any()
        f, p = tessal.welch(x, -4.0, 16)
        assert (f[1:] < 0).all() and (p < 0).all()
        f, p = tessal.welch(x, math.nan, 16)
        assert np.isnan(f).all() and np.isnan(p).all()


def test_welch_input_forms():
    x = rng.normal(size=(1, 700))
    reference = tessal.welch(np.ascontiguousarray(x[0]), 250.0, 128)
    for name, view in layouts(x):
        before = view.copy()
        ours = tessal.welch(view, 250.0, 128)
        np.testing.assert_array_equal(ours[1], reference[1], err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name)
    np.testing.assert_array_equal(tessal.welch(x.T.copy(), 250.0, 128)[1], reference[1])
    with pytest.raises(ValueError) as info:
        tessal.welch(np.ones((2, 5)), 250.0, 4)
    assert str(info.value) == "Expected 1D array, got shape [2, 5]"
    with pytest.raises(OverflowError):
        tessal.welch(x[0], 250.0, -1)
    with pytest.raises(TypeError, match="^argument 'nperseg': "):
        tessal.welch(x[0], 250.0, 128.0)
    with pytest.raises(TypeError, match="^argument 'x': "):
        tessal.welch(list(x[0]), 250.0, 128)


def reference_bandpower(x, fs, fmin, fmax):
    f, p = scipy_welch(x, fs, max(1, min(int(2 * fs), len(x))))
    band = (f >= fmin) & (f <= fmax)
    return np.trapz(p[band], f[band])


@pytest.mark.parametrize("length, fs, fmin, fmax", [
    (5000, 250.0, 1.0, 40.0), (5000, 500.0, 8.0, 12.5), (3000, 100.7, 0.0, 50.35), (300, 250.0, 1.0, 40.0),
    (10000, 1000.0, 45.0, 55.0), (777, 3.3, 0.2, 1.0),
])
def test_bandpower_against_welch_and_trapz(length, fs, fmin, fmax):
    t = np.arange(length) / fs
    x = rng.normal(size=length) + 3.0 * np.sin(2 * np.pi * 10.0 * t)
    assert tessal.bandpower(x, fs, fmin, fmax) == pytest.approx(reference_bandpower(x, fs, fmin, fmax), rel=1e-12)


def test_bandpower_defaults_and_degenerate_cases():
    x = rng.normal(size=2000)
    assert tessal.bandpower(x) == tessal.bandpower(x, 250.0, 1.0, 40.0) == pytest.approx(
        reference_bandpower(x, 250.0, 1.0, 40.0), rel=1e-12)
    for fs in (0.0, -250.0, math.inf, -math.inf, math.nan, 0.3):
        assert tessal.bandpower(x, fs) == 0.0, fs
    assert tessal.bandpower(x, 250.0, 40.0, 1.0) == 0.0
    assert tessal.bandpower(x, 250.0, 10.0, 10.0) == 0.0
    assert tessal.bandpower(x, 1e300, 0.0, 1e300) > 0.0   # nperseg saturates, then becomes the length
    assert tessal.bandpower(np.array([4.0]), 250.0, 0.0, 100.0) == 0.0
    with pytest.raises(TypeError, match="^argument 'fs': "):
        tessal.bandpower(x, fs=None)


@pytest.mark.parametrize("freqs, psd, fmin, fmax, expected", [
    ([0.0, 1.0, 2.0, 3.0], [1.0, 1.0, 1.0, 1.0], 0.5, 2.5, 1.0),
    ([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 4.0, 8.0], 1.0, 2.0, 3.0),          # edges are in band
    ([0.0, 1.0, 2.0, 3.0], [1.0, 2.0, 4.0, 8.0], 0.9, 1.1, 0.0),          # a single bin in band
    ([0.0, 1.0, 2.0], [1.0, 1.0], 0.0, 2.0, 0.0),                         # unequal lengths
    ([1.0], [5.0], 0.0, 2.0, 0.0),
    ([0.0, 1.0, 2.0], [1.0, 1.0, 1.0], 2.0, 2.0, 0.0),
    ([0.0, 1.0, 2.0], [1.0, 1.0, 1.0], 2.0, 0.0, 0.0),
    ([0.0, 1.0, 2.0], [1.0, 1.0, 1.0], math.nan, 2.0, 0.0),
    ([0.0, 1.0, math.nan, 3.0], [1.0, 2.0, 100.0, 4.0], 0.0, 3.0, 7.5),  # a NaN frequency is skipped
    ([0.0, 1.0, 10.0, 2.0], [1.0, 1.0, 5.0, 3.0], 0.0, 2.0, 3.0),        # out-of-band entries are jumped over
    ([2.0, 1.0, 0.0], [1.0, 1.0, 1.0], 0.0, 2.0, -2.0),
])
def test_bandpower_from_psd(freqs, psd, fmin, fmax, expected):
    assert tessal.bandpower_from_psd(np.array(freqs), np.array(psd), fmin, fmax) == expected


def test_bandpower_from_psd_matches_trapz_and_checks_psd_first():
    f, p = tessal.welch(rng.normal(size=4000), 250.0, 500)
    band = (f >= 7.0) & (f <= 31.0)
    assert tessal.bandpower_from_psd(f, p, 7.0, 31.0) == pytest.approx(np.trapz(p[band], f[band]), rel=1e-14)
    assert tessal.bandpower_from_psd(f[None, :], p[:, None], 7.0, 31.0) == tessal.bandpower_from_psd(f, p, 7.0, 31.0)
    with pytest.raises(ValueError) as info:
        tessal.bandpower_from_psd(np.ones((2, 3)), np.ones((4, 5)), 0.0, 1.0)
    assert str(info.value) == "Expected 1D array, got shape [4, 5]"
    with pytest.raises(TypeError, match="^argument 'fmax': "):
        tessal.bandpower_from_psd(f, p, 1.0, "2")


THREADED = """
import hashlib, threading, numpy as np, tessal
rng = np.random.default_rng(21)
tasks = []
for i, (length, nperseg) in enumerate([(3000, 97), (5000, 1000), (1234, 1234), (8192, 300), (777, 2000),
                                       (20000, 1536), (4099, 211), (6000, 59), (2500, 640), (9001, 4097)]):
    x = rng.normal(size=length)
    tasks.append(("welch", x, 100.0 + i, nperseg))
    tasks.append(("bandpower", x, 61.5 + 17 * i, None))

def run(task):
    kind, x, fs, nperseg = task
    if kind == "welch":
        f, p = tessal.welch(x, fs, nperseg)
        return hashlib.sha256(f.tobytes() + p.tobytes()).hexdigest()
    return float(tessal.bandpower(x, fs, 1.0, 0.4 * fs)).hex()

if MODE == "threads":
    n_threads = 16
    barrier = threading.Barrier(n_threads)
    results = [None] * n_threads
    def worker(k):
        order = list(range(k % len(tasks), len(tasks))) + list(range(k % len(tasks)))
        barrier.wait()   # all threads meet the empty caches together
        digests = {}
        for _ in range(3):
            for i in order:
                digests.setdefault(i, set()).add(run(tasks[i]))
        results[k] = digests
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    for t in threads: t.start()
    for t in threads: t.join()
    merged = {i: set().union(*(r[i] for r in results)) for i in range(len(tasks))}
    assert all(len(d) == 1 for d in merged.values()), merged
    print([next(iter(merged[i])) for i in range(len(tasks))])
else:
    print([run(task) for task in tasks])
"""


def test_threads_give_the_bits_of_one_thread(run_python):
    threaded = run_python("MODE = 'threads'\n" + THREADED)
    single = run_python("MODE = 'single'\n" + THREADED)
    assert threaded == single
