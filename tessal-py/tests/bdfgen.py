"""BDF bytes for the tests: blank-padded ASCII header fields and 24-bit little-endian samples, record
by record. Any field's text can be replaced to make a faulty header."""

import numpy as np

FIXED = [("patient", 80), ("recording", 80), ("date", 8), ("time", 8), ("header_bytes", 8), ("reserved", 44),
         ("num_records", 8), ("duration", 8), ("ns", 4)]
SIGNAL = [("label", 16), ("transducer", 80), ("dimension", 8), ("physical_min", 8), ("physical_max", 8),
          ("digital_min", 8), ("digital_max", 8), ("prefiltering", 80), ("spr", 8), ("signal_reserved", 32)]
MAGIC = b"\xffBIOSEMI"


def field(value, width):
    raw = value if isinstance(value, bytes) else str(value).encode("ascii")
    return raw.ljust(width, b" ")[:width]


def record_bytes(digital, spr, n_records):
    """The data records of (n_signals, n_records * spr) 24-bit values (taken modulo 2**24)."""
    ns = digital.shape[0]
    values = (np.asarray(digital, dtype=np.int64) % (1 << 24)).reshape(ns, n_records, spr).transpose(1, 0, 2)
    b = np.empty(values.shape + (3,), dtype=np.uint8)
    for i in range(3):
        b[..., i] = (values >> (8 * i)) & 0xFF
    return b.tobytes()


def bdf_bytes(digital, spr, labels=None, dimension="V", physical=(-8388608, 8388607),
              digital_range=(-8388608, 8388607), duration=1, magic=MAGIC, data=None, **fields):
    """A BDF file of the (n_signals, n_records * spr) digital values. `physical` and `digital_range` are
    (min, max) for every signal or lists of them; keyword arguments replace any header field's text
    (a list for a signal field gives one text per signal)."""
    digital = np.atleast_2d(np.asarray(digital, dtype=np.int64))
    ns, n = digital.shape
    whole_records = isinstance(spr, int) and spr > 0
    n_records = n // spr if whole_records else 0
    labels = labels or [f"EEG{i + 1}" for i in range(ns)]

    def per_signal(value):
        return list(value) if isinstance(value, list) else [value] * ns

    ranges, digital_ranges = per_signal(physical), per_signal(digital_range)
    values = {
        "patient": "X", "recording": "Startdate 01-JAN-2024", "date": "01.01.24", "time": "10.00.00",
        "header_bytes": 256 * (ns + 1), "reserved": "24BIT", "num_records": n_records, "duration": duration, "ns": ns,
        "label": labels, "transducer": "active electrode", "dimension": dimension,
        "physical_min": [r[0] for r in ranges], "physical_max": [r[1] for r in ranges],
        "digital_min": [r[0] for r in digital_ranges], "digital_max": [r[1] for r in digital_ranges],
        "prefiltering": "HP:DC", "spr": spr, "signal_reserved": "",
    }
    values.update(fields)
    out = bytearray(magic)
    for name, width in FIXED:
        out += field(values[name], width)
    for name, width in SIGNAL:
        for value in per_signal(values[name]):
            out += field(value, width)
    if data is None:
        data = record_bytes(digital, spr, n_records) if whole_records else b""
    return bytes(out) + data


def text_samples(texts, spr):
    """The 24-bit values whose bytes spell one text per record, NUL-padded to the record's spr * 3
    bytes: the samples of a BDF+ annotation signal."""
    raw = b"".join(t.encode("ascii").ljust(3 * spr, b"\0") for t in texts)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int64)
    return b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
