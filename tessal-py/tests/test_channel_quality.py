"""Channel quality: standard_1020_position, interpolate_bad_channels and find_bad_by_ransac."""

import math

import mne
import numpy as np
import pytest

import ransac_reference as rr
import tessal
import tessal_testing as tt
from docstring_layout import layout
from gil_probe import releases_gil

mne.set_log_level("ERROR")
MONTAGE = mne.channels.make_standard_montage("standard_1020")
MNE_POSITIONS = MONTAGE.get_positions()["ch_pos"]
# The distinct positions of the table: without the old temporal names and the ear and mastoid references.
DISTINCT = [n for n in MNE_POSITIONS if n not in {"T3", "T4", "T5", "T6", "A1", "A2", "M1", "M2"}]
NAMES_32 = ["Fp1", "Fp2", "AF3", "AF4", "F7", "F3", "Fz", "F4", "F8", "FC5", "FC1", "FC2", "FC6", "T7", "C3", "Cz",
            "C4", "T8", "CP5", "CP1", "CP2", "CP6", "P7", "P3", "Pz", "P4", "P8", "PO3", "PO4", "O1", "Oz", "O2"]


def positions_of(names):
    return np.array([tessal.standard_1020_position(n) for n in names])


POS_32 = positions_of(NAMES_32)


# ---- standard_1020_position ------------------------------------------------------------------------------

def test_table_is_mne_standard_montage():
    assert len(MNE_POSITIONS) == 94
    for name, xyz in MNE_POSITIONS.items():
        for spelling in (name, name.lower(), name.upper()):
            got = tessal.standard_1020_position(spelling)
            assert type(got) is list and all(type(v) is float for v in got)
            assert np.array(got).tobytes() == np.asarray(xyz, dtype=np.float64).tobytes(), spelling
    for a, b in (("T3", "T7"), ("T4", "T8"), ("T5", "P7"), ("T6", "P8")):
        assert tessal.standard_1020_position(a) == tessal.standard_1020_position(b)


@pytest.mark.parametrize("name", ["Cz ", " Cz", "", "C", "Czz", "C\u017a", "\uff23\uff5a", "Cz\x00", "10-20"])
def test_unknown_names(name):
    assert tessal.standard_1020_position(name) is None


def test_position_lookup():
    assert tessal.standard_1020_position("cz") == [0.0004009, -0.009167, 0.100244]
    assert tessal.standard_1020_position(name="CZ") == [0.0004009, -0.009167, 0.100244]
    first = tessal.standard_1020_position("Fp1")
    first.append(1.0)
    assert tessal.standard_1020_position("Fp1") == [-0.0294367, 0.08391710000000001, -0.0069900000000000006]
    for wrong in (b"Cz", 3, None):
        with pytest.raises(TypeError, match="^argument 'name': "):
            tessal.standard_1020_position(wrong)


# ---- interpolate_bad_channels --------------------------------------------------------------------------

def mne_interpolation(names, x, bad):
    """MNE's interpolation of the bad rows, and the positions MNE holds for the channels."""
    raw = mne.io.RawArray(x.copy(), mne.create_info(names, 250.0, "eeg"))
    raw.set_montage(MONTAGE)
    raw.info["bads"] = [names[i] for i in bad]
    positions = np.array([ch["loc"][:3] for ch in raw.info["chs"]])
    raw.interpolate_bads(reset_bads=True, origin=(0.0, 0.0, 0.0))
    return raw.get_data(), positions


@pytest.mark.parametrize("n_channels", [19, 32, 64, 86])
def test_agrees_with_mne(n_channels):
    rng = np.random.default_rng(n_channels)
    names = [DISTINCT[i] for i in sorted(rng.choice(len(DISTINCT), n_channels, replace=False))]
    x = rng.normal(0, 20e-6, (n_channels, 1500))
    bad = [int(i) for i in rng.choice(n_channels, 4, replace=False)]
    want, positions = mne_interpolation(names, x, bad)
    got = tessal.interpolate_bad_channels(x, positions, bad)
    np.testing.assert_allclose(got[bad], want[bad], rtol=1e-8, atol=1e-8 * np.abs(want[bad]).max())
    good = [c for c in range(n_channels) if c not in bad]
    assert got[good].tobytes() == x[good].tobytes()


def smooth_field(positions, n, seed=0):
    rng = np.random.default_rng(seed)
    u = positions / np.linalg.norm(positions, axis=1, keepdims=True)
    t = np.arange(n) / 100.0
    sources = np.sin(2 * np.pi * rng.uniform(1, 15, (4, 1)) * t + rng.uniform(0, 6, (4, 1)))
    return np.column_stack([np.ones(len(u)), u]) @ sources


def test_invariants():
    x = smooth_field(POS_32, 400)
    before = x.copy()
    result = tessal.interpolate_bad_channels(x, POS_32, [7, 20])
    assert result.shape == x.shape and result.dtype == np.float64
    assert x.tobytes() == before.tobytes(), "the input is never changed"
    for bad in ([20, 7], [7, 20, 7], (20, 7, 20, 20)):
        assert tessal.interpolate_bad_channels(x, POS_32, bad).tobytes() == result.tobytes()
    assert tessal.interpolate_bad_channels(x, POS_32, [2, 2]).tobytes() == \
           tessal.interpolate_bad_channels(x, POS_32, [2]).tobytes()
    # Any memory layout reads the same logical rows.
    fortran = np.asfortranarray(x)
    strided = np.asfortranarray(np.repeat(POS_32, 2, axis=0))[::2]
    assert tessal.interpolate_bad_channels(fortran, strided, [7, 20]).tobytes() == result.tobytes()
    # Scaling a position by a power of two keeps every bit, any other factor the values.
    scaled = POS_32.copy()
    scaled[7] *= 2.0
    scaled[3] *= 0.25
    assert tessal.interpolate_bad_channels(x, scaled, [7, 20]).tobytes() == result.tobytes()
    scaled[11] *= 1.37
    np.testing.assert_allclose(tessal.interpolate_bad_channels(x, scaled, [7, 20]), result, rtol=0, atol=1e-10)


def test_common_waveform_and_offset_are_reproduced():
    wave = 40.0 + np.sin(np.arange(300) / 7.0)
    x = np.tile(wave, (32, 1))
    x[[4, 9, 30]] = 0.0
    got = tessal.interpolate_bad_channels(x, POS_32, [30, 4, 9])
    np.testing.assert_allclose(got[[4, 9, 30]], np.tile(wave, (3, 1)), rtol=1e-11)


def test_single_good_channel():
    x = np.array([[1.0, -2.0, 3.5], [0.0, 0.0, 0.0], [9.0, 9.0, 9.0]])
    got = tessal.interpolate_bad_channels(x, POS_32[:3], [1, 2])
    np.testing.assert_allclose(got, np.tile(x[0], (3, 1)), rtol=1e-12)


def test_one_dimensional_input_and_empty_bad():
    x = np.arange(5.0)
    got = tessal.interpolate_bad_channels(x, POS_32[:1], [])
    assert got.shape == (1, 5) and got.tobytes() == x.tobytes()
    assert not np.shares_memory(got, x)
    with pytest.raises(ValueError, match=r"^Invalid parameter: cannot interpolate: no good channels remain$"):
        tessal.interpolate_bad_channels(x, POS_32[:1], [0])
    with pytest.raises(ValueError, match=r"^positions must have shape \(n_channels, 3\) = \(1, 3\)$"):
        tessal.interpolate_bad_channels(x, POS_32[:1].ravel(), [])


def test_non_finite_samples_reach_only_their_sample():
    x = smooth_field(POS_32, 50)
    x[3, 10] = np.nan
    x[5, 20] = np.inf
    got = tessal.interpolate_bad_channels(x, POS_32, [0, 31])
    bad_rows = got[[0, 31]]
    assert not np.isfinite(bad_rows[:, [10, 20]]).any()
    assert np.isfinite(np.delete(bad_rows, [10, 20], axis=1)).all()


@pytest.mark.parametrize("x, positions, bad, error, text", [
    (np.ones((3, 4)), np.ones((3, 2)), [0], ValueError, "positions must have shape (n_channels, 3) = (3, 3)"),
    (np.ones((3, 4)), np.ones((4, 3)), [0], ValueError, "positions must have shape (n_channels, 3) = (3, 3)"),
    (np.ones((3, 4)), np.ones(9), [0], ValueError, "positions must have shape (n_channels, 3) = (3, 3)"),
    (np.ones((3, 4)), np.ones((3, 3, 1)), [0], ValueError, "positions must have shape (n_channels, 3) = (3, 3)"),
    (np.ones((2, 2, 2)), np.ones(1), [0], ValueError, "Input must be 1D or 2D array"),
    (np.ones((3, 0)), np.ones(1), [0], ValueError, "Input array must be non-empty, got shape [3, 0]"),
    (np.ones((5, 4)), POS_32[:5], [1, 7, 9, 2], ValueError,
     "Invalid parameter: bad channel index 7 out of range for 5 channels"),
    (np.ones((3, 4)), POS_32[:3], [2, 0, 1], ValueError,
     "Invalid parameter: cannot interpolate: no good channels remain"),
    (np.ones((3, 4)), POS_32[:3].astype(np.float32), [0], TypeError, "argument 'positions': "),
    (np.ones((3, 4)), POS_32[:3], "0", TypeError, "argument 'bad': "),
    (np.ones((3, 4)), POS_32[:3], [0.0], TypeError, "argument 'bad': "),
    (np.ones((3, 4)), POS_32[:3], 1, TypeError, "argument 'bad': "),
    (np.ones((3, 4)), POS_32[:3], [-1], OverflowError, ""),
    ([[1.0]], POS_32[:1], [0], TypeError, "argument 'x': "),
])
def test_interpolation_failures(x, positions, bad, error, text):
    with pytest.raises(error) as info:
        tessal.interpolate_bad_channels(x, positions, bad)
    assert str(info.value).startswith(text)
    if error is ValueError:
        assert str(info.value) == text


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_positions_fail(value):
    x = smooth_field(POS_32, 20)
    for channel, text in ((3, "the matrix has NaN or infinite entries"),
                          (7, "target positions are NaN or infinite")):
        positions = POS_32.copy()
        positions[channel, 1] = value
        with pytest.raises(ValueError) as info:
            tessal.interpolate_bad_channels(x, positions, [7])
        assert str(info.value) == "Invalid parameter: interpolation pinv failed: " + text


def test_positions_at_the_origin():
    positions = POS_32.copy()
    positions[[2, 5]] = 0.0
    got = tessal.interpolate_bad_channels(smooth_field(POS_32, 30), positions, [5, 9])
    assert np.isfinite(got).all()


# ---- find_bad_by_ransac ---------------------------------------------------------------------------------

def planted_recording(seed=3, n=3000, srate=100.0):
    """32 channels of a spatially smooth field with three bad channels: 5 unrelated noise, 12 flat (noise at
    1e-3 of the others' level), 20 with large artefacts in four of its five windows."""
    rng = np.random.default_rng(seed)
    u = POS_32 / np.linalg.norm(POS_32, axis=1, keepdims=True)
    patterns = np.column_stack([np.ones(32), u, u[:, 0] * u[:, 1], u[:, 2] ** 2 - 0.3])
    t = np.arange(n) / srate
    sources = np.zeros((patterns.shape[1], n))
    for k in range(patterns.shape[1]):
        for f in rng.uniform(1, 20, 8):
            sources[k] += rng.normal() * np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
    x = patterns @ sources
    level = x.std()
    x += 0.05 * level * rng.normal(size=x.shape)
    x[5] = level * rng.normal(size=n)
    x[12] = 1e-3 * level * rng.normal(size=n)
    for window in (0, 1, 3, 4):
        start = window * 500 + int(rng.integers(0, 400))
        x[20, start:start + 60] += 30 * level * rng.normal(size=60)
    return x


PLANTED = planted_recording()


def test_finds_the_planted_channels():
    for seed in (1337, 0, 2**64 - 1):
        result = tessal.find_bad_by_ransac(PLANTED, 100.0, POS_32, seed=seed)
        assert result == ([5, 12, 20], False)
        assert type(result) is tuple and all(type(c) is int for c in result[0])
        assert tessal.find_bad_by_ransac(PLANTED, 100.0, POS_32, seed=seed) == result


def test_agrees_with_the_step_by_step_rebuild():
    for seed in (1337, 42):
        r = rr.window_correlations(PLANTED, 100.0, POS_32, seed)
        for thresh in (0.75, 0.99, 0.995, 0.999):
            assert tessal.find_bad_by_ransac(PLANTED, 100.0, POS_32, thresh, seed)[0] == rr.bad_channels(r, thresh)


@pytest.mark.parametrize("channel", [0, 15, 31])
def test_window_count_and_threshold_boundaries(channel):
    # The rebuild has the module's correlations bit for bit, so a threshold can sit exactly on one.
    r = rr.window_correlations(PLANTED, 100.0, POS_32)
    ranked = np.sort(r[channel])
    assert len(ranked) == 5 and len(set(ranked)) == 5
    cases = [(ranked[2], False),                       # equal to the threshold is not low: 2 of 5 low
             (np.nextafter(ranked[2], np.inf), True),  # 3 of 5
             (ranked[1], False),                       # 1 of 5
             (np.nextafter(ranked[1], np.inf), False)]  # 2 of 5 is a share of 0.4, not above it
    for thresh, bad in cases:
        got = tessal.find_bad_by_ransac(PLANTED, 100.0, POS_32, corr_thresh=thresh)
        assert (channel in got[0]) == bad, thresh
        assert got[0] == rr.bad_channels(r, thresh)


def test_thresholds_beyond_the_range():
    for thresh in (math.nan, -2.0):
        assert tessal.find_bad_by_ransac(PLANTED, 100.0, POS_32, corr_thresh=thresh) == ([], False)
    x = PLANTED.copy()
    x[3] = 0.0                # never a defined correlation
    x[8, :1500] = 1.0         # defined in 2 of 5 windows: a share of 0.4
    x[9, :1000] = 1.0         # defined in 3 of 5
    bad, skipped = tessal.find_bad_by_ransac(x, 100.0, POS_32, corr_thresh=2.0)
    assert not skipped
    assert bad == [c for c in range(32) if c not in (3, 8)]


def test_samples_past_the_last_window_are_ignored():
    # 3000 samples at 100 Hz: five windows of 500 samples cover 2500 samples.
    x = PLANTED.copy()
    x[:, 2500:] = np.nan
    assert tessal.find_bad_by_ransac(x, 100.0, POS_32) == ([5, 12, 20], False)


def test_window_count_near_two_lengths():
    # At 250 Hz a window is 1250 samples: 2500 samples give one window, 2501 give two.
    x = planted_recording(n=2501, srate=250.0)
    x[7, 1250:] = np.random.default_rng(8).normal(0, x.std(), 1251)
    assert 7 not in tessal.find_bad_by_ransac(x[:, :2500], 250.0, POS_32)[0]
    assert 7 in tessal.find_bad_by_ransac(x, 250.0, POS_32)[0]
    for n in (1, 1249, 1250):
        assert tessal.find_bad_by_ransac(x[:, :n], 250.0, POS_32) == ([], False)


def test_non_finite_samples():
    x = PLANTED.copy()
    x[17, 100:900] = np.nan      # in the predictions of every subset that holds channel 17
    x[25, 1600:1700] = np.nan
    for thresh in (0.75, 0.995):
        got = tessal.find_bad_by_ransac(x, 100.0, POS_32, thresh)
        assert got[0] == rr.bad_channels(rr.window_correlations(x, 100.0, POS_32), thresh)
    assert {5, 12, 20} <= set(got[0])
    x[25, 1600] = np.inf
    x[26, 1600] = -np.inf
    first = tessal.find_bad_by_ransac(x, 100.0, POS_32)
    assert first == tessal.find_bad_by_ransac(x, 100.0, POS_32)
    assert tessal.find_bad_by_ransac(np.zeros((20, 3000)), 100.0, POS_32[:20]) == ([], False)


def test_channel_counts():
    x = np.random.default_rng(1).normal(size=(16, 1000))
    assert tessal.find_bad_by_ransac(x[:15], 100.0, POS_32[:15]) == ([], True)
    assert tessal.find_bad_by_ransac(x[:15], 0.1, POS_32[:15]) == ([], True)
    assert tessal.find_bad_by_ransac(x[0], 100.0, POS_32[:1]) == ([], True)
    assert tessal.find_bad_by_ransac(x[:, :500], 100.0, POS_32[:16]) == ([], False)   # examined, no window
    bad, skipped = tessal.find_bad_by_ransac(np.random.default_rng(2).normal(size=(16, 5000)), 100.0, POS_32[:16])
    assert not skipped and bad == rr.bad_channels(
        rr.window_correlations(np.random.default_rng(2).normal(size=(16, 5000)), 100.0, POS_32[:16]))


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((np.ones((16, 100)), 0.1, POS_32[:16]), {}, ValueError,
     "Invalid parameter: correlation window rounds to zero samples"),
    ((np.ones((16, 100)), 0.0, POS_32[:16]), {}, ValueError, "Invalid sampling rate: 0 (must be > 0)"),
    ((np.ones((16, 100)), -5.0, POS_32[:16]), {}, ValueError, "Invalid sampling rate: -5 (must be > 0)"),
    ((np.ones((16, 100)), math.nan, POS_32[:16]), {}, ValueError, "Invalid sampling rate: NaN (must be > 0)"),
    ((np.ones((16, 100)), math.inf, POS_32[:16]), {}, ValueError, "Invalid sampling rate: inf (must be > 0)"),
    ((np.ones((8, 100)), 100.0, np.vstack([POS_32[:7], [[np.nan, 0, 0]]])), {}, ValueError,
     "Invalid parameter: channel positions contain non-finite values (missing montage?)"),
    ((np.ones((20, 100)), 100.0, np.vstack([POS_32[:19], [[0, np.inf, 0]]])), {}, ValueError,
     "Invalid parameter: channel positions contain non-finite values (missing montage?)"),
    ((np.ones((16, 100)), 100.0, POS_32[:15]), {}, ValueError, "positions must have shape (n_channels, 3) = (16, 3)"),
    ((np.ones((16, 100)), 100.0, POS_32[:16, :2]), {}, ValueError,
     "positions must have shape (n_channels, 3) = (16, 3)"),
    ((np.ones((2, 2, 2)), 100.0, POS_32[:15]), {}, ValueError, "Input must be 1D or 2D array"),
    ((np.ones((16, 100)), "100", POS_32[:16]), {}, TypeError, "argument 'srate': "),
    ((np.ones((16, 100)), 100.0, POS_32[:16]), {"corr_thresh": None}, TypeError, "argument 'corr_thresh': "),
    ((np.ones((16, 100)), 100.0, POS_32[:16]), {"seed": 1.0}, TypeError, "argument 'seed': "),
    ((np.ones((16, 100)), 100.0, POS_32[:16]), {"seed": -1}, OverflowError, ""),
    ((np.ones((16, 100)), 100.0, POS_32[:16]), {"seed": 2**64}, OverflowError, ""),
])
def test_ransac_failures(args, kwargs, error, text):
    with pytest.raises(error) as info:
        tessal.find_bad_by_ransac(*args, **kwargs)
    assert str(info.value).startswith(text)
    if error is ValueError:
        assert str(info.value) == text


def test_results_do_not_depend_on_the_worker_count(run_python, tmp_path):
    # Noisier than the planted recording, so that some channels sit near the threshold.
    x = PLANTED + np.random.default_rng(5).normal(0, PLANTED.std() * 0.4, PLANTED.shape)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "pos.npy", POS_32)
    code = (
        "import numpy as np, tessal\n"
        f"x = np.load({str(tmp_path / 'x.npy')!r}); pos = np.load({str(tmp_path / 'pos.npy')!r})\n"
        "print([tessal.find_bad_by_ransac(x, 100.0, pos, t, s) for t in (0.75, 0.9, 0.95) for s in (1, 1337)])\n")
    one = run_python(code, TESSAL_NUM_THREADS=1)
    assert one == run_python(code, TESSAL_NUM_THREADS=8)
    results = eval(one)
    assert len({tuple(bad) for bad, _ in results}) > 1


def test_subset_draws_follow_splitmix64():
    for n, k, seed in ((16, 4, 1337), (33, 8, 2**64 - 1), (90, 22, 0), (5, 9, 7)):
        generator = rr.SplitMix64(seed)
        assert tt.channel_subsets(n, k, seed, 50) == [rr.draw_subset(n, k, generator) for _ in range(50)]


def test_spline_matrix_agrees_with_mne():
    interpolation = pytest.importorskip("mne.channels.interpolation")
    for subset in rr.subsets(32, 1337)[:5]:
        want = interpolation._make_interpolation_matrix(POS_32[subset], POS_32)
        np.testing.assert_allclose(tt.spline_matrix(POS_32[subset], POS_32), want, rtol=0, atol=1e-10)


# ---- shared --------------------------------------------------------------------------------------------

def test_docstrings():
    assert layout(tessal.standard_1020_position.__doc__) == (
        "Look up a standard 10-20/10-10 electrode position by name (case-insensitive).", ["name"], True)
    assert layout(tessal.interpolate_bad_channels.__doc__) == (
        "Interpolate bad EEG channels using spherical splines.", ["x", "positions", "bad"], True)
    summary, parameters, returns = layout(tessal.find_bad_by_ransac.__doc__)
    assert summary.startswith("Detect bad EEG channels by channel-wise RANSAC.\n\n") and "1-40 Hz" in summary
    assert parameters == ["x", "srate", "positions", "corr_thresh", "seed"] and returns


LONG_X = np.random.default_rng(6).normal(size=(64, 60000))
LONG_POS = positions_of(DISTINCT[:64])


@pytest.mark.parametrize("name, call, releases", [
    ("standard_1020_position", lambda: tessal.standard_1020_position("Cz"), False),
    ("interpolate_bad_channels", lambda: tessal.interpolate_bad_channels(LONG_X, LONG_POS, [1, 2]), True),
    ("find_bad_by_ransac", lambda: tessal.find_bad_by_ransac(LONG_X[:, :6000], 100.0, LONG_POS), True),
])
def test_interpreter_lock(name, call, releases):
    if releases:
        assert any(releases_gil(call) for _ in range(3))
    else:
        assert not releases_gil(call)
