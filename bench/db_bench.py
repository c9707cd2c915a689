"""Times tessal's recording-database reading against the same work written in Python.

1. load_db on a generated database of 64 channels x 10 minutes at 500 Hz in 1-second chunks, against
   sqlite3 + numpy.frombuffer + numpy.concatenate; prints the ratio and the throughput in MB/s.
2. DatabasePoller.poll_samples latency for one new 1-second chunk, against the same query in Python.

Both are run twice: on the table as the recording program writes it (no index, so every ORDER BY
local_clock sorts whole rows and every poll scans the table through the blobs' overflow pages), and
after adding an index on local_clock, which leaves only the readers' own work.

Run with the build's module on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/db_bench.py
Ratios are Python time / tessal time (above 1 means tessal is faster).
"""

import io
import os
import sqlite3
import statistics
import tempfile
import time

import numpy as np

import tessal
from timing import best_of

N_CHANNELS, SRATE, SECONDS = 64, 500, 600


def npy(array):
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def chunk_row(second, rng):
    data = rng.normal(size=(N_CHANNELS, SRATE))
    stamps = second + np.arange(SRATE) / SRATE
    return npy(data), npy(stamps), float(second)


def make_database(path):
    rng = np.random.default_rng(0)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE meta_eeg (channels, channels_type, channels_unit, sf, id)")
    db.execute("INSERT INTO meta_eeg VALUES (?, ?, ?, ?, ?)",
               (",".join(f"ch{i}" for i in range(N_CHANNELS)), ",".join(["eeg"] * N_CHANNELS),
                ",".join(["V"] * N_CHANNELS), SRATE, "Bench amp eeg"))
    db.execute("CREATE TABLE data_eeg (data, time, local_clock)")
    db.executemany("INSERT INTO data_eeg VALUES (?, ?, ?)", (chunk_row(s, rng) for s in range(SECONDS)))
    db.commit()
    return db


def from_npy(blob):
    """The array of an NPY blob without copying its data section."""
    stream = io.BytesIO(blob)
    version = np.lib.format.read_magic(stream)
    shape, fortran_order, dtype = np.lib.format._read_array_header(stream, version)
    values = np.frombuffer(blob, dtype=dtype, offset=stream.tell(), count=int(np.prod(shape)))
    return values.reshape(shape, order="F" if fortran_order else "C")


def python_load(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    names = [n for (n,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'") if n.startswith("meta_")]
    recording = {}
    for name in names:
        device = name[len("meta_"):]
        query = f'SELECT channels, channels_type, channels_unit, sf, id FROM "{name}"'
        channels, _, _, sf, _ = db.execute(query).fetchone()
        n_channels = len(channels.split(","))
        chunks, stamps = [], []
        for data, stamp in db.execute(f'SELECT data, time FROM "data_{device}" ORDER BY local_clock ASC'):
            chunks.append(from_npy(data).reshape(n_channels, -1))
            stamps.append(from_npy(stamp))
        recording[device] = {"srate": float(sf), "data": np.concatenate(chunks, axis=1), "time": np.concatenate(stamps)}
    db.close()
    return recording


def python_poll(db, last):
    rows = db.execute('SELECT data, time, local_clock FROM "data_eeg" WHERE local_clock > ? ORDER BY local_clock ASC',
                      (last,)).fetchall()
    if not rows:
        return None
    data = np.concatenate([from_npy(d).reshape(N_CHANNELS, -1) for d, _, _ in rows], axis=1)
    return {"data": data, "time": np.concatenate([from_npy(t) for _, t, _ in rows]),
            "max_local_clock": max(c for _, _, c in rows)}



def bench_load(path, label):
    ours = tessal.load_db(path)["eeg"]
    reference = python_load(path)["eeg"]
    assert np.array_equal(ours["data"], reference["data"]) and np.array_equal(ours["time"], reference["time"])
    megabytes = (ours["data"].nbytes + ours["time"].nbytes) / 1e6
    del ours, reference
    t_ours, t_ref = best_of(lambda: tessal.load_db(path), 5), best_of(lambda: python_load(path), 5)
    print(f"load_db, {label}: {N_CHANNELS} channels x {SECONDS} s at {SRATE} Hz, {SECONDS} chunks, {megabytes:.1f} MB")
    print(f"  tessal {t_ours:.4f} s ({megabytes / t_ours:.0f} MB/s), python {t_ref:.4f} s "
          f"({megabytes / t_ref:.0f} MB/s), ratio {t_ref / t_ours:.2f}")


def bench_poll(path, writer, label, first_second):
    poller = tessal.DatabasePoller(path)
    reader = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    rng = np.random.default_rng(first_second)
    last = float(first_second - 1)
    ours_times, ref_times = [], []
    for second in range(first_second, first_second + 30):
        writer.execute("INSERT INTO data_eeg VALUES (?, ?, ?)", chunk_row(second, rng))
        writer.commit()
        start = time.perf_counter()
        got = poller.poll_samples("eeg", N_CHANNELS, last)
        ours_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        expected = python_poll(reader, last)
        ref_times.append(time.perf_counter() - start)
        assert np.array_equal(got["data"], expected["data"]) and got["max_local_clock"] == float(second)
        last = got["max_local_clock"]
    ours_ms, ref_ms = statistics.median(ours_times) * 1e3, statistics.median(ref_times) * 1e3
    print(f"poll_samples, {label}, one new chunk ({N_CHANNELS} x {SRATE}): median tessal {ours_ms:.3f} ms, "
          f"python {ref_ms:.3f} ms, ratio {ref_ms / ours_ms:.2f}")
    reader.close()


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.db")
        writer = make_database(path)
        bench_load(path, "no index")
        bench_poll(path, writer, "no index", SECONDS)
        writer.execute("CREATE INDEX data_eeg_clock ON data_eeg (local_clock)")
        writer.commit()
        bench_load(path, "indexed")
        bench_poll(path, writer, "indexed", SECONDS + 30)
        writer.close()


if __name__ == "__main__":
    main()
