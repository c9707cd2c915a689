"""Devices for the write-then-read round trip, in the target's layout: a byte of channel count (low bits) and
positions (top bit), the rate, then per channel a name length, the name and three coordinates, then samples;
numbers as big-endian float64."""
import struct

import numpy as np

DICTIONARY = [struct.pack(">d", v) for v in (250.0, 0.0, -0.0, float("nan"), float("inf"), 1e-40, 3.4028235e38)]


def device(n_channels, srate, names, positions=None, samples=()):
    out = bytes([n_channels | (0x80 if positions is not None else 0)]) + struct.pack(">d", srate)
    for i, name in enumerate(names):
        raw = name.encode("utf-8") if isinstance(name, str) else name
        out += bytes([len(raw)]) + raw
        if positions is not None:
            out += struct.pack(">3d", *positions[i])
    return out + struct.pack(f">{len(samples)}d", *samples)


def seeds():
    rng = np.random.default_rng(16)
    yield "two-by-three", device(2, 250.0, ["Fz", "Cz"], [(0.01, 0.0, 0.05), (0.0, 0.0, 0.0)], rng.normal(size=6))
    yield "no-channels", device(0, 500.0, [])
    yield "long-names", device(3, 512.0, ["abcdefghijklmn\u00e9", "exactly15bytes!", "\U0001F600" * 5],
                               samples=[1e-6, -2.5, 1e39, 3e-46, float("nan"), -0.0])
    yield "odd-names", device(4, 1e-3, [b"\xff\xfe", b"a\0b", b"", b"\x80" * 20],
                              [(float("nan"), 1.0, 1.0), (-0.0, 0.0, 0.0), (1e39, 0.0, 0.0), (1e-50, 0, 0)],
                              [float("inf")] * 4)
