"""Independent component analysis: the Ica class against MNE's extended Infomax wrapped in a NumPy
transcription of the whitening and ordering, separation of known sources, and the rules of the
skipped model, exclusions, errors, threads and determinism."""

import inspect
import threading

import numpy as np
import pytest

import tessal
import tessal_testing as tt
from gil_probe import releases_gil
from ica_reference import (apply_reference, fit_reference, infomax_reference, mne_infomax, shuffled_order,
                           sources_reference, splitmix64_uniform)
from layouts import layouts

Ica = tessal.Ica


def mixed_sources(n_ch, n_s, seed, n_sources=None):
    """Known independent sources, half super-Gaussian (Laplace) and half sub-Gaussian (uniform), mixed
    by a random matrix; returns (mixture, sources)."""
    rng = np.random.default_rng(seed)
    n = n_sources or n_ch
    s = np.vstack([rng.laplace(size=(n // 2, n_s)), rng.uniform(-1.0, 1.0, size=(n - n // 2, n_s))])
    return rng.normal(size=(n_ch, n)) @ s + rng.normal(size=(n_ch, 1)), s


def whitened(x):
    """Whitened principal-component scores of x, samples as rows."""
    centred = x - x.mean(axis=1, keepdims=True)
    u = np.linalg.svd(centred.T, full_matrices=False)[0]
    return np.ascontiguousarray(u * np.sqrt(x.shape[1] - 1))


def relative_error(got, want):
    return np.abs(got - want).max() / np.abs(want).max()


# ---- the class -----------------------------------------------------------------------------------

def test_class_items():
    assert Ica.__module__ == "builtins" and Ica.__name__ == Ica.__qualname__ == "Ica"
    for args in [(), (np.ones((30, 10)),)]:
        with pytest.raises(TypeError) as info:
            Ica(*args)
        assert str(info.value) == "cannot create 'builtins.Ica' instances"
    with pytest.raises(ValueError):
        inspect.signature(Ica)
    assert Ica.__doc__.count("\n") == 1 and "extended-infomax" in Ica.__doc__.lower()
    assert str(inspect.signature(Ica.fit)) == "(x, seed=97, max_iter=500)"
    model = Ica.fit(np.ones((3, 4)))
    assert str(inspect.signature(model.sources)) == "(x)"
    assert str(inspect.signature(model.apply)) == "(x, exclude=None)"
    assert str(inspect.signature(model.mixing_matrix)) == "()"
    assert Ica.mixing_matrix.__doc__.count("\n") == 1
    assert Ica.n_components.__doc__ == "Number of independent components (0 if skipped)."
    assert Ica.skipped.__doc__ == "True if the fit was skipped for a low channel count (< 30)."
    for method in (Ica.fit, Ica.sources, Ica.apply):
        assert "Parameters\n----------\n" in method.__doc__ and "Returns\n-------\n" in method.__doc__
    assert type(model) is Ica
    for name in ("n_components", "skipped", "anything"):
        with pytest.raises(AttributeError):
            setattr(model, name, 1)
    with pytest.raises(TypeError):
        Ica.sources(np.ones(3), np.ones(3))
    with pytest.raises(TypeError, match="takes no arguments"):
        model.mixing_matrix(1)


# ---- the iteration against MNE and against a transcription ----------------------------------------

def test_shuffle_stream_is_splitmix64():
    # The references' streams are those of the core (published SplitMix64 outputs for seed 1337).
    v, _ = splitmix64_uniform(1337, 3)
    np.testing.assert_array_equal(v, [0.7135110914421525, 0.794909017953465, 0.20411663114285317])
    perm, _ = shuffled_order(97, 13)
    assert sorted(perm) == list(range(13))


# 5376 samples: blocks of 42 rows, 128 blocks per step, so that MNE's block count across steps and
# the per-step count agree; at most 6000 samples, so that both estimate the kurtosis on all rows.
@pytest.mark.parametrize("n_c, max_iter, seed", [(4, 500, 97), (6, 40, 5), (8, 3, 2 ** 64 - 1)])
def test_infomax_matches_mne(n_c, max_iter, seed):
    z = whitened(mixed_sources(n_c, 5376, n_c)[0])
    want = mne_infomax(z, max_iter, seed)
    got, trace = tt.infomax_traced(z, max_iter, seed)
    assert trace["restarts"] == 0, "MNE raises where the module restarts"
    assert relative_error(got, want) < 1e-9
    np.testing.assert_array_equal(tt.infomax_iterate(z, max_iter, seed), got)


def infomax_cases():
    rng = np.random.default_rng(8)
    yield "6001 samples: one row per element", whitened(mixed_sources(4, 6001, 1)[0]), 3, 97
    yield "9000 samples", whitened(mixed_sources(5, 9000, 2)[0]), 4, 11
    yield "13 samples: six blocks of two", whitened(mixed_sources(3, 13, 3)[0]), 50, 97
    yield "2 samples: two blocks of one", whitened(mixed_sources(2, 2, 4)[0]), 30, 97
    yield "restarts", whitened(mixed_sources(4, 600, 5)[0]) * 30.0, 30, 97
    yield "gaussian scores", np.ascontiguousarray(rng.normal(size=(700, 5))), 60, 3


@pytest.mark.parametrize("name, z, max_iter, seed", list(infomax_cases()), ids=[c[0] for c in infomax_cases()])
def test_infomax_matches_transcription(name, z, max_iter, seed):
    got, trace = tt.infomax_traced(z, max_iter, seed)
    assert relative_error(got, infomax_reference(z, max_iter, seed)) < 1e-9
    if name == "restarts":
        assert trace["restarts"] > 0 and not trace["gave_up"]


def test_infomax_edge_cases():
    z = whitened(mixed_sources(3, 400, 6)[0])
    np.testing.assert_array_equal(tt.infomax_iterate(z, 0, 97), np.eye(3))
    # No step anneals on two samples: the small-angle rule ends the loop after 21 steps.
    got, trace = tt.infomax_traced(whitened(mixed_sources(2, 2, 4)[0]), 500, 97)
    assert trace["steps"] == 21
    # Weights that blow up at every restart: the identity once the learning rate is used up.
    got, trace = tt.infomax_traced(z * 1e12, 30, 97)
    assert trace["gave_up"] and trace["restarts"] > 100
    np.testing.assert_array_equal(got, np.eye(3))
    # One component has no finite learning rate: the identity at once, whatever max_iter.
    got, trace = tt.infomax_traced(z[:, :1].copy(), 2 ** 64 - 1, 97)
    np.testing.assert_array_equal(got, np.eye(1))
    assert trace["steps"] == 0
    # The kurtosis stream is not the shuffle stream: another seed gives other weights.
    assert not np.array_equal(tt.infomax_iterate(z, 5, 97), tt.infomax_iterate(z, 5, 98))


# ---- the fit against the NumPy transcription around MNE ---------------------------------------------

@pytest.mark.parametrize("n_ch, seed, max_iter", [(32, 11, 40), (36, 3, 3)])
def test_fit_matches_reference(n_ch, seed, max_iter):
    x, _ = mixed_sources(n_ch, 5376, n_ch)
    x = x * 20.0 + 5.0
    model = Ica.fit(x, seed=seed, max_iter=max_iter)
    want = fit_reference(x, seed, max_iter)
    assert not model.skipped and model.n_components == want["n_components"]
    assert relative_error(model.mixing_matrix(), want["mixing"]) < 1e-9
    other, _ = mixed_sources(n_ch, 900, 1)
    for data in (x, other):
        assert relative_error(model.sources(data), sources_reference(want, data)) < 1e-9
        for exclude in ([], [0, 3], list(range(n_ch))):
            assert relative_error(model.apply(data, exclude), apply_reference(want, data, exclude)) < 1e-9


def test_fit_with_fewer_components_than_channels():
    # 40 channels over 33 sources: the share rule keeps 33 components and the residual stays in apply.
    x, _ = mixed_sources(40, 5376, 7, n_sources=33)
    model = Ica.fit(x, max_iter=20)
    want = fit_reference(x, 97, 20)
    assert model.n_components == want["n_components"] == 33
    assert relative_error(model.mixing_matrix(), want["mixing"]) < 1e-9
    assert relative_error(model.apply(x, [1, 2]), apply_reference(want, x, [1, 2])) < 1e-9


def test_exclusions_leave_the_residual_directions():
    # 40 channels over 33 sources with a little noise: the share rule keeps 33 components, and the 7
    # directions left over are no components, so naming them in exclude removes nothing.
    x, _ = mixed_sources(40, 3000, 26, n_sources=33)
    x = x + 1e-4 * np.random.default_rng(27).normal(size=x.shape)
    model = Ica.fit(x, max_iter=10)
    n_c = model.n_components
    assert n_c == 33
    np.testing.assert_array_equal(model.apply(x, [1, 2, n_c, 39, 40, 10 ** 6]), model.apply(x, [1, 2]))
    # Every component excluded: what lies outside the first n_c principal directions, plus the mean.
    scale = x.std()
    means = (x / scale).mean(axis=1, keepdims=True)
    p = np.linalg.svd((x / scale - means).T, full_matrices=False)[2][:n_c]
    residual = (x / scale - means) - p.T @ (p @ (x / scale - means))
    rest = model.apply(x, list(range(n_c))) - means * scale
    assert relative_error(rest, residual * scale) < 1e-6


def test_separates_independent_sources():
    # At least 30 * n_c^2 samples: every recovered source matches one original up to order and sign.
    x, s = mixed_sources(32, 30_000, 12)
    model = Ica.fit(x)
    recovered = model.sources(x)
    assert recovered.shape == (32, 30_000)
    corr = np.abs(np.corrcoef(np.vstack([recovered, s]))[:32, 32:])
    assert np.all(corr.max(axis=1) > 0.99)
    assert sorted(corr.argmax(axis=1)) == list(range(32)), "each original is found once"
    # Removing the components of the Laplace sources leaves the mixture of the uniform ones.
    laplace = [i for i in range(32) if corr[i].argmax() < 16]
    cleaned = model.apply(x, laplace)
    rest = np.linalg.lstsq(s[16:].T, (cleaned - cleaned.mean(axis=1, keepdims=True)).T, rcond=None)[1]
    assert np.all(rest < 1e-3 * ((cleaned - cleaned.mean(axis=1, keepdims=True)) ** 2).sum(axis=1))


def test_component_order_and_model_shapes():
    x, _ = mixed_sources(30, 4000, 13)
    model = Ica.fit(x, max_iter=50)
    a = model.mixing_matrix()
    assert a.shape == (30, 30) and a.flags.c_contiguous
    s = model.sources(x)
    power = (a ** 2).sum(axis=0) * (s ** 2).sum(axis=1)
    assert np.all(np.diff(power) <= 1e-12 * power[0])
    np.testing.assert_allclose(model.apply(x), x, rtol=0, atol=1e-9 * np.abs(x).max())
    np.testing.assert_allclose(model.apply(x, None), model.apply(x, []), rtol=0, atol=1e-12 * np.abs(x).max())


# ---- channel counts and the skipped model ------------------------------------------------------------

def test_channel_threshold():
    rng = np.random.default_rng(14)
    assert Ica.fit(rng.normal(size=(29, 500))).skipped
    fitted = Ica.fit(rng.normal(size=(30, 500)), max_iter=5)
    assert not fitted.skipped and fitted.n_components == 30
    assert Ica.fit(rng.normal(size=(29, 1))).skipped
    with pytest.raises(ValueError) as info:
        Ica.fit(rng.normal(size=(30, 1)))
    assert str(info.value) == "Data segment too short: 1 samples, minimum required is 2"
    one = Ica.fit(rng.normal(size=700))
    assert one.skipped and one.n_components == 0
    assert one.apply(np.ones(5)).shape == (1, 5)


def test_skipped_model():
    rng = np.random.default_rng(15)
    model = Ica.fit(rng.normal(size=(8, 300)))
    assert model.skipped is True and model.n_components == 0
    assert model.mixing_matrix().shape == (0, 0)
    with pytest.raises(ValueError) as info:
        model.sources(rng.normal(size=(8, 300)))
    assert str(info.value) == "Invalid parameter: ICA was not fitted"
    for x in (rng.normal(size=(8, 50)), rng.normal(size=(3, 50)), rng.normal(size=50)):
        for exclude in (None, [0, 7], [10 ** 6]):
            out = model.apply(x, exclude)
            assert out.shape == (x.shape[0] if x.ndim == 2 else 1, 50)
            np.testing.assert_array_equal(out, x.reshape(out.shape))
            assert not np.shares_memory(out, x)


def test_exclude_rules():
    # An orthogonal mixing keeps every component (n_components = n_channels).
    rng = np.random.default_rng(16)
    s = np.vstack([rng.laplace(size=(15, 3000)), rng.uniform(-1.0, 1.0, size=(15, 3000))])
    x = np.linalg.qr(rng.normal(size=(30, 30)))[0] @ s + rng.normal(size=(30, 1))
    model = Ica.fit(x, max_iter=30)
    n_c = model.n_components
    assert n_c == 30
    only_first = model.apply(x, [0])
    np.testing.assert_array_equal(model.apply(x, [0, 0, n_c + 5]), only_first)
    np.testing.assert_array_equal(model.apply(x, (3, 1)), model.apply(x, [1, 3]))
    assert not np.allclose(only_first, x)
    # With every component excluded and n_components = n_channels, the fit's channel means remain.
    everything = model.apply(x, list(range(n_c)))
    means = x.mean(axis=1, keepdims=True)
    np.testing.assert_allclose(everything, np.broadcast_to(means, x.shape), rtol=0, atol=1e-9 * np.abs(x).max())
    other = np.random.default_rng(1).normal(size=(30, 40))
    np.testing.assert_allclose(model.apply(other, list(range(n_c))), np.broadcast_to(means, other.shape),
                               rtol=0, atol=1e-9 * np.abs(x).max())


def test_constant_data():
    x = np.ones((30, 50))
    model = Ica.fit(x, max_iter=5)
    assert not model.skipped and model.n_components == 30
    np.testing.assert_array_equal(model.apply(x, [0, 5]), x)
    np.testing.assert_array_equal(model.sources(x), np.zeros((30, 50)))


# ---- the mends and the refusal of non-finite input -----------------------------------------------------

def test_fewer_samples_than_channels():
    x = np.random.default_rng(17).normal(size=(30, 10))
    model = Ica.fit(x)
    assert model.n_components == 9 and model.mixing_matrix().shape == (9, 9)
    assert model.sources(x).shape == (9, 10)
    with pytest.raises(ValueError) as info:
        model.apply(x)
    assert str(info.value) == ("Invalid parameter: ICA model has 10 principal components for 30 channels (fitted on "
                               "fewer samples than channels); apply needs one per channel")
    # The row count of x is checked first, as for any fitted model; the shortage of principal
    # directions only stops the rebuild itself.
    for other in (np.ones((31, 10)), np.ones(10)):
        with pytest.raises(ValueError) as info:
            model.apply(other)
        assert str(info.value) == (f"Invalid input dimensions: data length {other.size} is not divisible by "
                                   f"{1 if other.ndim == 1 else 31} channels")


def test_single_component_ends():
    signal = np.random.default_rng(18).normal(size=2000)
    x = np.outer(np.arange(1.0, 31.0), signal)
    model = Ica.fit(x, max_iter=2 ** 64 - 1)
    assert model.n_components == 1
    source = model.sources(x)
    assert source.shape == (1, 2000)
    assert abs(np.corrcoef(source[0], signal)[0, 1]) > 0.999999
    np.testing.assert_allclose(model.apply(x), x, rtol=0, atol=1e-9 * np.abs(x).max())


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_input_is_refused(bad):
    x = np.random.default_rng(19).normal(size=(30, 100))
    x[7, 50] = bad
    with pytest.raises(ValueError) as info:
        Ica.fit(x)
    assert str(info.value) == "Invalid parameter: ICA: input contains NaN or infinite values"
    x[7, 50] = 0.0
    assert Ica.fit(x[:29]).skipped and not Ica.fit(x, max_iter=1).skipped


def test_values_whose_variance_overflows_are_refused():
    # Finite values whose squared deviations overflow: the scale would be infinite, every scaled value
    # 0 and every rebuilt value NaN.
    rng = np.random.default_rng(19)
    for x in (np.full((30, 40), 1e308), 1e300 + rng.normal(size=(30, 40)) * 1e285):
        with pytest.raises(ValueError) as info:
            Ica.fit(x)
        assert str(info.value) == ("Invalid parameter: ICA: input values are too large to scale (their variance "
                                   "overflows)")
    tiny = Ica.fit(rng.normal(size=(30, 40)) * 1e-310, max_iter=20)
    assert np.isfinite(tiny.mixing_matrix()).all()


# ---- errors and argument handling --------------------------------------------------------------------

FITTED = Ica.fit(mixed_sources(31, 400, 20)[0], max_iter=3)
SKIPPED = Ica.fit(np.ones((4, 10)))

ERRORS = [
    (lambda: Ica.fit(), TypeError, "Ica.fit() missing 1 required positional argument: 'x'"),
    (lambda: Ica.fit(np.ones((30, 5)), 1, 2, 3), TypeError,
     "Ica.fit() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: Ica.fit(np.ones((30, 5)), rate=1), TypeError, "Ica.fit() got an unexpected keyword argument 'rate'"),
    (lambda: Ica.fit([[1.0] * 5] * 30), TypeError, "argument 'x': "),
    (lambda: Ica.fit(np.ones((30, 5)), seed=-1), OverflowError, ""),
    (lambda: Ica.fit(np.ones((30, 5)), max_iter=2 ** 64), OverflowError, ""),
    (lambda: Ica.fit(np.ones((30, 5)), seed=1.5), TypeError, "argument 'seed': "),
    (lambda: Ica.fit(np.ones((30, 5)), max_iter=None), TypeError, "argument 'max_iter': "),
    (lambda: Ica.fit(np.ones((30, 0))), ValueError, "Input array must be non-empty, got shape [30, 0]"),
    (lambda: Ica.fit(np.ones((30, 5, 1))), ValueError, "Input must be 1D or 2D array"),
    (lambda: Ica.fit(np.ones((30, 5)).astype(np.float32)), TypeError, "argument 'x': "),
    (lambda: FITTED.sources(), TypeError, "Ica.sources() missing 1 required positional argument: 'x'"),
    (lambda: FITTED.sources(np.ones((30, 7))), ValueError,
     "Invalid input dimensions: data length 210 is not divisible by 30 channels"),
    (lambda: FITTED.sources(np.ones(7)), ValueError,
     "Invalid input dimensions: data length 7 is not divisible by 1 channels"),
    (lambda: FITTED.apply(np.ones((32, 2))), ValueError,
     "Invalid input dimensions: data length 64 is not divisible by 32 channels"),
    (lambda: FITTED.apply(np.ones((31, 2)), "ab"), TypeError, "argument 'exclude': "),
    (lambda: FITTED.apply(np.ones((31, 2)), [1, -1]), OverflowError, ""),
    (lambda: FITTED.apply(np.ones((31, 2)), [1.0]), TypeError, "argument 'exclude': "),
    (lambda: FITTED.apply(np.ones((31, 2)), 3), TypeError, "argument 'exclude': "),
    # x must be an array before exclude is read, and is converted only after it.
    (lambda: FITTED.apply([1.0, 2.0], "ab"), TypeError, "argument 'x': "),
    (lambda: FITTED.apply(np.ones((31, 0)), "ab"), TypeError, "argument 'exclude': "),
    (lambda: FITTED.apply(np.ones((31, 0)), [1]), ValueError, "Input array must be non-empty, got shape [31, 0]"),
    (lambda: FITTED.apply(np.ones((31, 2)), exclude=[0], extra=1), TypeError,
     "Ica.apply() got an unexpected keyword argument 'extra'"),
    (lambda: SKIPPED.sources(np.ones((9, 0))), ValueError, "Input array must be non-empty, got shape [9, 0]"),
    (lambda: SKIPPED.sources(np.ones((9, 2))), ValueError, "Invalid parameter: ICA was not fitted"),
    (lambda: SKIPPED.apply(np.ones((9, 2)), "ab"), TypeError, "argument 'exclude': "),
]


@pytest.mark.parametrize("call, error, text", ERRORS)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if error is OverflowError:
        return
    assert str(info.value).startswith(text) if text.endswith(": ") else str(info.value) == text


# ---- layouts, threads, the interpreter lock, determinism -----------------------------------------------

def test_layouts_and_input_untouched():
    x, _ = mixed_sources(30, 700, 21)
    model = Ica.fit(x, max_iter=10)
    want_mixing, want_sources, want_applied = model.mixing_matrix(), model.sources(x), model.apply(x, [2])
    for name, arr in layouts(x):
        before = arr.copy()
        np.testing.assert_array_equal(Ica.fit(arr, max_iter=10).mixing_matrix(), want_mixing, err_msg=name)
        np.testing.assert_array_equal(model.sources(arr), want_sources, err_msg=name)
        np.testing.assert_array_equal(model.apply(arr, [2]), want_applied, err_msg=name)
        np.testing.assert_array_equal(arr, before, err_msg=name)


def test_threads_share_one_model():
    x, _ = mixed_sources(30, 40_000, 22)
    model = Ica.fit(x[:, :3000], max_iter=5)
    want_applied, want_sources = model.apply(x, [1]), model.sources(x)
    results, errors = [], []
    start = threading.Barrier(4)

    def run(call, want):
        start.wait()
        try:
            for _ in range(3):
                results.append(np.array_equal(call(), want))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(lambda: model.apply(x, [1]), want_applied)) for _ in range(2)]
    threads += [threading.Thread(target=run, args=(lambda: model.sources(x), want_sources)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [True] * 12


def test_interpreter_lock():
    x, _ = mixed_sources(30, 20_000, 23)
    model = Ica.fit(x[:, :2000], max_iter=5)
    for call in (lambda: Ica.fit(x, max_iter=2), lambda: model.sources(x), lambda: model.apply(x, [0])):
        assert any(releases_gil(call) for _ in range(3))
    for call in (model.mixing_matrix, lambda: model.n_components, lambda: model.skipped):
        assert not releases_gil(call)


def test_same_seed_same_model():
    x, _ = mixed_sources(30, 7000, 24)
    first, second = Ica.fit(x, seed=5, max_iter=15), Ica.fit(x, seed=5, max_iter=15)
    np.testing.assert_array_equal(first.mixing_matrix(), second.mixing_matrix())
    np.testing.assert_array_equal(first.sources(x), second.sources(x))
    assert not np.array_equal(Ica.fit(x, seed=6, max_iter=15).mixing_matrix(), first.mixing_matrix())


def test_bits_do_not_depend_on_workers_or_process(run_python):
    # Beyond 6000 samples (one row per kurtosis element) and with enough work for the pool.
    code = ("import hashlib, numpy as np, tessal\n"
            "rng = np.random.default_rng(25)\n"
            "x = rng.normal(size=(34, 34)) @ np.vstack([rng.laplace(size=(17, 9000)), rng.uniform(-1, 1, (17, 9000))])\n"
            "m = tessal.Ica.fit(x, seed=3, max_iter=12)\n"
            "h = hashlib.sha256(m.mixing_matrix().tobytes() + m.sources(x).tobytes() + m.apply(x, [0, 4]).tobytes())\n"
            "print(h.hexdigest())\n")
    runs = {run_python(code, TESSAL_NUM_THREADS=n) for n in (1, 8, 8)}
    assert len(runs) == 1


# Digests of the weights, mixing matrices and sources this build has always given on fixed data,
# beyond 6000 samples (one row of scores per kurtosis element), for component counts on and off the
# vector widths. Faster kernels must keep them: each element is one sum in a fixed order.
PINNED_CODE = """
import hashlib, numpy as np, tessal, tessal_testing as tt

def mixture(n_ch, n_s, seed):
    rng = np.random.default_rng(seed)
    s = np.vstack([rng.laplace(size=(n_ch // 2, n_s)), rng.uniform(-1.0, 1.0, size=(n_ch - n_ch // 2, n_s))])
    return rng.normal(size=(n_ch, n_ch)) @ s + rng.normal(size=(n_ch, 1))

for n_c, n_s, max_iter in [(2, 12345, 20), (3, 7001, 20), (5, 6001, 15), (6, 6003, 8), (7, 8001, 8), (9, 20001, 10)]:
    x = mixture(n_c, n_s, n_c)
    centred = x - x.mean(axis=1, keepdims=True)
    z = np.ascontiguousarray(np.linalg.svd(centred.T, full_matrices=False)[0] * np.sqrt(n_s - 1))
    print(f"infomax {n_c} x {n_s}", hashlib.sha256(tt.infomax_iterate(z, max_iter, 97).tobytes()).hexdigest())
for n_ch, n_s, max_iter in [(35, 6001, 2), (38, 6501, 1)]:
    x = mixture(n_ch, n_s, n_ch)
    m = tessal.Ica.fit(x, seed=5, max_iter=max_iter)
    print(f"fit {n_ch} x {n_s}", hashlib.sha256(m.mixing_matrix().tobytes() + m.sources(x).tobytes()).hexdigest())
"""
PINNED_DIGESTS = {
    "infomax 2 x 12345": "0201bd0b847a3acf334de2a2af08755e591d02ee545f2d5884839d6962afe517",
    "infomax 3 x 7001": "b0cc26cb258681665d854ee3118d4286e1411a21be6a434fdf478eee35b9ecf0",
    "infomax 5 x 6001": "a0b4a6ba86b8cff16731e5e97c71fc4cd6827cb34a1063fce955ebd717a4bf86",
    "infomax 6 x 6003": "f0dc314592c41c2469341d67fc2d86e21ecfae4df1ba3e4371474b17cfee4e19",
    "infomax 7 x 8001": "9d9bbbdbfd54a676ed2e2927aa190aa50cb8f58ee4b04b2d5aafa9c391584c94",
    "infomax 9 x 20001": "3d6ddf48f165762939f21c2b83d0c86d5c3d209702343cb1189115da8b97e10b",
    "fit 35 x 6001": "3596afcef81cc04e9ae1fb3d41a6bc8ab1231b5fbff079a70cacba0c92172a1d",
    "fit 38 x 6501": "dc15667b25a546ba7b36f15f5765c1307f7c192b09d74bed32d21ef8d893f275",
}


@pytest.mark.parametrize("workers", [1, 8])
def test_sampled_kurtosis_keeps_pinned_bits(run_python, workers):
    lines = run_python(PINNED_CODE, TESSAL_NUM_THREADS=workers).splitlines()
    got = dict(line.rsplit(" ", 1) for line in lines)
    assert got == PINNED_DIGESTS
