"""Times tessal's recording-database reading against the same queries through Python's sqlite3 with
its default settings (no memory mapping, the sorter spilling to temporary files) and NumPy.

The table is written as the recording program writes it: 64 channels at 500 Hz in 1-second chunks,
WAL journal, no index on local_clock, so every ORDER BY local_clock sorts whole rows and every poll
walks the blobs' overflow pages of every row.

1. load_db on the 10-minute table against sqlite3 + numpy.frombuffer + numpy.concatenate, and the
   peak memory of each against the file size (measured in fresh interpreters).
2. DatabasePoller.poll_samples latency for one new chunk on the 10, 30 and 60-minute tables: a
   writer connection adds one chunk and commits, then each reader polls for it. The median is the
   figure to compare; the maximum includes the poll after which the reader maps the grown file anew.

Run with the build's module on the path, e.g.
    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/db_bench.py
Ratios are Python time / tessal time (above 1 means tessal is faster). Timings on a shared machine
are noisy: run it a few times and take the best.
"""

import io
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessal
from timing import best_of

N_CHANNELS, SRATE = 64, 500
TABLE_MINUTES = (10, 30, 60)
N_POLLS = 40


def npy(array):
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def chunk_row(second, rng):
    data = rng.normal(size=(N_CHANNELS, SRATE))
    stamps = second + np.arange(SRATE) / SRATE
    return npy(data), npy(stamps), float(second)


def make_database(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE meta_eeg (channels, channels_type, channels_unit, sf, id)")
    db.execute("INSERT INTO meta_eeg VALUES (?, ?, ?, ?, ?)",
               (",".join(f"ch{i}" for i in range(N_CHANNELS)), ",".join(["eeg"] * N_CHANNELS),
                ",".join(["V"] * N_CHANNELS), SRATE, "Bench amp eeg"))
    db.execute("CREATE TABLE data_eeg (data, time, local_clock)")
    db.commit()
    return db


def append_seconds(db, first, last):
    rng = np.random.default_rng(first)
    db.executemany("INSERT INTO data_eeg VALUES (?, ?, ?)", (chunk_row(s, rng) for s in range(first, last)))
    db.commit()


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


# Run in a fresh interpreter: the peak resident size (which counts the pages of a mapped file the
# reader touched) and the peak of anonymous memory (sampled every millisecond while the load runs).
PEAK_PROBE = r"""
import json, sys, threading, time
sys.path[:0] = json.loads(sys.argv[3])
import numpy as np
import tessal
import db_bench

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

done, peak_anon = False, [0]
def sample():
    while not done:
        peak_anon[0] = max(peak_anon[0], status("RssAnon"))
        time.sleep(0.001)

hwm, anon = status("VmHWM"), status("RssAnon")
sampler = threading.Thread(target=sample)
sampler.start()
result = tessal.load_db(sys.argv[2]) if sys.argv[1] == "tessal" else db_bench.python_load(sys.argv[2])
done = True
sampler.join()
print(json.dumps({"rss": status("VmHWM") - hwm, "anon": peak_anon[0] - anon}))
"""


def peak_memory(reader, path):
    out = subprocess.run([sys.executable, "-c", PEAK_PROBE, reader, path, json.dumps(sys.path)],
                         capture_output=True, text=True, check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return json.loads(out.stdout)


def bench_load(path):
    ours = tessal.load_db(path)["eeg"]
    reference = python_load(path)["eeg"]
    assert np.array_equal(ours["data"], reference["data"]) and np.array_equal(ours["time"], reference["time"])
    megabytes = (ours["data"].nbytes + ours["time"].nbytes) / 1e6
    seconds = ours["time"].size // SRATE
    del ours, reference
    t_ours, t_ref = best_of(lambda: tessal.load_db(path), 5), best_of(lambda: python_load(path), 5)
    file_mb = os.path.getsize(path) / 1e6
    print(f"load_db: {N_CHANNELS} channels x {seconds} s at {SRATE} Hz, {megabytes:.1f} MB of samples, "
          f"file {file_mb:.1f} MB")
    print(f"  tessal {t_ours:.4f} s ({megabytes / t_ours:.0f} MB/s), python {t_ref:.4f} s "
          f"({megabytes / t_ref:.0f} MB/s), ratio {t_ref / t_ours:.2f}")
    for reader in ("tessal", "python"):
        peak = peak_memory(reader, path)
        print(f"  peak memory, {reader}: resident +{peak['rss'] / 1e6:.0f} MB ({peak['rss'] / 1e6 / file_mb:.2f} x file), "
              f"anonymous +{peak['anon'] / 1e6:.0f} MB ({peak['anon'] / 1e6 / file_mb:.2f} x file)")


def bench_poll(path, writer, minutes, first_second):
    poller = tessal.DatabasePoller(path)
    reader = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    last = float(first_second - 1)
    poller.poll_samples("eeg", N_CHANNELS, last)  # the first poll maps the file
    rng = np.random.default_rng(first_second)
    ours_times, ref_times = [], []
    for second in range(first_second, first_second + N_POLLS):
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
    reader.close()
    ours_ms, ref_ms = statistics.median(ours_times) * 1e3, statistics.median(ref_times) * 1e3
    print(f"poll_samples, {minutes}-minute table ({os.path.getsize(path) / 1e6:.0f} MB), one new chunk "
          f"({N_CHANNELS} x {SRATE}): median tessal {ours_ms:.3f} ms (max {max(ours_times) * 1e3:.1f}), "
          f"python {ref_ms:.3f} ms (max {max(ref_times) * 1e3:.1f}), ratio {ref_ms / ours_ms:.2f}")
    return first_second + N_POLLS


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.db")
        writer = make_database(path)
        seconds = 0
        for minutes in TABLE_MINUTES:
            append_seconds(writer, seconds, minutes * 60)
            seconds = minutes * 60
            if minutes == TABLE_MINUTES[0]:
                bench_load(path)
            seconds = bench_poll(path, writer, minutes, seconds)
        writer.close()


if __name__ == "__main__":
    main()
