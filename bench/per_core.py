"""Every bench case at one worker and at all workers, in one table.

Each case of stats_bench, filters_bench, spectral_bench, quality_bench and db_bench (load_db and
DatabasePoller.poll_samples) is timed in two subprocesses: one with TESSAL_NUM_THREADS=1 and one with
the default worker count. The peer (NumPy, SciPy or Python's sqlite3) is timed in both, in turns with
tessal, and its faster time is kept. Times are the minimum over repeated calls and over --rounds runs
of both subprocesses; the machine may be shared, so minima are the figures to compare.

    PYTHONPATH=build/tessal-py /usr/bin/python3 bench/per_core.py [--rounds N] [--only TEXT]

Ratios are peer time / tessal time (above 1 means tessal is faster).
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

# At least this many calls of each per timing, and more while the calls so far took less than the budget.
MIN_CALLS, MAX_CALLS, BUDGET_S = 3, 9, 1.5


# The database cases read a 10-minute recording (64 channels at 500 Hz, one chunk per second).
DB_SECONDS = 600

def best_times(ours, peer):
    """The shortest times of ours and peer, called in turns so that both meet the same machine."""
    best, spent, calls = [float("inf"), float("inf")], 0.0, 0
    while calls < MIN_CALLS or (calls < MAX_CALLS and spent < BUDGET_S):
        for i, fn in enumerate((ours, peer)):
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            best[i], spent = min(best[i], elapsed), spent + elapsed
        calls += 1
    return best


def array_groups():
    """(group, cases()) of the array benches, one group at a time so that their inputs do not pile up."""
    import filters_bench
    import quality_bench
    import spectral_bench
    import stats_bench
    for module in (stats_bench, filters_bench, spectral_bench, quality_bench):
        yield module.__name__, module.cases


def time_database_cases(folder, report, only):
    import db_bench
    import numpy as np
    import tessal

    for label, file in (("no index", "plain.db"), ("indexed", "indexed.db")):
        path = os.path.join(folder, file)
        name = f"load_db, {label}"
        if only in name:
            report(name, *best_times(lambda: tessal.load_db(path), lambda: db_bench.python_load(path)))
        name = f"poll_samples, {label}"
        if only not in name:
            continue
        # The poll appends rows, so it runs on a copy of its own.
        copy = os.path.join(folder, f"poll-{os.getpid()}-{file}")
        shutil.copyfile(path, copy)
        writer = sqlite3.connect(copy)
        poller = tessal.DatabasePoller(copy)
        reader = sqlite3.connect(f"file:{copy}?mode=ro", uri=True)
        rng = np.random.default_rng(1)
        last, ours, peer = float(DB_SECONDS - 1), [], []
        for second in range(DB_SECONDS, DB_SECONDS + 30):
            writer.execute("INSERT INTO data_eeg VALUES (?, ?, ?)", db_bench.chunk_row(second, rng))
            writer.commit()
            start = time.perf_counter()
            got = poller.poll_samples("eeg", db_bench.N_CHANNELS, last)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            db_bench.python_poll(reader, last)
            peer.append(time.perf_counter() - start)
            last = got["max_local_clock"]
        reader.close()
        writer.close()
        del poller
        report(name + " (median)", statistics.median(ours), statistics.median(peer))


def measure(folder, only):
    """Runs in a subprocess: prints one JSON line per case."""
    import tessal_testing

    def report(name, ours, peer):
        print(json.dumps({"case": name, "tessal": ours, "peer": peer, "workers": tessal_testing.pool_workers()}),
              flush=True)

    for _, cases in array_groups():
        chosen = {name: pair for name, pair in cases().items() if only in name}
        for name, (ours, peer) in chosen.items():
            report(name, *best_times(ours, peer))
        del chosen
    time_database_cases(folder, report, only)


def make_databases(folder):
    import db_bench
    plain = os.path.join(folder, "plain.db")
    db = db_bench.make_database(plain)
    db_bench.append_seconds(db, 0, DB_SECONDS)
    db.close()
    indexed = os.path.join(folder, "indexed.db")
    shutil.copyfile(plain, indexed)
    with sqlite3.connect(indexed) as db:
        db.execute("CREATE INDEX data_eeg_clock ON data_eeg (local_clock)")


def run_subprocess(folder, only, workers):
    env = dict(os.environ)
    env.pop("TESSAL_NUM_THREADS", None)
    if workers is not None:
        env["TESSAL_NUM_THREADS"] = str(workers)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", folder, "--only", only],
                         env=env, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=1, help="runs of both subprocesses; minima are kept")
    parser.add_argument("--only", default="", help="only the cases whose name contains this text")
    parser.add_argument("--measure", metavar="FOLDER", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.only)
        return

    order, peer, one, many = [], {}, {}, {}
    workers = None
    with tempfile.TemporaryDirectory() as folder:
        make_databases(folder)
        for _ in range(args.rounds):
            for setting, times in ((1, one), (None, many)):
                for row in run_subprocess(folder, args.only, setting):
                    name = row["case"]
                    if name not in order:
                        order.append(name)
                    times[name] = min(times.get(name, float("inf")), row["tessal"])
                    peer[name] = min(peer.get(name, float("inf")), row["peer"])
                    if setting is None:
                        workers = row["workers"]

    print(f"tessal at 1 worker and at all {workers} workers; peer: NumPy, SciPy or Python's sqlite3 + NumPy")
    print(f"{'operation':40s} {'peer s':>9s} {'1 worker s':>11s} {'all s':>9s} {'ratio 1':>8s} {'ratio all':>10s}")
    for name in order:
        p, t1, tn = peer[name], one[name], many[name]
        print(f"{name:40s} {p:9.4f} {t1:11.4f} {tn:9.4f} {p / t1:8.2f} {p / tn:10.2f}")


if __name__ == "__main__":
    main()
