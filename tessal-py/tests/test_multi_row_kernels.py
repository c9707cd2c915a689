"""The functions that run several channels side by side give, channel by channel, the bits of the
one-row forms (exposed by tessal_testing): 1 to 7 channels and more than one block, 1 to 9 and a few
thousand samples, every memory layout, NaN and infinities."""

import numpy as np
import pytest

import tessal
import tessal_testing as tt
from layouts import layouts

ROWS = [1, 2, 3, 4, 5, 6, 7, 17]
LENGTHS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 3001]
FS = 250.0


def signal(rows, n):
    """A test signal; row 2 holds a NaN and row 4 both infinities where they exist."""
    t = np.arange(n)
    x = np.array([np.sin(0.05 * t * (r + 1)) * 2 + 0.01 * t - 0.3 * r + np.cos(1.7 * t + r) for r in range(rows)])
    if rows > 2 and n > 5:
        x[2, n // 2] = np.nan
    if rows > 4 and n > 5:
        x[4, 1], x[4, -2] = np.inf, -np.inf
    return x


def same_bits(got, want):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    return got.shape == want.shape and np.array_equal(got.view(np.uint64), want.view(np.uint64))


def shapes():
    return [(rows, n) for rows in ROWS for n in LENGTHS]


HIGHPASS = tt.design_sections(2, FS, 1.0, None, "highpass")
NOTCH = tt.notch_sections(50.0, FS, 30.0)
BAND = tt.design_sections(4, FS, 1.0, 40.0, "bandpass")


def highpass_reference(x):
    return x if x.shape[1] < 4 else tt.one_row_zero_phase(x, HIGHPASS)


def common_average_reference(x):
    """The channel sums in channel order, times the reciprocal of the channel count."""
    if len(x) == 1:
        return x
    average = np.zeros(x.shape[1])
    for row in x:
        average = row + average
    return x - average * (1.0 / len(x))


def batch(method):
    def run(x):
        bank = tessal.MultiChannelFilter(4, FS, len(x), 1.0, 40.0, "bandpass")
        return getattr(bank, method)(x)
    return run


CASES = {
    "highpass_filtfilt": (lambda x: tessal.highpass_filtfilt(x, 1.0, FS), highpass_reference),
    "notch_filtfilt": (lambda x: tessal.notch_filtfilt(x, 50.0, FS), lambda x: tt.one_row_zero_phase(x, NOTCH)),
    "filtfilt_batch": (batch("filtfilt_batch"), lambda x: tt.one_row_zero_phase(x, BAND)),
    "process_batch": (batch("process_batch"), lambda x: tt.one_row_causal(x, BAND)),
    "resample 3:2": (lambda x: tessal.resample(x, 3, 2), lambda x: tt.one_row_resample(x, 3, 2)),
    "resample 1:2": (lambda x: tessal.resample(x, 1, 2), lambda x: tt.one_row_resample(x, 1, 2)),
    "resample 2:1": (lambda x: tessal.resample(x, 2, 1), lambda x: tt.one_row_resample(x, 2, 1)),
    "ema": (lambda x: tessal.ema(x, 0.05), lambda x: tt.one_row_moving(x, 0.05, "ema")),
    "ewmd": (lambda x: tessal.ewmd(x, 0.05), lambda x: tt.one_row_moving(x, 0.05, "ewmd")),
    "ewms": (lambda x: tessal.ewms(x, 0.05), lambda x: tt.one_row_moving(x, 0.05, "ewms")),
    "mean": (lambda x: np.atleast_1d(tessal.mean(x)), lambda x: tt.one_row_statistic(x, "mean")),
    "std_dev": (lambda x: np.atleast_1d(tessal.std_dev(x)), lambda x: tt.one_row_statistic(x, "std_dev")),
    "demean": (tessal.demean, lambda x: tt.one_row_statistic(x, "demean")),
    "detrend": (tessal.detrend, lambda x: tt.one_row_statistic(x, "detrend")),
    "common_average_reference": (tessal.common_average_reference, common_average_reference),
    "rereference_to_channel": (lambda x: tessal.rereference_to_channel(x, np.atleast_2d(x).shape[0] // 2),
                               lambda x: x - x[len(x) // 2]),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the references compute through NaN and infinities
@pytest.mark.parametrize("name", CASES)
def test_rows_equal_the_one_row_form(name):
    ours, reference = CASES[name]
    for rows, n in shapes():
        x = signal(rows, n)
        want = reference(x)
        for layout, arr in layouts(x):
            assert same_bits(ours(arr), want), (name, rows, n, layout)
        if rows == 1 and name not in ("filtfilt_batch", "process_batch"):
            assert same_bits(np.reshape(ours(x[0]), np.shape(want)), want), (name, n, "1D")
