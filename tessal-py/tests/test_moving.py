"""Exponential moving filters: ema, ewmd and ewms against direct float64 transcriptions."""

import math

import numpy as np
import pytest
import scipy.signal

import tessal
from layouts import layouts

rng = np.random.default_rng(13)
SIGNAL = rng.normal(size=(5, 300)) * 4.0 + np.arange(5)[:, None] * 10.0


# CPython rounds every float operation once, so these loops are bit-exact references.
def ema_reference(row, alpha):
    beta = 1.0 - alpha
    out = [row[0]]
    for x in row[1:]:
        out.append(beta * out[-1] + alpha * x)
    return out


def ewmd_reference(row, alpha):
    beta = 1.0 - alpha
    m = row[0]
    out = [row[0] - row[0]]
    for x in row[1:]:
        m = beta * m + alpha * x
        out.append(x - m)
    return out


def ewms_reference(row, alpha):
    beta = 1.0 - alpha
    m, v = row[0], 0.0
    out = [0.0]
    for x in row[1:]:
        m = beta * m + alpha * x
        d = x - m
        v = beta * v + alpha * (d * d)
        out.append(d / (math.sqrt(v) + 1e-9))
    return out


FILTERS = {
    "ema": (tessal.ema, ema_reference),
    "ewmd": (tessal.ewmd, ewmd_reference),
    "ewms": (tessal.ewms, ewms_reference),
}


def reference(name, x, alpha):
    ref = FILTERS[name][1]
    rows = np.atleast_2d(x)
    out = np.array([ref([float(v) for v in row], alpha) for row in rows])
    return out.reshape(x.shape)


@pytest.mark.parametrize("name, summary", [
    ("ema", "Applies an Exponential Moving Average (EMA) filter."),
    ("ewmd", "Applies Exponential Moving Demean (EWMD)."),
    ("ewms", "Applies Exponential Moving Standardize (EWMS)."),
])
def test_docstrings(name, summary):
    doc = FILTERS[name][0].__doc__
    assert doc.startswith(summary + "\n\nParameters\n----------\n") and "\nReturns\n-------\n" in doc


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("alpha", [1.0, 0.5, 0.1, 0.013, 5e-324])
def test_against_the_recurrences(name, alpha):
    fn = FILTERS[name][0]
    for x in (SIGNAL[:3], SIGNAL, SIGNAL[2]):   # calling thread, pool, 1D
        out = fn(x, alpha)
        assert out.shape == x.shape and out.dtype == np.float64
        np.testing.assert_array_equal(out, reference(name, x, alpha))


def test_ema_against_lfilter():
    alpha = 0.05
    for row in SIGNAL:
        zi = [(1 - alpha) * row[0]]
        expected = scipy.signal.lfilter([alpha], [1.0, -(1.0 - alpha)], row, zi=zi)[0]
        np.testing.assert_allclose(tessal.ema(row, alpha), expected, rtol=1e-14)
    np.testing.assert_array_equal(tessal.ewmd(SIGNAL, 0.2), SIGNAL - tessal.ema(SIGNAL, 0.2))


@pytest.mark.parametrize("name", FILTERS)
def test_edge_values(name):
    fn = FILTERS[name][0]
    one = fn(np.array([7.5]), 0.3)
    np.testing.assert_array_equal(one, [7.5] if name == "ema" else [0.0])
    x = SIGNAL[1]
    np.testing.assert_array_equal(fn(x, 1), x if name == "ema" else np.zeros_like(x))
    np.testing.assert_array_equal(fn(np.zeros((2, 50)), 0.4), np.zeros((2, 50)))
    assert fn(SIGNAL[:1], 0.5).shape == (1, SIGNAL.shape[1])


@pytest.mark.parametrize("name", FILTERS)
def test_non_finite_samples_stay_in_their_row(name):
    fn = FILTERS[name][0]
    x = SIGNAL[:4].copy()
    x[1, 5] = np.nan
    x[2, 0] = np.nan
    x[3, 0] = np.inf
    out = fn(x, 0.25)
    np.testing.assert_array_equal(out[0], fn(SIGNAL[0], 0.25))
    assert not np.isnan(out[1, :5]).any() and np.isnan(out[1, 5:]).all()
    assert np.isnan(out[2, 1:]).all()
    assert out[2, 0] == 0.0 if name == "ewms" else np.isnan(out[2, 0])
    first_inf = {"ema": np.inf, "ewmd": np.nan, "ewms": 0.0}[name]
    np.testing.assert_array_equal(out[3, :1], [first_inf])


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("alpha", [0.0, -0.0, -0.5, 1.5, 1.0000000000000002, math.inf, -math.inf, math.nan])
def test_alpha_outside_the_range(name, alpha):
    with pytest.raises(ValueError) as info:
        FILTERS[name][0](SIGNAL, alpha)
    assert str(info.value) == "Invalid parameter: alpha must be in (0, 1]"


@pytest.mark.parametrize("name", FILTERS)
def test_argument_errors(name):
    fn = FILTERS[name][0]
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        fn(SIGNAL, "0.5")
    with pytest.raises(OverflowError):
        fn(SIGNAL, 10 ** 400)
    with pytest.raises(TypeError, match="^argument 'x': "):
        fn(SIGNAL.astype(np.float32), 0.5)
    with pytest.raises(ValueError) as info:
        fn(np.ones((3, 0)), 0.5)
    assert str(info.value) == "Input array must be non-empty, got shape [3, 0]"
    with pytest.raises(ValueError, match="^Input must be 1D or 2D array$"):
        fn(np.ones((2, 2, 2)), 0.5)


@pytest.mark.parametrize("name", FILTERS)
def test_layouts_and_input_unchanged(name):
    fn = FILTERS[name][0]
    x = SIGNAL[:4]
    expected = fn(np.ascontiguousarray(x), 0.3)
    for layout, view in layouts(x):
        before = view.copy()
        np.testing.assert_array_equal(fn(view, 0.3), expected, err_msg=layout)
        np.testing.assert_array_equal(view, before, err_msg=layout)


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = (
        "import hashlib, numpy as np, tessal\n"
        "x = np.random.default_rng(3).normal(size=(37, 1001))\n"
        "h = hashlib.sha256()\n"
        "for f in (tessal.ema, tessal.ewmd, tessal.ewms):\n"
        "    h.update(f(x, 0.07).tobytes())\n"
        "print(h.hexdigest())\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)
