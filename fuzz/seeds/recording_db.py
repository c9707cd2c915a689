"""Recording database file images built by the tests' builder, on 512-byte pages to keep them small."""
import pathlib
import tempfile

import numpy as np

from recdb import RecordingDb, raw_npy, strings_blob, times_blob

DICTIONARY = [b"meta_", b"data_", b"SQLite format 3\x00", b"\x93NUMPY", b"'<f8'", b"'<U", b"'|S",
              b"local_clock", b"channels", b"sf"]


def image(build):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "rec.db"
        db = RecordingDb(path)
        db.execute("PRAGMA page_size=512")
        build(db)
        db.close()
        return path.read_bytes()


def signal_and_markers(db):
    rng = np.random.default_rng(5)
    db.signal("eeg", n_channels=2, sf=250)
    db.chunk("eeg", rng.normal(size=(2, 3)), [0.0, 0.004, 0.008], 1.0)
    db.chunk("eeg", rng.normal(size=(2, 2)), [0.012, 0.016], 2.0, order="F", byteorder=">", version=(2, 0))
    db.marker_stream("mk")
    db.markers("mk", ["go", "stop"], [0.004, 0.012], 1.5)
    db.markers("mk", ["b"], [0.02], 2.5, kind="S", shape=(1, 1))


def two_devices(db):
    db.signal("a", n_channels=1, sf=100.0)
    db.chunk("a", [[1.0, 2.0]], [10.0, 10.01], 1.0)
    db.signal("b-2", n_channels=3, sf=512)
    db.chunk("b-2", np.ones((3, 1)), [11.0], 1.0)
    db.marker_stream("mk", with_data_table=False)


def odd_names(db):
    db.meta("eeg", table="meta_meta_eeg")
    db.data_table("eeg")
    db.meta("x", table="Meta_x", sf=float("nan"))
    db.meta("bad id", channels="", types="", units="", sf=-1)
    db.marker_stream("late", sf=0)


def broken_rows(db):
    db.signal("eeg", n_channels=2)
    db.row("eeg", raw_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }", b"\0" * 32),
           times_blob([1.0]), 1.0)
    db.row("eeg", b"not npy", None, 2.0)
    db.row("eeg", 7, "text", "3")
    db.marker_stream("mk")
    db.row("mk", strings_blob(["x", "y"]), times_blob([1.0]), 1.0)


def empty_chunks(db):
    db.signal("eeg", n_channels=4, sf="250")
    db.chunk("eeg", np.zeros((4, 0)), [], 1.0)
    db.meta("m", channels="a,b", types="misc", units="", sf=250, own_id="Amp m", rows=2)


def wal(db):
    db.execute("PRAGMA journal_mode=WAL")
    db.signal("eeg", n_channels=1)
    db.chunk("eeg", [[0.5]], [1.0], 1.0)


def seeds():
    for build in (signal_and_markers, two_devices, odd_names, broken_rows, empty_chunks, wal):
        yield build.__name__, image(build)
    yield "empty-file", b""
