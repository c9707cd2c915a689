"""read_summary: per-device metadata and edge time stamps of a recording database, without samples."""

import math
import pathlib

import numpy as np
import pytest

import tessal
from recdb import make_db, npy, times_blob

KEYS = ["id", "model", "srate", "channels", "channel_types", "channel_units", "first_ts", "last_ts",
        "duration_secs"]


def summary_error(db):
    with pytest.raises(OSError) as info:
        tessal.read_summary(db.path)
    assert type(info.value) is OSError and len(info.value.args) == 1
    return str(info.value)


def test_docstring_and_argument():
    doc = tessal.read_summary.__doc__
    lines = doc.split("\n")
    assert len(lines) == 15 and not doc.endswith("\n")
    assert lines[0] == "Read lightweight per-device metadata from a recording DB WITHOUT loading"
    assert lines[3] == "" and lines[4] == "Parameters" and lines[9] == "Returns"
    assert lines[13] == '    ``{"id", "model", "srate", "channels", "channel_types",'
    assert lines[14] == '    "channel_units", "first_ts", "last_ts", "duration_secs"}``.'
    for bad in (pathlib.Path("x.db"), b"x.db", None):
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            tessal.read_summary(bad)


def test_summary_of_a_recording(tmp_path):
    db = make_db(tmp_path).meta("dev01", channels="Fp1, Fp2 ,Cz", types="eeg,eeg,eeg", units="", sf=250,
                                own_id="Amp-8 dev01").data_table("dev01")
    db.chunk("dev01", [[0.0, 0.0]], [1.0, 2.0], 1.0).chunk("dev01", [[0.0, 0.0]], [9.0, 10.0], 3.0)
    db.chunk("dev01", [[0.0]], [5.0], 2.0)
    db.marker_stream("mk").markers("mk", ["x"], [1.0], 1.0)
    db.marker_stream("neg", sf=-1)
    got = tessal.read_summary(db.path)
    assert len(got) == 1 and list(got[0]) == KEYS
    assert got[0] == {"id": "dev01", "model": "Amp-8", "srate": 250.0, "channels": ["Fp1", "Fp2", "Cz"],
                      "channel_types": ["eeg", "eeg", "eeg"], "channel_units": [""], "first_ts": 1.0,
                      "last_ts": 10.0, "duration_secs": 9.0}
    assert type(got[0]["srate"]) is float


def test_no_metadata_tables(tmp_path):
    db = make_db(tmp_path)
    assert tessal.read_summary(db.path) == []
    db.execute("CREATE TABLE data_x (data, time, local_clock)")
    assert tessal.read_summary(db.path) == []


def test_rows_rates_and_order(tmp_path):
    db = make_db(tmp_path).signal("b", sf=500.5).meta("empty", rows=0).signal("a", sf=250)
    db.marker_stream("zero", sf=0, with_data_table=False)  # its data table is never looked up
    got = tessal.read_summary(db.path)
    assert [(s["id"], s["srate"]) for s in got] == [("b", 500.5), ("a", 250.0)]


@pytest.mark.parametrize("text, items", [
    ("Fp1, Fp2 ,Cz", ["Fp1", "Fp2", "Cz"]),
    ("a,,b,", ["a", "", "b", ""]),
    ("", [""]),
    ("a, b,,c ", ["a", "b", "", "c"]),
    ("\t\n\v\f\r x \u00a0\u2003\u3000", ["x"]),
    ("\x1cx\x1f", ["\x1cx\x1f"]),  # separators that Python's str.strip removes are no White_Space
    ("\u200bx", ["\u200bx"]),
])
def test_split_list_trims_unicode_white_space(tmp_path, text, items):
    db = make_db(tmp_path).meta("d", channels=text, types=text, units=text).data_table("d")
    got = tessal.read_summary(db.path)[0]
    assert got["channels"] == got["channel_types"] == got["channel_units"] == items


@pytest.mark.parametrize("own_id, model", [
    ("Amp-8 dev01", "Amp-8"), ("Amp_-_dev01", "Amp"), ("Amp_ dev01", "Amp_"), ("dev01", "dev01"),
    ("  Other ", "Other"), ("Box_", "Box_"), ("_-dev01", "dev01"), ("DEV01", "DEV01"), (" \u3000dev01", "dev01"),
])
def test_model_label(tmp_path, own_id, model):
    db = make_db(tmp_path).signal("dev01", own_id=own_id)
    assert tessal.read_summary(db.path)[0]["model"] == model


@pytest.mark.parametrize("rows, first, last, duration", [
    ([], None, None, None),
    ([([1.0, 2.0], 1.0), ([9.0, 10.0], 5.0)], 1.0, 10.0, 9.0),
    ([([12.0], 1.0), ([10.0], 5.0)], 12.0, 10.0, None),
    ([([], 1.0), ([3.0, 4.0], 2.0)], None, 4.0, None),
    ([([3.0, 4.0], 1.0), ([], 2.0)], 3.0, None, None),
    ([([float("nan")], 1.0), ([4.0], 2.0)], math.nan, 4.0, None),
    ([([7.0], 1.0)], 7.0, 7.0, 0.0),
])
def test_edge_time_stamps(tmp_path, rows, first, last, duration):
    db = make_db(tmp_path).signal("d", n_channels=1)
    for times, clock in rows:
        db.row("d", npy(np.zeros((1, len(times)))), times_blob(times), clock)
    got = tessal.read_summary(db.path)[0]
    for key, want in (("first_ts", first), ("last_ts", last), ("duration_secs", duration)):
        if want is None:
            assert got[key] is None, key
        elif math.isnan(want):
            assert math.isnan(got[key]), key
        else:
            assert got[key] == want, key


def test_edge_rows_are_chosen_by_local_clock(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.row("d", b"", times_blob([50.0]), 3.0).row("d", b"", times_blob([20.0, 30.0]), 1)
    db.row("d", b"", times_blob([0.0]), 2)
    got = tessal.read_summary(db.path)[0]
    assert (got["first_ts"], got["last_ts"]) == (20.0, 50.0)


@pytest.mark.parametrize("value, text", [
    (None, "SQLite error: column 0 (time) holds NULL, expected BLOB"),
    ("t", "SQLite error: column 0 (time) holds TEXT, expected BLOB"),
    (b"junk", "NPY parse error: Invalid NPY magic"),
    (npy(np.ones(2, dtype="<f4")), "NPY parse error: Unsupported NPY dtype"),
])
def test_unreadable_edge_rows(tmp_path, value, text):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.row("d", b"", value, 1.0)
    assert summary_error(db).startswith(text)


def test_missing_data_table_or_columns_fail(tmp_path):
    db = make_db(tmp_path).meta("d")
    assert summary_error(db).startswith("SQLite error: no such table: data_d")
    db = make_db(tmp_path, "b.db")
    db.execute("CREATE TABLE metadata (a, b)")  # listed by the LIKE pattern, lacks the five columns
    assert summary_error(db).startswith("SQLite error: no such column")


@pytest.mark.parametrize("column, value", [("sf", None), ("sf", "250"), ("id", None), ("channels", 1),
                                           ("channels_unit", b"V")])
def test_metadata_values_of_the_wrong_storage_class_fail(tmp_path, column, value):
    db = make_db(tmp_path).signal("d")
    db.execute(f"UPDATE meta_d SET {column} = ?", value)
    text = summary_error(db)
    assert text.startswith("SQLite error: column ") and f"({column})" in text


@pytest.mark.parametrize("table, text", [
    ("meta_", 'device id "" must be 1..=256 chars'),
    ("meta_a.b", 'device id "a.b" contains characters outside [A-Za-z0-9_-]'),
    ('meta_q"x', 'device id "q\\"x" contains characters outside [A-Za-z0-9_-]'),
    ("meta_a;b", 'device id "a;b" contains characters outside [A-Za-z0-9_-]'),
    ("Meta_a b", 'device id "Meta_a b" contains characters outside [A-Za-z0-9_-]'),
    ("meta_" + "z" * 300, 'device id "' + "z" * 300 + '" must be 1..=256 chars'),
])
def test_invalid_device_ids_fail_the_call(tmp_path, table, text):
    db = make_db(tmp_path).signal("ok")
    db.meta("", table=table)
    assert summary_error(db) == "Invalid parameter: " + text


def test_like_listing_takes_whole_names_as_ids(tmp_path):
    db = make_db(tmp_path).meta("x", table="Meta_x").data_table("Meta_x")
    db.meta("y", table="meta-y").data_table("meta-y")
    db.meta("z", table="META_z").data_table("META_z")
    got = tessal.read_summary(db.path)
    assert [s["id"] for s in got] == ["Meta_x", "meta-y", "META_z"]


def test_repeated_prefix_reads_the_listed_table(tmp_path):
    db = make_db(tmp_path).meta("x", sf=100).meta("x", table="meta_meta_x", sf=200).data_table("x")
    db.chunk("x", [[0.0, 0.0]], [3.0], 1.0)
    got = tessal.read_summary(db.path)
    assert [(s["id"], s["srate"], s["first_ts"]) for s in got] == [("x", 100.0, 3.0), ("x", 200.0, 3.0)]


def test_no_samples_are_read(tmp_path):
    # Sample blobs are never decoded: garbage in them does not matter.
    db = make_db(tmp_path).signal("d")
    db.row("d", b"garbage", times_blob([1.0]), 1.0).row("d", None, times_blob([2.0]), 2.0)
    got = tessal.read_summary(db.path)[0]
    assert (got["first_ts"], got["last_ts"]) == (1.0, 2.0)


def test_missing_file_and_uri_modes(tmp_path):
    missing = tmp_path / "missing.db"
    for path in (str(missing), f"file:{missing}?mode=rwc"):
        with pytest.raises(OSError, match=r"^SQLite error: "):
            tessal.read_summary(path)
    assert not missing.exists()
    db = make_db(tmp_path).signal("d")
    db.close()
    with pytest.raises(OSError, match=r"^SQLite error: "):
        tessal.read_summary(f"file:{db.path}?mode=rw")
    assert [s["id"] for s in tessal.read_summary(f"file:{db.path}?mode=ro")] == ["d"]
    with pytest.raises(OSError, match=r"^SQLite error: path holds a NUL character at byte 1$"):
        tessal.read_summary("a\0b")
