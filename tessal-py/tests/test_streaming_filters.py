"""The streaming filter classes OnlineFilter and MultiChannelFilter."""

import gc
import inspect
import threading
import weakref

import numpy as np
import pytest
import scipy.signal as ss

import tessal
from sections import designed_sos, pad_length

FS = 250.0
rng = np.random.default_rng(5)
DESIGNS = [  # (order, cutoff_low, cutoff_high, ftype)
    (1, 30.0, None, "lowpass"), (4, 30.0, None, "lowpass"), (5, 0.5, None, "highpass"), (2, 1.0, 40.0, "bandpass"),
    (3, 8.0, 12.0, "bandpass"), (2, 48.0, 52.0, "bandstop"), (3, 1.0, 40.0, "bandstop"), (6, 0.5, 100.0, "bandpass"),
]


def online(order, low, high, ftype):
    return tessal.OnlineFilter(order, FS, low, high, ftype)


@pytest.mark.parametrize("cls, name", [(tessal.OnlineFilter, "OnlineFilter"),
                                       (tessal.MultiChannelFilter, "MultiChannelFilter")])
def test_class_objects(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    obj = cls(2, FS, 10.0) if cls is tessal.OnlineFilter else cls(2, FS, 2, 10.0)
    with pytest.raises(AttributeError):
        obj.order = 3
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_docstrings_and_signatures():
    assert tessal.OnlineFilter.__doc__.startswith("Stateful digital filter for online/offline filtering.")
    assert "order 2" in tessal.OnlineFilter.__doc__
    assert tessal.MultiChannelFilter.__doc__ == ""
    methods = {tessal.OnlineFilter(2, FS, 10.0): ["process_one", "reset", "process", "filtfilt"],
               tessal.MultiChannelFilter(2, FS, 1, 10.0): ["process_batch", "filtfilt_batch", "reset"]}
    for obj, names in methods.items():
        assert [n for n in vars(type(obj)) if not n.startswith("__")] == names
        for n in names:
            method = getattr(obj, n)
            assert method.__doc__ is None
            assert str(inspect.signature(method)) == ("()" if n == "reset" else "(x)")


def test_constructor_argument_errors():
    cases = [
        (lambda: tessal.OnlineFilter(), TypeError,
         "OnlineFilter.__new__() missing 2 required positional arguments: 'order' and 'fs'"),
        (lambda: tessal.MultiChannelFilter(2, FS), TypeError,
         "MultiChannelFilter.__new__() missing 1 required positional argument: 'n_channels'"),
        (lambda: tessal.OnlineFilter(2, FS, 10.0, None, "lowpass", 1), TypeError,
         "OnlineFilter.__new__() takes from 2 to 5 positional arguments but 6 were given"),
        (lambda: tessal.OnlineFilter(2, FS, cutoff=10.0), TypeError,
         "OnlineFilter.__new__() got an unexpected keyword argument 'cutoff'"),
        (lambda: tessal.OnlineFilter(2, FS, 10.0, ftype=None), TypeError, "argument 'ftype': "),
        (lambda: tessal.OnlineFilter(2.0, FS, 10.0), TypeError, "argument 'order': "),
        (lambda: tessal.OnlineFilter(-2, FS, 10.0), OverflowError, ""),
        (lambda: tessal.MultiChannelFilter(2, FS, -1, 10.0), OverflowError, ""),
        (lambda: tessal.OnlineFilter(2, "250", 10.0), TypeError, "argument 'fs': "),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error and str(info.value).startswith(text)
    # None for a cutoff means absent; a text ftype is matched without regard to case.
    np.testing.assert_array_equal(tessal.OnlineFilter(2, FS, 10.0, None, "LowPass").process(np.ones(5)),
                                  tessal.OnlineFilter(2, FS, 10.0).process(np.ones(5)))


CONSTRUCTOR_ERRORS = [
    ((2, FS, 10.0, None, "BandPass"), "Invalid parameter: BandPass filter requires both cutoff_low and cutoff_high"),
    ((2, FS, None, None, "lowpass"), "Invalid parameter: LowPass filter requires cutoff_low"),
    ((2, FS, 10.0, 200.0), "Invalid parameter: cutoff_high 200 must be in (0, 125)"),
    ((2, FS, 10.0, 5.0), "Invalid parameter: cutoff_low 10 must be < cutoff_high 5"),
    ((0, FS, None, None, "notch"), "Invalid filter type. Options: lowpass, highpass, bandpass, bandstop"),
    ((2, FS, 10.0, None, "band_pass"), "Invalid filter type. Options: lowpass, highpass, bandpass, bandstop"),
    ((0, FS, 10.0), "Invalid parameter: Order must be > 0"),
    ((1001, FS, 10.0), "Invalid parameter: Order 1001 must be <= 1000"),
    ((2, -1.0, 10.0), "Invalid sampling rate: -1 (must be > 0)"),
    ((2, FS, 125.0), "Invalid parameter: cutoff_low 125 must be in (0, 125)"),
    ((2, FS, float("nan")), "Invalid parameter: cutoff_low NaN must be in (0, 125)"),
]


@pytest.mark.parametrize("args, text", CONSTRUCTOR_ERRORS)
def test_constructor_errors(args, text):
    with pytest.raises(ValueError) as info:
        tessal.OnlineFilter(*args)
    assert str(info.value) == text
    order, fs, *rest = args
    with pytest.raises(ValueError) as info:
        tessal.MultiChannelFilter(order, fs, 3, *rest)
    assert str(info.value) == text


def test_cutoff_high_of_a_single_cutoff_type_is_ignored():
    x = rng.normal(size=300)
    np.testing.assert_array_equal(tessal.OnlineFilter(2, FS, 10.0, 20.0).process(x),
                                  tessal.OnlineFilter(2, FS, 10.0).process(x))


@pytest.mark.parametrize("design", DESIGNS)
def test_process_is_sosfilt_bit_for_bit(design):
    sos = designed_sos(design[0], FS, *design[1:3], ftype=design[3])
    x = rng.normal(size=2000) * 10
    f = online(*design)
    zi = np.zeros((len(sos), 2))
    for block in np.array_split(x, [1, 100, 101, 733]):
        y, zi = ss.sosfilt(sos, block, zi=zi)
        np.testing.assert_array_equal(f.process(block), y)


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("n", [4, 5, 17, 18, 19, 1000])
def test_filtfilt_matches_sosfiltfilt(design, n):
    sos = designed_sos(design[0], FS, *design[1:3], ftype=design[3])
    x = rng.normal(size=n)
    want = ss.sosfiltfilt(sos, x, padtype="odd", padlen=pad_length(n, sos))
    np.testing.assert_allclose(online(*design).filtfilt(x), want, rtol=0, atol=1e-10)


def test_blocks_single_samples_and_one_call_agree():
    x = rng.normal(size=250)
    whole = tessal.OnlineFilter(4, FS, 30.0).process(x)
    f = tessal.OnlineFilter(4, FS, 30.0)
    np.testing.assert_array_equal(np.concatenate([f.process(x[:100]), f.process(x[100:])]), whole)
    g = tessal.OnlineFilter(4, FS, 30.0)
    one_by_one = np.array([g.process_one(v) for v in x])
    np.testing.assert_array_equal(one_by_one, whole)
    assert type(g.process_one(1)) is float


def test_filtfilt_and_reset_leave_a_fresh_filter():
    x, block = rng.normal(size=300), rng.normal(size=120)
    fresh = tessal.OnlineFilter(3, FS, 1.0, 40.0, "bandpass")
    want_zero_phase = fresh.filtfilt(block)
    want_next = fresh.process(x)
    for restart in ("filtfilt", "reset"):
        f = tessal.OnlineFilter(3, FS, 1.0, 40.0, "bandpass")
        f.process(x)
        if restart == "filtfilt":
            np.testing.assert_array_equal(f.filtfilt(block), want_zero_phase)
        else:
            assert f.reset() is None
        np.testing.assert_array_equal(f.process(x), want_next)


def test_filtfilt_shapes():
    sos = designed_sos(2, FS, 10.0)
    f = tessal.OnlineFilter(2, FS, 10.0)
    x = rng.normal(size=3)
    np.testing.assert_array_equal(f.filtfilt(x), ss.sosfilt(sos, x))  # one causal pass from zero state
    assert f.filtfilt(np.ones((1, 7))).shape == (7,)
    assert f.process(np.ones((7, 1))).shape == (7,)
    for shape in [(2, 5), (0,), (1, 0)]:
        with pytest.raises(ValueError) as info:
            f.filtfilt(np.ones(shape))
        assert str(info.value) == f"Expected 1D array, got shape {list(shape)}"


def test_failed_calls_change_no_state():
    x = rng.normal(size=400)
    want = tessal.OnlineFilter(2, FS, 5.0).process(x)
    f = tessal.OnlineFilter(2, FS, 5.0)
    first = f.process(x[:200])
    for bad in [lambda: f.process(np.ones((2, 5))), lambda: f.process([1.0]), lambda: f.process_one("1"),
                lambda: f.process(np.ones(3), 1), lambda: f.reset(1)]:
        with pytest.raises((ValueError, TypeError)):
            bad()
    np.testing.assert_array_equal(np.concatenate([first, f.process(x[200:])]), want)

    m = tessal.MultiChannelFilter(2, FS, 3, 1.0, 40.0, "bandpass")
    X = rng.normal(size=(3, 400))
    want = tessal.MultiChannelFilter(2, FS, 3, 1.0, 40.0, "bandpass").process_batch(X)
    head = m.process_batch(X[:, :150])
    for bad in [np.ones((4, 10)), np.ones(10), np.ones((3, 0))]:
        with pytest.raises(ValueError):
            m.process_batch(bad)
        with pytest.raises(ValueError):
            m.filtfilt_batch(bad)
    np.testing.assert_array_equal(np.hstack([head, m.process_batch(X[:, 150:])]), want)


def test_batch_rows_equal_online_filters():
    for design in DESIGNS:
        X = rng.normal(size=(5, 333))  # 5 rows: the pool
        m = tessal.MultiChannelFilter(design[0], FS, 5, *design[1:])
        ones = [online(*design) for _ in range(5)]
        for block in (X[:, :100], X[:, 100:]):
            got = m.process_batch(block)
            assert got.shape == block.shape
            for r in range(5):
                np.testing.assert_array_equal(got[r], ones[r].process(block[r]))
        got = m.filtfilt_batch(X)
        for r in range(5):
            np.testing.assert_array_equal(got[r], ones[r].filtfilt(X[r]))
        # filtfilt_batch left zero states: the next block starts like a fresh bank.
        np.testing.assert_array_equal(m.process_batch(X), tessal.MultiChannelFilter(design[0], FS, 5, *design[1:])
                                      .process_batch(X))


def test_batch_shapes_and_channel_checks():
    m = tessal.MultiChannelFilter(2, FS, 3, 1.0, 40.0, "bandpass")
    for bad in [np.ones((4, 20)), np.ones(20), np.ones((1, 20))]:
        with pytest.raises(ValueError) as info:
            m.process_batch(bad)
        assert str(info.value) == "Input must be 2D array with 3 channels (rows)"
    with pytest.raises(ValueError, match=r"^Input must be 1D or 2D array$"):
        m.filtfilt_batch(np.ones((3, 2, 2)))
    single = tessal.MultiChannelFilter(2, FS, 1, 10.0)
    x = rng.normal(size=50)
    out = single.process_batch(x)
    assert out.shape == (1, 50)
    np.testing.assert_array_equal(out[0], tessal.OnlineFilter(2, FS, 10.0).process(x))
    assert single.filtfilt_batch(x).shape == (1, 50)
    empty = tessal.MultiChannelFilter(2, FS, 0, 10.0)
    for call in (empty.process_batch, empty.filtfilt_batch):
        with pytest.raises(ValueError) as info:
            call(np.ones((1, 5)))
        assert str(info.value) == "Input must be 2D array with 0 channels (rows)"
    assert empty.reset() is None


def test_batch_input_is_not_written():
    m = tessal.MultiChannelFilter(2, FS, 2, 10.0)
    X = rng.normal(size=(2, 64))
    before = X.copy()
    m.process_batch(X)
    m.filtfilt_batch(np.asfortranarray(X))
    np.testing.assert_array_equal(X, before)


def busy_filter():
    return tessal.MultiChannelFilter(8, FS, 16, 1.0, 40.0, "bandpass"), rng.normal(size=(16, 400_000))


def run_batches_beside(m, x, probe):
    """Runs batch calls on a thread and probe() meanwhile; returns probe's outcomes in order."""
    done = threading.Event()

    def work():
        try:
            for _ in range(4):
                m.process_batch(x)
                m.filtfilt_batch(x)
        finally:
            done.set()

    worker = threading.Thread(target=work)
    worker.start()
    outcomes = []
    try:
        while not done.is_set():
            outcomes.append(probe())
    finally:
        worker.join()
    return outcomes


def outcome(call):
    try:
        call()
        return "ok"
    except RuntimeError as error:
        return str(error)
    except TypeError:
        return "TypeError"


def test_borrow_conflict_while_a_batch_runs():
    m, x = busy_filter()
    outcomes = run_batches_beside(m, x, lambda: outcome(m.reset))
    assert "Already borrowed" in outcomes, "a reset during a batch fails at once instead of waiting"
    assert set(outcomes) <= {"ok", "Already borrowed"}
    assert m.reset() is None
    assert m.process_batch(np.ones((16, 3))).shape == (16, 3)


def test_matching_then_borrow_then_conversion():
    m, x = busy_filter()

    def probe():
        # Calls bracketed by two refused resets ran while the batch held the object.
        before = outcome(m.reset)
        surplus = outcome(lambda: m.process_batch(np.ones((16, 3)), 1))
        wrong_type = outcome(lambda: m.filtfilt_batch("not an array"))
        after = outcome(m.reset)
        return before, surplus, wrong_type, after

    bracketed = [o for o in run_batches_beside(m, x, probe) if o[0] == o[3] == "Already borrowed"]
    assert bracketed, "no probe ran entirely inside a batch call"
    for _, surplus, wrong_type, _ in bracketed:
        assert surplus == "TypeError"  # matching comes before the borrow
        assert wrong_type == "Already borrowed"  # the borrow comes before the conversion
    assert outcome(lambda: m.filtfilt_batch("not an array")) == "TypeError"


def test_different_objects_run_in_parallel():
    filters = [tessal.MultiChannelFilter(2, FS, 4, 10.0) for _ in range(4)]
    X = rng.normal(size=(4, 50_000))
    want = tessal.MultiChannelFilter(2, FS, 4, 10.0).filtfilt_batch(X)
    results = [None] * 4

    def run(i):
        results[i] = filters[i].filtfilt_batch(X)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, want)
