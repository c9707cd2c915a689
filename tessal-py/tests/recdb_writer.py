"""The program that writes a recording database while a test polls it, run as a separate process
(the poller keeps the interpreter lock while SQLite waits, so a writer thread could starve).

    recdb_writer.py stream PATH PAUSE_SECONDS   follow recdb.stream_plan(), one transaction per pause
    recdb_writer.py hold PATH SECONDS           BEGIN EXCLUSIVE, add one row, print "locked", then hold
                                                the lock for SECONDS or until a line arrives on stdin
    recdb_writer.py churn PATH SECONDS          for SECONDS, add rows of recdb.clock_chunk() to the WAL
                                                database's "data_eeg", give the oldest back now and then,
                                                and checkpoint after every transaction, printing one line
                                                per checkpoint: start, end (time.monotonic()), mode,
                                                frames copied back and the file's size after it
"""

import os
import select
import sys
import time

import numpy as np

from recdb import RecordingDb, add_clock_rows, apply_operation, chunk_blob, stream_plan, times_blob


def stream(path, pause):
    db = RecordingDb(path)
    for ops in stream_plan():
        db.execute("BEGIN IMMEDIATE")
        for op in ops:
            apply_operation(db, op)
        db.execute("COMMIT")
        time.sleep(pause)
    db.close()


def hold(path, seconds):
    db = RecordingDb(path)
    db.execute("BEGIN EXCLUSIVE")
    db.row("eeg", chunk_blob(np.array([[7.0], [8.0]])), times_blob([99.0]), 2.0)
    print("locked", flush=True)
    select.select([sys.stdin], [], [], seconds)
    db.execute("COMMIT")
    db.close()


def churn(path, seconds):
    db = RecordingDb(path)
    db.execute("PRAGMA busy_timeout=5000")
    clock = int(db.execute('SELECT max(local_clock) FROM "data_eeg"').fetchone()[0]) + 1
    end = time.monotonic() + seconds
    for i in range(1_000_000):
        if time.monotonic() > end:
            break
        add_clock_rows(db, "eeg", range(clock, clock + 3))
        clock += 3
        if i % 8 == 7:
            oldest = db.execute('SELECT min(local_clock) FROM "data_eeg"').fetchone()[0]
            db.execute('DELETE FROM "data_eeg" WHERE local_clock < ?', oldest + 20)
            db.execute("VACUUM")
        mode = "TRUNCATE" if i % 4 == 3 else "PASSIVE"
        start = time.monotonic()
        _, _, copied = db.execute(f"PRAGMA wal_checkpoint({mode})").fetchone()
        print(start, time.monotonic(), mode, copied, os.path.getsize(path))
    db.close()


if __name__ == "__main__":
    mode, path, value = sys.argv[1], sys.argv[2], float(sys.argv[3])
    {"stream": stream, "hold": hold, "churn": churn}[mode](path, value)
