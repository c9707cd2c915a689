"""The mains-frequency estimate and the line-noise pipeline: against scipy.signal.welch, the stages
the pipeline chooses, and what the removal achieves on synthetic EEG."""

import numpy as np
import pytest
import scipy.signal as ss

import tessal
from docstring_layout import layout
from gil_probe import overwritten_during, releases_gil

rng = np.random.default_rng(41)


def pink(shape):
    """Noise whose power falls as 1/f, scaled to unit variance per row."""
    shape = (shape,) if isinstance(shape, int) else shape
    n = shape[-1]
    spectrum = np.fft.rfft(rng.normal(size=shape), axis=-1)
    f = np.arange(spectrum.shape[-1], dtype=float)
    f[0] = 1.0
    x = np.fft.irfft(spectrum / np.sqrt(f), n, axis=-1)
    return x / x.std(axis=-1, keepdims=True)


def sine(n, fs, f, amplitude=1.0, phase=0.0):
    return amplitude * np.sin(2 * np.pi * f * np.arange(n) / fs + phase)


def estimate_reference(x, fs, fmin=45.0, fmax=65.0):
    """The strongest Welch bin strictly inside (fmin, fmax), as scipy computes the spectrum; else 50."""
    if not (np.isfinite(fs) and fs > 0) or len(x) == 0:
        return 50.0
    nperseg = max(min(int(2 * fs) if 2 * fs < 2 ** 64 else 2 ** 64 - 1, len(x)), 1)
    f, p = ss.welch(x, fs, nperseg=nperseg)
    inside = (f > fmin) & (f < fmax) & ~np.isnan(p)
    if not inside.any():
        return 50.0
    return f[inside][np.argmax(p[inside])]


EEG = [
    ("50 Hz", lambda: pink(5000) + sine(5000, 250.0, 50.0, 0.5)),
    ("60 Hz", lambda: pink(5000) + sine(5000, 250.0, 60.0, 0.5)),
    ("50 Hz with harmonics", lambda: pink(6000) + sine(6000, 500.0, 50.0, 0.3) + sine(6000, 500.0, 100.0, 0.3)
     + sine(6000, 500.0, 150.0, 0.2)),
    ("60 Hz with harmonics", lambda: pink(6000) + sine(6000, 500.0, 60.0, 0.3) + sine(6000, 500.0, 120.0, 0.3)),
    ("weak 60 Hz, 1 kHz", lambda: pink(20000) + sine(20000, 1000.0, 60.0, 0.05)),
    ("short series", lambda: pink(300) + sine(300, 250.0, 50.0, 1.0)),
]
RATES = {"50 Hz": 250.0, "60 Hz": 250.0, "50 Hz with harmonics": 500.0, "60 Hz with harmonics": 500.0,
         "weak 60 Hz, 1 kHz": 1000.0, "short series": 250.0}


@pytest.mark.parametrize("name, make", EEG, ids=[e[0] for e in EEG])
def test_estimate_on_synthetic_eeg(name, make):
    x, fs = make(), RATES[name]
    got = tessal.estimate_line_noise_freq(x, fs)
    assert got == pytest.approx(estimate_reference(x, fs), rel=1e-12)
    assert got == pytest.approx(60.0 if "60" in name else 50.0, abs=1.0)


def test_estimate_edge_cases():
    ten_seconds = np.arange(2500) / 250.0
    assert tessal.estimate_line_noise_freq(np.sin(2 * np.pi * 60 * ten_seconds), 250.0) == 60.0
    assert tessal.estimate_line_noise_freq(np.sin(2 * np.pi * 50 * ten_seconds), 250.0) == 50.0
    # A spectrum that is zero in the band takes its lowest bin above fmin, not the fallback.
    assert tessal.estimate_line_noise_freq(np.zeros(2500), 250.0) == 45.5
    with_nan = pink(2500)
    with_nan[7] = np.nan
    assert tessal.estimate_line_noise_freq(with_nan, 250.0) == 50.0
    x = pink(2500) + sine(2500, 250.0, 60.0)
    for fs in (0.0, -250.0, np.nan, np.inf, 5e-324):
        assert tessal.estimate_line_noise_freq(x, fs) == 50.0
    assert tessal.estimate_line_noise_freq(x, 250.0, 60.0, 60.0) == 50.0
    assert tessal.estimate_line_noise_freq(x, 250.0, 70.0, 40.0) == 50.0
    assert tessal.estimate_line_noise_freq(x, 250.0, np.nan, 65.0) == 50.0
    # A peak exactly on a bound is never taken.
    at_bound = pink(2500) + sine(2500, 250.0, 45.0, 2.0)
    got = tessal.estimate_line_noise_freq(at_bound, 250.0, 45.0, 65.0)
    assert got != 45.0 and got == pytest.approx(estimate_reference(at_bound, 250.0, 45.0, 65.0), rel=1e-12)
    at_bound = pink(2500) + sine(2500, 250.0, 65.0, 2.0)
    got = tessal.estimate_line_noise_freq(at_bound, 250.0, 45.0, 65.0)
    assert got != 65.0 and got == pytest.approx(estimate_reference(at_bound, 250.0, 45.0, 65.0), rel=1e-12)
    # Other bounds and the accepted input forms.
    assert tessal.estimate_line_noise_freq(x, 250, fmin=55, fmax=100) == 60.0
    assert tessal.estimate_line_noise_freq(x[None, :], 250.0) == tessal.estimate_line_noise_freq(x[:, None], 250.0)


@pytest.mark.parametrize("call, error, text", [
    (lambda: tessal.estimate_line_noise_freq(np.ones((2, 3)), 250.0), ValueError,
     "Expected 1D array, got shape [2, 3]"),
    (lambda: tessal.estimate_line_noise_freq(np.ones(0), 250.0), ValueError, "Expected 1D array, got shape [0]"),
    (lambda: tessal.estimate_line_noise_freq(np.ones(5), 250.0, None), TypeError, "argument 'fmin': "),
    (lambda: tessal.estimate_line_noise_freq(np.ones(5), 250.0, fmax=None), TypeError, "argument 'fmax': "),
    (lambda: tessal.estimate_line_noise_freq(np.ones(0), None), TypeError, "argument 'fs': "),
])
def test_estimate_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value).startswith(text)


# ---- the pipeline --------------------------------------------------------------------------------

def recording(n_channels, n, fs, line=50.0):
    gains = rng.uniform(0.5, 1.5, (n_channels, 1))
    return pink((n_channels, n)) + gains * (sine(n, fs, line, 2.0, 0.4) + sine(n, fs, 2 * line, 1.0, 1.3))


@pytest.mark.parametrize("fs, n_channels, stages", [
    (250.0, 9, "cleanline"), (250.0, 10, "both"), (500.0, 9, "cleanline"), (500.0, 10, "both"),
    (501.0, 10, "notch"), (501.0, 3, "notch"), (1000.0, 12, "notch"),
])
def test_stages_by_rate_and_channel_count(fs, n_channels, stages):
    x = recording(n_channels, 6000, fs)
    out = tessal.remove_line_noise(x, fs, 50.0)
    if stages == "both":
        expected = tessal.notch_spectrum_fit(tessal.dss_line(x, fs, 50.0, 4, int(10.0 * fs)), fs, 50.0, 0.2)
    elif stages == "cleanline":
        expected = tessal.notch_spectrum_fit(x, fs, 50.0, 0.2)
    else:
        expected = tessal.notch_filtfilt(x, 50.0, fs, 30.0)
        # nremove, win_size and notch_width play no part.
        assert np.array_equal(tessal.remove_line_noise(x, fs, 50.0, 0, -1.0, np.nan), out)
    assert np.array_equal(out, expected)


def test_arguments_reach_their_stages():
    x = recording(10, 3000, 250.0)
    out = tessal.remove_line_noise(x, 250.0, 50.0, nremove=2, win_size=4.5, notch_width=1.0)
    expected = tessal.notch_spectrum_fit(tessal.dss_line(x, 250.0, 50.0, 2, 1125), 250.0, 50.0, 1.0)
    assert np.array_equal(out, expected)
    # The block length is win_size * srate truncated: 4.0999 s at 250 Hz is 1024.975 samples, so 1024.
    out = tessal.remove_line_noise(x, 250.0, 50.0, 2, 4.0999)
    assert np.array_equal(out, tessal.notch_spectrum_fit(tessal.dss_line(x, 250.0, 50.0, 2, 1024), 250.0, 50.0))
    assert not np.array_equal(out, tessal.notch_spectrum_fit(tessal.dss_line(x, 250.0, 50.0, 2, 1025), 250.0, 50.0))
    x9 = x[:9]
    assert np.array_equal(tessal.remove_line_noise(x9, 250.0, 50.0, 0, -5.0, 1.0),
                          tessal.notch_spectrum_fit(x9, 250.0, 50.0, 1.0))


@pytest.mark.parametrize("line_freq", [None, 0.0, -50.0, np.nan, np.inf])
def test_line_frequency_estimated_from_the_third_channel(line_freq):
    x = pink((5, 5000))
    x[2] += sine(5000, 250.0, 60.0, 3.0)
    out = tessal.remove_line_noise(x, 250.0, line_freq)
    assert np.array_equal(out, tessal.notch_spectrum_fit(x, 250.0, 60.0))
    assert np.array_equal(out, tessal.remove_line_noise(x, 250.0))


@pytest.mark.parametrize("n_channels, used", [(1, 0), (2, 1), (3, 2)])
def test_estimate_channel(n_channels, used):
    x = pink((n_channels, 5000))
    x[used] += sine(5000, 250.0, 60.0, 3.0)
    assert np.array_equal(tessal.remove_line_noise(x, 250.0), tessal.notch_spectrum_fit(x, 250.0, 60.0))


def test_shapes_and_the_callers_array():
    x = recording(1, 3000, 250.0)
    before = x.copy()
    out = tessal.remove_line_noise(x[0], 250.0, 50.0)
    assert out.shape == (1, 3000) and np.array_equal(out, tessal.remove_line_noise(x, 250.0, 50.0))
    assert np.array_equal(x, before)
    y = recording(12, 3000, 250.0)
    assert tessal.remove_line_noise(y, 250.0).shape == (12, 3000)


@pytest.mark.parametrize("function", [tessal.remove_line_noise, tessal.dss_line, tessal.notch_spectrum_fit])
def test_borrowed_samples_are_copied_before_the_lock_is_released(function):
    x = recording(16, 60000, 250.0)
    expected = function(x.copy(), 250.0, 50.0)
    assert np.array_equal(overwritten_during(lambda y: function(y, 250.0, 50.0), x), expected)
    assert not x.any()   # the other thread did run


def one_bad_sample(n_channels, n, value, channel=3, at=1234):
    x = np.random.default_rng(0).standard_normal((n_channels, n))
    x[channel, at] = value
    return x


ZAPLINE_NON_FINITE = "Invalid parameter: ZapLine: input contains NaN or infinite values"
ZAPLINE_TOO_LARGE = "Invalid parameter: ZapLine: input values are too large (their covariances overflow)"


@pytest.mark.parametrize("call", [lambda x: tessal.dss_line(x, 250.0, 50.0),
                                  lambda x: tessal.remove_line_noise(x, 250.0, 50.0),
                                  lambda x: tessal.remove_line_noise(x, 500.0)],
                         ids=["dss_line", "remove_line_noise", "remove_line_noise estimating at 500 Hz"])
@pytest.mark.parametrize("value, text", [(np.nan, ZAPLINE_NON_FINITE), (np.inf, ZAPLINE_NON_FINITE),
                                         (-np.inf, ZAPLINE_NON_FINITE), (1e308, ZAPLINE_TOO_LARGE)])
@pytest.mark.parametrize("n_channels", [10, 16])
def test_zapline_refuses_a_sample_that_would_spoil_every_channel(call, value, text, n_channels):
    with pytest.raises(ValueError) as info:
        call(one_bad_sample(n_channels, 5000, value))
    assert str(info.value) == text


def segments_holding(n, length, sample):
    """The samples of the CleanLine segments (length, hop length // 2, the last one to the end) holding sample."""
    hop = length // 2
    starts = list(range(0, n - length + 1, hop))
    ends = [s + length for s in starts[:-1]] + [n]
    held = np.zeros(n, dtype=bool)
    for s, e in zip(starts, ends):
        if s <= sample < e:
            held[s:e] = True
    return held


# (call, sampling rate, channels, what one bad sample spoils: "segments" of CleanLine or the whole "row")
KEPT_TO_THEIR_CHANNEL = [
    (lambda x: tessal.notch_spectrum_fit(x, 250.0, 50.0), 250.0, 4, "segments"),
    (lambda x: tessal.remove_line_noise(x, 250.0, 50.0), 250.0, 9, "segments"),
    (lambda x: tessal.remove_line_noise(x, 250.0), 250.0, 9, "segments"),
    (lambda x: tessal.notch_filtfilt(x, 50.0, 1000.0), 1000.0, 4, "row"),
    (lambda x: tessal.remove_line_noise(x, 1000.0, 50.0), 1000.0, 16, "row"),
]


@pytest.mark.parametrize("call, fs, n_channels, spoiled", KEPT_TO_THEIR_CHANNEL,
                         ids=["notch_spectrum_fit", "remove_line_noise 9 channels", "remove_line_noise estimating",
                              "notch_filtfilt", "remove_line_noise 1 kHz"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_cleanline_and_the_notch_keep_a_bad_sample_to_its_channel(call, fs, n_channels, spoiled, value):
    n, channel, at = 6000, 1, 3000
    clean = call(one_bad_sample(n_channels, n, 0.0, channel, at))
    out = call(one_bad_sample(n_channels, n, value, channel, at))
    others = np.arange(n_channels) != channel
    np.testing.assert_array_equal(out[others], clean[others])
    held = segments_holding(n, int(10 * fs), at) if spoiled == "segments" else np.ones(n, dtype=bool)
    assert np.isnan(out[channel, held]).all()
    np.testing.assert_array_equal(out[channel, ~held], clean[channel, ~held])
    assert spoiled == "row" or held.sum() == 4750


PIPELINE_ERRORS = [
    ((np.ones((2, 100)), 0.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((np.ones((2, 100)), np.nan, 50.0), "Invalid sampling rate: NaN (must be > 0)"),
    ((np.ones((2, 100)), 100.0, 60.0), "Invalid parameter: line frequency 60 must be below Nyquist (50)"),
    ((pink((2, 900)), 90.0), "Invalid parameter: line frequency 50 must be below Nyquist (45)"),
    ((recording(12, 2500, 250.0), 250.0, 50.0, 4, 0.04),
     "Invalid parameter: ZapLine block size 10 must be >= n_channels 12"),
    ((np.zeros((10, 2500)), 250.0), "Invalid parameter: ZapLine: baseline covariance is rank zero"),
    ((recording(12, 2500, 250.0), 250.0, 1e-9),
     "Invalid parameter: ZapLine harmonic count 124999999999 must be <= n_samples 2500"),
    ((np.ones((3, 1)), 250.0, 50.0), "Data segment too short: 1 samples, minimum required is 2"),
    # ZapLine looks at the samples only after the pipeline's and its own argument checks.
    ((np.full((12, 2500), np.nan), 100.0, 60.0), "Invalid parameter: line frequency 60 must be below Nyquist (50)"),
    ((np.full((12, 2500), np.nan), 250.0, 50.0, 4, 0.04),
     "Invalid parameter: ZapLine block size 10 must be >= n_channels 12"),
    ((np.ones((2, 0)), 250.0), "Input array must be non-empty, got shape [2, 0]"),
    ((np.ones((1, 2, 2)), 250.0), "Input must be 1D or 2D array"),
]


@pytest.mark.parametrize("args, text", PIPELINE_ERRORS)
def test_pipeline_errors(args, text):
    with pytest.raises(ValueError) as info:
        tessal.remove_line_noise(*args)
    assert str(info.value) == text


def test_all_zero_recording():
    # The estimate is 45.5 Hz; fewer than 10 channels give zeros back.
    assert np.array_equal(tessal.remove_line_noise(np.zeros((9, 2500)), 250.0), np.zeros((9, 2500)))


@pytest.mark.parametrize("kwargs, error, name", [
    ({"x": np.ones(10, dtype=np.int64)}, TypeError, "x"), ({"srate": None}, TypeError, "srate"),
    ({"line_freq": "50"}, TypeError, "line_freq"), ({"nremove": 2.0}, TypeError, "nremove"),
    ({"nremove": -1}, OverflowError, None), ({"win_size": None}, TypeError, "win_size"),
    ({"notch_width": None}, TypeError, "notch_width"),
    ({"x": np.ones((2, 0)), "win_size": "1"}, TypeError, "win_size"),
])
def test_pipeline_argument_errors(kwargs, error, name):
    args = {"x": np.ones(10), "srate": 250.0, **kwargs}
    with pytest.raises(error) as info:
        tessal.remove_line_noise(**args)
    assert type(info.value) is error
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


# ---- what the removal achieves -----------------------------------------------------------------

FS = 250.0


def eeg_with_line(n_channels, seconds=60):
    """Unit-variance white noise plus one line source, 50 Hz of amplitude 3 and its 100 Hz harmonic of
    amplitude 1.5, with a gain between 0.5 and 1.5 per channel; both frequencies sit on Welch bins."""
    own = np.random.default_rng(n_channels)   # the same recording whichever tests run
    n = int(seconds * FS)
    gains = own.uniform(0.5, 1.5, (n_channels, 1))
    return own.normal(size=(n_channels, n)) + gains * (sine(n, FS, 50.0, 3.0, 0.3) + sine(n, FS, 100.0, 1.5, 1.1))


def power(x):
    return ss.welch(x, FS, nperseg=1000)   # 0.25 Hz bins


def change_db(before, after, f, freq):
    k = np.argmin(np.abs(f - freq))
    return 10 * np.log10(after[:, k].mean() / before[:, k].mean())


def broadband_loss(before, after, f):
    band = (f >= 5.0) & (f <= 40.0)
    return 1.0 - after[:, band].sum(axis=1) / before[:, band].sum(axis=1)


@pytest.mark.parametrize("n_channels", [32, 64])
def test_pipeline_removes_the_line_and_its_harmonic(n_channels):
    x = eeg_with_line(n_channels)
    f, before = power(x)
    _, after = power(tessal.remove_line_noise(x, FS))
    assert change_db(before, after, f, 50.0) <= -20.0
    assert change_db(before, after, f, 100.0) <= -15.0
    # ZapLine takes some broadband power with the components it removes from the residual (about 5%
    # of the 5-40 Hz power at 32 channels and 2.5% at 64, up to 26% on the worst channel).
    loss = broadband_loss(before, after, f)
    assert np.median(loss) < 0.08 and loss.max() < 0.35


@pytest.mark.parametrize("n_channels", [8, 32])
def test_cleanline_keeps_the_broadband_power(n_channels):
    x = eeg_with_line(n_channels)
    f, before = power(x)
    branch = tessal.remove_line_noise(x, FS) if n_channels < 10 else tessal.notch_spectrum_fit(x, FS, 50.0)
    _, after = power(branch)
    assert np.abs(broadband_loss(before, after, f)).max() < 0.01
    assert change_db(before, after, f, 50.0) <= -20.0
    assert change_db(before, after, f, 100.0) > -1.0   # the fundamental only


def test_notch_branch_treats_the_fundamental_only():
    fs = 1000.0
    n = 30000
    x = rng.normal(size=(4, n)) + sine(n, fs, 50.0, 3.0) + sine(n, fs, 100.0, 1.5)
    f, before = ss.welch(x, fs, nperseg=4000)
    _, after = ss.welch(tessal.remove_line_noise(x, fs, 50.0), fs, nperseg=4000)
    k50, k100 = np.argmin(np.abs(f - 50.0)), np.argmin(np.abs(f - 100.0))
    assert 10 * np.log10(after[:, k50].mean() / before[:, k50].mean()) <= -20.0
    assert 10 * np.log10(after[:, k100].mean() / before[:, k100].mean()) > -1.0


# ---- the frame ------------------------------------------------------------------------------------

def test_docstrings():
    assert tessal.estimate_line_noise_freq.__doc__ == "Estimate if Line Noise is 50Hz (in Europe) or 60Hz (in USA)."
    assert layout(tessal.dss_line.__doc__) == ("ZapLine line-noise removal (``dss_line``) only.",
                                                ["x", "srate", "fline", "nremove", "blocksize"], True)
    assert layout(tessal.notch_spectrum_fit.__doc__) == (
        "CleanLine multitaper spectrum-fit notch only, at ``line_freq``.",
        ["x", "srate", "line_freq", "notch_width"], True)
    summary, parameters, returns = layout(tessal.remove_line_noise.__doc__)
    assert len(summary.splitlines()) == 2 and "ZapLine" in summary and "CleanLine" in summary
    assert parameters == ["x", "srate", "line_freq", "nremove", "win_size", "notch_width"] and returns


LONG = recording(16, 100_000, 250.0)


@pytest.mark.parametrize("call", [
    lambda: tessal.estimate_line_noise_freq(LONG.ravel(), 250.0),
    lambda: tessal.remove_line_noise(LONG, 250.0),
    lambda: tessal.dss_line(LONG, 250.0, 50.0),
    lambda: tessal.notch_spectrum_fit(LONG, 250.0, 50.0),
], ids=["estimate_line_noise_freq", "remove_line_noise", "dss_line", "notch_spectrum_fit"])
def test_interpreter_lock_is_released(call):
    assert any(releases_gil(call) for _ in range(3))


WORKERS = """
import hashlib, numpy as np, tessal
rng = np.random.default_rng(5)
t = np.arange(20000) / 250.0
x = rng.normal(size=(24, 20000)) + rng.uniform(0.5, 1.5, (24, 1)) * (3 * np.sin(2 * np.pi * 50 * t)
                                                                  + np.sin(2 * np.pi * 100 * t))
for out in (tessal.dss_line(x, 250.0, 50.0), tessal.notch_spectrum_fit(x, 250.0, 50.0),
            tessal.remove_line_noise(x, 250.0), tessal.remove_line_noise(x[:5], 1000.0, 50.0)):
    print(hashlib.sha256(out.tobytes()).hexdigest())
"""


def test_results_do_not_depend_on_the_worker_count(run_python):
    outputs = {workers: run_python(WORKERS, TESSAL_NUM_THREADS=workers) for workers in (1, 3, 8)}
    assert outputs[1] == outputs[3] == outputs[8]
    assert len(set(outputs[1].split())) == 4
