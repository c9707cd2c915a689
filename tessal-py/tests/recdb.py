"""Builds recording databases for the tests: per device a table "meta_<id>" (channels, channels_type,
channels_unit, sf, id) and a table "data_<id>" (data, time, local_clock) whose blobs are NPY arrays.

Columns are declared without types, so every value keeps the storage class it was bound with (a
REAL column would turn the INTEGER 250 or the TEXT '250' into REAL)."""

import io
import pathlib
import sqlite3
import struct
import subprocess
import sys
import threading
import time

import numpy as np

WRITER = str(pathlib.Path(__file__).with_name("recdb_writer.py"))


def npy(array, version=None):
    """The NPY bytes NumPy writes for the array (version None: the oldest one that fits)."""
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, np.asanyarray(array), version=version, allow_pickle=False)
    return buffer.getvalue()


def chunk_blob(chunk, order="C", byteorder="<", version=None):
    """A (n_channels, n) sample chunk in C or Fortran storage order and either byte order."""
    chunk = np.asarray(chunk, dtype=byteorder + "f8")
    chunk = np.asfortranarray(chunk) if order == "F" else np.ascontiguousarray(chunk)
    return npy(chunk, version)


def times_blob(values, byteorder="<", version=None):
    return npy(np.asarray(values, dtype=byteorder + "f8").reshape(-1), version)


def strings_blob(texts, kind="U", shape=None, version=None):
    """Marker descriptions as '<U<N>' (kind "U") or '|S<N>' (kind "S"), reshaped when asked."""
    array = np.array([t.encode() for t in texts] if kind == "S" else list(texts))
    if len(texts) == 0:
        array = np.zeros(0, dtype="<U1" if kind == "U" else "|S1")
    if shape is not None:
        array = array.reshape(shape)
    return npy(array, version)


def raw_npy(header, data=b"", version=(1, 0)):
    """An NPY blob with the header text exactly as given (padded as NumPy pads it) and raw data bytes."""
    text = header.encode("latin1")
    prefix = 10 if version[0] == 1 else 12
    text += b" " * ((64 - (prefix + len(text) + 1) % 64) % 64) + b"\n"
    length = struct.pack("<H", len(text)) if version[0] == 1 else struct.pack("<I", len(text))
    return b"\x93NUMPY" + bytes(version) + length + text + data


def ident(name):
    """A table name as an SQL identifier, whatever characters it holds."""
    return '"' + name.replace('"', '""') + '"'


class RecordingDb:
    """A recording database under construction. Tables are created in call order, which is the
    order of sqlite_master and so the order in which the readers meet the devices."""

    def __init__(self, path, journal=None):
        self.path = str(path)
        self.db = sqlite3.connect(self.path, isolation_level=None)
        if journal is not None:
            self.db.execute(f"PRAGMA journal_mode={journal}")

    def execute(self, sql, *values):
        return self.db.execute(sql, values)

    def meta(self, device_id, channels="Fz,Cz", types="eeg,eeg", units="V,V", sf=250, own_id=None,
             table=None, rows=1):
        table = table or "meta_" + device_id
        self.execute(f"CREATE TABLE {ident(table)} (channels, channels_type, channels_unit, sf, id)")
        for _ in range(rows):
            self.execute(f"INSERT INTO {ident(table)} VALUES (?, ?, ?, ?, ?)", channels, types, units, sf,
                         own_id if own_id is not None else "Amp " + device_id)
        return self

    def data_table(self, device_id, table=None):
        self.execute(f"CREATE TABLE {ident(table or 'data_' + device_id)} (data, time, local_clock)")
        return self

    def row(self, device_id, data, time, local_clock):
        """One raw data row: blobs (bytes) or any other SQL value."""
        self.execute(f"INSERT INTO {ident('data_' + device_id)} VALUES (?, ?, ?)", data, time, local_clock)
        return self

    def chunk(self, device_id, chunk, time, local_clock, order="C", byteorder="<", version=None):
        return self.row(device_id, chunk_blob(chunk, order, byteorder, version), times_blob(time, byteorder, version),
                        local_clock)

    def markers(self, device_id, texts, times, local_clock, kind="U", shape=None):
        return self.row(device_id, strings_blob(texts, kind, shape), times_blob(times), local_clock)

    def signal(self, device_id, n_channels=2, sf=250, **meta):
        names = ",".join(f"ch{i}" for i in range(n_channels))
        self.meta(device_id, channels=names, types=",".join(["eeg"] * n_channels),
                  units=",".join(["V"] * n_channels), sf=sf, **meta)
        return self.data_table(device_id)

    def marker_stream(self, device_id, sf=0, with_data_table=True, table=None):
        self.meta(device_id, channels="marker", types="misc", units="", sf=sf, table=table)
        return self.data_table(device_id) if with_data_table else self

    def tables(self):
        return [name for (name,) in self.execute("SELECT name FROM sqlite_master WHERE type='table'")]

    def close(self):
        self.db.close()


def make_db(tmp_path, name="rec.db", journal=None):
    return RecordingDb(tmp_path / name, journal)


# --- a recording being written: the plan that the writer process follows and the test checks --------

STREAM_CHANNELS = 3


def stream_plan(seed=7, n_transactions=60):
    """Transactions of the writer process, each a list of operations:
    ("chunk", device, chunk, time, local_clock, order, byteorder, version), ("markers", device, texts,
    times, local_clock), or ("sql", statement). local_clock grows strictly with every row. The data
    table of the marker stream "mk" (known when the poller is opened) appears in transaction 20; the
    marker stream "late" (unknown then) appears in transaction 30."""
    rng = np.random.default_rng(seed)
    plan, clock, sample = [], 0.0, 0
    for t in range(n_transactions):
        ops = []
        if t == 20:
            ops.append(("sql", 'CREATE TABLE "data_mk" (data, time, local_clock)'))
        if t == 30:
            ops.append(("sql", 'CREATE TABLE "meta_late" (channels, channels_type, channels_unit, sf, id)'))
            ops.append(("sql", "INSERT INTO meta_late VALUES ('m', 'misc', '', 0, 'late')"))
            ops.append(("sql", 'CREATE TABLE "data_late" (data, time, local_clock)'))
        for _ in range(int(rng.integers(1, 4))):
            clock += float(rng.uniform(0.001, 0.01))
            n = int(rng.choice([0, 1, 5, 17, 40]))
            chunk = rng.normal(size=(STREAM_CHANNELS, n))
            time = (sample + np.arange(n)) / 250.0
            sample += n
            ops.append(("chunk", "eeg", chunk, time, clock, str(rng.choice(["C", "F"])), str(rng.choice(["<", ">"])),
                        [(1, 0), (2, 0), (3, 0)][int(rng.integers(0, 3))]))
        if t >= 20 and t % 3 == 0:
            clock += 0.0005
            k = int(rng.integers(0, 3))
            ops.append(("markers", "mk", [f"mk{t}-{i}" for i in range(k)], [clock + i for i in range(k)], clock))
        if t > 30 and t % 5 == 0:
            clock += 0.0005
            ops.append(("markers", "late", ["never"], [clock], clock))
        plan.append(ops)
    return plan


def apply_operation(db, op):
    if op[0] == "sql":
        db.execute(op[1])
    elif op[0] == "chunk":
        _, device, chunk, time, clock, order, byteorder, version = op
        db.chunk(device, chunk, time, clock, order, byteorder, version)
    else:
        _, device, texts, times, clock = op
        db.markers(device, texts, times, clock)


# --- rows whose samples follow from their local_clock, so that any poll can be checked ---------------

CLOCK_CHANNELS, CLOCK_SAMPLES = 2, 2048
CLOCK_OFFSETS = np.array([[0.0], [1e6]])


def clock_chunk(clock):
    """The samples (CLOCK_CHANNELS x CLOCK_SAMPLES) and time stamps of the row at local_clock `clock`;
    sample s is at time clock + s/512 and channel c holds time + c * 1e6."""
    time = clock + np.arange(CLOCK_SAMPLES) / 512.0
    return time + CLOCK_OFFSETS, time


def add_clock_rows(db, device_id, clocks):
    """One transaction adding the rows of `clocks` to the device's data table."""
    db.execute("BEGIN IMMEDIATE")
    for clock in clocks:
        data, time = clock_chunk(clock)
        db.chunk(device_id, data, time, float(clock))
    db.execute("COMMIT")


# --- a writer process that holds the database locked -----------------------------------------------

def hold_lock(path, seconds):
    """A writer process that adds one row to "data_eeg" (channels [7.0] and [8.0], time 99.0,
    local_clock 2.0) under an exclusive lock and commits after `seconds`, or earlier when asked. Use a
    rollback-journal database: in WAL mode a writer never blocks readers. Returns once the lock is held."""
    writer = subprocess.Popen([sys.executable, WRITER, "hold", path, str(seconds)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline() == "locked\n"
    return writer


def commit_later(writer, delay):
    """A thread of this interpreter that asks the writer to commit after `delay` seconds; it gets that
    far only when it can take the interpreter lock."""
    def commit():
        time.sleep(delay)
        try:
            writer.stdin.write("commit\n")
            writer.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # the writer has committed on its own already

    thread = threading.Thread(target=commit)
    thread.start()
    return thread
