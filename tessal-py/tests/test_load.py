"""The module under load: many threads on shared inputs, one filter object hammered by two threads,
and one call on 2**28 samples."""

import os
import threading

import numpy as np
import pytest

import tessal
from recdb import make_db

FS = 250.0
THREADS = 16


def shared_calls(x, resampler, db_path):
    """Calls that release the interpreter lock, all reading the same inputs (and one shared Resampler)."""
    row = x[0]
    return [
        ("mean", lambda: tessal.mean(x)),
        ("std_dev", lambda: tessal.std_dev(x)),
        ("demean", lambda: tessal.demean(x)),
        ("detrend", lambda: tessal.detrend(x)),
        ("poly_detrend", lambda: tessal.poly_detrend(x, [1, 2], 500)),
        ("car", lambda: tessal.common_average_reference(x)),
        ("reref", lambda: tessal.rereference_to_channel(x, 2)),
        ("ema", lambda: tessal.ema(x, 0.1)),
        ("ewms", lambda: tessal.ewms(x, 0.05)),
        ("highpass", lambda: tessal.highpass_filtfilt(x, 1.0, FS)),
        ("notch", lambda: tessal.notch_filtfilt(x, 50.0, FS)),
        ("resample", lambda: tessal.resample(x, 2, 3)),
        ("resampler", lambda: resampler.resample(x)),
        ("welch", lambda: tessal.welch(row, FS, 256)),
        ("bandpower", lambda: tessal.bandpower(row, FS, 8.0, 12.0)),
        ("qi", lambda: tessal.compute_qi(x, FS)),
        ("quality", lambda: tessal.get_quality(x, FS)),
        ("polyval", lambda: tessal.polyval(np.array([1.0, -2.0, 0.5]), row)),
        ("filter", lambda: tessal.MultiChannelFilter(4, FS, x.shape[0], 1.0, 40.0, "bandpass").filtfilt_batch(x)),
        ("load_db", lambda: tessal.load_db(db_path)["eeg"]["data"]),
        ("summary", lambda: tessal.read_summary(db_path)),
    ]


def as_bytes(value):
    """A result reduced to bytes, so that equal means bit-identical (NaN included)."""
    if isinstance(value, np.ndarray):
        return value.dtype.str.encode() + repr(value.shape).encode() + value.tobytes()
    if isinstance(value, (tuple, list)):
        return b"(" + b",".join(as_bytes(v) for v in value) + b")"
    if isinstance(value, dict):
        return b"{" + b",".join(as_bytes(k) + b":" + as_bytes(v) for k, v in sorted(value.items())) + b"}"
    if isinstance(value, float):
        return np.float64(value).tobytes()
    return repr(value).encode()


def test_many_threads_on_shared_inputs_agree_with_a_serial_run(tmp_path):
    rng = np.random.default_rng(21)
    x = rng.normal(size=(8, 6000))
    before = x.copy()
    db = make_db(tmp_path).signal("eeg", n_channels=3)
    for k in range(5):
        db.chunk("eeg", rng.normal(size=(3, 400)), np.arange(400) / FS + k, float(k))
    db.close()
    resampler = tessal.Resampler(3, 2)
    calls = shared_calls(x, resampler, db.path)
    serial = {name: as_bytes(call()) for name, call in calls}

    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def work(i):
        start.wait()
        for rep in range(3):
            for name, call in calls[i % len(calls):] + calls[:i % len(calls)]:  # each thread its own order
                try:
                    outcomes[i].append((name, as_bytes(call())))
                except Exception as error:  # noqa: BLE001 - reported below
                    outcomes[i].append((name, repr(error)))

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "a thread never finished: deadlock"
    for results in outcomes:
        assert len(results) == 3 * len(calls)
        for name, got in results:
            assert got == serial[name], name
    np.testing.assert_array_equal(x, before)  # the shared input was only read


def test_multichannel_filter_hammered_by_two_threads_serialises_or_refuses():
    rng = np.random.default_rng(22)
    x = rng.normal(size=(8, 60_000))
    shared = tessal.MultiChannelFilter(4, FS, 8, 1.0, 40.0, "bandpass")
    successes, refusals, others = [], [0], []
    lock = threading.Lock()

    def work():
        done = 0
        while done < 10:
            try:
                y = shared.process_batch(x)
            except RuntimeError as error:
                if str(error) != "Already borrowed":
                    others.append(repr(error))
                    return
                with lock:
                    refusals[0] += 1
                continue
            with lock:
                successes.append(y.tobytes())
            done += 1

    threads = [threading.Thread(target=work, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert others == []
    assert refusals[0] > 0, "the two threads never met inside the object"
    # Calls ran one at a time: the outputs are exactly those of 20 calls in a row, and the state goes on from there.
    serial = tessal.MultiChannelFilter(4, FS, 8, 1.0, 40.0, "bandpass")
    expected = [serial.process_batch(x).tobytes() for _ in range(20)]
    assert sorted(successes) == sorted(expected)
    assert shared.process_batch(x).tobytes() == serial.process_batch(x).tobytes()


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


N_LARGE = 2 ** 28
NEEDED = 10 * 2 ** 30  # input and result (2 GiB each), a chunk of the check, and room for others on the machine


@pytest.mark.skipif(available_bytes() < NEEDED, reason="needs 10 GiB of available memory")
def test_one_call_on_two_to_the_28_samples():
    x = np.arange(N_LARGE, dtype=np.float64)
    np.fmod(x, 1024.0, out=x)  # small integers: every sum and mean below is exact
    assert tessal.mean(x) == 511.5
    x = x.reshape(4, N_LARGE // 4)
    y = tessal.demean(x)
    assert y.shape == x.shape
    step = 2 ** 22
    for start in range(0, x.shape[1], step):
        np.testing.assert_array_equal(y[:, start:start + step], x[:, start:start + step] - 511.5)
