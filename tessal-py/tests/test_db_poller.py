"""DatabasePoller: incremental samples and markers of a recording database that is still being written."""

import inspect
import math
import pathlib
import subprocess
import sys
import threading
import unicodedata

import numpy as np
import pytest

import tessal
from recdb import (STREAM_CHANNELS, WRITER, chunk_blob, commit_later, hold_lock, make_db, npy, raw_npy,
                   stream_plan, strings_blob, times_blob)


def poll_error(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError and len(info.value.args) == 1
    return str(info.value)


def descriptions(result):
    return [m["description"] for m in result["markers"]]


# --- the class ---------------------------------------------------------------------------------------

def test_class_and_method_signatures(tmp_path):
    cls = tessal.DatabasePoller
    assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == "DatabasePoller"
    assert str(inspect.signature(cls)) == "(path)"
    assert str(inspect.signature(cls.poll_samples)) == "(self, /, device_id, n_channels, last_local_clock)"
    assert str(inspect.signature(cls.poll_markers)) == "(self, /, last_local_clock)"
    assert str(inspect.signature(cls.has_marker_streams)) == "(self, /)"
    assert cls.has_marker_streams.__doc__ is None
    assert cls.poll_markers.__doc__.startswith("Polls incremental marker events since `last_local_clock`. Returns\n")
    assert len(cls.poll_markers.__doc__.split("\n")) == 2
    assert cls.poll_samples.__doc__.startswith("Polls incremental samples since `last_local_clock`. Returns a dict\n")
    assert len(cls.poll_samples.__doc__.split("\n")) == 3
    p = cls(make_db(tmp_path).path)
    with pytest.raises(AttributeError):
        p.cursor = 1
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        p.has_marker_streams(1)


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.poll_samples("d", 1), TypeError,
     "DatabasePoller.poll_samples() missing 1 required positional argument: 'last_local_clock'"),
    (lambda p: p.poll_markers(), TypeError,
     "DatabasePoller.poll_markers() missing 1 required positional argument: 'last_local_clock'"),
    (lambda p: p.poll_samples(1, 1, 0.0), TypeError, "argument 'device_id': "),
    (lambda p: p.poll_samples("d", 1.0, 0.0), TypeError, "argument 'n_channels': "),
    (lambda p: p.poll_samples("d", -1, 0.0), OverflowError, "can't convert negative int to unsigned"),
    (lambda p: p.poll_samples("d", 1, "0"), TypeError, "argument 'last_local_clock': "),
    (lambda p: p.poll_markers(None), TypeError, "argument 'last_local_clock': "),
    (lambda p: p.poll_markers(last_local_clock=0.0, x=1), TypeError,
     "DatabasePoller.poll_markers() got an unexpected keyword argument 'x'"),
])
def test_argument_errors(tmp_path, call, error, text):
    p = tessal.DatabasePoller(make_db(tmp_path).path)
    with pytest.raises(error) as info:
        call(p)
    assert type(info.value) is error and str(info.value).startswith(text)


def test_constructor_arguments_and_open_failures(tmp_path):
    with pytest.raises(TypeError, match="^DatabasePoller.__new__\\(\\) missing 1 required positional argument: 'path'$"):
        tessal.DatabasePoller()
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        tessal.DatabasePoller(pathlib.Path(tmp_path / "x.db"))
    missing = tmp_path / "missing.db"
    assert poll_error(lambda: tessal.DatabasePoller(str(missing))) == "SQLite error: unable to open database file"
    assert poll_error(lambda: tessal.DatabasePoller("x\0y")) == "SQLite error: path holds a NUL character at byte 1"
    assert not missing.exists()
    db = make_db(tmp_path).signal("d")
    with pytest.raises(OSError, match=r"^SQLite error: "):
        tessal.DatabasePoller(f"file:{db.path}?mode=rw")
    assert tessal.DatabasePoller(path=f"file:{db.path}?mode=ro").has_marker_streams() is False


# --- construction ------------------------------------------------------------------------------------

def test_database_without_tables(tmp_path):
    p = tessal.DatabasePoller(make_db(tmp_path).path)
    assert p.has_marker_streams() is False
    got = p.poll_markers(12.5)
    assert got == {"markers": [], "max_local_clock": 12.5} and list(got) == ["markers", "max_local_clock"]


def test_marker_streams_found_at_opening(tmp_path):
    db = make_db(tmp_path)
    db.marker_stream("zero", sf=0).marker_stream("neg", sf=-1).marker_stream("sig", sf=250)
    db.meta("norow", sf=0, rows=0).data_table("norow")
    db.marker_stream("m", table="meta_meta_m", sf=0.0)
    for device in ("zero", "neg", "sig", "norow", "m"):
        db.markers(device, [device], [1.0], 1.0)
    p = tessal.DatabasePoller(db.path)
    assert p.has_marker_streams() is True
    assert sorted(descriptions(p.poll_markers(0.0))) == ["m", "neg", "zero"]


@pytest.mark.parametrize("table", ["meta_", "meta_a.b", "meta_a b", 'meta_x"; DROP TABLE meta_k; --',
                                   "meta_" + "q" * 257, "meta_é"])
def test_tables_with_invalid_ids_are_skipped(tmp_path, table):
    db = make_db(tmp_path).marker_stream("k")
    db.meta("", table=table, sf=0)
    p = tessal.DatabasePoller(db.path)
    assert p.has_marker_streams() is True
    db.markers("k", ["kept"], [1.0], 1.0)
    assert descriptions(p.poll_markers(0.0)) == ["kept"]
    assert table in db.tables() and "meta_k" in db.tables()


def test_only_invalid_tables_give_no_marker_streams(tmp_path):
    # Neither ids that break the rule nor names that begin otherwise than with exactly "meta_".
    db = make_db(tmp_path)
    for table in ("meta_", "meta_a.b", "Meta_x", "meta-x", "metax", "xmeta_x"):
        db.marker_stream(table, table=table)
    assert tessal.DatabasePoller(db.path).has_marker_streams() is False


@pytest.mark.parametrize("value, text", [
    (None, "SQLite error: column 0 (sf) holds NULL, expected REAL or INTEGER"),
    ("0", "SQLite error: column 0 (sf) holds TEXT, expected REAL or INTEGER"),
])
def test_unreadable_rate_fails_the_opening(tmp_path, value, text):
    db = make_db(tmp_path).meta("d", sf=value)
    assert poll_error(lambda: tessal.DatabasePoller(db.path)) == text


def test_metadata_table_without_rate_column_fails_the_opening(tmp_path):
    db = make_db(tmp_path)
    db.execute("CREATE TABLE meta_x (channels)")
    assert poll_error(lambda: tessal.DatabasePoller(db.path)).startswith("SQLite error: no such column: sf")


# --- samples -----------------------------------------------------------------------------------------

def test_chunks_in_both_storage_orders(tmp_path):
    db = make_db(tmp_path).signal("eeg", n_channels=4)
    a = np.arange(12.0).reshape(4, 3)
    b = 100.0 + np.arange(8.0).reshape(4, 2)
    db.chunk("eeg", a, [0.0, 0.1, 0.2], 1.0).chunk("eeg", b, [0.3, 0.4], 2, order="F")
    got = tessal.DatabasePoller(db.path).poll_samples("eeg", 4, 0.0)
    assert list(got) == ["data", "time", "max_local_clock"]
    assert got["data"].shape == (4, 5) and got["data"].flags.c_contiguous and not got["data"].flags.owndata
    np.testing.assert_array_equal(got["data"], np.concatenate([a, b], axis=1))
    np.testing.assert_array_equal(got["time"], [0.0, 0.1, 0.2, 0.3, 0.4])
    assert type(got["max_local_clock"]) is float and got["max_local_clock"] == 2.0


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
@pytest.mark.parametrize("byteorder", ["<", ">"])
def test_npy_versions_and_byte_orders(tmp_path, version, byteorder):
    chunk = np.random.default_rng(1).normal(size=(2, 6))
    db = make_db(tmp_path).signal("d").chunk("d", chunk, np.arange(6.0), 1.0, "F", byteorder, version)
    got = tessal.DatabasePoller(db.path).poll_samples(device_id="d", n_channels=2, last_local_clock=0)
    np.testing.assert_array_equal(got["data"], chunk)


def test_only_rows_above_the_cursor(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=1)
    for clock in (1.0, 2.0, 3.0):
        db.chunk("d", [[clock]], [clock], clock)
    p = tessal.DatabasePoller(db.path)
    got = p.poll_samples("d", 1, 2.0)
    assert got["data"].tolist() == [[3.0]] and got["max_local_clock"] == 3.0
    assert p.poll_samples("d", 1, 3.0) is None
    assert p.poll_samples("d", 1, float("nan")) is None
    assert p.poll_samples("d", 1, float("-inf"))["data"].tolist() == [[1.0, 2.0, 3.0]]


def test_rows_without_samples(tmp_path):
    db = make_db(tmp_path).signal("d")
    db.row("d", npy(np.zeros((2, 0))), times_blob([]), 5.0)
    p = tessal.DatabasePoller(db.path)
    assert p.poll_samples("d", 2, 0.0) is None
    db.chunk("d", [[1.0], [2.0]], [9.0], 4.0)
    got = p.poll_samples("d", 2, 0.0)
    assert got["data"].tolist() == [[1.0], [2.0]] and got["max_local_clock"] == 5.0, "empty rows count for the max"


def test_integer_local_clock(tmp_path):
    db = make_db(tmp_path).signal("d", n_channels=1).chunk("d", [[1.0]], [1.0], 7)
    got = tessal.DatabasePoller(db.path).poll_samples("d", 1, 6)
    assert type(got["max_local_clock"]) is float and got["max_local_clock"] == 7.0


def test_zero_channels_is_checked_before_the_id(tmp_path):
    p = tessal.DatabasePoller(make_db(tmp_path).path)
    for device in ("d", "", "bad id"):
        assert poll_error(lambda: p.poll_samples(device, 0, 0.0)) == "Number of channels must be positive, got 0"


@pytest.mark.parametrize("device_id, text", [
    ("", 'device id "" must be 1..=256 chars'),
    ("x" * 257, 'device id "' + "x" * 257 + '" must be 1..=256 chars'),
    ('d"; DROP TABLE data_d; --', 'device id "d\\"; DROP TABLE data_d; --" contains characters outside [A-Za-z0-9_-]'),
    ("d' OR '1'='1", "device id \"d' OR '1'='1\" contains characters outside [A-Za-z0-9_-]"),
    ("d;", 'device id "d;" contains characters outside [A-Za-z0-9_-]'),
    ("d d", 'device id "d d" contains characters outside [A-Za-z0-9_-]'),
    ("d\n", 'device id "d\\n" contains characters outside [A-Za-z0-9_-]'),
    ("d\x01", 'device id "d\\u{1}" contains characters outside [A-Za-z0-9_-]'),
    ("dé", 'device id "dé" contains characters outside [A-Za-z0-9_-]'),
])
def test_hostile_device_ids(tmp_path, device_id, text):
    db = make_db(tmp_path).signal("d", n_channels=1).chunk("d", [[1.0]], [1.0], 1.0)
    p = tessal.DatabasePoller(db.path)
    assert poll_error(lambda: p.poll_samples(device_id, 1, 0.0)) == "Invalid parameter: " + text
    assert "data_d" in db.tables()
    assert p.poll_samples("d", 1, 0.0)["data"].tolist() == [[1.0]], "a failed call leaves the poller usable"


def test_refused_ids_show_every_non_printable_character_as_an_escape(tmp_path):
    # Every assigned character that is not printable (controls, format characters such as the
    # bidirectional overrides, separators other than the space, private use), the noncharacters, and a
    # sample of printable ones: a message shows a character as itself exactly when it is printable.
    p = tessal.DatabasePoller(make_db(tmp_path).path)
    points = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    categories = {cp: unicodedata.category(chr(cp)) for cp in points}
    noncharacter = [cp for cp in points if 0xFDD0 <= cp <= 0xFDEF or cp & 0xFFFE == 0xFFFE]
    hidden = [cp for cp in points if categories[cp] in ("Cc", "Cf", "Zl", "Zp", "Zs") and cp != 0x20]
    private = [cp for cp in points if categories[cp] == "Co"][::97]
    shown = [cp for cp in points if categories[cp] not in ("Cn", "Co") and chr(cp).isprintable()][::499]
    for cp in hidden + private + noncharacter + shown:
        c = chr(cp)
        if c in '\\"' or (c.isascii() and (c.isalnum() or c in "_-")):
            continue
        text = poll_error(lambda: p.poll_samples("d" + c, 1, 0.0))
        escape = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}.get(c, f"\\u{{{cp:x}}}")
        assert text == f'Invalid parameter: device id "d{c if c.isprintable() else escape}" contains ' \
                       "characters outside [A-Za-z0-9_-]", hex(cp)


def test_device_without_data_table_and_devices_added_later(tmp_path):
    db = make_db(tmp_path)
    p = tessal.DatabasePoller(db.path)
    assert poll_error(lambda: p.poll_samples("later", 1, 0.0)).startswith("SQLite error: no such table: data_later")
    db.signal("later", n_channels=1).chunk("later", [[4.0]], [0.0], 1.0)
    assert p.poll_samples("later", 1, 0.0)["data"].tolist() == [[4.0]]


@pytest.mark.parametrize("n_values, n_times, text", [
    (10, 3, "Device d: chunk data length (10) is not a multiple of n_channels (4)"),
    (8, 3, "Device d: per-sample time length (3) does not match chunk samples (2)"),
])
def test_chunk_length_checks(tmp_path, n_values, n_times, text):
    db = make_db(tmp_path).signal("d", n_channels=4)
    db.chunk("d", np.ones((4, 1)), [0.0], 1.0)
    db.row("d", npy(np.ones(n_values)), times_blob(np.zeros(n_times)), 2.0)
    assert poll_error(lambda: tessal.DatabasePoller(db.path).poll_samples("d", 4, 0.0)) == "NPY parse error: " + text


@pytest.mark.parametrize("data, time, clock, text", [
    (None, times_blob([0.0]), 1.0, "NPY parse error: data blob: Invalid type"),
    ("txt", times_blob([0.0]), 1.0, "NPY parse error: data blob: Invalid type"),
    (chunk_blob([[1.0]]), 3.5, 1.0, "NPY parse error: time blob: Invalid type"),
    (chunk_blob([[1.0]]), None, 1.0, "NPY parse error: time blob: Invalid type"),
    (chunk_blob([[1.0]]), times_blob([0.0]), "later", "SQLite error: column 2 (local_clock) holds TEXT"),
    (chunk_blob([[1.0]]), times_blob([0.0]), b"\x01", "SQLite error: column 2 (local_clock) holds BLOB"),
    (b"junk", times_blob([0.0]), 1.0, "NPY parse error: Invalid NPY magic"),
    (chunk_blob([[1.0]]), npy(np.zeros(1, "<f4")), 1.0, "NPY parse error: Unsupported NPY dtype"),
])
def test_unreadable_rows(tmp_path, data, time, clock, text):
    db = make_db(tmp_path).signal("d", n_channels=1).row("d", data, time, clock)
    assert poll_error(lambda: tessal.DatabasePoller(db.path).poll_samples("d", 1, 0.0)).startswith(text)


# --- markers -----------------------------------------------------------------------------------------

def test_marker_dictionaries(tmp_path):
    db = make_db(tmp_path).marker_stream("mk")
    db.markers("mk", ["a", "b", "c"], [10.0, 11.0], 1.0)
    got = tessal.DatabasePoller(db.path).poll_markers(0.0)
    assert got["markers"] == [
        {"source_device": "mk", "local_clock": 1.0, "onset": 10.0, "duration": 0.0, "description": "a"},
        {"source_device": "mk", "local_clock": 1.0, "onset": 11.0, "duration": 0.0, "description": "b"},
    ]
    assert list(got["markers"][0]) == ["source_device", "local_clock", "onset", "duration", "description"]
    db.row("mk", strings_blob(["x"]), times_blob([1.0, 2.0, 3.0]), 2.0)
    assert descriptions(tessal.DatabasePoller(db.path).poll_markers(1.0)) == ["x"]


def test_marker_order(tmp_path):
    db = make_db(tmp_path).marker_stream("b").marker_stream("a").marker_stream("ab")
    db.markers("b", ["b-tie", "b-late", "b-tie-2"], [5.0, 9.0, 5.0], 1.0)
    db.markers("a", ["a-tie", "a-early"], [5.0, 1.0], 1.0)
    db.markers("ab", ["ab-tie"], [5.0], 1.0)
    db.markers("b", ["b-first-clock"], [100.0], 0.5)
    got = tessal.DatabasePoller(db.path).poll_markers(0.0)
    assert descriptions(got) == ["b-first-clock", "a-early", "a-tie", "ab-tie", "b-tie", "b-tie-2", "b-late"]
    assert got["max_local_clock"] == 1.0


def test_nan_onsets_have_a_fixed_place(tmp_path):
    db = make_db(tmp_path).marker_stream("m")
    nan = float("nan")
    times = [nan if i % 4 == 1 else float(i % 5) for i in range(30)]
    db.markers("m", [f"m{i}" for i in range(30)], times, 1.0)
    db.markers("m", ["next"], [nan], 2.0)
    got = tessal.DatabasePoller(db.path).poll_markers(0.0)["markers"]
    assert len(got) == 31 and got[-1]["description"] == "next"
    first_row = got[:30]
    onsets = [m["onset"] for m in first_row]
    n_nan = sum(math.isnan(v) for v in onsets)
    assert onsets[:30 - n_nan] == sorted(v for v in onsets if not math.isnan(v))
    assert [m["description"] for m in first_row[30 - n_nan:]] == [f"m{i}" for i in range(30) if i % 4 == 1]


def test_marker_stream_whose_data_table_appears_later(tmp_path):
    db = make_db(tmp_path).marker_stream("mk", with_data_table=False)
    p = tessal.DatabasePoller(db.path)
    assert p.has_marker_streams() is True
    assert p.poll_markers(0.0) == {"markers": [], "max_local_clock": 0.0}
    db.data_table("mk").markers("mk", ["now"], [3.0], 2.0)
    db.marker_stream("added").markers("added", ["never"], [1.0], 3.0)
    got = p.poll_markers(0.0)
    assert descriptions(got) == ["now"] and got["max_local_clock"] == 2.0


def test_marker_cursor_and_rows_without_markers(tmp_path):
    db = make_db(tmp_path).marker_stream("mk")
    db.markers("mk", ["a"], [1.0], 1.0).markers("mk", [], [], 4.0)
    p = tessal.DatabasePoller(db.path)
    assert p.poll_markers(1.0) == {"markers": [], "max_local_clock": 4.0}
    got = p.poll_markers(float("nan"))
    assert got["markers"] == [] and math.isnan(got["max_local_clock"])
    assert p.poll_markers(5.0)["max_local_clock"] == 5.0


@pytest.mark.parametrize("data, time, text", [
    (None, times_blob([1.0]), "SQLite error: column 0 (data) holds NULL, expected BLOB"),
    (strings_blob(["a"]), "t", "SQLite error: column 1 (time) holds TEXT, expected BLOB"),
    (strings_blob(["a"]), b"junk", "NPY parse error: Invalid NPY magic"),
    (npy(np.ones(2)), times_blob([1.0]), "NPY parse error: NPY header missing descr"),
    (raw_npy("{'descr': '<U1', 'fortran_order': True, 'shape': (1,), }", b"a\0\0\0"), times_blob([1.0]),
     "NPY parse error: fortran_order=True is not supported"),
])
def test_unreadable_marker_rows(tmp_path, data, time, text):
    db = make_db(tmp_path).marker_stream("mk").row("mk", data, time, 1.0)
    assert poll_error(lambda: tessal.DatabasePoller(db.path).poll_markers(0.0)) == text


@pytest.mark.parametrize("kind", ["U", "S"])
@pytest.mark.parametrize("shape", [None, (1, 2), (2, 1)])
def test_marker_string_kinds(tmp_path, kind, shape):
    db = make_db(tmp_path).marker_stream("mk").markers("mk", ["stim 1", "ü€😀"], [1.0, 2.0], 1.0, kind, shape)
    assert descriptions(tessal.DatabasePoller(db.path).poll_markers(0.0)) == ["stim 1", "ü€😀"]


# --- threads -----------------------------------------------------------------------------------------

def test_use_from_another_thread_is_not_an_exception(tmp_path, capfd):
    p = tessal.DatabasePoller(make_db(tmp_path).path)
    caught = []

    def use(call):
        try:
            call()
        except Exception as error:  # noqa: BLE001 - must not catch it
            caught.append(("exception", error))
        except BaseException as error:
            caught.append(("base", error))

    calls = [lambda: p.poll_markers(0.0), lambda: p.has_marker_streams(), lambda: p.poll_samples("d", 1, 0.0),
             lambda: p.poll_samples()]  # the thread is checked before the arguments
    for call in calls:
        t = threading.Thread(target=use, args=(call,))
        t.start()
        t.join()
    assert [kind for kind, _ in caught] == ["base"] * len(calls)
    for _, error in caught:
        assert "tessal::PyDatabasePoller is unsendable, but sent to another thread" in str(error)
    assert capfd.readouterr().err.count("is unsendable, but sent to another thread") == len(calls)
    assert p.poll_markers(0.0)["markers"] == []


def test_release_on_another_thread_is_reported(tmp_path):
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        holder = [tessal.DatabasePoller(make_db(tmp_path).path)]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
        assert holder == []
    finally:
        sys.unraisablehook = previous
    assert len(reports) == 1 and reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == "tessal::PyDatabasePoller is unsendable, but is being dropped on another thread"


# --- a concurrent writer -----------------------------------------------------------------------------

def test_polling_while_another_process_writes(tmp_path):
    db = make_db(tmp_path, journal="wal")
    db.signal("eeg", n_channels=STREAM_CHANNELS)
    db.marker_stream("mk", with_data_table=False)
    p = tessal.DatabasePoller(db.path)
    assert p.has_marker_streams() is True
    writer = subprocess.Popen([sys.executable, WRITER, "stream", db.path, "0.01"])
    data, time, markers = [], [], []
    sample_cursor = marker_cursor = -1.0
    polls_with_samples = 0
    try:
        while True:
            done = writer.poll() is not None
            got = p.poll_samples("eeg", STREAM_CHANNELS, sample_cursor)
            if got is not None:
                assert got["max_local_clock"] > sample_cursor
                data.append(got["data"])
                time.append(got["time"])
                sample_cursor = got["max_local_clock"]
                polls_with_samples += 1
            got = p.poll_markers(marker_cursor)
            markers += got["markers"]
            marker_cursor = got["max_local_clock"]
            if done:
                break
    finally:
        writer.wait(timeout=60)
    assert writer.returncode == 0
    assert p.poll_samples("eeg", STREAM_CHANNELS, sample_cursor) is None
    assert p.poll_markers(marker_cursor)["markers"] == []
    assert p.has_marker_streams() is True

    plan = [op for ops in stream_plan() for op in ops]
    chunks = [op for op in plan if op[0] == "chunk"]
    written = [op for op in plan if op[0] == "markers" and op[1] == "mk"]
    np.testing.assert_array_equal(np.concatenate(data, axis=1), np.concatenate([op[2] for op in chunks], axis=1))
    np.testing.assert_array_equal(np.concatenate(time), np.concatenate([op[3] for op in chunks]))
    last_with_samples = [op[4] for op in chunks if op[2].shape[1] > 0][-1]
    assert last_with_samples <= sample_cursor <= chunks[-1][4]
    assert [(m["source_device"], m["description"], m["onset"], m["local_clock"]) for m in markers] == \
        [("mk", text, onset, op[4]) for op in written for text, onset in zip(op[2], op[3])]
    assert len(markers) > 0 and "data_late" in db.tables()
    assert polls_with_samples > 1, "the polls met the writer midway"


def test_poll_waits_for_a_writer_that_holds_the_lock(tmp_path):
    db = make_db(tmp_path, journal="delete").signal("eeg").chunk("eeg", [[1.0], [2.0]], [0.0], 1.0)
    db.close()
    p = tessal.DatabasePoller(db.path)
    writer = hold_lock(db.path, 1.0)
    try:
        got = p.poll_samples("eeg", 2, 1.0)  # waits until the writer commits the row it added under the lock
    finally:
        writer.wait(timeout=30)
    assert got is not None and got["data"].tolist() == [[7.0], [8.0]] and got["max_local_clock"] == 2.0


def test_poll_keeps_the_interpreter_lock_and_gives_up_after_the_busy_timeout(tmp_path):
    db = make_db(tmp_path, journal="delete").signal("eeg").chunk("eeg", [[1.0], [2.0]], [0.0], 1.0)
    db.close()
    p = tessal.DatabasePoller(db.path)
    writer = hold_lock(db.path, 60.0)
    # The thread that would let the writer commit cannot run while the poll keeps the interpreter lock.
    committer = commit_later(writer, 1.0)
    try:
        text = poll_error(lambda: p.poll_samples("eeg", 2, 1.0))
    finally:
        committer.join()
        writer.wait(timeout=30)
    assert text == "SQLite error: database is locked"
    assert p.poll_samples("eeg", 2, 1.0)["data"].tolist() == [[7.0], [8.0]], "the poller stays usable"
