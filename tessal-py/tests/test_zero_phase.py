"""Zero-phase filtering of every channel: highpass_filtfilt and notch_filtfilt against scipy.signal."""

import math

import numpy as np
import pytest
import scipy.signal as ss

import tessal
from layouts import layouts
from docstring_layout import layout
from sections import designed_sos, notch_sos

rng = np.random.default_rng(11)


def noisy(shape, fs=250.0):
    """Unit-scale test signals: line noise, a slow wave, a small offset and white noise."""
    shape = (shape,) if isinstance(shape, int) else shape
    t = np.arange(shape[-1]) / fs
    base = 0.5 * np.sin(2 * np.pi * 50.0 * t) + 0.3 * np.sin(2 * np.pi * 3.0 * t) + 0.2
    return base + 0.5 * rng.normal(size=shape)


def highpass_reference(x, cutoff, fs):
    n = x.shape[-1]
    sos = ss.butter(2, cutoff, "highpass", fs=fs, output="sos")
    return ss.sosfiltfilt(sos, x, axis=-1, padtype="odd", padlen=min(n - 1, 9))


@pytest.mark.parametrize("fs, cutoff", [(250.0, 0.1), (250.0, 0.5), (250.0, 1.0), (250.0, 30.0), (250.0, 120.0),
                                        (500.0, 1.0), (1000.0, 1.0)])
@pytest.mark.parametrize("n", [4, 5, 9, 10, 11, 100, 4000])
def test_highpass_matches_scipy(fs, cutoff, n):
    x = noisy((3, n), fs)
    np.testing.assert_allclose(tessal.highpass_filtfilt(x, cutoff, fs), highpass_reference(x, cutoff, fs),
                               rtol=0, atol=1e-10)


def zero_phase_in_extended_precision(sos, x):
    """The forward-backward pass with its steady-state starts, transcribed in long double."""
    sos, x = sos.astype(np.longdouble), x.astype(np.longdouble)
    n = len(x)
    p = min(n - 1, 9 * len(sos))
    extended = np.concatenate([2 * x[0] - x[p:0:-1], x, 2 * x[-1] - x[-2:-p - 2:-1]])

    def forward(values):
        v, states = values[0], []
        for b0, b1, b2, _, a1, a2 in sos:
            g = (b0 + b1 + b2) / (1 + a1 + a2)
            states.append([v * (g - b0), v * (b2 - a2 * g)])
            v = v * g
        out = np.empty_like(values)
        for i, value in enumerate(values):
            for state, (b0, b1, b2, _, a1, a2) in zip(states, sos):
                y = b0 * value + state[0]
                state[0], state[1] = b1 * value - a1 * y + state[1], b2 * value - a2 * y
                value = y
            out[i] = value
        return out

    return forward(forward(extended)[::-1])[::-1][p:p + n].astype(np.float64)


@pytest.mark.parametrize("cutoff, fs", [(0.1, 250.0), (0.3, 1000.0)])
def test_highpass_at_a_tiny_cutoff_ratio(cutoff, fs):
    # With a large offset the start states are ill-conditioned (1 + a1 + a2 is about 1e-5): SciPy's
    # linear solve for them is off by up to about 2e-10 here, the closed-form start is not. The
    # double-precision recursion itself drifts by up to about 2e-11 over such signals (their last
    # bits differ between processors, NumPy's sine being vectorised), hence the bound.
    x = noisy(600, fs) * 10 + 10.0
    want = zero_phase_in_extended_precision(designed_sos(2, fs, cutoff, None, "highpass"), x)
    np.testing.assert_allclose(tessal.highpass_filtfilt(x, cutoff, fs), want, rtol=0, atol=5e-11)


@pytest.mark.parametrize("f0, fs, q", [(50.0, 250.0, 30.0), (60.0, 500.0, 30.0), (50.0, 250.0, 5.0),
                                       (10.0, 250.0, 100.0), (124.0, 250.0, 30.0), (0.5, 250.0, 30.0)])
@pytest.mark.parametrize("n", [4, 7, 10, 100, 3000])
def test_notch_matches_one_section_sosfiltfilt(f0, fs, q, n):
    x = noisy((2, n), fs)
    sos = notch_sos(f0, fs, q)
    reference = ss.sosfiltfilt(sos, x, axis=-1, padtype="odd", padlen=min(n - 1, 9))
    np.testing.assert_allclose(tessal.notch_filtfilt(x, f0, fs, q), reference, rtol=0, atol=1e-10)


def test_notch_default_q_and_removal():
    fs = 250.0
    t = np.arange(5000) / fs
    hum = np.sin(2 * np.pi * 50.0 * t)
    signal = np.sin(2 * np.pi * 7.0 * t)
    out = tessal.notch_filtfilt(signal + hum, 50.0, fs)
    np.testing.assert_array_equal(out, tessal.notch_filtfilt(signal + hum, 50.0, fs, q=30.0))
    assert np.max(np.abs(out - signal)[500:-500]) < 0.01


@pytest.mark.parametrize("n", [1, 2, 3])
def test_short_rows(n):
    x = noisy((2, n))
    # The notch runs one causal pass from zero state; the high-pass returns such rows unchanged.
    np.testing.assert_array_equal(tessal.notch_filtfilt(x, 50.0, 250.0), ss.sosfilt(notch_sos(50.0, 250.0, 30.0), x))
    np.testing.assert_array_equal(tessal.highpass_filtfilt(x, 1.0, 250.0), x)
    np.testing.assert_array_equal(tessal.highpass_filtfilt(x, -1.0, 250.0), x)


def test_constant_rows_have_no_transient():
    x = np.full((2, 300), 4.5)
    np.testing.assert_allclose(tessal.notch_filtfilt(x, 50.0, 250.0), x, atol=1e-12)
    np.testing.assert_allclose(tessal.highpass_filtfilt(x, 1.0, 250.0), 0.0, atol=1e-12)


FUNCTIONS = [lambda x: tessal.highpass_filtfilt(x, 1.0, 250.0), lambda x: tessal.notch_filtfilt(x, 50.0, 250.0)]


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_shapes_layouts_and_rows(fn):
    x = noisy((5, 301))
    want = fn(x)
    assert want.shape == (5, 301) and want.dtype == np.float64
    for name, arr in layouts(x):
        before = np.array(arr)
        np.testing.assert_array_equal(fn(arr), want, err_msg=name)
        np.testing.assert_array_equal(arr, before, err_msg=name)  # the input is never written
    one = fn(x[0])
    assert one.shape == (301,)
    np.testing.assert_array_equal(one, want[0])
    assert fn(x[:1]).shape == (1, 301)
    # Three rows run on the calling thread, four and more on the pool: the same values per row.
    np.testing.assert_array_equal(fn(x[:3]), want[:3])
    np.testing.assert_array_equal(fn(x[1:5]), want[1:5])


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = ("import numpy as np, tessal\n"
            "x = np.random.default_rng(3).normal(size=(9, 2000))\n"
            "h = tessal.highpass_filtfilt(x, 0.5, 250.0); n = tessal.notch_filtfilt(x, 50.0, 250.0)\n"
            "import hashlib; print(hashlib.sha256(h.tobytes() + n.tobytes()).hexdigest())\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)


INF = math.inf
NAN = math.nan
ERRORS = [
    (lambda x: tessal.notch_filtfilt(x, 125.0, 250.0),
     "Invalid parameter: f0 125 must be between 0 and Nyquist (fs/2 = 125)"),
    (lambda x: tessal.notch_filtfilt(x, -1.0, 250.0),
     "Invalid parameter: f0 -1 must be between 0 and Nyquist (fs/2 = 125)"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, 0.0), "Invalid parameter: f0 50 must be between 0 and Nyquist (fs/2 = 0)"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, -INF),
     "Invalid parameter: f0 50 must be between 0 and Nyquist (fs/2 = -inf)"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, 250.0, 0.0), "Invalid parameter: q must be > 0"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, INF, -1.0), "Invalid parameter: q must be > 0"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, INF), "Invalid sampling rate: inf (must be > 0)"),
    (lambda x: tessal.notch_filtfilt(x, NAN, 250.0), "Invalid parameter: Biquad coefficients must all be finite"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, NAN), "Invalid parameter: Biquad coefficients must all be finite"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, 250.0, NAN), "Invalid parameter: Biquad coefficients must all be finite"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, 250.0, 1e-320),
     "Invalid parameter: Biquad coefficients must all be finite"),
    (lambda x: tessal.highpass_filtfilt(x, -1.0, 250.0), "Invalid parameter: cutoff_low -1 must be in (0, 125)"),
    (lambda x: tessal.highpass_filtfilt(x, 125.0, 250.0), "Invalid parameter: cutoff_low 125 must be in (0, 125)"),
    (lambda x: tessal.highpass_filtfilt(x, NAN, 250.0), "Invalid parameter: cutoff_low NaN must be in (0, 125)"),
    (lambda x: tessal.highpass_filtfilt(x, 1.0, 0.0), "Invalid sampling rate: 0 (must be > 0)"),
    (lambda x: tessal.highpass_filtfilt(x, 1.0, INF), "Invalid sampling rate: inf (must be > 0)"),
    (lambda x: tessal.highpass_filtfilt(x, 1.0, -250.0), "Invalid sampling rate: -250 (must be > 0)"),
]


@pytest.mark.parametrize("call, text", ERRORS)
def test_error_texts(call, text):
    for x in (noisy(10), noisy((5, 10))):
        with pytest.raises(ValueError) as info:
            call(x)
        assert str(info.value) == text


def test_argument_and_shape_errors():
    x = noisy((2, 10))
    with pytest.raises(TypeError, match=r"^argument 'q': "):
        tessal.notch_filtfilt(x, 50.0, 250.0, None)
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        tessal.highpass_filtfilt(x.tolist(), 1.0, 250.0)
    with pytest.raises(TypeError, match=r"^argument 'fs': "):
        tessal.highpass_filtfilt(np.ones((0,)), 1.0, "250")  # type errors come before shape errors
    with pytest.raises(ValueError, match=r"^Input array must be non-empty, got shape \[2, 0\]$"):
        tessal.notch_filtfilt(np.ones((2, 0)), 50.0, 250.0)
    with pytest.raises(ValueError, match=r"^Input must be 1D or 2D array$"):
        tessal.highpass_filtfilt(np.ones((2, 2, 4)), 1.0, 250.0)
    np.testing.assert_array_equal(tessal.notch_filtfilt(x, 50, 250, q=30), tessal.notch_filtfilt(x, 50.0, 250.0))


@pytest.mark.parametrize("fn, summary, parameters", [
    (tessal.notch_filtfilt, "Apply a notch filter using forward-backward (zero-phase) filtering.",
     ["x", "f0", "fs", "q"]),
    (tessal.highpass_filtfilt, "Apply a highpass filter using forward-backward (zero-phase) filtering.",
     ["x", "cutoff", "fs"]),
])
def test_docstrings(fn, summary, parameters):
    assert layout(fn.__doc__) == (summary, parameters, True)
