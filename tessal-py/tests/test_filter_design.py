"""Butterworth design against scipy.signal.butter, compared through the test-only section probe."""

import numpy as np
import pytest
import scipy.signal as ss

import tessal
import tessal_testing as tt
from sections import designed_sos

FS = 250.0
SINGLE_CUTOFFS = [0.1, 0.5, 1.0, 10.0, 30.0, 62.5, 100.0, 124.0]
BANDS = [(0.1, 10.0), (0.5, 40.0), (0.5, 100.0), (1.0, 40.0), (1.0, 60.0), (8.0, 12.0), (48.0, 52.0),
         (30.0, 120.0), (0.1, 124.0)]
GRID = np.linspace(0.0, FS / 2, 1537)


def response(sos, freqs=GRID):
    return ss.sosfreqz(sos, worN=freqs, fs=FS)[1]


@pytest.mark.parametrize("ftype", ["lowpass", "highpass", "bandpass", "bandstop"])
@pytest.mark.parametrize("order", range(1, 11))
def test_response_matches_scipy(ftype, order):
    cutoffs = BANDS if ftype.startswith("band") else [(c,) for c in SINGLE_CUTOFFS]
    for cutoff in cutoffs:
        ours = designed_sos(order, FS, *cutoff, ftype=ftype)
        reference = ss.butter(order, cutoff if len(cutoff) == 2 else cutoff[0], ftype, fs=FS, output="sos")
        error = np.max(np.abs(response(ours) - response(reference)))
        assert error <= 1e-10, (cutoff, error)


@pytest.mark.parametrize("order, cutoff, ftype", [
    (1, 0.1, "lowpass"), (1, 62.5, "lowpass"), (1, 120.0, "lowpass"), (2, 0.5, "lowpass"), (2, 30.0, "lowpass"),
    (1, 1.0, "highpass"), (2, 0.5, "highpass"), (2, 100.0, "highpass"),
    (1, (1.0, 40.0), "bandpass"), (1, (48.0, 52.0), "bandpass"), (1, (1.0, 40.0), "bandstop"),
    (1, (48.0, 52.0), "bandstop"),
])
def test_single_section_coefficients_match_scipy(order, cutoff, ftype):
    cutoffs = cutoff if isinstance(cutoff, tuple) else (cutoff,)
    ours = designed_sos(order, FS, *cutoffs, ftype=ftype)
    reference = ss.butter(order, cutoff, ftype, fs=FS, output="sos")
    assert ours.shape == reference.shape == (1, 6)
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-14)


# Odd orders whose band is wide enough for the real prototype pole to give two real poles.
WIDE_ODD_BANDSTOPS = [(n, band) for n in (3, 5, 7, 9) for band in [(1.0, 40.0), (0.5, 40.0), (1.0, 60.0), (0.1, 10.0)]]


@pytest.mark.parametrize("order, band", WIDE_ODD_BANDSTOPS)
def test_wide_odd_bandstop_is_a_butterworth_bandstop(order, band):
    ours = designed_sos(order, FS, *band, ftype="bandstop")
    assert len(ours) == order
    reference = ss.butter(order, band, "bandstop", fs=FS, output="sos")
    assert np.max(np.abs(response(ours) - response(reference))) <= 1e-10
    assert abs(response(ours, [0.0])[0]) == pytest.approx(1.0, abs=1e-12)


def test_wide_odd_bandstop_through_the_streaming_filter():
    # In steady state a 20 Hz sine comes out at the Butterworth gain (about 0.078), 100 Hz at about 1.
    t = np.arange(int(8 * FS)) / FS
    for freq, gain in [(20.0, 0.0780941), (100.0, 0.9999858)]:
        f = tessal.OnlineFilter(3, FS, 1.0, 40.0, ftype="bandstop")
        y = f.process(np.sin(2 * np.pi * freq * t))
        tail = y[-int(2 * FS):]
        assert np.max(np.abs(tail)) == pytest.approx(gain, rel=2e-3)


@pytest.mark.parametrize("band", [(48.0, 52.0), (0.5, 100.0)])
@pytest.mark.parametrize("order", [1, 3, 5, 7, 9])
def test_other_odd_bandstops_need_no_first_order_sections(order, band):
    ours = designed_sos(order, FS, *band, ftype="bandstop")
    assert len(ours) == order
    assert np.all(ours[:, 2] != 0.0)


def test_probe_designs_through_either_entry():
    with pytest.raises(ValueError) as info:
        tt.design_sections(2, FS, 1.0, 20.0, "highpass", validate=True)
    assert str(info.value) == ("Invalid parameter: HighPass filter does not accept cutoff_high; use cutoff() or "
                               "cutoff_low() only")
    np.testing.assert_array_equal(tt.design_sections(2, FS, 1.0, 20.0, "highpass"),
                                  tt.design_sections(2, FS, 1.0, None, "highpass", validate=True))
