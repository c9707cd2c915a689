"""CleanLine (notch_spectrum_fit) against a NumPy transcription, its edge cases and its errors."""

import numpy as np
import pytest

import line_noise_reference as ref
import tessal

rng = np.random.default_rng(31)


def with_line(n_channels, n, fs=250.0, line=50.0, amplitude=3.0):
    t = np.arange(n) / fs
    phases = rng.uniform(0, 2 * np.pi, (n_channels, 1))
    return rng.normal(size=(n_channels, n)) + amplitude * np.sin(2 * np.pi * line * t + phases)


def assert_relative(ours, reference, rtol):
    assert ours.shape == reference.shape
    assert np.abs(ours - reference).max() <= rtol * np.abs(reference).max()


# (channels, samples, srate, line_freq, notch_width)
CASES = [
    (3, 2000, 250.0, 50.0, 0.2),      # one segment: shorter than ten seconds
    (3, 3700, 250.0, 50.0, 0.2),      # one segment: below L + hop
    (2, 7500, 250.0, 50.0, 0.2),      # five segments, the last of length L
    (2, 7777, 250.0, 50.0, 0.2),      # a last segment longer than the others, with tapers of its own
    (2, 7777, 250.0, 60.0, 1.0),      # a wider notch removes several bins
    (2, 7500, 250.0, 50.0, 0.0),      # only the nearest bin
    (2, 7500, 250.0, 50.0, np.nan),
    (2, 6000, 250.0, 47.31, 0.2),     # a line between bins
    (2, 5003, 100.05, 50.0, 0.2),     # odd segment length (1001)
    (1, 2600, 250.0, 0.01, 0.2),      # the nearest bin is bin 0
    (2, 12001, 500.0, 60.0, 0.2),
]


@pytest.mark.parametrize("n_channels, n, srate, line_freq, notch_width", CASES)
def test_matches_transcription(n_channels, n, srate, line_freq, notch_width):
    x = with_line(n_channels, n, srate, line_freq)
    ours = tessal.notch_spectrum_fit(x, srate, line_freq, notch_width)
    assert_relative(ours, ref.notch_spectrum_fit(x, srate, line_freq, notch_width), 1e-9)


@pytest.mark.parametrize("n", [27, 24, 30, 60, 137, 2500, 2501, 3749, 3750, 7777, 5000, 6249])
def test_weights_add_up_to_one(n):
    # A constant has nothing to subtract: what comes back is the sum of the weights at every sample.
    # At 2.5 Hz the segments are 25 samples long (odd), at 250 Hz 2500.
    out = tessal.notch_spectrum_fit(np.full(n, 3.0), 2.5 if n < 200 else 250.0, 0.5 if n < 200 else 50.0)
    np.testing.assert_allclose(out[0], 3.0, rtol=1e-14)


def test_zero_channel_stays_zero():
    x = with_line(3, 7777)
    x[1] = 0.0
    assert np.all(tessal.notch_spectrum_fit(x, 250.0, 50.0)[1] == 0.0)


def test_a_line_on_a_bin_is_removed():
    t = np.arange(2000) / 250.0
    x = np.sin(2 * np.pi * 50.0 * t + 0.7)
    assert np.abs(tessal.notch_spectrum_fit(x, 250.0, 50.0)).max() < 1e-5


def test_shapes_and_the_callers_array():
    x = with_line(1, 3000)
    before = x.copy()
    out = tessal.notch_spectrum_fit(x[0], 250.0, 50.0)
    assert out.shape == (1, 3000)
    assert np.array_equal(out, tessal.notch_spectrum_fit(x, 250.0, 50.0))
    assert np.array_equal(x, before)
    y = with_line(4, 3000)
    assert np.array_equal(tessal.notch_spectrum_fit(y[:, ::-1], 250.0, 50.0),
                          tessal.notch_spectrum_fit(y[:, ::-1].copy(), 250.0, 50.0))


def test_non_finite_samples_stay_in_their_segments():
    x = with_line(2, 7500)
    x[0, 100] = np.nan
    out = tessal.notch_spectrum_fit(x, 250.0, 50.0)
    assert np.isnan(out[0, 100]) and np.all(np.isfinite(out[0, 2500:])) and np.all(np.isfinite(out[1]))


ERRORS = [
    ((np.ones(10), 0.0, 50.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((np.ones(10), np.inf, 50.0), "Invalid sampling rate: inf (must be > 0)"),
    ((np.ones(10), 250.0, 125.0), "Invalid parameter: line frequency 125 must be in (0, fs/2)"),
    ((np.ones(10), 250.0, 0.0), "Invalid parameter: line frequency 0 must be in (0, fs/2)"),
    ((np.ones(10), 250.0, np.nan), "Invalid parameter: line frequency NaN must be in (0, fs/2)"),
    ((np.ones(1), 250.0, 50.0), "Data segment too short: 1 samples, minimum required is 2"),
    ((np.ones((3, 1)), 250.0, 50.0), "Data segment too short: 1 samples, minimum required is 2"),
    ((np.ones(1000), 0.05, 0.01), "Data segment too short: 1000 samples, minimum required is 2"),
    ((np.ones((2, 0)), 250.0, 50.0), "Input array must be non-empty, got shape [2, 0]"),
    ((np.ones((2, 2, 2)), 250.0, 50.0), "Input must be 1D or 2D array"),
]


@pytest.mark.parametrize("args, text", ERRORS)
def test_errors(args, text):
    with pytest.raises(ValueError) as info:
        tessal.notch_spectrum_fit(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, name", [
    ({"x": np.ones(10, dtype=np.float32)}, "x"), ({"srate": None}, "srate"), ({"line_freq": "50"}, "line_freq"),
    ({"notch_width": None}, "notch_width"), ({"x": np.ones((2, 0)), "notch_width": None}, "notch_width"),
])
def test_argument_errors(kwargs, name):
    args = {"x": np.ones(10), "srate": 250.0, "line_freq": 50.0, **kwargs}
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        tessal.notch_spectrum_fit(**args)
