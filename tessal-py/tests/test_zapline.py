"""ZapLine (dss_line) against a NumPy transcription, its edge cases and its errors."""

import numpy as np
import pytest

import line_noise_reference as ref
import tessal

rng = np.random.default_rng(21)


def contaminated(n_channels, n, fs=250.0, line=50.0, amplitude=3.0):
    """Unit white noise plus one line source (fundamental and first harmonic) mixed into every channel."""
    t = np.arange(n) / fs
    source = amplitude * np.sin(2 * np.pi * line * t + 0.3) + 0.5 * amplitude * np.sin(2 * np.pi * 2 * line * t + 1.1)
    gains = rng.uniform(0.5, 1.5, n_channels)[:, None]
    return rng.normal(size=(n_channels, n)) + gains * source


def assert_relative(ours, reference, rtol):
    assert ours.shape == reference.shape
    scale = np.abs(reference).max()
    assert np.abs(ours - reference).max() <= rtol * scale


# (channels, samples, srate, fline, nremove, blocksize)
CASES = [
    (12, 7500, 250.0, 50.0, 4, None),     # three default blocks of 2500
    (12, 6250, 250.0, 50.0, 4, 2500),     # 2.5 blocks: the half block is cleaned but not analysed
    (12, 1000, 250.0, 50.0, 4, None),     # one block of the whole record
    (12, 7500, 250.0, 60.0, 4, 2000),     # a fractional period (T = 4.1667)
    (12, 7500, 250.0, 50.0, 0, 1500),     # nremove 0 removes one component
    (12, 7500, 250.0, 50.0, 1, 1500),
    (12, 7500, 250.0, 50.0, 100, 1500),   # more than there are: all of them
    (16, 10000, 500.0, 50.0, 4, 1777),    # five harmonics, an odd block length
    (10, 5000, 250.0, 49.3, 3, 999),
    (1, 3000, 250.0, 50.0, 4, None),      # one channel
    (3, 4000, 1000.0, 60.0, 2, 800),
]


@pytest.mark.parametrize("n_channels, n, srate, fline, nremove, blocksize", CASES)
def test_matches_transcription(n_channels, n, srate, fline, nremove, blocksize):
    x = contaminated(n_channels, n, srate, fline if fline < srate / 4 else 50.0)
    kwargs = {} if blocksize is None else {"blocksize": blocksize}
    ours = tessal.dss_line(x, srate, fline, nremove, **kwargs)
    assert_relative(ours, ref.dss_line(x, srate, fline, nremove, blocksize), 1e-8)


def test_nremove_clamps_to_the_components():
    x = contaminated(6, 3000)
    assert np.array_equal(tessal.dss_line(x, 250.0, 50.0, 0), tessal.dss_line(x, 250.0, 50.0, 1))
    assert np.array_equal(tessal.dss_line(x, 250.0, 50.0, 6), tessal.dss_line(x, 250.0, 50.0, 2 ** 64 - 1))


def test_default_blocksize_is_ten_seconds_truncated():
    x = contaminated(4, 6000, 250.7)
    ours = tessal.dss_line(x, 250.7, 50.0)
    assert np.array_equal(ours, tessal.dss_line(x, 250.7, 50.0, blocksize=2507))
    assert np.array_equal(ours, tessal.dss_line(x, 250.7, 50.0, 4, None))
    assert not np.array_equal(ours, tessal.dss_line(x, 250.7, 50.0, blocksize=2508))


def test_shapes_and_the_callers_array():
    x = contaminated(1, 2000)
    before = x.copy()
    out = tessal.dss_line(x[0], 250.0, 50.0)
    assert out.shape == (1, 2000)
    assert np.array_equal(out, tessal.dss_line(x, 250.0, 50.0))
    assert np.array_equal(x, before)
    # Samples given in column-major order are read in logical order.
    y = contaminated(5, 3000)
    assert np.array_equal(tessal.dss_line(np.asfortranarray(y), 250.0, 50.0), tessal.dss_line(y, 250.0, 50.0))


def test_channel_offsets_are_removed():
    x = rng.normal(size=(4, 5000)) + 100.0
    out = tessal.dss_line(x, 250.0, 50.0)
    assert np.all(np.abs(out.mean(axis=1)) < 0.05)


def test_period_longer_than_the_record_still_works():
    # One channel, blocks of one sample, and a line period of twice the record (H = n).
    x = rng.normal(size=100)
    out = tessal.dss_line(x, 250.0, 1.25, blocksize=0)
    assert out.shape == (1, 100) and np.all(np.isfinite(out))
    assert_relative(out, ref.dss_line(x, 250.0, 1.25, 4, 0), 1e-8)


NON_FINITE = "Invalid parameter: ZapLine: input contains NaN or infinite values"


def test_one_nan_sample_fails_instead_of_spoiling_every_channel():
    x = np.random.default_rng(0).standard_normal((16, 5000)); x[3, 1234] = np.nan
    with pytest.raises(ValueError) as info:
        tessal.dss_line(x, 250.0, 50.0)
    assert str(info.value) == NON_FINITE


def test_output_overflow_from_finite_samples_fails():
    # Rows after the last whole block take no part in the covariances, and a pair of opposite values
    # leaves the channel mean alone, so the covariances stay finite; the component time courses
    # there overflow their sums of squares, and the fit on them is NaN.
    x = rng.normal(size=(12, 6250))
    x[3, 6000], x[3, 6100] = 1e200, -1e200
    with pytest.raises(ValueError) as info:
        tessal.dss_line(x, 250.0, 50.0, 4, 2500)
    assert str(info.value) == "Invalid parameter: ZapLine: input values are too large (the cleaned channels overflow)"
    x[3, 6000], x[3, 6100] = 1e150, -1e150
    assert np.isfinite(tessal.dss_line(x, 250.0, 50.0, 4, 2500)).all()


ERRORS = [
    ((np.ones((2, 10)), 0.0, 50.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((np.ones((2, 10)), np.nan, np.nan), "Invalid sampling rate: NaN (must be > 0)"),
    ((np.ones((2, 10)), -250.0, 50.0), "Invalid sampling rate: -250 (must be > 0)"),
    ((np.ones((2, 10)), 250.0, 125.0), "Invalid parameter: line frequency 125 must be in (0, fs/2)"),
    ((np.ones((2, 10)), 250.0, 0.0), "Invalid parameter: line frequency 0 must be in (0, fs/2)"),
    ((np.ones((2, 10)), 250.0, -50.0), "Invalid parameter: line frequency -50 must be in (0, fs/2)"),
    ((np.ones((2, 10)), 250.0, np.nan), "Invalid parameter: line frequency NaN must be in (0, fs/2)"),
    ((np.ones((2, 10)), 250.0, np.inf), "Invalid parameter: line frequency inf must be in (0, fs/2)"),
    ((np.ones((4, 3)), 250.0, 50.0), "Invalid parameter: ZapLine block size 3 must be >= n_channels 4"),
    ((np.ones((2, 10)), 250.0, 50.0, 4, 0), "Invalid parameter: ZapLine block size 1 must be >= n_channels 2"),
    ((np.zeros((3, 500)), 250.0, 50.0), "Invalid parameter: ZapLine: baseline covariance is rank zero"),
    ((np.full((3, 500), 7.0), 250.0, 50.0), "Invalid parameter: ZapLine: baseline covariance is rank zero"),
    ((np.ones((12, 2500)), 250.0, 1e-9),
     "Invalid parameter: ZapLine harmonic count 124999999999 must be <= n_samples 2500"),
    ((np.ones((1, 100)), 250.0, 1.2, 4, 0), "Invalid parameter: ZapLine harmonic count 104 must be <= n_samples 100"),
    ((np.ones((2, 0)), 250.0, 1e-9), "Input array must be non-empty, got shape [2, 0]"),
    # The samples are looked at only after every argument check has passed.
    ((np.full((2, 10), np.nan), 250.0, 125.0), "Invalid parameter: line frequency 125 must be in (0, fs/2)"),
    ((np.full((2, 10), np.inf), 250.0, 50.0, 4, 0), "Invalid parameter: ZapLine block size 1 must be >= n_channels 2"),
    ((np.full((1, 100), np.nan), 250.0, 1.2, 4, 0),
     "Invalid parameter: ZapLine harmonic count 104 must be <= n_samples 100"),
    ((np.full((2, 10), -np.inf), 250.0, 50.0), NON_FINITE),
    ((np.ones((2, 2, 2)), 250.0, 50.0), "Input must be 1D or 2D array"),
]


@pytest.mark.parametrize("args, text", ERRORS)
def test_errors(args, text):
    with pytest.raises(ValueError) as info:
        tessal.dss_line(*args)
    assert str(info.value) == text


def test_blocksize_zero_works_for_one_channel():
    assert tessal.dss_line(rng.normal(size=(1, 50)), 250.0, 50.0, 4, 0).shape == (1, 50)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"x": [1.0, 2.0]}, TypeError, "argument 'x': "),
    ({"srate": "250"}, TypeError, "argument 'srate': "),
    ({"fline": None}, TypeError, "argument 'fline': "),
    ({"nremove": 1.5}, TypeError, "argument 'nremove': "),
    ({"nremove": None}, TypeError, "argument 'nremove': "),
    ({"nremove": -1}, OverflowError, ""),
    ({"blocksize": -1}, OverflowError, ""),
    ({"blocksize": 2.0}, TypeError, "argument 'blocksize': "),
    # Arguments are converted before the array: a bad srate wins over an empty array.
    ({"x": np.ones((2, 0)), "srate": "250"}, TypeError, "argument 'srate': "),
])
def test_argument_errors(kwargs, error, text):
    args = {"x": np.ones((2, 10)), "srate": 250.0, "fline": 50.0, **kwargs}
    with pytest.raises(error) as info:
        tessal.dss_line(**args)
    assert type(info.value) is error and str(info.value).startswith(text)
