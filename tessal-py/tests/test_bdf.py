"""load_bdf on files of a small generator: header faults in their order, scaling, 24-bit signs, the
status channel's events, the record cap, pipes, damaged files, and agreement with MNE's reader."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tessal
from bdfgen import bdf_bytes, record_bytes, text_samples
from gil_probe import releases_gil

HERE = pathlib.Path(__file__).parent
RNG = np.random.default_rng(9)


def load(tmp_path, data, name="rec.bdf"):
    path = tmp_path / name
    path.write_bytes(data)
    return tessal.load_bdf(str(path))["default"]


def load_error(tmp_path, data, name="rec.bdf"):
    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(OSError) as info:
        tessal.load_bdf(str(path))
    assert type(info.value) is OSError and len(info.value.args) == 1
    return info.value.args[0]


def digital(ns=2, n=8):
    return RNG.integers(-(1 << 23), 1 << 23, size=(ns, n))


GOOD = dict(digital=digital(3, 8), spr=4, labels=["Fp1", "Fp2", "Status"])

# One fault each, and pairs of faults where the earlier one in the file is reported.
HEADER_ERRORS = {
    "EDF identification": (dict(magic=b"0       "), "Invalid parameter: File is not a valid BDF (BIOSEMI) file"),
    "wrong text": (dict(magic=b"\xffBIOSEMX"), "Invalid parameter: File is not a valid BDF (BIOSEMI) file"),
    "non-ASCII patient": (dict(patient=b"Ren\xe9"),
                          "Invalid parameter: Non-ASCII byte in BDF header field; file is corrupt or not a BDF"),
    "non-ASCII before a bad duration": (dict(time=b"10.00\xe9", duration="0"),
                                        "Invalid parameter: Non-ASCII byte in BDF header field; file is corrupt or "
                                        "not a BDF"),
    "header bytes not a number": (dict(header_bytes="12a"),
                                  'Invalid parameter: BDF header integer parse: "12a": invalid digit found in string'),
    "empty header bytes": (dict(header_bytes=""),
                           'Invalid parameter: BDF header integer parse: "": cannot parse integer from empty string'),
    "record count -1": (dict(num_records="-1"),
                        'Invalid parameter: BDF header integer parse: "-1": invalid digit found in string'),
    "a lone plus": (dict(num_records="+"),
                    'Invalid parameter: BDF header integer parse: "+": invalid digit found in string'),
    "quotes and backslashes are escaped": (dict(num_records='1"\\'),
                                           'Invalid parameter: BDF header integer parse: "1\\"\\\\": invalid digit '
                                           'found in string'),
    "duration 0": (dict(duration="0"), "Invalid parameter: BDF: duration must be a positive finite value"),
    "duration -1": (dict(duration="-1"), "Invalid parameter: BDF: duration must be a positive finite value"),
    "duration nan": (dict(duration="NaN"), "Invalid parameter: BDF: duration must be a positive finite value"),
    "duration inf": (dict(duration="Infinity"), "Invalid parameter: BDF: duration must be a positive finite value"),
    "duration 1e999": (dict(duration="1e999"), "Invalid parameter: BDF: duration must be a positive finite value"),
    "duration not a float": (dict(duration="1.2.3"),
                             'Invalid parameter: BDF header float parse: "1.2.3": invalid float literal'),
    "duration empty": (dict(duration=""),
                       'Invalid parameter: BDF header float parse: "": cannot parse float from empty string'),
    "a bad duration before no signals": (dict(duration="x", ns="0"),
                                         'Invalid parameter: BDF header float parse: "x": invalid float literal'),
    "no signals": (dict(ns="0"), "Number of channels must be positive, got 0"),
    "a physical minimum": (dict(physical_min=["-1", "e5", "1"]),
                           'Invalid parameter: BDF header float parse: "e5": invalid float literal'),
    "a digital maximum": (dict(digital_max=["1", "2", "."]),
                          'Invalid parameter: BDF header float parse: ".": invalid float literal'),
    "unequal samples per record": (dict(spr=[2048, 2048, 1]),
                                   "Invalid parameter: BDF: unequal samps_per_record across channels [2048, 2048, 1]; "
                                   "mixed-rate streams (e.g. EDF+ Annotations) are not supported by this loader"),
    "a label before unequal samples": (dict(label=["a", "b\xff".encode("latin-1"), "c"], spr=[1, 2, 3]),
                                       "Invalid parameter: Non-ASCII byte in BDF header field; file is corrupt or "
                                       "not a BDF"),
    "unequal before none": (dict(spr=[0, 0, 1]),
                            "Invalid parameter: BDF: unequal samps_per_record across channels [0, 0, 1]; "
                            "mixed-rate streams (e.g. EDF+ Annotations) are not supported by this loader"),
    "a record count before the duration": (dict(num_records="x", duration="0"),
                                           'Invalid parameter: BDF header integer parse: "x": invalid digit found in '
                                           'string'),
    "an annotation signal at another rate": (dict(labels=["Fp1", "Fp2", "BDF Annotations"], spr=[4, 4, 60]),
                                             "Invalid parameter: BDF: unequal samps_per_record across channels "
                                             "[4, 4, 60]; mixed-rate streams (e.g. EDF+ Annotations) are not "
                                             "supported by this loader"),
    "no samples per record": (dict(spr=0, data=b""), "Invalid parameter: BDF: samps_per_record must be > 0"),
    "records beyond the cap": (dict(spr=29826162, num_records=1, data=b""),
                               "Invalid parameter: BDF: record_bytes 268435458 exceeds the 268435456-byte safety cap"),
    "a cap fault before the size check": (dict(spr=99999999, num_records=99999999, data=b""),
                                          "Invalid parameter: BDF: record_bytes 899999991 exceeds the "
                                          "268435456-byte safety cap"),
    "one byte short": (dict(data=record_bytes(GOOD["digital"], 4, 2)[:-1]),
                       "Invalid parameter: BDF: file size 1095 bytes < required 1096 for header + records"),
    "a header that claims more": (dict(header_bytes=2000),
                                  "Invalid parameter: BDF: file size 1096 bytes < required 2072 for header + records"),
}


@pytest.mark.parametrize("fields, text", HEADER_ERRORS.values(), ids=HEADER_ERRORS.keys())
def test_header_errors(tmp_path, fields, text):
    assert load_error(tmp_path, bdf_bytes(**{**GOOD, **fields})) == text


def test_short_files_are_io_errors(tmp_path):
    whole = bdf_bytes(**GOOD)
    for cut in (0, 7, 8, 100, 255, 256, 600, 1023):
        assert load_error(tmp_path, whole[:cut]) == "IO error: failed to fill whole buffer", cut
    with pytest.raises(OSError, match=r"^IO error: No such file or directory \(os error 2\)$"):
        tessal.load_bdf(str(tmp_path / "missing.bdf"))


@pytest.mark.parametrize("text, value", [("+12", 12), ("0000004", 4)])
def test_integer_fields_take_a_plus_and_leading_zeros(tmp_path, text, value):
    dev = load(tmp_path, bdf_bytes(**{**GOOD, "spr": 2, "num_records": text}, data=bytes(3 * 3 * 2 * value)))
    assert dev["data"].shape == (3, 2 * value)


@pytest.mark.parametrize("text, srate", [("1", 4.0), ("+.5", 8.0), ("2.", 2.0), ("1E0", 4.0), ("4e-1", 10.0),
                                         ("1e-320", 4 / 1e-320)])
def test_durations(tmp_path, text, srate):
    assert load(tmp_path, bdf_bytes(**GOOD, duration=text))["srate"] == srate


def test_scaling_and_24_bit_signs(tmp_path):
    values = np.array([[-3, 10, -10, 0], [-(1 << 23), (1 << 23) - 1, -1, 1], [5, 6, 7, 8]])
    dev = load(tmp_path, bdf_bytes(values, 4, labels=["a", "b", "c"], dimension="uV",
                                   physical=[(-100, 100), (-1.5, 2.5), (3, 3)],
                                   digital_range=[(-10, 10), (-(1 << 23), (1 << 23) - 1), (4, 4)]))
    np.testing.assert_array_equal(dev["data"][0], [-30.0, 100.0, -100.0, 0.0])
    gain = 4.0 / ((1 << 24) - 1)
    offset = -1.5 + (1 << 23) * gain
    np.testing.assert_array_equal(dev["data"][1], values[1] * gain + offset)
    # Equal digital limits: gain 1 and offset physical minimum minus digital minimum.
    np.testing.assert_array_equal(dev["data"][2], values[2] + (3 - 4))
    assert [c["unit"] for c in dev["channels"]] == ["uV"] * 3
    assert dev["time"] is None and dev["annotations"] == []


def test_channels(tmp_path):
    labels = ["  Fp1 ", "Status", "TriggerStatus", "Stat", "status", "\tEXG1\t"]
    dev = load(tmp_path, bdf_bytes(np.zeros((6, 2), dtype=int), 2, labels=labels, dimension=" mV "))
    assert dev["channels"] == [
        {"name": n, "kind": k, "unit": "mV", "pos": None}
        for n, k in [("Fp1", "eeg"), ("Status", "stim"), ("TriggerStatus", "stim"), ("Stat", "eeg"), ("status", "stim"),
                     ("EXG1", "eeg")]]
    assert dev["srate"] == 2.0 and dev["id"] == "default"


def test_status_channel_events(tmp_path):
    codes = np.array([0, 0, 5, 5, 5, 0, 7, 7, 3, 3])  # five records of two samples: 2 Hz
    status = codes + (RNG.integers(0, 256, size=codes.size) << 16)  # upper bits never make events
    other = np.array([0, 0, 0, 0, 9, 9, 9, 0, 0, 0])
    dev = load(tmp_path, bdf_bytes(np.vstack([np.zeros(10, int), status, other]), 2, labels=["Fz", "Status", "STATUS2"],
                                   physical=(0, 1 << 24), digital_range=(0, 1 << 24)))
    assert dev["annotations"] == [
        {"onset": 1.0, "duration": 1.5, "description": "5"},
        {"onset": 3.0, "duration": 1.0, "description": "7"},
        {"onset": 4.0, "duration": 1.0, "description": "3"},
    ]
    # The status channel's samples are data like any other channel's.
    np.testing.assert_array_equal(dev["data"][1], (status + (1 << 23)) % (1 << 24) - (1 << 23))
    assert dev["channels"][2]["kind"] == "stim"


def test_status_low_bits_only(tmp_path):
    data = bytes([1, 0, 255, 1, 0, 0, 0, 0, 7])  # three samples: codes 1, 1, 0 with changing upper bits
    dev = load(tmp_path, bdf_bytes(np.zeros((1, 3), int), 3, labels=["Status"], data=data))
    assert dev["annotations"] == [{"onset": 0.0, "duration": 2 / 3, "description": "1"}]
    quiet = load(tmp_path, bdf_bytes(np.full((1, 6), 0x120000), 3, labels=["Status"]))
    assert quiet["annotations"] == []


def test_no_records(tmp_path):
    dev = load(tmp_path, bdf_bytes(np.zeros((2, 0), int), 5, labels=["a", "Status"]))
    assert dev["data"].shape == (2, 0) and dev["annotations"] == []


def test_record_cap_boundary(tmp_path):
    # 3 bytes a sample: 89478485 samples a record are the most below the cap.
    dev = load(tmp_path, bdf_bytes(np.zeros((1, 0), int), 89478485, num_records=0, data=b""))
    assert dev["data"].shape == (1, 0)
    assert load_error(tmp_path, bdf_bytes(np.zeros((1, 0), int), 89478486, num_records=0, data=b"")) == \
        "Invalid parameter: BDF: record_bytes 268435458 exceeds the 268435456-byte safety cap"


def test_data_starts_where_the_header_says_and_extra_bytes_are_ignored(tmp_path):
    values = digital(2, 6)
    base = dict(digital=values, spr=3, labels=["a", "b"], physical=(-10, 10), digital_range=(-10, 10))
    plain = load(tmp_path, bdf_bytes(**base) + b"trailing")
    header = bdf_bytes(**base, header_bytes=768 + 10, data=b"")
    padded = load(tmp_path, header + b"\0" * 10 + record_bytes(values, 3, 2))
    np.testing.assert_array_equal(plain["data"], values)
    np.testing.assert_array_equal(padded["data"], values)


def feed_fifo(path, data):
    """Writes the bytes into the FIFO from another process (so the reader's own interpreter lock plays
    no part) and returns that process."""
    return subprocess.Popen([sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(sys.stdin.buffer.read())",
                             str(path)], stdin=subprocess.PIPE)


def load_through_fifo(tmp_path, data):
    path = tmp_path / "pipe.bdf"
    os.mkfifo(path)
    writer = feed_fifo(path, data)
    feeder = threading.Thread(target=lambda: (writer.stdin.write(data), writer.stdin.close()))
    feeder.start()
    try:
        return tessal.load_bdf(str(path))["default"]
    finally:
        feeder.join()
        writer.wait(timeout=60)


def test_a_pipe_is_read_record_by_record(tmp_path):
    values = digital(3, 400)
    data = bdf_bytes(values, 100, labels=["a", "b", "Status"], physical=(-5, 5), digital_range=(-5, 5))
    from_file = load(tmp_path, data)
    from_pipe = load_through_fifo(tmp_path, data)
    np.testing.assert_array_equal(from_pipe["data"], from_file["data"])
    assert from_pipe["annotations"] == from_file["annotations"]


def test_pipe_errors(tmp_path):
    values = digital(40, 10)
    whole = bdf_bytes(values, 5)
    with pytest.raises(OSError, match=r"^IO error: failed to fill whole buffer$"):
        load_through_fifo(tmp_path, whole[:-1])
    (tmp_path / "pipe.bdf").unlink()
    # Data placed before the part of a long header already read cannot be gone back to in a pipe.
    early = bdf_bytes(values, 5, header_bytes=100)
    with pytest.raises(OSError, match=r"^IO error: Illegal seek \(os error 29\)$"):
        load_through_fifo(tmp_path, early)


def test_path_must_be_a_str(tmp_path):
    for bad in (b"rec.bdf", tmp_path / "rec.bdf"):
        with pytest.raises(TypeError, match="argument 'path'"):
            tessal.load_bdf(bad)


def test_load_bdf_releases_the_interpreter_lock(tmp_path):
    path = tmp_path / "big.bdf"
    path.write_bytes(bdf_bytes(np.zeros((8, 200_000), int), 1000))
    assert any(releases_gil(lambda: tessal.load_bdf(str(path))) for _ in range(3))


# --- BDF+ annotation signals -----------------------------------------------------------------------

def with_annotation_signal(values, labels, at, label, spr):
    """The samples and labels with an annotation signal at `at`: a time-keeping annotation in every
    record and one event in the second."""
    texts = [f"+{r}\x14\x14\x00" for r in range(values.shape[1] // spr)]
    texts[1] += "+1.5\x150.25\x14Blink\x14\x00"
    return np.insert(values, at, text_samples(texts, spr), axis=0), labels[:at] + [label] + labels[at:]


SIGNALS = dict(values=np.vstack([digital(3, 24), np.repeat([0, 3, 3, 0, 9, 0], 4)]),
               labels=["Fp1", "Fz", "Cz", "Status"], spr=8)


# The 16-byte field pads the 15 letters of either label with a blank.
@pytest.mark.parametrize("label", ["BDF Annotations", "EDF Annotations", " BDF Annotations"])
@pytest.mark.parametrize("at", [0, 2, 4])
def test_annotation_signals_are_left_out(tmp_path, label, at):
    values, labels, spr = SIGNALS["values"], SIGNALS["labels"], SIGNALS["spr"]
    plain = load(tmp_path, bdf_bytes(values, spr, labels=labels), "plain.bdf")
    annotated, annotated_labels = with_annotation_signal(values, labels, at, label, spr)
    dev = load(tmp_path, bdf_bytes(annotated, spr, labels=annotated_labels, reserved="BDF+C"))
    assert dev["channels"] == plain["channels"]
    np.testing.assert_array_equal(dev["data"], plain["data"])
    assert dev["annotations"] == plain["annotations"] != []


@pytest.mark.parametrize("label", ["BDF Annotation", "bdf annotations", "BDF Annotations2", "EDF+Annotations"])
def test_other_labels_stay_channels(tmp_path, label):
    values, labels, spr = SIGNALS["values"], SIGNALS["labels"], SIGNALS["spr"]
    annotated, annotated_labels = with_annotation_signal(values, labels, 1, label, spr)
    dev = load(tmp_path, bdf_bytes(annotated, spr, labels=annotated_labels))
    assert dev["channels"][1] == {"name": label.strip(), "kind": "eeg", "unit": "V", "pos": None}
    np.testing.assert_array_equal(dev["data"], annotated)


def test_annotation_signals_alone_leave_no_channels(tmp_path):
    dev = load(tmp_path, bdf_bytes(text_samples(["+0\x14\x14\x00", "+1\x14\x14\x00"], 4), 4,
                                   labels=["BDF Annotations"]))
    assert dev["channels"] == [] and dev["data"].shape == (0, 0) and dev["annotations"] == []


def test_annotation_signal_through_a_pipe(tmp_path):
    annotated, labels = with_annotation_signal(SIGNALS["values"], SIGNALS["labels"], 1, "BDF Annotations", 8)
    data = bdf_bytes(annotated, 8, labels=labels)
    from_file = load(tmp_path, data)
    from_pipe = load_through_fifo(tmp_path, data)
    assert from_pipe["channels"] == from_file["channels"] and len(from_file["channels"]) == 4
    np.testing.assert_array_equal(from_pipe["data"], from_file["data"])
    assert from_pipe["annotations"] == from_file["annotations"]


# --- MNE's reader -----------------------------------------------------------------------------------

def test_agrees_with_mne(tmp_path):
    mne = pytest.importorskip("mne")
    ns, spr, n_records = 5, 256, 4
    values = RNG.integers(-(1 << 23), 1 << 23, size=(ns, spr * n_records))
    codes = np.repeat(RNG.choice([0, 0, 3, 255, 4096], size=n_records * 8), spr // 8)
    values[-1] = codes + (RNG.integers(0, 256, size=codes.size) << 16) - (1 << 23)
    path = tmp_path / "peer.bdf"
    path.write_bytes(bdf_bytes(values, spr, labels=["Fp1", "Fz", "Cz", "EXG1", "Status"], duration="0.5",
                               physical=[(-262144, 262143), (-0.375, 0.5), (-1e-3, 1e-3), (-1, 1), (-8388608, 8388607)],
                               digital_range=[(-8388608, 8388607), (-1000, 1000), (-2048, 2047), (-8388608, 8388607),
                                              (-8388608, 8388607)]))
    dev = tessal.load_bdf(str(path))["default"]
    raw = mne.io.read_raw_bdf(str(path), preload=True, verbose="error")
    assert dev["srate"] == raw.info["sfreq"] == 512.0
    assert [c["name"] for c in dev["channels"]] == raw.ch_names
    reference = raw.get_data()
    np.testing.assert_array_equal(dev["data"][:-1], reference[:-1])
    ours_status = dev["data"][-1].astype(np.int64) & 0xFFFF
    np.testing.assert_array_equal(ours_status, reference[-1].astype(np.int64) & 0xFFFF)
    onsets = mne.find_events(raw, "Status", shortest_event=1, consecutive=True, mask=0xFFFF, mask_type="and",
                             initial_event=True, verbose="error")
    offsets = mne.find_events(raw, "Status", shortest_event=1, consecutive=True, mask=0xFFFF, mask_type="and",
                              initial_event=True, output="offset", verbose="error")
    assert len(dev["annotations"]) == len(onsets) > 0
    for ann, start, stop in zip(dev["annotations"], onsets, offsets):
        assert ann["description"] == str(start[2])
        assert ann["onset"] == start[0] / 512.0
        assert ann["duration"] == (stop[0] + 1 - start[0]) / 512.0


# --- damaged files ----------------------------------------------------------------------------------

DAMAGE = textwrap.dedent("""
    import sys
    import tessal

    data = open(sys.argv[1], "rb").read()
    path = sys.argv[1] + ".damaged"
    cases = [data[:cut] for cut in range(0, len(data), 7)]
    for at in range(0, 256 * 4, 3):
        for byte in (b"-", b"9", b"\\xff", b"\\0", b" ", b"e"):
            cases.append(data[:at] + byte + data[at + 1:])
    n_ok = n_failed = 0
    for case in cases:
        open(path, "wb").write(case)
        try:
            tessal.load_bdf(path)
            n_ok += 1
        except OSError:
            n_failed += 1
    print(n_ok, n_failed)
""")


def test_damaged_files_fail_cleanly(tmp_path):
    path = tmp_path / "base.bdf"
    path.write_bytes(bdf_bytes(digital(3, 40), 10, labels=["a", "b", "Status"]))
    done = subprocess.run([sys.executable, "-c", DAMAGE, str(path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    n_ok, n_failed = map(int, done.stdout.split())
    assert n_ok > 0 and n_failed > 0


def test_agrees_with_mne_on_bdf_plus(tmp_path):
    mne = pytest.importorskip("mne")
    annotated, labels = with_annotation_signal(SIGNALS["values"], SIGNALS["labels"], 2, "BDF Annotations", 8)
    path = tmp_path / "peer_plus.bdf"
    path.write_bytes(bdf_bytes(annotated, 8, labels=labels, physical=[(-1e-3, 1e-3)] * 5, reserved="BDF+C"))
    dev = tessal.load_bdf(str(path))["default"]
    raw = mne.io.read_raw_bdf(str(path), preload=True, verbose="error")
    assert [c["name"] for c in dev["channels"]] == raw.ch_names == SIGNALS["labels"]
    assert list(raw.annotations.description) == ["Blink"]  # MNE read the signal as annotations
    np.testing.assert_array_equal(dev["data"][:-1], raw.get_data()[:-1])
