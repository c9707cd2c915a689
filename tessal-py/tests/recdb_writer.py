"""The program that writes a recording database while a test polls it, run as a separate process
(the poller keeps the interpreter lock while SQLite waits, so a writer thread could starve).

    recdb_writer.py stream PATH PAUSE_SECONDS   follow recdb.stream_plan(), one transaction per pause
    recdb_writer.py hold PATH SECONDS           BEGIN EXCLUSIVE, add one row, print "locked", then hold
                                                the lock for SECONDS or until a line arrives on stdin
"""

import select
import sys
import time

import numpy as np

from recdb import RecordingDb, apply_operation, chunk_blob, stream_plan, times_blob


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


if __name__ == "__main__":
    mode, path, value = sys.argv[1], sys.argv[2], float(sys.argv[3])
    stream(path, value) if mode == "stream" else hold(path, value)
