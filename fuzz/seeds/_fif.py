"""FIF files for the FIF targets: files of the tests' FIF builder (every sample type, default channel
records, annotations, both event blocks, continuous-data blocks, a tag directory, open and nested blocks) and
small files that MNE writes in its four sample formats."""
import pathlib
import struct
import tempfile

import numpy as np

from fifgen import (ANNOTATIONS, BLOCK_END, BLOCK_START, CH_INFO, COMMENT, CONTINUOUS_DATA, DIR_POINTER, EVENTS,
                    MEAS, MEAS_INFO, NCHAN, RAW_BUFFER, RAW_DATA, SFREQ, ch_info, end, event_tag, file_id, floats_tag,
                    i32, measurement, raw_buffer, relabel_blocks, start, tag, text_tag, with_directory,
                    write_fif_bytes)

KINDS = [100, 101, 102, 104, 105, 200, 201, 203, 206, 208, 300, 601, 3568, 3569, 3574, 3575]
BLOCKS = [100, 101, 102, 105, 112, 115, 3810]
TYPES = [1, 2, 3, 4, 5, 16, 20, 21, 30, 31]
DICTIONARY = sorted({struct.pack(">i", v) for v in KINDS + BLOCKS + TYPES + [-1, 96, 16]})

RNG = np.random.default_rng(16)


def two_channels(**fields):
    return [ch_info("Fz", number=1, loc=(0.01, 0.02, 0.03), **fields), ch_info("Cz", number=2, kind=3)]


def built():
    samples = RNG.normal(size=(2, 3))
    yield "write-fif-2x3", write_fif_bytes(samples, 250.0, ["Fz", "Cz"], [[0.01, 0.0, 0.05], [0.0, 0.0, 0.0]])
    for type_ in (2, 3, 4, 5, 16):
        values = RNG.integers(-300, 300, size=(2, 4)) if type_ in (2, 3, 16) else RNG.normal(size=(2, 4))
        yield f"type-{type_}", measurement(2, 100.0, two_channels(range_=2.0, cal=0.5), [raw_buffer(values, type_)])
    yield "two-buffers", measurement(2, 512.0, two_channels(),
                                     [raw_buffer(np.ones((2, 3))), raw_buffer(np.zeros((2, 2)), 3)])
    yield "default-records", measurement(4, 250.0, buffers=[raw_buffer(np.ones((4, 2)), 2)])
    yield "unsupported-type", measurement(1, 250.0, [ch_info("a")], [tag(RAW_BUFFER, 1, b"\x01\x02")])
    yield "odd-name", measurement(1, 250.0, [ch_info("x", raw_name=b"ab\xff\xfe\0\0z\xc3")],
                                  [raw_buffer(np.ones((1, 1)))])
    annotations = (start(ANNOTATIONS) + floats_tag(3568, [0.5, 1.0, 2.0]) + floats_tag(3569, [0.75, 1.0])
                   + text_tag(COMMENT, "blink::rest:x") + end(ANNOTATIONS))
    events = start(EVENTS) + event_tag([(1000, 0, 5), (1250, 5, 0), (10, 0, -3)]) + end(EVENTS)
    yield "annotations-events", measurement(1, 250.0, [ch_info("a")], [raw_buffer(np.ones((1, 2)))],
                                            after=annotations + events + start(105) + event_tag([(7, 0, 1)]) + end(105))
    continuous = relabel_blocks(measurement(2, 100.0, two_channels(), [raw_buffer(np.ones((2, 2)))]),
                                RAW_DATA, CONTINUOUS_DATA)
    yield "continuous-data", continuous
    yield "directory", with_directory(measurement(2, 100.0, two_channels(), [raw_buffer(np.ones((2, 3)))]))
    yield "directory-continuous", with_directory(continuous)
    yield "no-directory-pointer", (file_id() + start(MEAS) + start(MEAS_INFO) + i32(NCHAN, 1)
                                   + tag(SFREQ, 4, struct.pack(">f", 10.0)) + end(MEAS_INFO)
                                   + start(RAW_DATA) + raw_buffer(np.ones((1, 2))))
    yield "nested-info", (start(MEAS_INFO) + start(MEAS_INFO) + i32(NCHAN, 2) + end(MEAS_INFO) + i32(NCHAN, 1)
                          + tag(SFREQ, 4, struct.pack(">f", 1.0)) + end(MEAS_INFO) + end(MEAS) + i32(BLOCK_START, 0)[:-4])
    yield "negative-size", file_id() + i32(DIR_POINTER, -1) + tag(CH_INFO, 30, b"", size=-16)
    yield "short-ch-info", measurement(1, 1.0, [tag(CH_INFO, 30, b"\0" * 95)])
    yield "block-tags", tag(BLOCK_START, 3, b"") + tag(BLOCK_END, 3, b"") + i32(BLOCK_END, 5) + i32(BLOCK_START, 3810)


def mne_files():
    import mne
    mne.set_log_level("ERROR")
    info = mne.create_info(["Fz", "Cz", "STI 014"], 100.0, ["eeg", "eeg", "stim"])
    raw = mne.io.RawArray(RNG.normal(size=(3, 20)) * 2e-5, info)
    raw.set_annotations(mne.Annotations([0.05, 0.1], [0.02, 0.0], ["blink", "a:b"]))
    with tempfile.TemporaryDirectory() as folder:
        for fmt in ("single", "double", "int", "short"):
            if fmt in ("int", "short"):
                for ch in raw.info["chs"]:
                    ch["cal"] = 1e-9 if fmt == "int" else 1e-6
            path = pathlib.Path(folder) / f"{fmt}_raw.fif"
            raw.save(str(path), fmt=fmt, buffer_size_sec=0.1, overwrite=True)
            yield f"mne-{fmt}", path.read_bytes()
            if fmt == "single":
                yield "mne-single-directory", with_directory(path.read_bytes())
        raw.set_annotations(None)
        with raw.info._unlock():
            raw.info["events"] = [dict(channels=np.array([0]), list=np.array([10, 0, 5, 15, 5, 0]))]
        path = pathlib.Path(folder) / "events_raw.fif"
        raw.save(str(path), overwrite=True)
        yield "mne-events", path.read_bytes()


def seeds():
    yield from built()
    yield from mne_files()
