"""The channel quality index: compute_qi, get_quality and qi_label."""

import math

import numpy as np
import pytest

import tessal
from quality_reference import quality_reference


def eeg(n_channels, n, fs, line=50.0, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / fs
    alpha = rng.uniform(5, 40, (n_channels, 1)) * np.sin(2 * np.pi * 10 * t)
    hum = rng.uniform(0, 30, (n_channels, 1)) * np.sin(2 * np.pi * line * t)
    offset = rng.normal(0, 2e5, (n_channels, 1))
    return offset + alpha + hum + rng.normal(0, rng.uniform(1, 80, (n_channels, 1)), (n_channels, n))


def assert_matches_reference(got, want):
    qi, labels, metrics = got
    ref_qi, ref_labels, ref_metrics = want
    np.testing.assert_allclose(qi, ref_qi, rtol=1e-9, atol=0)
    for key in ("offset", "main_noise", "line_noise"):
        np.testing.assert_allclose(metrics[key], ref_metrics[key], rtol=1e-9,
                                   atol=1e-9 * np.nanmax(np.abs(ref_metrics[key])))
    near_threshold = np.isclose(ref_qi, 0.55, rtol=1e-9) | np.isclose(ref_qi, 0.85, rtol=1e-9)
    assert [l for l, skip in zip(labels, near_threshold) if not skip] == \
           [l for l, skip in zip(ref_labels, near_threshold) if not skip]


@pytest.mark.parametrize("n_channels, n, fs, line", [
    (8, 5000, 250.0, 50.0),
    (5, 3000, 500.0, 60.0),
    (3, 700, 500.0, 50.0),     # shorter than two seconds: one Welch segment
    (4, 600, 80.0, 50.0),      # no bin strictly between 45 and 65 Hz below Nyquist
    (2, 1001, 256.0, 60.0),
])
def test_against_scipy_reference(n_channels, n, fs, line):
    x = eeg(n_channels, n, fs, line)
    assert_matches_reference(tessal.compute_qi(x, fs), quality_reference(x, fs))


def test_labels_span_the_table():
    rng = np.random.default_rng(5)
    n, fs = 5000, 250.0
    x = np.vstack([rng.normal(0, s, n) for s in (5, 150, 400, 1000)])
    got = tessal.compute_qi(x, fs)
    assert got[1] == ["good", "good", "warn", "bad"]
    assert_matches_reference(got, quality_reference(x, fs))


def test_flat_and_non_finite_channels():
    x = eeg(5, 2000, 250.0)
    x[0] = 0.0
    x[1] = 123.25
    x[2] = -0.0
    x[3, 17] = np.nan
    qi, labels, metrics = tessal.compute_qi(x, 250.0)
    assert qi[0] == 1.0 and labels[0] == "bad"
    assert metrics["offset"][0] == 0.0 and metrics["main_noise"][0] == 0.0 and metrics["line_noise"][0] == 0.0
    assert qi[2] == 1.0 and math.copysign(1.0, metrics["offset"][2]) == -1.0   # the sum of the samples
    assert qi[1] == 1.0 and labels[1] == "bad"
    assert metrics["offset"][1] == pytest.approx(123.25, rel=1e-14)
    assert math.isnan(qi[3]) and labels[3] == "invalid"
    assert np.isfinite(qi[[0, 1, 2, 4]]).all()
    # The NaN in the mean spectrum is never taken as the line frequency, so 50 Hz is used everywhere;
    # the reference reproduces that rule.
    assert_matches_reference((qi, labels, metrics), quality_reference(x, 250.0))
    x[3, 17] = np.inf
    assert tessal.compute_qi(x, 250.0)[1][3] == "invalid"


@pytest.mark.parametrize("n", [2, 3, 4, 9])
def test_short_segments(n):
    x = np.array([[0.0, 10.0, -7.0, 3.0, 12.0, -9.0, 4.0, 1.0, -2.0][:n], [1.0] * n])
    assert_matches_reference(tessal.compute_qi(x, 250.0), quality_reference(x, 250.0))


@pytest.mark.parametrize("args, text", [
    ((np.ones((3, 1)), 250.0), "Data segment too short: 1 samples, minimum required is 2"),
    ((np.ones((3, 10)), 0.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((np.ones((3, 10)), -1.5), "Invalid sampling rate: -1.5 (must be > 0)"),
    ((np.ones((3, 10)), math.nan), "Invalid sampling rate: NaN (must be > 0)"),
    ((np.ones((3, 10)), math.inf), "Invalid sampling rate: inf (must be > 0)"),
    ((np.ones((2, 0)), 250.0), "Input array must be non-empty, got shape [2, 0]"),
    ((np.ones((2, 2, 2)), 250.0), "Input must be 1D or 2D array"),
])
def test_failures(args, text):
    for fn in (tessal.compute_qi, tessal.get_quality):
        with pytest.raises(ValueError) as info:
            fn(*args)
        assert str(info.value) == text


def test_sampling_rate_too_low_for_the_high_pass():
    with pytest.raises(ValueError) as info:
        tessal.compute_qi(np.random.default_rng(1).normal(size=(2, 50)), 1.0)
    assert str(info.value).startswith("Invalid parameter: cutoff_low 0.5 ")
    with pytest.raises(TypeError, match="^argument 'fs': "):
        tessal.compute_qi(np.ones(10), "250")
    with pytest.raises(TypeError, match="^argument 'eeg_segment': "):
        tessal.get_quality([1.0, 2.0], 250.0)


def test_volts_and_microvolts():
    x = eeg(4, 3000, 250.0)
    in_volts = x * 1e-6
    qi_v, labels_v, metrics_v = tessal.get_quality(in_volts, 250.0)
    qi_u, labels_u, metrics_u = tessal.compute_qi(in_volts * 1e6, 250.0)
    np.testing.assert_allclose(qi_v, qi_u, rtol=1e-9)
    for key in metrics_u:
        np.testing.assert_allclose(metrics_v[key], metrics_u[key], rtol=1e-9)
    assert labels_v == labels_u
    assert_matches_reference((qi_v, labels_v, metrics_v), quality_reference(in_volts, 250.0, scale=1e6))


def test_result_types():
    qi, labels, metrics = tessal.compute_qi(eeg(1, 800, 250.0)[0], 250.0)
    assert isinstance(qi, np.ndarray) and qi.shape == (1,) and qi.dtype == np.float64
    assert isinstance(labels, list) and len(labels) == 1 and type(labels[0]) is str
    assert type(metrics) is dict and list(metrics) == ["offset", "main_noise", "line_noise"]
    assert all(v.shape == (1,) and v.dtype == np.float64 for v in metrics.values())
    result = tessal.get_quality(np.ones((2, 10)), 250.0)
    assert type(result) is tuple and len(result) == 3


@pytest.mark.parametrize("value, label", [
    (math.nan, "invalid"), (math.inf, "invalid"), (-math.inf, "invalid"), (-1.0, "good"), (0.0, "good"),
    (0.5499999999999999, "good"), (0.55, "warn"), (0.8499999999999999, "warn"), (0.85, "bad"), (1.0, "bad"),
    (7, "bad"),
])
def test_qi_label(value, label):
    assert tessal.qi_label(value) == label
    assert tessal.qi_label(qi_value=value) == label


def test_docstrings():
    assert tessal.compute_qi.__doc__ == ("Computes the EEG quality index (QI) for a segment.\n"
                                         "Input unit: uV")
    doc = tessal.get_quality.__doc__
    assert doc.startswith("Computes EEG quality index for a segment.\n\nParameters\n----------\n")
    assert "volts" in doc and "microvolts" in doc and "\nReturns\n-------\n" in doc
    assert tessal.qi_label.__doc__ == "Map the QI value to a label."


def test_qi_label_argument_errors():
    with pytest.raises(TypeError, match="^argument 'qi_value': must be real number, not str$"):
        tessal.qi_label("0.5")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'qi_value'"):
        tessal.qi_label()


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = (
        "import numpy as np, tessal\n"
        "x = np.random.default_rng(4).normal(0, 30, (37, 3000))\n"
        "qi, labels, m = tessal.compute_qi(x, 250.0)\n"
        "print(qi.tobytes().hex(), labels, [v.tobytes().hex() for v in m.values()])\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)
