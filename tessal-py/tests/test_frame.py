"""The module frame: registration, signatures, argument matching and conversion, the guard, the pool."""

import collections.abc
import inspect
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import tessal
import tessal_testing as tt
from gil_probe import releases_gil
from registry import REGISTRY

REGISTERED = list(tessal.__all__)
SIGNATURES = dict(REGISTRY)
FUNCTIONS = [name for name in REGISTERED if not isinstance(getattr(tessal, name), type)]


def test_module_attributes():
    assert tessal.__doc__ == ""
    public = sorted(name for name in dir(tessal) if not name.startswith("_"))
    assert public == sorted(REGISTERED), "every public name is registered and listed in __all__"
    assert len(set(REGISTERED)) == len(REGISTERED)
    assert REGISTERED == [name for name, _ in REGISTRY if name in REGISTERED], "__all__ is in registration order"
    assert {"mean", "std_dev", "demean", "detrend", "common_average_reference", "rereference_to_channel",
            "trapz"} <= set(REGISTERED)
    assert tessal.mean.__module__ == "tessal"
    assert tessal.mean.__self__ is tessal


@pytest.mark.parametrize("name", REGISTERED)
def test_text_signature(name):
    obj = getattr(tessal, name)
    if SIGNATURES[name] is None:
        with pytest.raises(ValueError):
            inspect.signature(obj)
    else:
        assert str(inspect.signature(obj)) == SIGNATURES[name]


NO_DESCRIPTION = {"welch", "trapz", "polyfit", "polyval", "bandpower_from_psd", "load_db", "load_fif", "load_bdf"}


def test_docstrings():
    assert tessal.mean.__doc__.startswith("Computes the mean for each channel.")
    for name in FUNCTIONS:
        doc = getattr(tessal, name).__doc__
        assert (doc is None) == (name in NO_DESCRIPTION), name
        assert doc is None or not doc.startswith(name + "("), name


def python_equivalent(name):
    """A pure-Python function with the same signature, whose TypeError texts are the reference."""
    scope = {}
    exec(f"def {name}{SIGNATURES[name]}: pass", scope)
    return scope[name]


def expected_error(function, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    # The module keeps "arguments" plural after a maximum of one.
    return str(info.value).replace(" positional argument but", " positional arguments but")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_argument_errors_match_the_interpreter(name):
    ours = getattr(tessal, name)
    reference = python_equivalent(name)
    params = list(inspect.signature(reference).parameters)
    n_required = sum(p.default is inspect.Parameter.empty for p in inspect.signature(reference).parameters.values())
    calls = [
        ((), {}),                                   # all required missing
        ((0,), {}) if n_required > 1 else ((), {"zzz": 1}),
        (tuple(range(len(params) + 1)), {}),        # one positional too many
        ((0,), {params[0]: 1}),                     # multiple values
        ((), {"zzz": 1}),                           # unexpected keyword
        (tuple(range(len(params))), {"zzz": 1}),
    ]
    for args, kwargs in calls:
        want = expected_error(reference, *args, **kwargs)
        with pytest.raises(TypeError) as info:
            ours(*args, **kwargs)
        assert str(info.value) == want


def test_argument_error_texts():
    x = np.ones(4)
    cases = [
        (lambda: tessal.mean(x, x), "mean() takes 1 positional arguments but 2 were given"),
        (lambda: tessal.mean(x=x, y=1), "mean() got an unexpected keyword argument 'y'"),
        (lambda: tessal.rereference_to_channel(), "rereference_to_channel() missing 2 required positional "
                                                  "arguments: 'x' and 'ref_index'"),
        (lambda: tt.probe_args(), "probe_args() missing 1 required positional argument: 'x'"),
        (lambda: tt.probe_args(x, 1, 2, 3, 4, 5, 6, 7),
         "probe_args() takes from 1 to 7 positional arguments but 8 were given"),
        (lambda: tt.probe_args(x, 1.0, fs=2.0), "probe_args() got multiple values for argument 'fs'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("value, accepted", [
    ([1.0, 2.0], False),
    (1.0, False),
    (np.float64(1.0), False),
    (np.ones(3, dtype=np.float32), False),
    (np.ones(3, dtype=np.int64), False),
    (np.ones(3, dtype=">f8"), False),
    (np.ones(3, dtype="<f8"), True),
    (np.ones(3).view(Subclass), True),
])
def test_array_conversion(value, accepted):
    if accepted:
        assert tessal.mean(value) == 1.0
    else:
        with pytest.raises(TypeError, match=r"^argument 'x': "):
            tessal.mean(value)


def test_argument_kinds_and_defaults():
    x = np.ones((2, 3))
    assert tt.probe_args(x) == (2, 3, True, 250.0, None, "soft", None, (25.0, 75.0), [])
    got = tt.probe_args(x, fs=1, count=np.int64(3), mode="hard", orders=(1, 2), pair=(1, 2.5), names=["a", "b"])
    assert got == (2, 3, True, 1.0, 3, "hard", [1, 2], (1.0, 2.5), ["a", "b"])
    # None counts as absent only where the default is None.
    assert tt.probe_args(x, count=None, orders=None, names=None)[4:7] == (None, "soft", None)

    class Floaty:
        def __float__(self):
            return 4.5
    assert tt.probe_args(x, Floaty())[3] == 4.5

    class Names:   # a registered Sequence without __getitem__
        def __len__(self):
            return 2

        def __iter__(self):
            return iter(["c", "d"])
    collections.abc.Sequence.register(Names)
    assert tt.probe_args(x, names=Names())[-1] == ["c", "d"]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"fs": None}, TypeError, "argument 'fs': must be real number, not NoneType"),
    ({"fs": "1"}, TypeError, "argument 'fs': must be real number, not str"),
    ({"fs": 10 ** 400}, OverflowError, "int too large to convert to float"),
    ({"count": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"count": 2 ** 64}, OverflowError, "int too big to convert"),
    ({"count": 1.5}, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ({"mode": None}, TypeError, "argument 'mode': "),
    ({"mode": pathlib.Path("x")}, TypeError, "argument 'mode': "),
    ({"mode": b"soft"}, TypeError, "argument 'mode': "),
    ({"mode": "\udc80"}, UnicodeEncodeError, ""),
    ({"orders": "12"}, TypeError, "argument 'orders': "),
    ({"orders": [1, -1]}, OverflowError, "can't convert negative int to unsigned"),
    ({"orders": [1, 2.0]}, TypeError, "argument 'orders': "),
    ({"names": "ab"}, TypeError, "argument 'names': "),
    ({"names": ["a", 1]}, TypeError, "argument 'names': "),
    ({"names": {"a"}}, TypeError, "argument 'names': expected a sequence, got set"),
    ({"names": iter(["a"])}, TypeError, "argument 'names': expected a sequence, got list_iterator"),
    ({"pair": None}, TypeError, "argument 'pair': "),
    ({"pair": [1.0, 2.0]}, TypeError, "argument 'pair': "),
    ({"pair": (1.0, 2.0, 3.0)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
])
def test_argument_conversion_failures(kwargs, error, text):
    with pytest.raises(error) as info:
        tt.probe_args(np.ones(3), **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(text)


def test_type_errors_come_before_shape_errors():
    with pytest.raises(TypeError, match="argument 'count'"):
        tt.probe_args(np.ones((2, 0)), count=1.5)
    with pytest.raises(ValueError, match=r"non-empty, got shape \[2, 0\]"):
        tt.probe_args(np.ones((2, 0)), count=1)


LONG = np.random.default_rng(11).normal(size=4_000_000)   # a few milliseconds of work for any function
ROWS = LONG.reshape(8, -1)

# Every module function releases the interpreter lock around its work, except qi_label and the common
# average of a single channel, which computes nothing.
GIL_CASES = [
    ("get_quality", lambda: tessal.get_quality(ROWS * 1e-6, 250.0), True),
    ("compute_qi", lambda: tessal.compute_qi(ROWS, 250.0), True),
    ("bandpower", lambda: tessal.bandpower(LONG), True),
    ("welch", lambda: tessal.welch(LONG, 250.0, 256), True),
    ("qi_label", lambda: tessal.qi_label(0.3), False),
    ("mean", lambda: tessal.mean(LONG), True),
    ("std_dev", lambda: tessal.std_dev(ROWS), True),
    ("demean", lambda: tessal.demean(LONG), True),
    ("detrend", lambda: tessal.detrend(ROWS), True),
    ("poly_detrend", lambda: tessal.poly_detrend(ROWS, [1, 2], 1000), True),
    ("common_average_reference", lambda: tessal.common_average_reference(ROWS), True),
    ("common_average_reference of one channel", lambda: tessal.common_average_reference(LONG), False),
    ("common_average_reference of one row", lambda: tessal.common_average_reference(LONG[None, :]), False),
    ("rereference_to_channel", lambda: tessal.rereference_to_channel(ROWS, 2), True),
    ("ema", lambda: tessal.ema(LONG, 0.1), True),
    ("ewmd", lambda: tessal.ewmd(ROWS, 0.1), True),
    ("ewms", lambda: tessal.ewms(LONG, 0.1), True),
    ("bandpower_from_psd", lambda: tessal.bandpower_from_psd(LONG, LONG, 0.0, 1.0), True),
    ("polyfit", lambda: tessal.polyfit(LONG, LONG, 2), True),
    ("polyval", lambda: tessal.polyval(np.ones(4), LONG), True),
    ("trapz", lambda: tessal.trapz(LONG, LONG), True),
]


@pytest.mark.parametrize("name, call, releases", GIL_CASES, ids=[case[0] for case in GIL_CASES])
def test_interpreter_lock_release(name, call, releases):
    if releases:
        # The other thread still has to be scheduled while the lock is free: allow for a busy machine.
        assert any(releases_gil(call) for _ in range(10))
    else:
        assert not releases_gil(call)


def test_second_initialisation_fails(run_python):
    out = run_python(
        "import sys, tessal\n"
        "del sys.modules['tessal']\n"
        "try:\n    import tessal\nexcept ImportError:\n    print('refused')\n")
    assert out.strip() == "refused"


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils' nm is not installed")
def test_module_exports_only_its_initialiser():
    out = subprocess.run(["nm", "-D", "--defined-only", tessal.__file__], capture_output=True, text=True,
                         check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_tessal"]


def test_internal_failure_is_not_an_exception(capfd):
    with pytest.raises(BaseException) as info:
        try:
            tt.internal_failure()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("the internal failure was caught as an Exception")
    assert type(info.value).__bases__ == (BaseException,)
    assert str(info.value) == "broken invariant for the test"
    assert "broken invariant for the test" in capfd.readouterr().err
    assert not hasattr(tessal, type(info.value).__name__)


def test_allocation_failure_is_memory_error():
    with pytest.raises(MemoryError):
        tt.allocation_failure()


def test_pool_rows_in_order():
    for n in (1, 3, 4, 100):
        assert np.array_equal(tt.pool_rows(n), 2.0 * np.arange(n))
    assert np.array_equal(tt.pool_rows(2, always=True), [0.0, 2.0])


def test_calling_thread_stops_at_the_first_failing_row():
    with pytest.raises(ValueError, match=r"^Invalid parameter: row 1 failed$"):
        tt.pool_rows(3, fail_row=1)
    assert tt.pool_rows_run() == 2


def test_pool_discards_output_and_skips_rows_after_a_failure():
    n = 2000
    with pytest.raises(ValueError) as info:
        tt.pool_rows(n, fail_row=3)
    row = int(re.fullmatch(r"Invalid parameter: row (\d+) failed", str(info.value)).group(1))
    assert row >= 3 and (row - 3) % 7 == 0
    assert tt.pool_rows_run() < n // 2


@pytest.mark.parametrize("setting, expected", [
    ("1", 1), ("8", 8), ("64", 64), ("0", None), ("-2", None), ("abc", None), ("", None), ("3x", None),
])
def test_pool_size_setting(run_python, setting, expected):
    import os
    out = run_python("import tessal_testing as tt; print(tt.pool_workers())", TESSAL_NUM_THREADS=setting)
    assert int(out) == (expected if expected is not None else len(os.sched_getaffinity(0)))
