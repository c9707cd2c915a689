"""FIF files: write_fif against an independent generator and MNE, load_fif on generated files, on
files that MNE writes and on damaged files."""

import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tessal
from fifgen import (ANNOTATIONS, CH_INFO, COMMENT, CONTINUOUS_DATA, DIR_POINTER, EVENT_LIST, EVENTS, MEAS,
                    MEAS_INFO, NCHAN, RAW_BUFFER, RAW_DATA, ROLE_PREV_FILE, SFREQ, ch_info, end, event_tag, f32,
                    file_id, floats_tag, i32, measurement, raw_buffer, reference, relabel_blocks, skip, start, tag,
                    tags_of, text_tag, with_directory, write_fif_bytes)
from gil_probe import releases_gil

mne = pytest.importorskip("mne")
mne.set_log_level("ERROR")

HERE = pathlib.Path(__file__).parent


def f32_of(values):
    return np.asarray(values, dtype=np.float64).astype(np.float32).astype(np.float64)


def load_bytes(tmp_path, data, name="file_raw.fif"):
    path = tmp_path / name
    path.write_bytes(data)
    return tessal.load_fif(str(path))["default"]


def load_error(tmp_path, data, name="file_raw.fif"):
    path = tmp_path / name
    path.write_bytes(data)
    return io_error(lambda: tessal.load_fif(str(path)))


def io_error(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError and len(info.value.args) == 1
    return info.value.args[0]


# --- write_fif --------------------------------------------------------------------------------------

X23 = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
RNG = np.random.default_rng(5)
WIDE = RNG.normal(size=(3, 40)) * 1e-5
POSITIONS = np.array([[0.01, -0.02, 0.09], [0.0, 0.0, 0.0], [-0.07, 0.0, 0.03]])

WRITE_CASES = {
    "two by three": (X23, 250.0, ["A", "B"], None),
    "one-dimensional": (np.arange(5.0), 100.0, ["only"], None),
    "positions with a zero row": (WIDE, 512.0, ["Fz", "Cz", "Pz"], POSITIONS),
    "fortran-order data, transposed positions": (np.asfortranarray(WIDE), 500.0, ["a", "b", "c"],
                                                 np.ascontiguousarray(POSITIONS.T).T),
    "long names": (WIDE, 250.0, ["abcdefghijklmnopqrst", "abcdefghijklmn\u00e9", "\u00e9" * 9], None),
    "unchecked rates and values out of float32 range": (np.array([[1e300, -1e-50, np.nan]]), float("nan"), ["x"],
                                                        None),
}


@pytest.mark.parametrize("data, srate, names, positions", WRITE_CASES.values(), ids=WRITE_CASES.keys())
def test_write_fif_is_byte_exact(tmp_path, data, srate, names, positions):
    path = tmp_path / "out_raw.fif"
    assert tessal.write_fif(str(path), data, srate, names, positions) is None
    assert path.read_bytes() == write_fif_bytes(data, srate, names, positions)


def test_the_two_by_three_example(tmp_path):
    path = tmp_path / "ex_raw.fif"
    tessal.write_fif(str(path), X23, 250.0, ["A", "B"])
    data = path.read_bytes()
    assert len(data) == 500
    buffer_at = next(at for at, kind, _, _ in tags_of(data) if kind == 300)
    assert struct.unpack_from(">6f", data, buffer_at + 16) == (1, 4, 2, 5, 3, 6)
    assert struct.unpack_from(">ii", data, len(data) - 8) == (-1, 100)  # the last tag's next word, its block


def test_written_file_reads_back(tmp_path):
    path = tmp_path / "back_raw.fif"
    names = ["Fz", "abcdefghijklmnopqrst", "abcdefghijklmn\u00e9"]
    tessal.write_fif(str(path), WIDE, 333.3, names, POSITIONS)
    dev = tessal.load_fif(path=str(path))["default"]
    assert dev["srate"] == float(np.float32(333.3))
    assert [c["name"] for c in dev["channels"]] == ["Fz", "abcdefghijklmno", "abcdefghijklmn"]
    assert {(c["kind"], c["unit"]) for c in dev["channels"]} == {("EEG", "V")}
    assert dev["channels"][0]["pos"] == list(f32_of(POSITIONS[0]))
    assert dev["channels"][1]["pos"] is None
    np.testing.assert_array_equal(dev["data"], f32_of(WIDE))
    assert dev["annotations"] == [] and dev["time"] is None


def test_mne_reads_what_write_fif_writes(tmp_path):
    path = tmp_path / "peer_raw.fif"
    names = ["Fz", "Cz", "abcdefghijklmn\u00e9"]
    tessal.write_fif(str(path), WIDE, 512.0, names, POSITIONS)
    raw = mne.io.read_raw_fif(str(path), preload=True)
    assert raw.ch_names == ["Fz", "Cz", "abcdefghijklmn"]
    assert raw.get_channel_types() == ["eeg"] * 3 and raw.info["sfreq"] == 512.0
    np.testing.assert_array_equal(raw.get_data(), f32_of(WIDE))
    np.testing.assert_array_equal([ch["loc"][:3] for ch in raw.info["chs"]], f32_of(POSITIONS))


def test_write_fif_argument_errors(tmp_path):
    path = str(tmp_path / "never_raw.fif")
    four = np.ones((4, 10))
    cases = [
        ((pathlib.Path(path), four, 1.0, list("abcd")), TypeError, "argument 'path'"),
        ((path, [[1.0]], 1.0, ["a"]), TypeError, "argument 'data'"),
        ((path, four, "fast", list("abcd")), TypeError, "argument 'srate'"),
        ((path, four, 1.0, "abcd"), TypeError, "argument 'ch_names'"),
        ((path, four, 1.0, ["a", "b", "c", 4]), TypeError, "argument 'ch_names'"),
        ((path, four, 1.0, list("abcd"), [[0, 0, 0]] * 4), TypeError, "argument 'positions'"),
        ((pathlib.Path(path), [[1.0]], 1.0, list("abcd")), TypeError, "argument 'path'"),  # the first argument first
        ((path, np.ones((2, 2, 2)), 1.0, ["a", "b"]), ValueError, "Input must be 1D or 2D array"),
        ((path, np.ones((2, 0)), 1.0, ["a", "b"]), ValueError, "Input array must be non-empty, got shape [2, 0]"),
        ((path, four, 1.0, ["a", "b", "c"]), ValueError, "ch_names length 3 does not match n_channels 4"),
        ((path, four, 1.0, list("abcd"), np.zeros((3, 4))), ValueError, "positions must have shape (n_channels, 3)"),
        ((path, four, 1.0, list("abcd"), np.zeros(12)), ValueError, "positions must have shape (n_channels, 3)"),
        ((path, four, 1.0, list("abcd"), np.zeros((4, 3, 1))), ValueError,
         "positions must have shape (n_channels, 3)"),
    ]
    for args, error, text in cases:
        with pytest.raises(error) as info:
            tessal.write_fif(*args)
        assert str(info.value).startswith(text), (args, str(info.value))
    assert not os.path.exists(path), "a refused call leaves no file behind"
    tessal.write_fif(path, four, 1.0, ("a", "b", "c", "d"), np.zeros((4, 3)))  # any sequence of str; (4, 3)
    assert os.path.getsize(path) == 252 + 112 * 4 + 4 * 40


def test_write_fif_file_errors(tmp_path):
    missing = tmp_path / "no" / "such" / "dir_raw.fif"
    assert io_error(lambda: tessal.write_fif(str(missing), X23, 1.0, ["a", "b"])) == \
        "IO error: No such file or directory (os error 2)"
    if os.path.exists("/dev/full"):
        # 500 bytes stay in the buffer until the final flush; a larger file fails in a tag write.
        assert io_error(lambda: tessal.write_fif("/dev/full", X23, 1.0, ["a", "b"])) == \
            "IO error: No space left on device (os error 28)"
        assert io_error(lambda: tessal.write_fif("/dev/full", np.ones((2, 5000)), 1.0, ["a", "b"])) == \
            "FIFF parse error: No space left on device (os error 28)"


def test_write_fif_replaces_an_existing_file(tmp_path):
    path = tmp_path / "again_raw.fif"
    path.write_bytes(b"x" * 10_000)
    tessal.write_fif(str(path), X23, 250.0, ["A", "B"])
    assert path.read_bytes() == write_fif_bytes(X23, 250.0, ["A", "B"])


def test_file_functions_release_the_interpreter_lock(tmp_path):
    path = str(tmp_path / "big_raw.fif")
    big = np.ones((8, 400_000))
    assert any(releases_gil(lambda: tessal.write_fif(path, big, 1000.0, list("abcdefgh"))) for _ in range(3))
    assert any(releases_gil(lambda: tessal.load_fif(path)) for _ in range(3))


# --- load_fif on generated files --------------------------------------------------------------------

def two_channel_records(**fields):
    return [ch_info("C3", number=1, **fields), ch_info("C4", number=2, **fields)]


def test_default_channel_records_when_the_file_has_none(tmp_path):
    samples = np.arange(12.0).reshape(4, 3) - 5
    dev = load_bytes(tmp_path, measurement(4, 250.0, buffers=[raw_buffer(samples, 3)]))
    assert dev["channels"] == [{"name": f"CH{i}", "kind": "MISC", "unit": "V", "pos": None} for i in range(1, 5)]
    np.testing.assert_array_equal(dev["data"], samples)


@pytest.mark.parametrize("code, name", [(1, "MEG"), (2, "EEG"), (3, "STIM"), (201, "MCG"), (202, "EOG"),
                                        (301, "REF_MEG"), (302, "EMG"), (402, "ECG"), (502, "MISC"), (602, "RESP"),
                                        (999, "UNKNOWN"), (0, "UNKNOWN"), (-2, "UNKNOWN")])
def test_channel_kind_names(tmp_path, code, name):
    dev = load_bytes(tmp_path, measurement(1, 1.0, [ch_info("x", kind=code)]))
    assert dev["channels"][0]["kind"] == name


@pytest.mark.parametrize("loc, pos", [
    ((0.0, 0.0, 0.05), [0.0, 0.0, float(np.float32(0.05))]),
    ((0.0, 0.0, 0.0), None),
    ((-0.0, 0.0, -0.0), None),
    ((np.nan, 1.0, 1.0), None),
    ((1.0, 1.0, np.inf), [1.0, 1.0, np.inf]),
])
def test_channel_positions(tmp_path, loc, pos):
    dev = load_bytes(tmp_path, measurement(1, 1.0, [ch_info("x", loc=loc)]))
    assert dev["channels"][0]["pos"] == pos


def test_buffers_are_joined_in_file_order_and_calibrated(tmp_path):
    first, second = RNG.normal(size=(2, 100)), RNG.normal(size=(2, 50))
    records = [ch_info("a", range_=2.0, cal=0.5), ch_info("b", range_=1.0, cal=1e-6)]
    dev = load_bytes(tmp_path, measurement(2, 100.0, records, [raw_buffer(first, 5), raw_buffer(second, 5)]))
    joined = np.hstack([first, second])
    np.testing.assert_array_equal(dev["data"][0], joined[0])
    np.testing.assert_array_equal(dev["data"][1], joined[1] * float(np.float32(1e-6)))


@pytest.mark.parametrize("type_", [2, 16, 3, 4, 5])
def test_every_sample_type(tmp_path, type_):
    samples = np.array([[-32768, -1, 0, 7], [32767, 12, -300, 1]], dtype=np.float64)
    dev = load_bytes(tmp_path, measurement(2, 10.0, two_channel_records(cal=0.25), [raw_buffer(samples, type_)]))
    np.testing.assert_array_equal(dev["data"], samples * 0.25)


def test_annotations(tmp_path):
    block = (start(ANNOTATIONS) + floats_tag(3568, [1.0, 2.5, 4.0]) + floats_tag(3569, [1.5, 3.0])
             + text_tag(COMMENT, "first::second:third") + end(ANNOTATIONS))
    replaced = (start(ANNOTATIONS) + text_tag(COMMENT, "dropped") + floats_tag(3574, [7.0])
                + floats_tag(3575, [7.25]) + text_tag(COMMENT, " kept as is \0\0") + end(ANNOTATIONS))
    dev = load_bytes(tmp_path, measurement(1, 10.0, [ch_info("x")], after=block + replaced))
    assert dev["annotations"] == [
        {"onset": 1.0, "duration": 0.5, "description": "first"},
        {"onset": 2.5, "duration": 0.5, "description": "second"},
        {"onset": 7.0, "duration": 0.25, "description": " kept as is "},
    ]


def test_events_come_after_annotations_from_both_event_block_kinds(tmp_path):
    annotations = (start(ANNOTATIONS) + floats_tag(3568, [0.5]) + floats_tag(3569, [0.5]) + text_tag(COMMENT, "a")
                   + end(ANNOTATIONS))
    old = start(105) + event_tag([(1000, 0, 5), (7, 7, 0)]) + end(105)
    standard = start(EVENTS) + event_tag([(250, 1, -3)]) + tag(601, 3, struct.pack(">iiii", 500, 0, 9, 1)) + end(EVENTS)
    dev = load_bytes(tmp_path, measurement(1, 250.0, [ch_info("x")], extra_info=standard, after=old + annotations))
    assert dev["annotations"] == [
        {"onset": 0.5, "duration": 0.0, "description": "a"},
        {"onset": 1.0, "duration": 0.0, "description": "-3"},  # block 115 lies inside 101: first in pre-order
        {"onset": 2.0, "duration": 0.0, "description": "9"},  # a trailing word that makes no triple is ignored
        {"onset": 4.0, "duration": 0.0, "description": "5"},
    ]
    # No events without a positive rate.
    assert load_bytes(tmp_path, measurement(1, 0.0, [ch_info("x")], extra_info=standard))["annotations"] == []


def test_continuous_data_blocks_when_there_is_no_raw_data_block(tmp_path):
    samples = RNG.normal(size=(2, 20))
    data = relabel_blocks(measurement(2, 50.0, two_channel_records(), [raw_buffer(samples, 5)]), RAW_DATA,
                          CONTINUOUS_DATA)
    np.testing.assert_array_equal(load_bytes(tmp_path, data)["data"], samples)
    # With a raw-data block present, continuous-data blocks are not read.
    both = measurement(2, 50.0, two_channel_records(), [raw_buffer(samples, 5)],
                       after=start(CONTINUOUS_DATA) + raw_buffer(samples, 5) + end(CONTINUOUS_DATA))
    assert load_bytes(tmp_path, both)["data"].shape == (2, 20)


def directory_file(samples, pointer_tag=2):
    """A file whose tag directory holds every tag, its pointer being the file's tag number `pointer_tag`
    (from 1). A tag of negative size lies in front of the measurement: a scan of the file fails there."""
    body = measurement(1, 5.0, [ch_info("x")], [raw_buffer(samples, 5)])[56:]  # from the measurement block on
    head = file_id() + b"".join(i32(999, i) for i in range(pointer_tag - 2)) + i32(DIR_POINTER, -1)
    bad = tag(999, 0, b"", size=-64)
    entries = tags_of(head) + [(len(head) + len(bad) + at, k, t, s) for at, k, t, s in tags_of(body)]
    out = bytearray(head + bad + body)
    directory_at = len(out)
    out += tag(102, 32, b"".join(struct.pack(">iiiI", k, t, s, at) for at, k, t, s in entries))
    struct.pack_into(">i", out, len(head) - 4, directory_at)
    return bytes(out)


@pytest.mark.parametrize("pointer_tag, found", [(2, True), (20, True), (21, False)])
def test_the_tag_directory_of_the_first_twenty_tags_is_used(tmp_path, pointer_tag, found):
    samples = RNG.normal(size=(1, 30))
    data = directory_file(samples, pointer_tag)
    if found:
        np.testing.assert_array_equal(load_bytes(tmp_path, data)["data"], samples)
    else:
        assert load_error(tmp_path, data) == (f"FIFF parse error: Tag at offset {20 * pointer_tag + 16} has size -64, "
                                              "which does not move the scan forward")


@pytest.mark.parametrize("pointer", [-1, 10_000_000, 0x7FFFFFF0])
def test_an_unusable_directory_pointer_means_a_scan(tmp_path, pointer):
    samples = RNG.normal(size=(1, 5))
    dev = load_bytes(tmp_path, measurement(1, 5.0, [ch_info("x")], [raw_buffer(samples, 5)], directory_pointer=pointer))
    np.testing.assert_array_equal(dev["data"], samples)


def test_a_directory_that_cannot_be_read_means_a_scan(tmp_path):
    data = bytearray(with_directory(measurement(1, 5.0, [ch_info("x")], [raw_buffer(np.ones((1, 3)), 5)])))
    at, _, _, _ = tags_of(bytes(data))[-1]
    struct.pack_into(">i", data, at + 8, 1_000_000)  # the directory tag claims more than the file holds
    assert load_bytes(tmp_path, bytes(data))["data"].shape == (1, 3)


def test_sample_buffers_claiming_more_than_the_file_are_refused(tmp_path):
    # A directory may name one buffer many times, or buffers that overlap: their samples together
    # would be more than the file holds, and they are not taken on its word.
    data = measurement(1, 5.0, [ch_info("x")], [raw_buffer(RNG.normal(size=(1, 1000)), 4)])
    entries = tags_of(data)
    twice = [e for entry in entries for e in [entry] * (2 if entry[1] == 300 else 1)]
    listed = with_directory(data, entries=twice)
    assert load_error(tmp_path, listed) == \
        f"FIFF parse error: Raw data buffers take more than the {len(listed)} bytes of the file"
    assert load_bytes(tmp_path, with_directory(data, entries=entries))["data"].shape == (1, 1000)


@pytest.mark.parametrize("block, listed_tag", [(ANNOTATIONS, floats_tag(3568, [1.0] * 1000)),
                                               (EVENTS, event_tag([(5, 0, 1)] * 400))])
def test_annotation_and_event_tags_claiming_more_than_the_file_are_refused(tmp_path, block, listed_tag):
    data = measurement(1, 5.0, [ch_info("x")]) + start(block) + listed_tag + end(block)
    entries = tags_of(data)
    twice = [e for entry in entries for e in [entry] * (2 if entry[1] in (3568, 601) else 1)]
    listed = with_directory(data, entries=twice)
    what = "Annotation tags" if block == ANNOTATIONS else "Event lists"
    assert load_error(tmp_path, listed) == f"FIFF parse error: {what} take more than the {len(listed)} bytes of the file"
    honest = load_bytes(tmp_path, with_directory(data, entries=entries))["annotations"]
    assert len(honest) == (0 if block == ANNOTATIONS else 400)  # onsets without ends make no annotation


def listed_again(data, kind, times):
    """The file with a tag directory in which every tag of `kind` is listed `times` times in a row."""
    entries = [entry for entry in tags_of(data) for _ in range(times if entry[1] == kind else 1)]
    pointer_at = next(at for at, k, _, _ in entries if k == DIR_POINTER)
    out = bytearray(data + tag(102, 32, b"".join(struct.pack(">iiiI", k, t, s, at) for at, k, t, s in entries)))
    struct.pack_into(">i", out, pointer_at + 16, len(data))
    return bytes(out)


@pytest.mark.parametrize("kind, what", [(RAW_BUFFER, "Raw data buffers"), (3568, "Annotation tags"),
                                        (COMMENT, "Annotation tags"), (EVENT_LIST, "Event lists")])
def test_a_directory_cannot_make_a_tag_decode_beyond_the_size_of_the_file(tmp_path, kind, what):
    after = (start(ANNOTATIONS) + floats_tag(3568, [0.5] * 64) + floats_tag(3569, [1.0] * 64)
             + text_tag(COMMENT, ":".join("x" * 64)) + end(ANNOTATIONS) + start(EVENTS)
             + event_tag([(25, 0, 5)] * 22) + end(EVENTS))
    base = measurement(1, 250.0, [ch_info("x")], [raw_buffer(np.ones((1, 64)))], after=after)
    # Listed twice, the tag still fits the file and is read twice over, as listed.
    dev = load_bytes(tmp_path, listed_again(base, kind, 2))
    assert (dev["data"].shape[1], len(dev["annotations"])) == {
        RAW_BUFFER: (128, 64 + 22), 3568: (64, 64 + 22), COMMENT: (64, 64 + 22), EVENT_LIST: (64, 64 + 44)}[kind]
    many = listed_again(base, kind, 40)
    assert load_error(tmp_path, many) == f"FIFF parse error: {what} take more than the {len(many)} bytes of the file"


READER_ERRORS = {
    "no measurement info": (file_id() + start(MEAS) + i32(NCHAN, 1) + end(MEAS),
                            "No measurement info found in FIFF file"),
    "no channel count": (file_id() + start(MEAS_INFO) + f32(SFREQ, 1.0) + end(MEAS_INFO), "Tag kind 200 not found"),
    "no rate": (file_id() + start(MEAS_INFO) + i32(NCHAN, 1) + end(MEAS_INFO), "Tag kind 201 not found"),
    "short channel count": (start(MEAS_INFO) + tag(NCHAN, 3, b"\0\0\1") + f32(SFREQ, 1.0) + end(MEAS_INFO),
                            "Tag data too small for i32"),
    "short rate": (start(MEAS_INFO) + i32(NCHAN, 1) + tag(SFREQ, 4, b"") + end(MEAS_INFO),
                   "Tag data too small for f32"),
    "record of another type": (measurement(1, 1.0, [tag(CH_INFO, 31, bytes(96))]),
                               "FIFF_CH_INFO tag has unexpected type 31 (expected 30)"),
    "short record": (measurement(1, 1.0, [tag(CH_INFO, 30, bytes(95))]),
                     "Channel info data too short: 95 bytes (expected 96)"),
    "unknown sample type": (measurement(1, 1.0, [ch_info("x")], [tag(300, 7, bytes(8))]), "Unknown FIFF type: 7"),
    "unsupported sample type": (measurement(1, 1.0, [ch_info("x")], [tag(300, 1, b"")]),
                                "Unsupported data type for samples: 1"),
    "negative channel count": (measurement(-1, 1.0), "Invalid number of channels: -1"),
    "channel count beyond the file": (measurement(2**31 - 1, 1.0),
                                      "Number of channels 2147483647 does not fit a file of 236 bytes"),
    "fewer records than channels, with samples": (
        measurement(3, 1.0, two_channel_records(), [raw_buffer(np.ones((3, 2)), 4)]),
        "Number of channels 3 does not match the 2 channel information records"),
    "more records than channels, with samples": (
        measurement(1, 1.0, two_channel_records(), [raw_buffer(np.ones((1, 2)), 4)]),
        "Number of channels 1 does not match the 2 channel information records"),
    "a truncated sample buffer": (measurement(1, 1.0, [ch_info("x")], [tag(300, 4, bytes(8), size=4000)]),
                                  "failed to fill whole buffer"),
    "a sample buffer of negative size": (measurement(1, 1.0, [ch_info("x")], [tag(300, 4, b"", size=-8)]),
                                         "Tag at offset 308 has negative size -8"),
    "an annotation tag beyond the end": (
        measurement(1, 1.0, [ch_info("x")]) + start(ANNOTATIONS) + tag(3568, 4, b"", size=400),
        "annotation tag read: failed to fill whole buffer"),
    "an event tag beyond the end": (
        measurement(1, 1.0, [ch_info("x")]) + start(EVENTS) + tag(601, 3, b"", size=400),
        "event tag read: failed to fill whole buffer"),
    "three bytes": (b"\0\0\0", "failed to fill whole buffer"),
}


@pytest.mark.parametrize("data, text", READER_ERRORS.values(), ids=READER_ERRORS.keys())
def test_reader_errors(tmp_path, data, text):
    assert load_error(tmp_path, data) == "FIFF parse error: " + text


def test_channel_record_counts_that_give_no_samples_are_kept(tmp_path):
    assert len(load_bytes(tmp_path, measurement(3, 1.0, two_channel_records()))["channels"]) == 2
    assert load_bytes(tmp_path, measurement(1, 1.0, two_channel_records()))["data"].shape == (2, 0)
    # No channels: a sample buffer has no width and gives no samples.
    dev = load_bytes(tmp_path, measurement(0, 1.0, buffers=[raw_buffer(np.ones((1, 4)), 4)]))
    assert dev["channels"] == [] and dev["data"].shape == (0, 0)


def test_open_failures_are_fiff_errors(tmp_path):
    assert io_error(lambda: tessal.load_fif(str(tmp_path / "missing.fif"))) == \
        "FIFF parse error: No such file or directory (os error 2)"
    with pytest.raises(TypeError, match="argument 'path'"):
        tessal.load_fif(tmp_path)


def test_what_is_not_a_regular_file_fails_where_its_reading_does(tmp_path):
    # A directory fails at its first read, an empty device at its end.
    assert io_error(lambda: tessal.load_fif(str(tmp_path))) == "FIFF parse error: Is a directory (os error 21)"
    assert io_error(lambda: tessal.load_fif("/dev/null")) == "FIFF parse error: failed to fill whole buffer"
    # A pipe cannot go back to its start; a device that can has no size to check the tags against.
    path = tmp_path / "pipe_raw.fif"
    os.mkfifo(path)
    feeder = subprocess.Popen([sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(bytes(64))",
                               str(path)])
    try:
        assert io_error(lambda: tessal.load_fif(str(path))) == "FIFF parse error: Illegal seek (os error 29)"
    finally:
        feeder.wait(timeout=60)
    assert io_error(lambda: tessal.load_fif("/dev/zero")) == "FIFF parse error: Not a regular file"


# --- files that MNE writes ---------------------------------------------------------------------------

def mne_raw(n_channels=4, n_samples=1250, sfreq=250.0):
    names = ["Fp1", "Fz", "Cz", "STI 014"][:n_channels]
    types = ["eeg", "eeg", "eeg", "stim"][:n_channels]
    data = RNG.normal(size=(n_channels, n_samples)) * 2e-5
    raw = mne.io.RawArray(data, mne.create_info(names, sfreq, types))
    raw.set_annotations(mne.Annotations([0.5, 1.25, 3.0], [0.25, 0.0, 1.5], ["blink", "a:b", "rest"]))
    return raw


@pytest.mark.parametrize("fmt", ["single", "double", "int", "short"])
def test_load_fif_agrees_with_mne_on_its_files(tmp_path, fmt):
    raw = mne_raw()
    if fmt in ("int", "short"):
        for ch in raw.info["chs"]:
            ch["cal"] = 1e-9 if fmt == "int" else 1e-6
    path = tmp_path / f"mne_{fmt}_raw.fif"
    raw.save(str(path), fmt=fmt, buffer_size_sec=1.0)
    reference = mne.io.read_raw_fif(str(path), preload=True)
    dev = tessal.load_fif(str(path))["default"]
    np.testing.assert_array_equal(dev["data"], reference.get_data())
    assert [c["name"] for c in dev["channels"]] == reference.ch_names
    assert [c["kind"] for c in dev["channels"]] == ["EEG", "EEG", "EEG", "STIM"]
    assert dev["srate"] == reference.info["sfreq"]
    assert all(c["pos"] is None for c in dev["channels"])  # MNE writes NaN without a montage
    # MNE keeps ':' of a description as "{COLON}"; onsets and durations come as 32-bit floats.
    ann = reference.annotations
    assert dev["annotations"] == [
        {"onset": float(np.float32(o)), "duration": float(np.float32(o + d)) - float(np.float32(o)),
         "description": t.replace(":", "{COLON}")} for o, d, t in zip(ann.onset, ann.duration, ann.description)]


def test_positions_of_an_mne_montage(tmp_path):
    raw = mne_raw(3)
    raw.set_montage("standard_1020")
    path = tmp_path / "montage_raw.fif"
    raw.save(str(path))
    dev = tessal.load_fif(str(path))["default"]
    for channel, info in zip(dev["channels"], raw.info["chs"]):
        assert channel["pos"] == list(f32_of(info["loc"][:3]))


def test_events_that_mne_writes(tmp_path):
    raw = mne_raw(2)
    raw.set_annotations(None)
    with raw.info._unlock():
        raw.info["events"] = [dict(channels=np.array([0]), list=np.array([1000, 0, 5, 1250, 5, 0, 1500, 0, -3]))]
    path = tmp_path / "events_raw.fif"
    raw.save(str(path))
    assert any(kind == 601 for _, kind, _, _ in tags_of(path.read_bytes()))
    assert tessal.load_fif(str(path))["default"]["annotations"] == [
        {"onset": 4.0, "duration": 0.0, "description": "5"}, {"onset": 6.0, "duration": 0.0, "description": "-3"}]


def test_mne_file_with_continuous_data_blocks(tmp_path):
    raw = mne_raw(3)
    path = tmp_path / "plain_raw.fif"
    raw.save(str(path))
    relabelled = tmp_path / "continuous_raw.fif"
    relabelled.write_bytes(relabel_blocks(path.read_bytes(), RAW_DATA, CONTINUOUS_DATA))
    reference = mne.io.read_raw_fif(str(relabelled), preload=True)  # MNE reads such files the same way
    dev = tessal.load_fif(str(relabelled))["default"]
    assert dev["data"].shape == (3, 1250)
    np.testing.assert_array_equal(dev["data"], reference.get_data())


# --- damaged files ----------------------------------------------------------------------------------

DAMAGE = textwrap.dedent("""
    import struct, sys
    import tessal
    sys.path.insert(0, sys.argv[2])
    from fifgen import tags_of

    def damaged(data):
        tags = tags_of(data)
        for at, kind, type_, size in tags:
            for cut in list(range(at, at + 17)) + [at + 16 + size // 2]:
                yield data[:cut]
            for word in (-1, -16, -17, -2**31, 2**31 - 1, size + 1, size + 4096):
                out = bytearray(data)
                struct.pack_into(">i", out, at + 8, word)
                yield bytes(out)
            if size >= 4:
                for word in (-1, 2**31 - 1, 0x7FFFFFF0, len(data)):
                    out = bytearray(data)
                    struct.pack_into(">i", out, at + 16, word)
                    yield bytes(out)

    path = sys.argv[1] + ".damaged"
    n_ok = n_failed = 0
    for data in damaged(open(sys.argv[1], "rb").read()):
        open(path, "wb").write(data)
        try:
            tessal.load_fif(path)
            n_ok += 1
        except OSError as e:
            assert str(e).startswith("FIFF parse error: "), str(e)
            n_failed += 1
    print(n_ok, n_failed)
""")


@pytest.mark.parametrize("source", ["mne", "write_fif", "directory"])
def test_damaged_files_fail_cleanly(tmp_path, source):
    path = tmp_path / "base_raw.fif"
    if source == "mne":
        mne_raw(2, 600).save(str(path), buffer_size_sec=1.0)
    else:
        tessal.write_fif(str(path), WIDE, 250.0, ["a", "b", "c"], POSITIONS)
        if source == "directory":
            path.write_bytes(with_directory(path.read_bytes()))
    done = subprocess.run([sys.executable, "-c", DAMAGE, str(path), str(HERE)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    n_ok, n_failed = map(int, done.stdout.split())
    assert n_failed > 0 and n_ok > 0


# --- the file's clock: the first sample and data skips ------------------------------------------------

def numbered(n_samples, start=0):
    """One channel whose samples are their own positions in the file, from `start`."""
    return np.arange(start, start + n_samples, dtype=np.float64)[None, :]


# (first sample, the raw block's tags after it) and the sample number of every column.
CLOCK_CASES = {
    "a first sample": (5, [raw_buffer(numbered(3))], [5, 6, 7]),
    "a skip before the first buffer": (0, [skip(2), raw_buffer(numbered(5)), raw_buffer(numbered(2, 5))],
                                       [10, 11, 12, 13, 14, 15, 16]),
    "a first sample and a skip before the first buffer": (7, [skip(1), raw_buffer(numbered(3))], [10, 11, 12]),
    "a skip counts buffers of the size that follows": (0, [raw_buffer(numbered(4)), skip(2), raw_buffer(numbered(3, 4))],
                                                       [0, 1, 2, 3, 10, 11, 12]),
    "of skips in a row the last counts": (0, [raw_buffer(numbered(2)), skip(5), skip(1), raw_buffer(numbered(2, 2))],
                                          [0, 1, 4, 5]),
    "a negative first sample": (-3, [raw_buffer(numbered(2))], [-3, -2]),
}


@pytest.mark.parametrize("first_sample, tags, samples", CLOCK_CASES.values(), ids=CLOCK_CASES.keys())
def test_columns_keep_their_samples_and_get_their_times(tmp_path, first_sample, tags, samples):
    dev = load_bytes(tmp_path, measurement(1, 10.0, [ch_info("x")], tags, first_sample=first_sample))
    np.testing.assert_array_equal(dev["data"], numbered(len(samples)))  # nothing padded, nothing moved
    assert dev["time"].dtype == np.float64 and dev["time"].tolist() == [s / 10.0 for s in samples]


@pytest.mark.parametrize("tags", [
    [raw_buffer(numbered(4))],
    [raw_buffer(numbered(4)), skip(3)],  # a skip after the last buffer stands for nothing
    [raw_buffer(numbered(2)), skip(3), skip(0), raw_buffer(numbered(2, 2))],
    [raw_buffer(numbered(2)), skip(-2), raw_buffer(numbered(2, 2))],
], ids=["no skip", "a skip after the last buffer", "a last skip of 0", "a negative skip"])
def test_columns_from_sample_zero_without_a_gap_have_no_time_vector(tmp_path, tags):
    dev = load_bytes(tmp_path, measurement(1, 10.0, [ch_info("x")], tags))
    assert dev["time"] is None
    np.testing.assert_array_equal(dev["data"], numbered(4))


def test_a_first_sample_without_columns_gives_no_time_vector(tmp_path):
    dev = load_bytes(tmp_path, measurement(1, 10.0, [ch_info("x")], [skip(2)], first_sample=5))
    assert dev["data"].shape == (1, 0) and dev["time"] is None


def test_the_largest_skip_and_first_sample_count_exactly(tmp_path):
    data = measurement(1, 10.0, [ch_info("x")], [raw_buffer(numbered(2)), skip(2**31 - 1), raw_buffer(numbered(2, 2))],
                       first_sample=2**31 - 1)
    first = 2**31 - 1
    gap = 2 * (2**31 - 1)
    assert load_bytes(tmp_path, data)["time"].tolist() == [s / 10.0 for s in
                                                           [first, first + 1, first + 2 + gap, first + 3 + gap]]


def mne_columns(raw):
    """The columns of MNE's reading that come from the file: those of no BAD_ACQ_SKIP span."""
    kept = np.ones(raw.n_times, dtype=bool)
    for onset, duration, text in zip(raw.annotations.onset, raw.annotations.duration, raw.annotations.description):
        if text == "BAD_ACQ_SKIP":
            first = raw.time_as_index(onset, use_rounding=True)[0]
            kept[first:first + int(round(duration * raw.info["sfreq"]))] = False
    return np.flatnonzero(kept)


def assert_reads_as_mne(path):
    reference = mne.io.read_raw_fif(str(path), preload=True)
    dev = tessal.load_fif(str(path))["default"]
    columns = mne_columns(reference)
    np.testing.assert_array_equal(dev["data"], reference.get_data()[:, columns])
    np.testing.assert_array_equal(dev["time"], (reference.first_samp + columns) / reference.info["sfreq"])
    return dev, reference


def test_a_file_mne_crops_keeps_its_first_sample(tmp_path):
    data = RNG.normal(size=(2, 5000)) * 1e-6
    data[0, 2500] = 1e-3  # a spike at 10 s
    raw = mne.io.RawArray(data, mne.create_info(["a", "b"], 250.0, "eeg"))
    raw.set_annotations(mne.Annotations([10.0], [0.5], ["spike"]))
    path = tmp_path / "cropped_raw.fif"
    raw.crop(tmin=4.0).save(str(path))
    dev, _ = assert_reads_as_mne(path)
    # The onset names the spike's column on the same clock as the time vector.
    column = int(np.argmax(dev["data"][0]))
    assert dev["annotations"][0]["onset"] == 10.0 and dev["time"][column] == 10.0 and column == 1500


def test_data_skips_that_mne_writes(tmp_path):
    raw = mne.io.RawArray(RNG.normal(size=(4, 1000)), mne.create_info(4, 100.0, "eeg"))
    raw.set_annotations(mne.Annotations([3.0], [3.0], ["BAD_ACQ_SKIP"]))
    path = tmp_path / "skips_raw.fif"
    raw.save(str(path), buffer_size_sec=1.0)
    assert 301 in [kind for _, kind, _, _ in tags_of(path.read_bytes())]
    dev, _ = assert_reads_as_mne(path)
    assert dev["data"].shape == (4, 700) and dev["time"][300] == 6.0
    np.testing.assert_array_equal(dev["data"][:, 600], raw.get_data()[:, 900].astype(np.float32))


# --- split files ------------------------------------------------------------------------------------

@pytest.mark.parametrize("tmin", [0.0, 2.0])
def test_split_files_that_mne_writes_read_as_one(tmp_path, tmin):
    raw = mne.io.RawArray(RNG.normal(size=(4, 200000)), mne.create_info(4, 1000.0, "eeg"))
    raw.set_annotations(mne.Annotations([10.0], [0.5], ["spike"]))
    folder = tmp_path / "parts"
    folder.mkdir()
    raw.crop(tmin=tmin).save(str(folder / "sp_raw.fif"), split_size="2MB")
    assert len(list(folder.iterdir())) >= 3
    if tmin == 0.0:
        reference = mne.io.read_raw_fif(str(folder / "sp_raw.fif"), preload=True)
        dev = tessal.load_fif(str(folder / "sp_raw.fif"))["default"]
        np.testing.assert_array_equal(dev["data"], reference.get_data())
        assert dev["time"] is None
    else:
        dev, _ = assert_reads_as_mne(folder / "sp_raw.fif")
    assert dev["annotations"] == [{"onset": 10.0, "duration": 0.5, "description": "spike"}]


def write_parts(folder, parts):
    """Writes each (name, file bytes) into the folder."""
    for name, data in parts:
        (folder / name).write_bytes(data)


def part(buffers, next_name=None, nchan=1, records=None, first_sample=0, previous=None):
    """A part of a split measurement: a reference to the previous part (before) and to the next (after)."""
    records = [ch_info("x")] if records is None else records
    refs = b"" if previous is None else reference(previous, ROLE_PREV_FILE)
    refs += b"" if next_name is None else reference(next_name)
    return measurement(nchan, 10.0, records, buffers, first_sample=first_sample, after=refs)


def test_the_clock_runs_on_through_the_parts(tmp_path):
    write_parts(tmp_path, [
        ("a_raw.fif", part([raw_buffer(numbered(3))], "a_raw-1.fif", first_sample=5)),
        # A part's own first sample, and a skip in front of its first buffer, do not move the clock.
        ("a_raw-1.fif", part([skip(4), raw_buffer(numbered(3, 3)), skip(1), raw_buffer(numbered(2, 6))], "a_raw-2.fif",
                             first_sample=999, previous=str(tmp_path / "a_raw.fif"))),
        ("a_raw-2.fif", part([raw_buffer(numbered(1, 8))])),
    ])
    dev = tessal.load_fif(str(tmp_path / "a_raw.fif"))["default"]
    np.testing.assert_array_equal(dev["data"], numbered(9))
    assert dev["time"].tolist() == [s / 10.0 for s in [5, 6, 7, 8, 9, 10, 13, 14, 15]]


def test_a_relative_path_finds_the_parts_in_its_folder(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    write_parts(tmp_path / "sub", [("b_raw.fif", part([raw_buffer(numbered(2))], "b_raw-1.fif")),
                                   ("b_raw-1.fif", part([raw_buffer(numbered(2, 2))]))])
    monkeypatch.chdir(tmp_path)
    np.testing.assert_array_equal(tessal.load_fif("sub/b_raw.fif")["default"]["data"], numbered(4))
    monkeypatch.chdir(tmp_path / "sub")
    np.testing.assert_array_equal(tessal.load_fif("b_raw.fif")["default"]["data"], numbered(4))


def split_errors(folder):
    """(later parts, the error text) for a first part c_raw.fif that names c_raw-1.fif."""
    first = folder / "c_raw.fif"
    second = folder / "c_raw-1.fif"
    one = [raw_buffer(numbered(2))]
    return {
        "a missing part": ([], f"Split file part {second}: No such file or directory (os error 2)"),
        "a part that is no FIF file": ([("c_raw-1.fif", b"\0\0\0")],
                                       f"Split file part {second}: failed to fill whole buffer"),
        "a part without measurement info": ([("c_raw-1.fif", file_id())],
                                            f"Split file part {second}: No measurement info found in FIFF file"),
        "a damaged buffer in a later part": ([("c_raw-1.fif", part([tag(300, 4, bytes(8), size=4000)]))],
                                             f"Split file part {second}: failed to fill whole buffer"),
        "a part that names a later part which is missing": (
            [("c_raw-1.fif", part(one, "c_raw-2.fif"))],
            f"Split file part {folder / 'c_raw-2.fif'}: No such file or directory (os error 2)"),
        "a part that is a folder": ([("c_raw-1.fif", None)], f"Split file part {second}: Is a directory (os error 21)"),
        "a part naming the first": ([("c_raw-1.fif", part(one, "c_raw.fif"))],
                                    f"Split file part {first}: the parts' references form a loop"),
        "a part naming itself": ([("c_raw-1.fif", part(one, "c_raw-1.fif"))],
                                 f"Split file part {second}: the parts' references form a loop"),
        "a link back to the first part": ([("c_raw-1.fif", part(one, "link_raw.fif")), ("link_raw.fif", first)],
                                          f"Split file part {folder / 'link_raw.fif'}: the parts' references form a loop"),
        "another channel count": ([("c_raw-1.fif", part([raw_buffer(numbered(2).repeat(2, 0))], nchan=2,
                                                         records=[ch_info("x"), ch_info("y")]))],
                                  f"Split file part {second}: 2 channels and 2 channel information records, where the "
                                  "first part has 1 and 1"),
        "another calibration": ([("c_raw-1.fif", part(one, records=[ch_info("x", cal=2.0)]))],
                                f"Split file part {second}: its channels' calibration differs from the first part's"),
    }


SPLIT_ERROR_NAMES = list(split_errors(pathlib.Path("/")))


@pytest.mark.parametrize("case", SPLIT_ERROR_NAMES)
def test_split_parts_that_cannot_be_read_with_the_first_are_refused(tmp_path, case):
    later, text = split_errors(tmp_path)[case]
    (tmp_path / "c_raw.fif").write_bytes(part([raw_buffer(numbered(2))], "c_raw-1.fif"))
    for name, data in later:
        if data is None:
            (tmp_path / name).mkdir()
        elif isinstance(data, pathlib.Path):
            (tmp_path / name).symlink_to(data)
        else:
            (tmp_path / name).write_bytes(data)
    assert io_error(lambda: tessal.load_fif(str(tmp_path / "c_raw.fif"))) == "FIFF parse error: " + text


@pytest.mark.parametrize("name", ["sub/d_raw-1.fif", "../d_raw-1.fif", "/tmp/d_raw-1.fif", "..", ".", "",
                                  "d_raw-1.fif\0x"])
def test_a_next_part_name_must_be_a_bare_file_name(tmp_path, name):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "d_raw-1.fif").write_bytes(part([raw_buffer(numbered(2))]))
    (tmp_path / "d_raw-1.fif").write_bytes(part([raw_buffer(numbered(2))]))
    data = part([raw_buffer(numbered(2))], name)
    assert load_error(tmp_path, data, "d_raw.fif") == \
        f'FIFF parse error: Split file part name "{name}" is not a bare file name'


def test_a_next_part_reference_without_a_name_is_refused(tmp_path):
    nameless = start(118) + i32(115, 2) + i32(117, 1) + end(118)
    data = measurement(1, 10.0, [ch_info("x")], [raw_buffer(numbered(2))], after=nameless)
    assert load_error(tmp_path, data) == "FIFF parse error: Split file reference to the next part gives no file name"


# --- files that hold no raw data ----------------------------------------------------------------------

def epochs_and_evoked(tmp_path):
    raw = mne_raw(3, 2500)
    events = np.array([[500, 0, 1], [1000, 0, 1], [1500, 0, 1]])
    epochs = mne.Epochs(raw, events, tmin=-0.1, tmax=0.5, baseline=None, preload=True)
    epochs.save(str(tmp_path / "x-epo.fif"))
    epochs.average().save(str(tmp_path / "x-ave.fif"))
    old = tmp_path / "old-epo.fif"
    old.write_bytes(relabel_blocks((tmp_path / "x-epo.fif").read_bytes(), 373, 122))
    return {"x-epo.fif": "epochs", "old-epo.fif": "epochs", "x-ave.fif": "evoked data"}


def test_epochs_and_evoked_files_are_refused(tmp_path):
    for name, what in epochs_and_evoked(tmp_path).items():
        assert io_error(lambda: tessal.load_fif(str(tmp_path / name))) == \
            f"FIFF parse error: The file holds {what}, not raw data", name


def test_a_file_of_measurement_information_alone_loads(tmp_path):
    dev = load_bytes(tmp_path, measurement(2, 10.0, two_channel_records(), raw_data=False))
    assert [c["name"] for c in dev["channels"]] == ["C3", "C4"] and dev["data"].shape == (2, 0)
    assert dev["time"] is None


# --- a channel count that the file cannot back -------------------------------------------------------

def test_a_channel_count_without_records_needs_raw_samples(tmp_path):
    assert load_error(tmp_path, measurement(4, 1.0)) == \
        "FIFF parse error: Number of channels 4 is backed by neither channel information records nor raw samples"
    # A buffer too short for one sample of every channel backs none of them.
    assert load_error(tmp_path, measurement(4, 1.0, buffers=[raw_buffer(np.ones((1, 3)))])).endswith(
        "nor raw samples")
    assert load_bytes(tmp_path, measurement(4, 1.0, buffers=[raw_buffer(np.ones((4, 1)))]))["data"].shape == (4, 1)


PEAK_GROWTH = textwrap.dedent("""
    import resource, sys
    import tessal
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        tessal.load_fif(sys.argv[1])
        outcome = "loaded"
    except OSError as e:
        outcome = str(e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
    print(outcome)
""")


def test_a_large_channel_count_of_nothing_costs_no_memory(tmp_path):
    path = tmp_path / "wide_raw.fif"
    path.write_bytes(measurement(1_000_000, 1.0, extra_info=tag(999, 1, bytes(1 << 20))))
    done = subprocess.run([sys.executable, "-c", PEAK_GROWTH, str(path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    growth, outcome = done.stdout.splitlines()
    assert outcome == "FIFF parse error: Number of channels 1000000 is backed by neither channel information " \
                      "records nor raw samples"
    assert int(growth) <= 32 * path.stat().st_size
