"""The database readers on a file whose length changes under them: cut and regrown by another
program, shrunk and regrown by the writer, checkpointed between and during polls.

The readers map the file, and touching a mapped page past the end of a file raises SIGBUS, so each
case runs in a fresh interpreter (this file run as a script): a crash fails the case, not the run.
Every result is either exactly what the rows say or an IOError carrying SQLite's error."""

import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tessal
from recdb import CLOCK_CHANNELS, CLOCK_OFFSETS, CLOCK_SAMPLES, WRITER, RecordingDb, add_clock_rows, clock_chunk


def run_case(name, *args):
    done = subprocess.run([sys.executable, __file__, name, *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    died = f"killed by {signal.Signals(-done.returncode).name}" if done.returncode < 0 else f"exit {done.returncode}"
    assert done.returncode == 0, f"{died}\n{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("journal", ["wal", "delete"])
@pytest.mark.parametrize("vfs", ["", "unix"])  # a URI may name SQLite's own VFS
def test_file_cut_and_regrown_by_another_program_between_polls(tmp_path, journal, vfs):
    run_case("cut_and_regrow", tmp_path / "rec.db", journal, vfs)


@pytest.mark.parametrize("journal", ["wal", "delete"])
def test_writer_shrinks_and_regrows_the_file_between_polls(tmp_path, journal):
    run_case("shrink_and_regrow", tmp_path / "rec.db", journal)


def test_checkpoints_between_and_during_polls(tmp_path):
    out = run_case("poll_while_churning", tmp_path / "rec.db")
    assert "overlapping checkpoints" in out, out


# --- the cases, run in the child interpreter ---------------------------------------------------------

def expected(clocks):
    parts = [clock_chunk(c) for c in clocks]
    return np.concatenate([d for d, _ in parts], axis=1), np.concatenate([t for _, t in parts])


def assert_rows(got, clocks):
    """A poll or a loaded device holding exactly the rows of `clocks`, in this order."""
    data, time = expected(clocks)
    assert got is not None
    np.testing.assert_array_equal(got["data"], data)
    np.testing.assert_array_equal(got["time"], time)
    if "max_local_clock" in got:
        assert got["max_local_clock"] == float(clocks[-1])


def sqlite_error(call):
    """The text of the IOError that the call raises; it must be the SQLite layer's."""
    with pytest.raises(OSError) as info:
        call()
    assert str(info.value).startswith("SQLite error: "), str(info.value)
    return str(info.value)


def result_or_sqlite_error(call, clocks, pick=lambda r: r):
    try:
        result = call()
    except OSError as error:
        assert str(error).startswith("SQLite error: "), str(error)
    else:
        assert_rows(pick(result), clocks)


def everything(p):
    return p.poll_samples("eeg", 2, -math.inf)


def open_database(path, journal, clocks):
    db = RecordingDb(path, journal)
    db.signal("eeg", n_channels=CLOCK_CHANNELS)
    add_clock_rows(db, "eeg", clocks)
    return db


def checkpoint(db, journal):
    if journal == "wal":
        assert db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] == 0


def cut_and_regrow(path, journal, vfs):
    name = f"file:{path}?vfs={vfs}" if vfs else str(path)
    db = open_database(path, journal, range(40))
    checkpoint(db, journal)
    add_clock_rows(db, "eeg", range(40, 45))  # in WAL mode these stay in the WAL
    clocks = list(range(45))
    p = tessal.DatabasePoller(name)
    assert_rows(everything(p), clocks)
    for kept in ("half", "one page", "nothing"):
        original = path.read_bytes()  # with a rollback journal the last commit is in the file
        os.truncate(path, {"half": len(original) // 2, "one page": 4096, "nothing": 0}[kept])
        # An unknown table makes SQLite read the file while it prepares the statement.
        sqlite_error(lambda: p.poll_samples("unknown", 2, -math.inf))
        sqlite_error(lambda: everything(p))
        if kept == "nothing":  # a new connection finds an empty database
            assert tessal.load_db(name) == {} and tessal.read_summary(name) == []
        else:
            sqlite_error(lambda: tessal.load_db(name))
            sqlite_error(lambda: tessal.read_summary(name))
        with open(path, "r+b") as f:
            f.write(original)
        # SQLite may still hold pages it read from the cut file: the database did not change as far as
        # it can tell. The writer's next commit is a change.
        result_or_sqlite_error(lambda: everything(p), clocks)
        add_clock_rows(db, "eeg", [len(clocks)])
        clocks.append(len(clocks))
        assert_rows(everything(p), clocks)
        if kept == "nothing" and journal == "wal":
            # A new connection that met the empty file beside a WAL leaves SQLite failing to open
            # the WAL for later new connections (so does Python's sqlite3 alone).
            result_or_sqlite_error(lambda: tessal.load_db(name), clocks, lambda r: r["eeg"])
        else:
            assert_rows(tessal.load_db(name)["eeg"], clocks)
    size = path.stat().st_size
    os.truncate(path, 2 * size)  # zeros past the end, never read
    assert_rows(everything(p), clocks)
    os.truncate(path, size)
    assert_rows(everything(p), clocks)
    assert p.poll_samples("eeg", 2, float(clocks[-1])) is None


def shrink_and_regrow(path, journal):
    db = open_database(path, journal, range(60))
    checkpoint(db, journal)
    p = tessal.DatabasePoller(str(path))
    assert_rows(everything(p), range(60))
    large = path.stat().st_size
    db.execute('DELETE FROM "data_eeg" WHERE local_clock >= 5')
    db.execute("VACUUM")
    checkpoint(db, journal)
    assert path.stat().st_size < large / 4
    assert_rows(everything(p), range(5))
    assert p.poll_samples("eeg", 2, 4.0) is None
    assert tessal.read_summary(str(path))[0]["last_ts"] == expected([4])[1][-1]
    add_clock_rows(db, "eeg", range(100, 200))
    checkpoint(db, journal)
    assert path.stat().st_size > large
    assert_rows(p.poll_samples("eeg", 2, 4.0), range(100, 200))
    assert_rows(everything(p), [*range(5), *range(100, 200)])
    assert_rows(tessal.load_db(str(path))["eeg"], [*range(5), *range(100, 200)])


def poll_while_churning(path):
    """A writer process adds rows, gives old ones back and checkpoints (copying the WAL back into
    the file and truncating it) while this process polls the whole table over and over; some of the
    checkpoints run while a poll reads."""
    db = open_database(path, "wal", range(120))
    db.close()
    p = tessal.DatabasePoller(str(path))
    writer = subprocess.Popen([sys.executable, WRITER, "churn", str(path), "3"], stdout=subprocess.PIPE, text=True)
    polls = []
    while writer.poll() is None:
        start = time.monotonic()
        got = everything(p)
        polls.append((start, time.monotonic()))
        # A consistent snapshot: whole rows in local_clock order, each holding what its clock says.
        time_stamps = got["time"]
        assert len(time_stamps) % CLOCK_SAMPLES == 0
        rows = time_stamps.reshape(-1, CLOCK_SAMPLES)
        clocks = rows[:, 0]
        assert np.all(np.diff(clocks) > 0)
        np.testing.assert_array_equal(rows, clocks[:, None] + np.arange(CLOCK_SAMPLES) / 512.0)
        np.testing.assert_array_equal(got["data"], time_stamps + CLOCK_OFFSETS)
        assert got["max_local_clock"] == clocks[-1]
    out, _ = writer.communicate()
    assert writer.returncode == 0
    checkpoints = [line.split() for line in out.splitlines()]
    sizes = [int(c[4]) for c in checkpoints]
    assert any(b < a for a, b in zip(sizes, sizes[1:])), "the file never shrank"
    copying = [(float(c[0]), float(c[1])) for c in checkpoints if int(c[3]) > 0]
    during = sum(1 for s, e in copying if any(a < e and s < b for a, b in polls))
    assert during > 0, "no checkpoint ran while a poll read"
    print(f"{len(polls)} polls, {len(checkpoints)} checkpoints, {during} overlapping checkpoints")


if __name__ == "__main__":  # the child: python test_db_file_changes.py CASE PATH [JOURNAL]
    import pathlib
    case, path, *rest = sys.argv[1:]
    globals()[case](pathlib.Path(path), *rest)
