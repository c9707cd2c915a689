"""Polyphase resampling: resample and the Resampler class, against scipy.signal.resample_poly."""

import gc
import inspect
import os
import threading
import weakref

import numpy as np
import pytest
import scipy.signal as ss

import tessal
import tessal_testing as tt
from layouts import layouts
from docstring_layout import layout

rng = np.random.default_rng(21)
FACTORS = [(2, 1), (1, 2), (3, 2), (2, 3), (4, 2), (5, 7), (1, 4), (7, 3), (10, 1), (1, 10), (160, 147)]


def reference(x, up, down):
    """resample_poly with the module's Hamming-windowed taps (it scales a given window by up itself)."""
    taps, u, d = tt.resample_filter(up, down)
    return ss.resample_poly(x, u, d, axis=-1, window=taps / u, padtype="constant")


@pytest.mark.parametrize("up, down", FACTORS)
@pytest.mark.parametrize("shape", [(1,), (7,), (500,), (3, 331), (5, 1000)])
def test_matches_resample_poly(up, down, shape):
    x = rng.normal(size=shape)
    want = reference(x, up, down)
    got = tessal.resample(x, up, down)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(tessal.Resampler(up, down).resample(x), got)


def test_taps_are_the_hamming_windowed_sinc():
    for up, down in [(2, 1), (1, 2), (3, 2), (5, 4)]:
        taps, u, d = tt.resample_filter(up, down)
        m = max(u, d)
        assert len(taps) == 20 * m + 1
        want = ss.firwin(20 * m + 1, 1 / m, window="hamming", scale=False) * u
        np.testing.assert_allclose(taps, want, rtol=0, atol=1e-15)
    taps42, u, d = tt.resample_filter(4, 2)
    assert (u, d) == (2, 1) and len(taps42) == 41
    np.testing.assert_array_equal(taps42, tt.resample_filter(2, 1)[0])


def test_lengths_and_shapes():
    x = rng.normal(size=1000)
    assert tessal.resample(x, 2, 1).shape == (2000,)
    assert tessal.resample(x[:999], 1, 2).shape == (500,)
    assert tessal.resample(x, 3, 2).shape == (1500,)
    assert tessal.resample(x.reshape(1, -1), 3, 2).shape == (1, 1500)
    assert tessal.resample(x.reshape(4, -1), 1, 3).shape == (4, 84)
    np.testing.assert_array_equal(tessal.resample(x, 4, 2), tessal.resample(x, 2, 1))


@pytest.mark.parametrize("call", [lambda x: tessal.resample(x, 2, 2), lambda x: tessal.resample(x, 3, 3),
                                  lambda x: tessal.Resampler(5, 5).resample(x)])
def test_equal_factors_copy(call):
    for x in (rng.normal(size=17), rng.normal(size=(1, 17)), rng.normal(size=(6, 17))):
        out = call(x)
        assert out.shape == x.shape
        np.testing.assert_array_equal(out, x)
        assert not np.shares_memory(out, x)


def test_constant_signal():
    for up, down in [(2, 1), (1, 2), (3, 2), (2, 3), (5, 4)]:
        y = tessal.resample(np.full(2000, 3.0), up, down)
        edge = 25 * max(up, down) // down + 2
        assert np.all(np.abs(y[edge:-edge] / 3.0 - 1.0) < 0.003)
        # Near the ends the zeros outside the row enter the sums.
        assert np.max(np.abs(y[:edge] / 3.0 - 1.0)) > 0.003 and np.max(np.abs(y[-edge:] / 3.0 - 1.0)) > 0.003


def test_rows_and_layouts():
    x = rng.normal(size=(5, 300))
    want = tessal.resample(x, 3, 2)
    for r in range(5):
        np.testing.assert_array_equal(tessal.resample(x[r], 3, 2), want[r])
    np.testing.assert_array_equal(tessal.resample(x[:3], 3, 2), want[:3])  # calling thread
    np.testing.assert_array_equal(tessal.resample(x[1:5], 3, 2), want[1:5])  # pool
    for name, arr in layouts(x):
        np.testing.assert_array_equal(tessal.resample(arr, 3, 2), want, err_msg=name)


def test_results_do_not_depend_on_the_worker_count(run_python):
    code = ("import hashlib, numpy as np, tessal\n"
            "x = np.random.default_rng(3).normal(size=(9, 3000))\n"
            "print(hashlib.sha256(tessal.resample(x, 3, 2).tobytes() + tessal.Resampler(1, 4).resample(x).tobytes())"
            ".hexdigest())\n")
    assert run_python(code, TESSAL_NUM_THREADS=1) == run_python(code, TESSAL_NUM_THREADS=8)


FACTOR_ERRORS = [
    (lambda x: tessal.resample(x, 0, 1), ValueError, "Invalid parameter: Resampling factors must be > 0"),
    (lambda x: tessal.resample(x, 1, 0), ValueError, "Invalid parameter: Resampling factors must be > 0"),
    (lambda x: tessal.Resampler(0, 3), ValueError, "Invalid parameter: Resampling factors must be > 0"),
    # A tap count of 20 * 2^62 + 1 wraps in 64 bits: refused instead of designing a one-tap filter.
    (lambda x: tessal.resample(x, 2 ** 62, 1), ValueError,
     "Invalid parameter: Resampling factors too large: max(up, down) = 4611686018427387904 after reduction needs "
     "more filter taps than 64-bit sizes hold"),
    (lambda x: tessal.Resampler(3, 2 ** 64 - 1), ValueError, "Invalid parameter: Resampling factors too large: "),
    # Far more taps than memory holds, or than a vector can count: the interpreter's MemoryError.
    # AddressSanitizer's operator new ends the process on a request this size instead of throwing.
    pytest.param(lambda x: tessal.Resampler(2 ** 40, 1), MemoryError, "",
                 marks=pytest.mark.skipif(os.environ.get("TESSAL_SANITIZED") == "1",
                                          reason="ASan's operator new aborts instead of throwing bad_alloc")),
    (lambda x: tessal.Resampler(10 ** 17, 1), MemoryError, ""),
    (lambda x: tessal.resample(x, 1, 10 ** 17 + 1), MemoryError, ""),
    (lambda x: tessal.resample(x, -1, 1), OverflowError, ""),
    (lambda x: tessal.resample(x, 2 ** 64, 1), OverflowError, ""),
    (lambda x: tessal.resample(x, 1.5, 1), TypeError, "argument 'up': "),
    (lambda x: tessal.Resampler(2, None), TypeError, "argument 'down': "),
    (lambda x: tessal.Resampler(), TypeError, "Resampler.__new__() missing 2 required positional arguments: 'up' "
                                              "and 'down'"),
    (lambda x: tessal.Resampler(2, 1).resample(), TypeError,
     "Resampler.resample() missing 1 required positional argument: 'data'"),
    (lambda x: tessal.Resampler(2, 1).resample(x.tolist()), TypeError, "argument 'data': "),
    (lambda x: tessal.Resampler(2, 1).resample(np.ones((2, 0))), ValueError,
     "Input array must be non-empty, got shape [2, 0]"),
    (lambda x: tessal.resample(np.ones((2, 2, 2)), 2, 1), ValueError, "Input must be 1D or 2D array"),
    (lambda x: tessal.resample(np.ones((2, 0)), 0, 1), ValueError, "Input array must be non-empty, got shape [2, 0]"),
]


@pytest.mark.parametrize("call, error, text", FACTOR_ERRORS)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call(rng.normal(size=(2, 10)))
    assert type(info.value) is error
    assert str(info.value).startswith(text)
    if error is ValueError and "Resampling" in text:
        assert str(info.value) == text or text.endswith(": ")


def test_class_object():
    cls = tessal.Resampler
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "Resampler"
    assert cls.__doc__ == ""
    assert str(inspect.signature(cls)) == "(up, down)"
    r = cls(3, 2)
    assert str(inspect.signature(r.resample)) == "(data)"
    assert layout(r.resample.__doc__) == ("Resamples the input array.", ["data"], True)
    assert layout(tessal.resample.__doc__) == ("Resample data using a polyphase filter.", ["x", "up", "down"], True)
    with pytest.raises(AttributeError):
        r.up = 4
    with pytest.raises(TypeError):
        weakref.ref(r)
    assert not gc.is_tracked(r)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_resampler_keeps_no_state():
    r = tessal.Resampler(3, 2)
    x = rng.normal(size=(2, 500))
    first = r.resample(x)
    r.resample(rng.normal(size=77))
    np.testing.assert_array_equal(r.resample(x), first)


def test_threads_share_one_resampler():
    r = tessal.Resampler(3, 2)
    x = rng.normal(size=(8, 200_000))
    want = tessal.resample(x, 3, 2)
    results, errors = [], []
    start = threading.Barrier(4)

    def run():
        start.wait()
        try:
            for _ in range(3):
                results.append(r.resample(x))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(results) == 12
    for got in results:
        np.testing.assert_array_equal(got, want)
