"""load_db: the whole recording database as the recording dictionary, and the dictionary itself."""

import math
import pathlib

import numpy as np
import pytest

import tessal
import tessal_testing as tt
from recdb import chunk_blob, commit_later, hold_lock, make_db, npy, raw_npy, strings_blob, times_blob


def load(db):
    return tessal.load_db(db.path)


def load_error(db):
    with pytest.raises(OSError) as info:
        tessal.load_db(db.path)
    assert type(info.value) is OSError and len(info.value.args) == 1
    return str(info.value)


# --- the recording dictionary ------------------------------------------------------------------------

def test_dictionary_layout_and_key_order(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=2, sf=500.0)
    db.chunk("eeg", [[1.0, 2.0], [3.0, 4.0]], [10.0, 10.5], 1.0)
    db.marker_stream("mk").markers("mk", ["go"], [10.25], 1.0)
    rec = load(db)
    assert list(rec) == ["eeg"]
    dev = rec["eeg"]
    assert list(dev) == ["id", "srate", "channels", "data", "time", "annotations"]
    assert dev["id"] == "eeg" and type(dev["srate"]) is float and dev["srate"] == 500.0
    assert dev["channels"] == [{"name": "ch0", "kind": "eeg", "unit": "V", "pos": None},
                               {"name": "ch1", "kind": "eeg", "unit": "V", "pos": None}]
    assert [list(c) for c in dev["channels"]] == [["name", "kind", "unit", "pos"]] * 2
    assert dev["annotations"] == [{"onset": 0.25, "duration": 0.0, "description": "go"}]
    assert list(dev["annotations"][0]) == ["onset", "duration", "description"]
    data, time = dev["data"], dev["time"]
    assert data.dtype == np.float64 and data.shape == (2, 2) and data.flags.c_contiguous
    np.testing.assert_array_equal(data, [[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(time, [10.0, 10.5])
    # Handed over without a copy: the arrays are views of buffers the module allocated.
    for array in (data, time):
        assert not array.flags.owndata and array.base is not None and array.flags.writeable
    data[0, 0] = 7.0
    assert data[0, 0] == 7.0


def probe_device(device_id="d", channels=(), data=(), time=None, annotations=(), srate=1.0):
    return (device_id, srate, list(channels), list(data), time, list(annotations))


@pytest.mark.parametrize("channels, data, shape", [
    ([("a", "eeg", "V", None), ("b", "eeg", "V", None)], [], (2, 0)),
    ([], [], (0, 0)),
    ([("a", "eeg", "V", None)], [1.0, 2.0, 3.0], (1, 3)),
])
def test_dictionary_data_shapes(channels, data, shape):
    dev = tt.recording_dict([probe_device(channels=channels, data=data)])["d"]
    assert dev["data"].shape == shape


@pytest.mark.parametrize("channels, data", [
    ([], [1.0]),
    ([("a", "eeg", "V", None), ("b", "eeg", "V", None)], [1.0, 2.0, 3.0]),
])
def test_dictionary_refuses_a_length_that_does_not_divide(channels, data):
    with pytest.raises(ValueError):
        tt.recording_dict([probe_device(channels=channels, data=data)])


def test_dictionary_positions_time_and_two_devices():
    rec = tt.recording_dict([
        probe_device("a", [("Fz", "eeg", "V", (0.0, 0.07, 0.09)), ("Cz", "eeg", "V", None)], [1, 2, 3, 4], None,
                     [(0.5, 1.5, "blink")]),
        probe_device("b", [("x", "misc", "uV", None)], [], []),
    ])
    assert sorted(rec) == ["a", "b"]
    pos = rec["a"]["channels"][0]["pos"]
    assert type(pos) is list and pos == [0.0, 0.07, 0.09] and all(type(v) is float for v in pos)
    assert rec["a"]["channels"][1]["pos"] is None
    assert rec["a"]["time"] is None
    assert rec["b"]["time"].shape == (0,) and rec["b"]["time"].dtype == np.float64
    assert rec["a"]["annotations"] == [{"onset": 0.5, "duration": 1.5, "description": "blink"}]


def test_dictionary_device_inserted_twice_keeps_the_last():
    rec = tt.recording_dict([probe_device("a", srate=1.0), probe_device("a", srate=2.0)])
    assert list(rec) == ["a"] and rec["a"]["srate"] == 2.0


# --- paths and the open mode -------------------------------------------------------------------------

def test_path_must_be_a_str(tmp_path):
    db = make_db(tmp_path)
    for bad in (pathlib.Path(db.path), db.path.encode(), None, 3):
        with pytest.raises(TypeError, match=r"^argument 'path': "):
            tessal.load_db(bad)
    with pytest.raises(UnicodeEncodeError):
        tessal.load_db("\udc80")
    assert tessal.load_db(path=db.path) == {}


def test_missing_file_is_not_created(tmp_path):
    missing = tmp_path / "missing.db"
    with pytest.raises(OSError, match=r"^SQLite error: unable to open database file$"):
        tessal.load_db(str(missing))
    for uri in (f"file:{missing}?mode=rwc", f"file:{missing}?mode=rw"):
        with pytest.raises(OSError, match=r"^SQLite error: "):
            tessal.load_db(uri)
    assert not missing.exists()
    assert list(tmp_path.iterdir()) == []


def test_uri_cannot_open_for_writing(tmp_path):
    db = make_db(tmp_path).signal("eeg")
    db.chunk("eeg", [[1.0], [2.0]], [0.0], 1.0)
    db.close()
    before = pathlib.Path(db.path).read_bytes()
    assert set(tessal.load_db(f"file:{db.path}?mode=ro")) == {"eeg"}
    with pytest.raises(OSError, match=r"^SQLite error: "):
        tessal.load_db(f"file:{db.path}?mode=rw")
    assert pathlib.Path(db.path).read_bytes() == before


def test_nul_in_path_fails_before_sqlite(tmp_path):
    with pytest.raises(OSError) as info:
        tessal.load_db("abc\0def")
    assert str(info.value) == "SQLite error: path holds a NUL character at byte 3"


def test_file_that_is_not_a_database(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("hello, this is not a database file at all" * 20)
    with pytest.raises(OSError, match=r"^SQLite error: file is not a database"):
        tessal.load_db(str(path))


@pytest.mark.parametrize("read", [tessal.load_db, tessal.read_summary])
def test_whole_file_readers_release_the_interpreter_lock(tmp_path, read):
    # A writer process holds the database locked until a thread of this interpreter lets it commit;
    # that thread runs while the read waits for the lock only if the read has released the
    # interpreter lock (else the read gives up after the busy timeout).
    db = make_db(tmp_path, journal="delete").signal("eeg").chunk("eeg", [[1.0], [2.0]], [0.0], 1.0)
    db.close()
    writer = hold_lock(db.path, 60.0)
    committer = commit_later(writer, 1.0)
    try:
        got = read(db.path)
    finally:
        committer.join()
        writer.wait(timeout=30)
    if read is tessal.load_db:
        assert got["eeg"]["data"].tolist() == [[1.0, 7.0], [2.0, 8.0]]
    else:
        assert got[0]["last_ts"] == 99.0


# --- devices and metadata ----------------------------------------------------------------------------

def test_database_without_metadata_tables_is_empty(tmp_path):
    db = make_db(tmp_path)
    assert load(db) == {}
    db.execute("CREATE TABLE other (a)")
    db.execute("CREATE TABLE Meta_x (channels, channels_type, channels_unit, sf, id)")  # case-sensitive prefix
    db.execute("CREATE TABLE metax (a)")
    assert load(db) == {}


@pytest.mark.parametrize("table, text", [
    ("meta_", 'device id "" must be 1..=256 chars'),
    ("meta_a.b", 'device id "a.b" contains characters outside [A-Za-z0-9_-]'),
    ("meta_a b", 'device id "a b" contains characters outside [A-Za-z0-9_-]'),
    ('meta_x"; DROP TABLE meta_keep; --', 'device id "x\\"; DROP TABLE meta_keep; --" contains characters '
                                          'outside [A-Za-z0-9_-]'),
    ("meta_x';--", "device id \"x';--\" contains characters outside [A-Za-z0-9_-]"),
    ("meta_tab\there", 'device id "tab\\there" contains characters outside [A-Za-z0-9_-]'),
    ("meta_" + "a" * 257, 'device id "' + "a" * 257 + '" must be 1..=256 chars'),
])
def test_invalid_device_ids_fail_the_load(tmp_path, table, text):
    db = make_db(tmp_path).signal("keep")
    db.meta("", table=table)
    assert load_error(db) == "Invalid parameter: " + text
    assert table in db.tables() and "meta_keep" in db.tables(), "nothing was executed from the name"


def test_longest_valid_device_id(tmp_path):
    device_id = "A-z_9" * 51 + "x"
    assert len(device_id) == 256
    db = make_db(tmp_path).signal(device_id)
    assert list(load(db)) == [device_id]


def test_metadata_table_without_rows_is_skipped(tmp_path):
    db = make_db(tmp_path).meta("ghost", rows=0)  # its data table does not even exist
    db.signal("eeg")
    assert list(load(db)) == ["eeg"]


def test_stripped_prefix_names_the_metadata_table(tmp_path):
    # The id of meta_meta_x is x, and the metadata read is that of meta_x.
    db = make_db(tmp_path).meta("x", table="meta_meta_x", sf=100).data_table("x")
    assert load_error(db).startswith("SQLite error: no such table: meta_x")
    db.meta("x", sf=250)
    rec = load(db)
    assert list(rec) == ["x"] and rec["x"]["srate"] == 250.0


@pytest.mark.parametrize("channels, types, units, expected", [
    ("Fz, Cz", "eeg,eeg", "V,V", [("Fz", "eeg", "V"), (" Cz", "eeg", "V")]),
    ("", "eeg", "uV", [("", "eeg", "uV")]),
    ("a,b,c", "eeg", "V,V,V", [("a", "eeg", "V"), ("b", "misc", "V"), ("c", "misc", "V")]),
    ("a,b,c", "eeg,eeg,eeg", "", [("a", "eeg", ""), ("b", "eeg", "V"), ("c", "eeg", "V")]),
    ("a", "eeg,stim,x", "V,uV", [("a", "eeg", "V")]),
    ("a,,b,", " eeg ,", "V", [("a", " eeg ", "V"), ("", "", "V"), ("b", "misc", "V"), ("", "misc", "V")]),
])
def test_channel_lists_are_split_at_commas_without_trimming(tmp_path, channels, types, units, expected):
    db = make_db(tmp_path).meta("d", channels=channels, types=types, units=units).data_table("d")
    got = [(c["name"], c["kind"], c["unit"]) for c in load(db)["d"]["channels"]]
    assert got == expected


@pytest.mark.parametrize("sf, srate", [(250, 250.0), (0.5, 0.5), (1e-300, 1e-300)])
def test_sampling_rate_integer_or_real(tmp_path, sf, srate):
    db = make_db(tmp_path).signal("d", sf=sf)
    value = load(db)["d"]["srate"]
    assert type(value) is float and value == srate


@pytest.mark.parametrize("column, value", [
    ("sf", None), ("sf", "250"), ("sf", b"\x01"), ("channels", None), ("channels", 3), ("channels_type", None),
    ("channels_unit", 1.5), ("id", None), ("id", 7),
])
def test_metadata_values_of_the_wrong_storage_class_fail(tmp_path, column, value):
    db = make_db(tmp_path).signal("d")
    db.execute(f"UPDATE meta_d SET {column} = ?", value)
    text = load_error(db)
    assert text.startswith("SQLite error: column ") and f"({column})" in text


def test_metadata_text_that_is_not_utf8_fails(tmp_path):
    db = make_db(tmp_path).signal("d")
    db.execute("UPDATE meta_d SET channels = CAST(X'46FF7A' AS TEXT)")
    text = load_error(db)
    assert text.startswith("SQLite error: column 0 (channels)") and "UTF-8" in text


def test_zero_and_negative_rates_are_marker_streams(tmp_path):
    db = make_db(tmp_path).signal("eeg").chunk("eeg", [[1.0], [2.0]], [5.0], 1.0)
    db.marker_stream("m0", sf=0).markers("m0", ["zero"], [6.0], 1.0)
    db.marker_stream("m1", sf=-1).markers("m1", ["neg"], [7.0], 1.0)
    rec = load(db)
    assert list(rec) == ["eeg"]
    assert [(a["description"], a["onset"]) for a in rec["eeg"]["annotations"]] == [("zero", 1.0), ("neg", 2.0)]


@pytest.mark.parametrize("kind", ["signal", "marker"])
def test_missing_data_table_fails(tmp_path, kind):
    db = make_db(tmp_path)
    db.meta("d", sf=250 if kind == "signal" else 0)
    assert load_error(db).startswith("SQLite error: no such table: data_d")


# --- samples -----------------------------------------------------------------------------------------

def test_chunks_in_both_storage_orders(tmp_path):
    db = make_db(tmp_path).signal("d")
    db.row("d", chunk_blob([[1, 2, 3], [10, 20, 30]], "C"), times_blob([0, 1, 2]), 1.0)
    db.row("d", chunk_blob([[4, 5], [40, 50]], "F"), times_blob([3, 4]), 2.0)
    assert npy(np.asfortranarray([[4.0, 5.0], [40.0, 50.0]])).find(b"'fortran_order': True") > 0
    dev = load(db)["d"]
    np.testing.assert_array_equal(dev["data"], [[1, 2, 3, 4, 5], [10, 20, 30, 40, 50]])
    np.testing.assert_array_equal(dev["time"], [0, 1, 2, 3, 4])


def test_rows_are_read_in_local_clock_order(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.chunk("d", [[3.0]], [3.0], 30.0).chunk("d", [[1.0]], [1.0], 10).chunk("d", [[2.0]], [2.0], 20.5)
    dev = load(db)["d"]
    np.testing.assert_array_equal(dev["data"], [[1.0, 2.0, 3.0]])
    np.testing.assert_array_equal(dev["time"], [1.0, 2.0, 3.0])


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("byteorder", ["<", ">"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_npy_versions_byte_orders_and_storage_orders(tmp_path, version, byteorder, order):
    rng = np.random.default_rng(5)
    chunks = [rng.normal(size=(3, n)) for n in (4, 1, 7)]
    db = make_db(tmp_path).signal("d", n_channels=3)
    for i, chunk in enumerate(chunks):
        db.chunk("d", chunk, np.arange(chunk.shape[1]) + 10.0 * i, float(i), order, byteorder, version)
    dev = load(db)["d"]
    np.testing.assert_array_equal(dev["data"], np.concatenate(chunks, axis=1))
    np.testing.assert_array_equal(dev["time"], np.concatenate([np.arange(c.shape[1]) + 10.0 * i
                                                               for i, c in enumerate(chunks)]))


def test_recording_large_enough_to_be_joined_on_the_worker_pool(tmp_path):
    # From 2**20 values on, the rows of the joined samples are filled side by side on the worker pool;
    # load_db and a poll of the whole table join the same way.
    rng = np.random.default_rng(11)
    chunks = [rng.normal(size=(5, n)) for n in [0, 1, 7] + [2100] * 100]
    assert sum(c.size for c in chunks) >= 2**20
    db = make_db(tmp_path).signal("d", n_channels=5)
    for i, chunk in enumerate(chunks):
        db.chunk("d", chunk, np.arange(chunk.shape[1]) + 1e4 * i, float(i), "CF"[i % 2], "<>"[i // 2 % 2])
    data, time = np.concatenate(chunks, axis=1), np.concatenate([np.arange(c.shape[1]) + 1e4 * i
                                                                 for i, c in enumerate(chunks)])
    dev = load(db)["d"]
    np.testing.assert_array_equal(dev["data"], data)
    np.testing.assert_array_equal(dev["time"], time)
    polled = tessal.DatabasePoller(db.path).poll_samples("d", 5, -math.inf)
    np.testing.assert_array_equal(polled["data"], data)
    np.testing.assert_array_equal(polled["time"], time)


def test_shape_is_ignored_only_the_count_matters(tmp_path):
    # A C-order (n, C) array is taken as channel-major values all the same.
    db = make_db(tmp_path).signal("d")
    db.row("d", npy(np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])), times_blob([0, 1, 2]), 1.0)
    np.testing.assert_array_equal(load(db)["d"]["data"], [[1, 2, 3], [4, 5, 6]])


def test_empty_data_table(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=3)
    db.marker_stream("m").markers("m", ["x"], [1.0], 1.0)
    dev = load(db)["d"]
    assert dev["data"].shape == (3, 0) and dev["time"].shape == (0,) and dev["annotations"] == []


def test_chunk_length_is_checked_after_the_total(tmp_path):
    db = make_db(tmp_path).signal("d")
    db.row("d", npy(np.arange(7.0)), times_blob([0, 1, 2]), 1.0)
    assert load_error(db) == "NPY parse error: Device d: Chunk data length (7) does not match channels * samples (2 * 3)"
    db.execute("UPDATE data_d SET time = ?", times_blob([0, 1, 2, 3]))
    assert load_error(db) == "NPY parse error: Device d: Total time samples (4) do not match sum of chunk samples (3)"


def test_time_lengths_may_differ_per_chunk_when_the_totals_agree(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.row("d", npy(np.array([[1.0, 2.0, 3.0]])), times_blob([0.0]), 1.0)
    db.row("d", npy(np.array([[4.0]])), times_blob([1.0, 2.0, 3.0]), 2.0)
    dev = load(db)["d"]
    np.testing.assert_array_equal(dev["data"], [[1, 2, 3, 4]])
    np.testing.assert_array_equal(dev["time"], [0, 1, 2, 3])


@pytest.mark.parametrize("blob, text", [
    (npy(np.ones(2, dtype="<f4")), "NPY parse error: Unsupported NPY dtype"),
    (npy(np.ones(2, dtype="<i8")), "NPY parse error: Unsupported NPY dtype"),
    (b"not an npy blob at all", "NPY parse error: Invalid NPY magic"),
    (npy(np.ones(4))[:-1], "NPY parse error: Truncated NPY data"),
    (raw_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", b"\0" * 16, version=(1, 5)),
     "NPY parse error: Unsupported NPY version: 1.5"),
    (raw_npy("{'descr': '<f8', 'shape': (2,), }", b"\0" * 16), "NPY parse error: NPY header missing key"),
    (raw_npy("{'descr': '<f8', 'fortran_order': 0, 'shape': (2,), }", b"\0" * 16), "NPY parse error: NPY header"),
    (raw_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }", b"\0" * 16),
     "NPY parse error: "),
])
def test_unreadable_numeric_blobs(tmp_path, blob, text):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.row("d", blob, times_blob([0.0, 1.0]), 1.0)
    assert load_error(db).startswith(text)
    db.execute("UPDATE data_d SET data = ?, time = ?", chunk_blob([[1.0, 2.0]]), blob)
    assert load_error(db).startswith(text)


@pytest.mark.parametrize("column, value", [("data", None), ("data", "text"), ("time", 1.5), ("time", None)])
def test_data_values_that_are_not_blobs_fail(tmp_path, column, value):
    db = make_db(tmp_path).signal("d", n_channels=1)
    db.chunk("d", [[1.0]], [0.0], 1.0)
    db.execute(f"UPDATE data_d SET {column} = ?", value)
    text = load_error(db)
    assert text.startswith("SQLite error: column ") and f"({column})" in text and "expected BLOB" in text


def test_two_signal_devices(tmp_path):
    db = make_db(tmp_path).signal("a", n_channels=1, sf=100).signal("b", n_channels=2, sf=200)
    db.chunk("a", [[1.0, 2.0]], [0.0, 0.01], 1.0).chunk("b", [[1.0], [2.0]], [5.0], 1.0)
    rec = load(db)
    assert sorted(rec) == ["a", "b"]
    assert rec["a"]["data"].shape == (1, 2) and rec["b"]["data"].shape == (2, 1)
    assert (rec["a"]["srate"], rec["b"]["srate"]) == (100.0, 200.0)


# --- markers -----------------------------------------------------------------------------------------

def test_marker_onsets_are_relative_to_each_devices_first_time_stamp(tmp_path):
    db = make_db(tmp_path).signal("a", n_channels=1).signal("b", n_channels=1)
    db.chunk("a", [[0.0, 0.0]], [10.0, 11.0], 1.0).chunk("b", [[0.0]], [12.0], 1.0)
    db.marker_stream("m").markers("m", ["go"], [12.5], 1.0)
    rec = load(db)
    assert rec["a"]["annotations"] == [{"onset": 2.5, "duration": 0.0, "description": "go"}]
    assert rec["b"]["annotations"] == [{"onset": 0.5, "duration": 0.0, "description": "go"}]


def test_markers_sorted_by_time_stably(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=1).chunk("eeg", [[0.0]], [0.0], 1.0)
    db.marker_stream("s1").marker_stream("s2")
    db.markers("s1", ["s1-late", "s1-tie-a"], [9.0, 5.0], 2.0)
    db.markers("s1", ["s1-tie-b"], [5.0], 1.0)  # an earlier row: read first
    db.markers("s2", ["s2-first", "s2-tie"], [1.0, 5.0], 1.0)
    got = [a["description"] for a in load(db)["eeg"]["annotations"]]
    assert got == ["s2-first", "s1-tie-b", "s1-tie-a", "s2-tie", "s1-late"]


def test_nan_marker_times_have_a_fixed_place(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=1).chunk("eeg", [[0.0]], [0.0], 1.0)
    db.marker_stream("m")
    nan = float("nan")
    texts = [f"m{i}" for i in range(40)]
    times = [nan if i % 3 == 0 else float(40 - i) for i in range(40)]
    db.markers("m", texts, times, 1.0)
    got = load(db)["eeg"]["annotations"]
    numbers = [a for a in got if not math.isnan(a["onset"])]
    nans = [a["description"] for a in got if math.isnan(a["onset"])]
    assert len(got) == 40
    assert [a["onset"] for a in numbers] == sorted(a["onset"] for a in numbers)
    assert got[-len(nans):] == [a for a in got if math.isnan(a["onset"])], "every NaN after every number"
    assert nans == [f"m{i}" for i in range(0, 40, 3)], "NaN markers keep their reading order"


@pytest.mark.parametrize("kind", ["U", "S"])
@pytest.mark.parametrize("shape", [None, (1, 3), (3, 1)])
def test_marker_string_kinds_and_shapes(tmp_path, kind, shape):
    db = make_db(tmp_path).signal("eeg", n_channels=1).chunk("eeg", [[0.0]], [0.0], 1.0)
    db.marker_stream("m").markers("m", ["stim", "Ω-ü", "x"], [1.0, 2.0, 3.0], 1.0, kind=kind, shape=shape)
    assert [a["description"] for a in load(db)["eeg"]["annotations"]] == ["stim", "Ω-ü", "x"]


def test_marker_counts_must_agree(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=1)
    db.marker_stream("mk").markers("mk", ["a", "b", "c"], [1.0, 2.0], 1.0)
    assert load_error(db) == "NPY parse error: marker device mk: time (2) and description (3) lengths disagree"


@pytest.mark.parametrize("times, ok", [([], True), ([1.0], False)])
def test_marker_blob_shorter_than_ten_bytes_has_no_descriptions(tmp_path, times, ok):
    db = make_db(tmp_path).signal("eeg", n_channels=1).chunk("eeg", [[0.0]], [0.0], 1.0)
    db.marker_stream("mk").row("mk", b"\x93NUMPY", times_blob(times), 1.0)
    if ok:
        assert load(db)["eeg"]["annotations"] == []
    else:
        assert load_error(db).endswith("time (1) and description (0) lengths disagree")


@pytest.mark.parametrize("blob, text", [
    (b"\x00" * 20, "Invalid NPY magic"),
    (strings_blob(["a"])[:6] + b"\x04" + strings_blob(["a"])[7:], "Unsupported NPY version: 4"),
    (raw_npy("{'descr': '>U3', 'fortran_order': False, 'shape': (1,), }", b"\0" * 12),
     'Unsupported NPY dtype ">U3"; only `<U<N>` and `|S<N>` are supported'),
    (npy(np.array([[1.0]])), "NPY header missing descr"),
    (npy(np.array([["a", "b"], ["c", "d"]])), "NPY shape is not 1-D or single-column/row 2-D; multi-channel "
                                             "string arrays not supported"),
    (raw_npy("{'descr': '<U1', 'fortran_order': True, 'shape': (1,), }", b"a\0\0\0"),
     "fortran_order=True is not supported"),
    (raw_npy("{'descr': '<U', 'fortran_order': False, 'shape': (1,), }", b"a\0\0\0"),
     "NPY UTF-32 width parse: cannot parse an integer from empty text"),
    (raw_npy("{'descr': '|Sx', 'fortran_order': False, 'shape': (1,), }", b"a"),
     "NPY |S width parse: invalid digit in integer"),
])
def test_unreadable_string_blobs(tmp_path, blob, text):
    db = make_db(tmp_path).signal("eeg", n_channels=1)
    db.marker_stream("mk").row("mk", blob, times_blob([1.0]), 1.0)
    assert load_error(db) == "NPY parse error: " + text


def test_marker_time_blob_is_read_before_the_descriptions(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=1)
    db.marker_stream("mk").row("mk", b"\x00" * 20, npy(np.ones(1, dtype="<f4")), 1.0)
    assert load_error(db).startswith("NPY parse error: Unsupported NPY dtype")
