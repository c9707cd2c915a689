"""Transient artifact removal: atar and atar_adaptive against a NumPy transcription fed SciPy's prefilter,
their argument handling and error texts in order, and the core alone (tessal_testing.atar_core), also bit for
bit against a scalar transcription."""

import hashlib
import os
import textwrap

import numpy as np
import pytest
import scipy.signal as ss

import tessal
import tessal_testing as tt
import atar_scalar_reference as scalar
from atar_reference import atar as atar_reference
from docstring_layout import layout
from gil_probe import overwritten_during, releases_gil
from layouts import layouts

WAVELETS = ["db3", "db4", "sym4"]
MODES = ["soft", "elim", "linatten"]
rng = np.random.default_rng(21)


def eeg(n_channels, n_samples, fs=250.0, seed=0):
    """Microvolt-scale noise and rhythm with blinks and a few spikes, so that thresholds bite."""
    r = np.random.default_rng(seed)
    t = np.arange(n_samples) / fs
    x = 15.0 * r.normal(size=(n_channels, n_samples)) + 10.0 * np.sin(2 * np.pi * 10.0 * t) + 5.0
    for c in range(n_channels):
        for centre in r.uniform(0, n_samples, size=max(1, n_samples // 400)):
            x[c] += 250.0 * np.exp(-0.5 * ((np.arange(n_samples) - centre) / 12.0) ** 2)
        x[c, r.integers(0, n_samples, size=3)] += r.choice([-1, 1], size=3) * 400.0
    return x


def prefilter(x, hp_cutoff=0.5, fs=250.0):
    sos = ss.butter(2, hp_cutoff, "highpass", fs=fs, output="sos")
    n = x.shape[-1]
    return ss.sosfiltfilt(sos, x, axis=-1, padtype="odd", padlen=min(n - 1, 9))


# ---- against the transcription --------------------------------------------------------------------------

@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("mode", MODES)
def test_atar_matches_the_transcription_after_scipys_prefilter(mode, wavelet):
    x = eeg(2, 1500, seed=len(mode) + len(wavelet))
    got = tessal.atar(x, opt_mode=mode, wavelet=wavelet)
    expected = atar_reference(prefilter(x), mode=mode, wavelet=wavelet)
    assert not np.allclose(expected, prefilter(x), atol=1e-3), "the thresholds must change something"
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-7)


@pytest.mark.parametrize("settings", [
    dict(winsize=75, beta=0.3, k1=2.0, k2=40.0, ipr=(10.0, 90.0), max_level=2, control_c=50.0, bf=1.5, gf=0.5),
    dict(winsize=64, opt_mode="linatten", bf=3.0, max_level=5, wavelet="sym4"),
    dict(winsize=200, opt_mode="elim", ipr=(-10.0, 150.0), k1=5.0, wavelet="db4"),
    dict(winsize=2, opt_mode="soft"),
    dict(winsize=5, opt_mode="elim", k1=1.0, k2=30.0),
], ids=["soft-odd", "linatten-deep", "elim-clamped-ipr", "winsize-2", "winsize-5"])
def test_atar_settings_match_the_transcription(settings):
    x = eeg(3, 900, fs=500.0, seed=3)
    reference_settings = dict(settings)
    reference_settings["mode"] = reference_settings.pop("opt_mode", "soft")
    got = tessal.atar(x, fs=500.0, hp_cutoff=1.0, **settings)
    np.testing.assert_allclose(got, atar_reference(prefilter(x, 1.0, 500.0), **reference_settings), rtol=0, atol=1e-7)


@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("winsize, step_size", [(128, 64), (128, 50), (77, 38), (5, 2), (7, 3)])
def test_core_matches_the_transcription(mode, wavelet, winsize, step_size):
    x = eeg(2, 600, seed=winsize)
    got = tt.atar_core(x, winsize=winsize, step_size=step_size, mode=mode, wavelet=wavelet, k1=3.0, k2=60.0)
    expected = atar_reference(x, winsize=winsize, step_size=step_size, mode=mode, wavelet=wavelet, k1=3.0, k2=60.0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9 * np.abs(x).max())


@pytest.mark.parametrize("wavelet", WAVELETS)
@pytest.mark.parametrize("mode", MODES)
def test_core_is_bit_exact_with_the_scalar_transcription(mode, wavelet):
    # Settings of no special form, so that any reordered sum or product shows in the last bits; k1 is low
    # enough that every window's threshold comes from its own spread.
    settings = dict(beta=0.37, k1=0.5, k2=150.0, ipr=(13.7, 91.1), control_c=13.7, bf=1.3, gf=0.3, mode=mode,
                    wavelet=wavelet)
    for winsize, step_size, n, max_level in ((128, 64, 300, 3), (75, 37, 200, 2), (7, 3, 20, 3), (16, 5, 60, 9)):
        x = eeg(1, n, seed=winsize)[0]
        got = tt.atar_core(x, winsize=winsize, step_size=step_size, max_level=max_level, **settings)
        expected = scalar.atar_row(x, winsize=winsize, step_size=step_size, max_level=max_level, **settings)
        np.testing.assert_array_equal(got, np.array(expected), err_msg=f"winsize {winsize}")


# ---- behaviour ------------------------------------------------------------------------------------------

def test_spike_is_removed_most_by_elim_then_linatten_then_soft():
    x = np.zeros(500)
    x[250] = 1000.0
    left = {mode: abs(tessal.atar(x, opt_mode=mode, hp_cutoff=1e-3)[250]) for mode in MODES}
    assert left["elim"] < left["linatten"] < left["soft"] < 1000.0
    core = {mode: abs(tt.atar_core(x, mode=mode)[250]) for mode in MODES}
    assert core["elim"] < core["linatten"] < core["soft"] < 1000.0


@pytest.mark.parametrize("wavelet, tolerance", [("db3", 1e-13), ("db4", 1e-10), ("sym4", 1e-10)])
@pytest.mark.parametrize("mode", MODES)
def test_huge_thresholds_return_the_prefiltered_input(mode, wavelet, tolerance):
    x = eeg(4, 1000, seed=9)
    got = tessal.atar(x, opt_mode=mode, wavelet=wavelet, k1=1e300, k2=1e301)
    expected = tessal.highpass_filtfilt(x, 0.5, 250.0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=tolerance * np.abs(expected).max())


def test_shapes_layouts_and_input_untouched():
    x = eeg(3, 400, seed=4)
    kept = x.copy()
    out = tessal.atar(x)
    np.testing.assert_array_equal(x, kept)
    assert out.shape == (3, 400) and out.dtype == np.float64
    for name, arr in layouts(x):
        np.testing.assert_array_equal(tessal.atar(arr), out, err_msg=name)
    one = tessal.atar(x[0])
    assert one.shape == (400,)
    np.testing.assert_array_equal(one, out[0])
    assert tessal.atar(x[:1]).shape == (1, 400)
    assert tessal.atar_adaptive(x[0], 100.0, "soft").shape == (400,)
    assert tessal.atar_adaptive(x[:1], 100.0, "soft").shape == (1, 400)


def test_rows_shorter_than_winsize_come_back_prefiltered():
    x = eeg(2, 127, seed=5)
    np.testing.assert_array_equal(tessal.atar(x), tessal.highpass_filtfilt(x, 0.5, 250.0))
    assert not np.array_equal(tessal.atar(eeg(2, 128, seed=5)), tessal.highpass_filtfilt(eeg(2, 128, seed=5), 0.5,
                                                                                            250.0))


def sequential_std(values):
    """k1 as the entry derives it: one sum after the other from -0.0, divisor N - 1."""
    flat = values.ravel()
    total = -0.0
    for v in flat:
        total += v
    mean = total / flat.size
    squares = 0.0
    for v in flat:
        squares += (v - mean) * (v - mean)
    return np.sqrt(squares / (flat.size - 1))


def test_adaptive_derives_k1_k2_and_a_three_second_window():
    x = eeg(3, 2000, seed=6)
    pre = tessal.highpass_filtfilt(x, 0.5, 250.0)
    k1 = sequential_std(pre)
    assert k1 == pytest.approx(np.std(pre, ddof=1), rel=1e-13)
    for mode in MODES:
        expected = tessal.atar(x, winsize=750, opt_mode=mode, k1=k1, k2=k1 + k1)
        np.testing.assert_array_equal(tessal.atar_adaptive(x, 250.0, mode), expected)
    k1 = sequential_std(tessal.highpass_filtfilt(x, 1.0, 250.0))
    np.testing.assert_array_equal(tessal.atar_adaptive(x, 250.0, "Elim", winsize=128, hp_cutoff=1.0),
                                  tessal.atar(x, opt_mode="elim", k1=k1, k2=k1 + k1, hp_cutoff=1.0))
    # Rows shorter than 3 s come back prefiltered; a row of exactly 750 samples is processed.
    short = eeg(2, 749, seed=7)
    np.testing.assert_array_equal(tessal.atar_adaptive(short, 250.0, "soft"), tessal.highpass_filtfilt(short, 0.5,
                                                                                                       250.0))
    exact = eeg(2, 750, seed=7)
    assert not np.array_equal(tessal.atar_adaptive(exact, 250.0, "soft"), tessal.highpass_filtfilt(exact, 0.5, 250.0))


def test_adaptive_makes_no_setting_checks():
    x = eeg(2, 300, seed=8)
    np.testing.assert_array_equal(tessal.atar_adaptive(x, 250.0, "soft", winsize=0),
                                  tessal.highpass_filtfilt(x, 0.5, 250.0))
    with pytest.raises(ValueError, match=r"^Invalid parameter: step_size must be > 0$"):
        tessal.atar_adaptive(x, 250.0, "soft", winsize=1)
    # A winsize of None is the derived one.
    np.testing.assert_array_equal(tessal.atar_adaptive(x, 100.0, "soft", None),
                                  tessal.atar_adaptive(x, 100.0, "soft", 300))


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = textwrap.dedent("""
        import hashlib, numpy as np, tessal
        r = np.random.default_rng(1)
        x = 20 * r.normal(size=(37, 3000))
        x[:, ::500] += 300
        out = [tessal.atar(x, opt_mode=m, wavelet=w) for m in ("soft", "elim", "linatten")
               for w in ("db3", "db4", "sym4")] + [tessal.atar_adaptive(x, 250.0, "soft", 256)]
        print(hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest())
    """)
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=7) == run_python(code)


def test_both_release_the_interpreter_lock():
    x = eeg(8, 60_000, seed=10)
    assert any(releases_gil(lambda: tessal.atar(x)) for _ in range(3))
    assert any(releases_gil(lambda: tessal.atar_adaptive(x, 250.0, "soft")) for _ in range(3))


def test_docstrings():
    summary, parameters, returns = layout(tessal.atar.__doc__)
    assert summary == "ATAR Algorithm implementation (Automatic Transient Artifact Removal)."
    assert parameters == ["x", "fs", "hp_cutoff", "winsize", "beta", "opt_mode", "k1", "k2", "ipr", "max_level",
                          "control_c", "bf", "gf", "wavelet"]
    assert returns
    doc = tessal.atar.__doc__
    for text in ["Input EEG data. Shape (n_channels, n_samples) or (n_samples,).",
                 "Sampling frequency in Hz used by the high-pass prefilter. Default is 250.0.",
                 "High-pass cutoff frequency in Hz applied before ATAR. Default is 0.5.",
                 "Size of the sliding window for processing. Default is 128.",
                 "Regularization parameter. Default is 0.1.",
                 "Optimization mode. One of 'soft', 'elim', 'linatten'. Default is 'soft'.",
                 "Lower bound threshold. Default is 10.0.", "Upper bound threshold. Default is 100.0.",
                 "Inter-percentile range (min, max). Default is (25.0, 75.0).",
                 "Maximum wavelet decomposition level. Default is 3.",
                 "ipr : tuple of float, optional", "x : np.ndarray", "winsize : int, optional",
                 "Returns\n-------\nnp.ndarray\n    Cleaned EEG data, matching the input shape."]:
        assert text in doc, text
    assert tessal.atar_adaptive.__doc__.strip().count("\n") == 0


# ---- finite input too large for the prefilter or the packet tree ----------------------------------------

PREFILTER_OVERFLOW = r"^Invalid parameter: input values are too large \(the high-pass prefilter overflows\)$"
PACKET_TREE_OVERFLOW = r"^Invalid parameter: input values are too large \(the wavelet packet tree overflows\)$"


def test_packet_tree_overflow_fails_instead_of_giving_nan():
    x = np.clip(np.random.default_rng(1).normal(size=1000), -1, 1) * 3e307 + 2e307   # finite
    with pytest.raises(ValueError, match=PACKET_TREE_OVERFLOW):
        tessal.atar(x, max_level=8, k1=1e306, k2=1e307)


def test_prefilter_overflow_is_not_called_non_finite_input():
    with pytest.raises(ValueError, match=PREFILTER_OVERFLOW):
        tessal.atar(np.clip(np.random.default_rng(1).normal(size=1000), -1, 1) * 5e307)


HUGE = np.clip(np.random.default_rng(1).normal(size=(2, 300)), -1, 1) * 5e307   # finite, prefilter overflows


@pytest.mark.parametrize("call", [
    lambda x: tessal.atar(x),
    lambda x: tessal.atar(x, winsize=1000),                       # rows shorter than the window
    lambda x: tessal.atar_adaptive(x, 250.0, "soft"),             # 750 samples: rows shorter than the window
    lambda x: tessal.atar_adaptive(x, 250.0, "soft", winsize=0),  # rows returned without any window
    lambda x: tessal.atar_adaptive(x, 250.0, "soft", winsize=128),
], ids=["atar", "atar short rows", "atar_adaptive short rows", "atar_adaptive winsize 0", "atar_adaptive"])
def test_rows_of_an_overflowing_prefilter_fail_whether_processed_or_not(call):
    with pytest.raises(ValueError, match=PREFILTER_OVERFLOW):
        call(HUGE)
    # One row too large fails the call; the input's own NaN is still called so, in any row.
    one_huge = np.vstack([eeg(1, 300, seed=12), HUGE[:1]])
    with pytest.raises(ValueError, match=PREFILTER_OVERFLOW):
        call(one_huge)
    one_huge[0, 5] = np.nan
    try:
        out = call(one_huge)
    except ValueError as error:
        assert str(error) == "Invalid parameter: input contains non-finite values (NaN or +/-inf)"
    else:   # winsize 0 returns the input's NaN as the prefilter spreads it
        assert np.isnan(out[0]).all()


def test_finite_results_near_the_limit_stay_finite():
    # Large but not overflowing: every sample finite, and the same as the scaled-down call scaled up.
    x = eeg(2, 600, seed=13)
    big = tessal.atar(x * 1e300, k1=10.0 * 1e300, k2=100.0 * 1e300)
    assert np.isfinite(big).all()
    np.testing.assert_allclose(big / 1e300, tessal.atar(x), rtol=1e-12, atol=1e-12 * np.abs(x).max())


# ---- errors, in the order they are raised --------------------------------------------------------------

X = eeg(2, 300, seed=11)

ATAR_ERRORS = [
    # argument parsing, before anything else
    (dict(x=np.zeros((2, 2, 2)), ipr=[25.0, 75.0]), TypeError, r"^argument 'ipr': "),
    (dict(ipr=(1.0, 2.0, 3.0)), ValueError, r"^expected tuple of length 2, but got tuple of length 3$"),
    (dict(ipr=("a", 2.0)), TypeError, r"^argument 'ipr': "),
    (dict(winsize=-1), OverflowError, r""),
    (dict(max_level=2 ** 64), OverflowError, r""),
    (dict(opt_mode=1), TypeError, r"^argument 'opt_mode': "),
    (dict(wavelet=None), TypeError, r"^argument 'wavelet': "),
    # conversion of x
    (dict(x=np.zeros((2, 2, 2)), opt_mode="hard"), ValueError, r"^Input must be 1D or 2D array$"),
    (dict(x=np.zeros((2, 0)), opt_mode="hard"), ValueError, r"^Input array must be non-empty, got shape "),
    # the prefilter runs before the names and the checks
    (dict(hp_cutoff=0.0, opt_mode="Hard", winsize=0), ValueError,
     r"^Invalid parameter: cutoff_low 0 must be in \(0, 125\)$"),
    (dict(fs=-1.0, opt_mode="Hard"), ValueError, r"^Invalid sampling rate: -1 \(must be > 0\)$"),
    (dict(opt_mode="Hard", wavelet="Haar", winsize=0), ValueError, r"^Invalid opt_mode: Hard$"),
    (dict(opt_mode="SOFTER"), ValueError, r"^Invalid opt_mode: SOFTER$"),
    (dict(wavelet="Haar", winsize=0), ValueError,
     r"^Invalid parameter: unknown wavelet 'haar', expected one of: db3, db4, sym4$"),
    # the setting checks in their order
    (dict(winsize=0, k1=100.0, k2=10.0, ipr=(80.0, 20.0), max_level=0, bf=1.0, gf=1.0), ValueError,
     r"^Invalid parameter: winsize must be > 0$"),
    (dict(winsize=1, k1=100.0, k2=10.0, ipr=(80.0, 20.0), max_level=0, bf=1.0, gf=1.0), ValueError,
     r"^Invalid parameter: step_size must be > 0 and <= winsize$"),
    (dict(k1=10.0, k2=10.0, ipr=(80.0, 20.0), max_level=0, bf=1.0, gf=1.0), ValueError,
     r"^Invalid parameter: k1 must be < k2$"),
    (dict(ipr=(75.0, 75.0), max_level=0, bf=1.0, gf=1.0), ValueError, r"^Invalid parameter: ipr.0 must be < ipr.1$"),
    (dict(max_level=0, bf=1.0, gf=1.0), ValueError, r"^Invalid parameter: max_level must be >= 1$"),
    (dict(bf=1.0, gf=1.0), ValueError, r"^Invalid parameter: bf must be a finite value > 1$"),
    (dict(bf=float("inf")), ValueError, r"^Invalid parameter: bf must be a finite value > 1$"),
    (dict(bf=float("nan")), ValueError, r"^Invalid parameter: bf must be a finite value > 1$"),
    (dict(gf=1.0), ValueError, r"^Invalid parameter: gf must be a finite value in \(0, 1\)$"),
    (dict(gf=0.0), ValueError, r"^Invalid parameter: gf must be a finite value in \(0, 1\)$"),
    (dict(gf=float("nan")), ValueError, r"^Invalid parameter: gf must be a finite value in \(0, 1\)$"),
    # the names and the setting checks come before the samples are judged too large
    (dict(x=HUGE, opt_mode="Hard"), ValueError, r"^Invalid opt_mode: Hard$"),
    (dict(x=HUGE, k1=100.0, k2=10.0), ValueError, r"^Invalid parameter: k1 must be < k2$"),
    # the core
    (dict(x=HUGE), ValueError, PREFILTER_OVERFLOW),
    # Settings no check refuses, under which soft shrinkage of ordinary samples is NaN: not an overflow.
    (dict(k1=-np.inf, k2=-0.001), ValueError,
     r"^Invalid parameter: k1 -inf and k2 -0.001 give a window the threshold -inf, under which its rebuilt samples "
     r"are not numbers$"),
    (dict(x=np.where(np.arange(600).reshape(2, 300) == 450, np.nan, X)), ValueError,
     r"^Invalid parameter: input contains non-finite values \(NaN or \+/-inf\)$"),
    (dict(x=np.where(np.arange(600).reshape(2, 300) == 7, np.inf, X), winsize=1000), ValueError,
     r"^Invalid parameter: input contains non-finite values \(NaN or \+/-inf\)$"),
]


@pytest.mark.parametrize("arguments, error, text", ATAR_ERRORS)
def test_atar_errors(arguments, error, text):
    arguments = dict(arguments)
    x = arguments.pop("x", X)
    with pytest.raises(error, match=text):
        tessal.atar(x, **arguments)


@pytest.mark.parametrize("arguments, error, text", [
    (dict(x=np.zeros((2, 2, 2)), winsize=-1), OverflowError, r""),
    (dict(mode=None), TypeError, r"^argument 'mode': "),
    (dict(x=np.zeros((2, 2, 2))), ValueError, r"^Input must be 1D or 2D array$"),
    (dict(fs=0.0, mode="Hard"), ValueError, r"^Invalid sampling rate: 0 \(must be > 0\)$"),
    (dict(hp_cutoff=200.0, mode="Hard"), ValueError, r"^Invalid parameter: cutoff_low 200 must be in \(0, 125\)$"),
    (dict(mode="Hard"), ValueError, r"^Invalid mode: Hard$"),
    (dict(x=HUGE, mode="Hard"), ValueError, r"^Invalid mode: Hard$"),
    (dict(x=HUGE, winsize=1), ValueError, r"^Invalid parameter: step_size must be > 0$"),
    (dict(x=HUGE), ValueError, PREFILTER_OVERFLOW),
    (dict(x=np.where(np.arange(600).reshape(2, 300) == 3, np.nan, X)), ValueError,
     r"^Invalid parameter: input contains non-finite values \(NaN or \+/-inf\)$"),
])
def test_atar_adaptive_errors(arguments, error, text):
    arguments = dict(arguments)
    x = arguments.pop("x", X)
    arguments.setdefault("fs", 250.0)
    arguments.setdefault("mode", "soft")
    with pytest.raises(error, match=text):
        tessal.atar_adaptive(x, **arguments)


def test_names_in_any_letter_case():
    base = tessal.atar(X, opt_mode="soft", wavelet="db4")
    np.testing.assert_array_equal(tessal.atar(X, opt_mode="SOFT", wavelet="DB4"), base)
    lin = tessal.atar(X, opt_mode="linatten")
    for name in ("Lin_Atten", "LINATTEN", "lin_atten"):
        np.testing.assert_array_equal(tessal.atar(X, opt_mode=name), lin)
    np.testing.assert_array_equal(tessal.atar(X, opt_mode="ELIM", wavelet="Sym4"),
                                  tessal.atar(X, opt_mode="elim", wavelet="sym4"))
    np.testing.assert_array_equal(tessal.atar_adaptive(X, 250.0, "Lin_Atten", 100),
                                  tessal.atar_adaptive(X, 250.0, "linatten", 100))
    with pytest.raises(ValueError, match="^Invalid opt_mode: \u0130$"):
        tessal.atar(X, opt_mode="\u0130")


def test_arguments_by_position_and_keyword():
    settings = (100, 0.2, "elim", 5.0, 50.0, (20.0, 80.0), 2, 80.0, 3.0, 0.5, 200.0, 1.0, "sym4")
    names = ("winsize", "beta", "opt_mode", "k1", "k2", "ipr", "max_level", "control_c", "bf", "gf", "fs",
             "hp_cutoff", "wavelet")
    by_keyword = tessal.atar(X, **dict(zip(names, settings)))
    np.testing.assert_array_equal(tessal.atar(X, *settings), by_keyword)

    class Pair(tuple):
        pass

    np.testing.assert_array_equal(tessal.atar(X, ipr=Pair((25, 75)), winsize=np.uint8(128), k1=10),
                                  tessal.atar(X))
    np.testing.assert_array_equal(tessal.atar_adaptive(X, 250.0, "soft", 64, 1.0),
                                  tessal.atar_adaptive(x=X, hp_cutoff=1.0, winsize=64, mode="soft", fs=250.0))


# ---- bounded memory and NaN thresholds, in a fresh interpreter with a memory limit ---------------------

# Under AddressSanitizer the address space holds the shadow memory, so the cap is ASan's own largest
# allocation instead of an address-space limit.
SANITIZED = os.environ.get("TESSAL_SANITIZED") == "1"
LIMIT = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=8192"} if SANITIZED else {}
LIMITED = textwrap.dedent(f"""
    import resource
    if not {SANITIZED}:
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
    import numpy as np, tessal, tessal_testing as tt
    r = np.random.default_rng(2)
    x = 20 * r.normal(size=(4, 1000))
    pre = tessal.highpass_filtfilt(x, 0.5, 250.0)
""")


def test_huge_windows_and_depths_allocate_nothing(run_python):
    code = LIMITED + textwrap.dedent("""
        assert np.array_equal(tessal.atar(x, winsize=2 ** 62), pre)
        assert np.array_equal(tessal.atar(x, winsize=2 ** 64 - 1), pre)
        for fs in (1e18, 1e300, float(2 ** 64)):
            assert np.array_equal(tessal.atar_adaptive(x, fs, "soft"), tessal.highpass_filtfilt(x, 0.5, fs))
        # Past the last level that can be split, a deeper tree changes nothing.
        assert np.array_equal(tessal.atar(x, max_level=2 ** 64 - 1), tessal.atar(x, max_level=7))
        assert np.array_equal(tt.atar_core(x, winsize=4, max_level=2 ** 64 - 1), tt.atar_core(x, winsize=4))
        print("ok")
    """)
    assert run_python(code, **LIMIT).strip() == "ok"


def test_nan_thresholds_leave_windows_unchanged(run_python):
    code = LIMITED + textwrap.dedent("""
        nan = float("nan")
        def close(a, b):
            return np.isfinite(a).all() and np.abs(a - b).max() <= 1e-12 * np.abs(b).max()
        for mode in ("soft", "elim", "linatten"):
            # An all-zero signal gives k1 = k2 = 0 and, with IPR 0, a 0 / 0 threshold.
            assert np.array_equal(tessal.atar_adaptive(np.zeros((3, 800)), 250.0, mode), np.zeros((3, 800)))
            # A lone spike: most coefficients of every window are exactly 0, so IPR is 0.
            spike = np.zeros((2, 500))
            spike[:, 250] = 1000.0
            assert close(tt.atar_core(spike, mode=mode, k1=0.0, k2=0.0), spike)
            # NaN settings that pass the checks.
            for settings in (dict(k2=nan), dict(beta=nan), dict(control_c=nan), dict(ipr=(nan, 75.0)),
                             dict(ipr=(25.0, nan))):
                assert close(tessal.atar(x, opt_mode=mode, **settings), pre), (mode, settings)
        print("ok")
    """)
    assert run_python(code, **LIMIT).strip() == "ok"


@pytest.mark.parametrize("call", [lambda y: tessal.atar(y), lambda y: tessal.atar_adaptive(y, 250.0, "soft")],
                         ids=["atar", "atar_adaptive"])
def test_borrowed_samples_are_copied_before_the_lock_is_released(call):
    x = 20 * np.random.default_rng(9).normal(size=(16, 60000))
    expected = call(x.copy())
    assert np.array_equal(overwritten_during(call, x), expected)
    assert not x.any()  # the other thread did run
