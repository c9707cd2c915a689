"""Statistics, detrending, re-referencing and trapz."""

import math

import numpy as np
import pytest

import tessal
from layouts import layouts

rng = np.random.default_rng(7)
SIGNAL = rng.normal(size=(5, 257)) * 10 + np.arange(5)[:, None]
SIGNAL_FNS = [tessal.demean, tessal.detrend, tessal.common_average_reference,
              lambda x: tessal.rereference_to_channel(x, 0)]
ROW_FNS = {
    "mean": tessal.mean,
    "std_dev": tessal.std_dev,
    "demean": tessal.demean,
    "detrend": tessal.detrend,
    "rereference_to_channel": lambda x: tessal.rereference_to_channel(x, 0),
}


def sequential_mean(row):
    s = -0.0
    for v in row:
        s += v
    return s / len(row)


@pytest.mark.parametrize("fn, summary", [
    (tessal.mean, "Computes the mean for each channel.\n\n"),
    (tessal.std_dev, "Computes the standard deviation for each channel.\n\n"),
    (tessal.demean, "Remove the mean from each channel.\n\n"),
    (tessal.detrend, "Remove the linear trend from each channel.\n\n"),
    (tessal.common_average_reference, "Apply Common Average Reference (CAR) spatial filtering.\n"
                                      "Subtracts the mean across all channels at each time point.\n\n"),
    (tessal.rereference_to_channel, "Re-reference a 2D signal to a single channel by row index.\n\n"),
])
def test_docstrings(fn, summary):
    doc = fn.__doc__
    assert doc.startswith(summary)
    assert "\nParameters\n----------\n" in doc and "\nReturns\n-------\n" in doc
    if fn is tessal.rereference_to_channel:   # a paragraph between the summary and the sections
        assert "``ref_index``" in doc and "all-zero" in doc.split("Parameters")[0]


def test_against_numpy():
    x = SIGNAL
    np.testing.assert_allclose(tessal.mean(x), x.mean(axis=1), rtol=1e-14, atol=1e-13)
    np.testing.assert_allclose(tessal.std_dev(x), x.std(axis=1, ddof=1), rtol=1e-13)
    np.testing.assert_allclose(tessal.demean(x), x - x.mean(axis=1, keepdims=True), atol=1e-12)
    t = np.arange(x.shape[1])
    fit = np.polynomial.polynomial.polyfit(t, x.T, 1)
    trend = fit[0][:, None] + fit[1][:, None] * t
    np.testing.assert_allclose(tessal.detrend(x), x - trend, atol=1e-11)
    np.testing.assert_allclose(tessal.common_average_reference(x), x - x.mean(axis=0), atol=1e-12)
    np.testing.assert_array_equal(tessal.rereference_to_channel(x, 3), x - x[3])


def test_sums_run_in_index_order():
    # Values whose sum depends on the order of additions.
    row = np.array([1e16, 1.0, -1e16, 1.0, 3.0, 1e-3] * 5)
    assert tessal.mean(row) == sequential_mean(row)
    m = sequential_mean(row)
    q = -0.0
    for v in row:
        q += (v - m) ** 2
    assert tessal.std_dev(row) == math.sqrt(q / (len(row) - 1))


def test_mean_and_std_dev_results():
    v = np.array([1.0, 2.0, 4.0])
    assert type(tessal.mean(v)) is float and tessal.mean(v) == 7 / 3
    assert type(tessal.mean(v.reshape(1, 3))) is float
    np.testing.assert_array_equal(tessal.mean(v.reshape(3, 1)), v)
    assert tessal.std_dev(np.array([1.0, 2.0, 3.0, 4.0])) == math.sqrt(5 / 3)
    assert math.isnan(tessal.std_dev(np.array([3.0])))
    assert np.isnan(tessal.std_dev(np.ones((2, 1)))).all()
    neg_zero = tessal.mean(np.array([-0.0, -0.0]))
    assert neg_zero == 0.0 and math.copysign(1.0, neg_zero) == -1.0


def test_non_finite_rows():
    x = np.array([[1.0, np.nan, 3.0], [np.inf, -np.inf, 1.0], [1e308, 1e308, 1e308], [1.0, 2.0, 6.0]])
    out = tessal.demean(x)
    np.testing.assert_array_equal(out[:3], x[:3])  # non-finite means leave the row as it was
    np.testing.assert_array_equal(out[3], [-2.0, -1.0, 3.0])
    d = tessal.detrend(x)
    assert np.isnan(d[0]).all()
    np.testing.assert_allclose(d[3], x[3] - np.polyval(np.polyfit([0, 1, 2], x[3], 1), [0, 1, 2]), atol=1e-14)


def test_detrend_edge_cases():
    line = 3.0 + 0.25 * np.arange(100.0)
    np.testing.assert_allclose(tessal.detrend(line), 0.0, atol=1e-12)
    np.testing.assert_array_equal(tessal.detrend(np.array([5.0])), [5.0])
    np.testing.assert_allclose(tessal.detrend(np.array([2.0, 7.0])), [0.0, 0.0], atol=1e-15)


def test_re_referencing():
    np.testing.assert_array_equal(tessal.common_average_reference(np.array([[1.0, 2.0], [3.0, 6.0]])),
                                  [[-1.0, -2.0], [1.0, 2.0]])
    one = np.array([1.0, 5.0, -2.0])
    out = tessal.common_average_reference(one)
    assert out.shape == one.shape and out is not one
    np.testing.assert_array_equal(out, one)
    np.testing.assert_array_equal(tessal.common_average_reference(one[None, :]), one[None, :])
    np.testing.assert_allclose(tessal.common_average_reference(SIGNAL).sum(axis=0), 0.0, atol=1e-12)
    np.testing.assert_array_equal(tessal.rereference_to_channel(one, 0), np.zeros(3))
    x = SIGNAL[:4]
    out = tessal.rereference_to_channel(x, 3)
    np.testing.assert_array_equal(out[3], 0.0)
    np.testing.assert_array_equal(out[0], x[0] - x[3])
    with pytest.raises(ValueError) as info:
        tessal.rereference_to_channel(x, 4)
    assert str(info.value) == "Invalid parameter: reference channel index 4 is out of range for 4 channels"
    with pytest.raises(OverflowError):
        tessal.rereference_to_channel(x, -1)


@pytest.mark.parametrize("y, x, expected", [
    ([1.0, 2.0, 3.0], [0.0, 1.0, 2.0], 4.0),
    ([1.0], [0.0], 0.0),
    ([1.0, 2.0], [0.0, 1.0, 2.0], 0.0),
    ([1.0, 1.0, 1.0], [2.0, 1.0, 0.0], -2.0),
])
def test_trapz(y, x, expected):
    assert tessal.trapz(np.array(y), np.array(x)) == expected


def test_trapz_shapes():
    y = np.array([1.0, 2.0, 3.0])
    assert tessal.trapz(y[None, :], y[:, None]) == np.trapz(y, y)
    with pytest.raises(TypeError, match="argument 'y'"):
        tessal.trapz([1.0, 2.0], y)
    with pytest.raises(ValueError, match=r"^Expected 1D array, got shape \[2, 3\]$"):
        tessal.trapz(np.ones((2, 3)), y)


@pytest.mark.parametrize("shape, text", [
    ((), "Input must be 1D or 2D array"),
    ((2, 3, 4), "Input must be 1D or 2D array"),
    ((0,), "Input array must be non-empty, got shape [0]"),
    ((2, 0), "Input array must be non-empty, got shape [2, 0]"),
    ((0, 5), "Input array must be non-empty, got shape [0, 5]"),
])
def test_shape_errors(shape, text):
    for fn in [tessal.mean, tessal.std_dev, *SIGNAL_FNS]:
        with pytest.raises(ValueError) as info:
            fn(np.ones(shape))
        assert str(info.value) == text


@pytest.mark.parametrize("shape, text", [
    ((), "Expected 1D array, got shape []"),
    ((0,), "Expected 1D array, got shape [0]"),
    ((1, 0), "Expected 1D array, got shape [1, 0]"),
    ((0, 1), "Expected 1D array, got shape [0, 1]"),
    ((2, 5), "Expected 1D array, got shape [2, 5]"),
    ((1, 1, 5), "Expected 1D array, got shape [1, 1, 5]"),
])
def test_vector_shape_errors(shape, text):
    with pytest.raises(ValueError) as info:
        tessal.trapz(np.ones(shape), np.ones(3))
    assert str(info.value) == text


@pytest.mark.parametrize("fn", [tessal.mean, tessal.std_dev, *SIGNAL_FNS])
def test_layouts_give_identical_results_and_inputs_stay_unchanged(fn):
    x = SIGNAL[:3]
    reference = fn(np.ascontiguousarray(x))
    for name, view in layouts(x):
        before = view.copy()
        np.testing.assert_array_equal(fn(view), reference, err_msg=name)
        np.testing.assert_array_equal(view, before, err_msg=name)


def test_results_keep_the_inputs_dimensionality():
    for fn in SIGNAL_FNS:
        assert fn(SIGNAL[0]).shape == (SIGNAL.shape[1],)
        assert fn(SIGNAL[:1]).shape == (1, SIGNAL.shape[1])
        out = fn(SIGNAL)
        assert out.flags.c_contiguous and out.flags.writeable and out.base is not None


@pytest.mark.parametrize("name", ROW_FNS)
def test_channels_give_the_same_bits_on_the_pool(name):
    fn = ROW_FNS[name]
    three = fn(SIGNAL[:3])
    five = fn(SIGNAL)
    np.testing.assert_array_equal(np.asarray(five)[:3], three)


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = (
        "import hashlib, numpy as np, tessal\n"
        "x = np.random.default_rng(3).normal(size=(37, 1001))\n"
        "h = hashlib.sha256()\n"
        "for f in (tessal.mean, tessal.std_dev, tessal.demean, tessal.detrend, tessal.common_average_reference):\n"
        "    h.update(np.ascontiguousarray(f(x)).tobytes())\n"
        "h.update(tessal.rereference_to_channel(x, 5).tobytes())\n"
        "print(h.hexdigest())\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)
