"""BDF files of the tests' BDF builder: a status channel with trigger runs, scaling, records of one sample,
no records, data behind a longer header, the record cap, and headers with each field at fault."""
import numpy as np

from bdfgen import bdf_bytes

DICTIONARY = [b"\xffBIOSEMI", b"Status", b"TriggerStatus", b"24BIT", b"inf", b"infinity", b"nan", b"e+", b"e-",
              b"18446744073709551615", b"268435456", b"89478485"]

RNG = np.random.default_rng(16)


def status_codes(n):
    codes = np.zeros(n, dtype=np.int64)
    codes[2:5], codes[6:8], codes[8:9] = 5, 7, 3
    return codes | (RNG.integers(0, 256, size=n) << 16)


def files():
    eeg = RNG.integers(-8388608, 8388608, size=(2, 12))
    yield "status", bdf_bytes(np.vstack([eeg, status_codes(12)]), 4, labels=["Fp1", "Fz", "Status"])
    yield "two-status", bdf_bytes(np.vstack([status_codes(6), status_codes(6)]), 3,
                                  labels=["TriggerStatus", "status"])
    yield "scaling", bdf_bytes([[-10, -3, 0, 10]], 2, physical=(-100, 100), digital_range=(-10, 10),
                               dimension="uV", duration=0.5)
    yield "flat-digital", bdf_bytes([[1, 2]], 2, physical=[(-5, 5)], digital_range=[(3, 3)])
    yield "float-fields", bdf_bytes([[1, 2], [3, 4]], 1, physical=[("-1e-3", "INF"), ("nan", "+2.5E2")],
                                    digital_range=[(".5", "5."), (-1, 1)], duration="1e0")
    yield "no-records", bdf_bytes(np.zeros((3, 0)), 8)
    yield "longer-header", bdf_bytes([[1, 2, 3]], 3, header_bytes=256 * 2 + 6,
                                     data=b"extra!" + bytes(range(9)))
    yield "trailing-bytes", bdf_bytes([[7]], 1) + b"\x01\x02"
    yield "cap", bdf_bytes(np.zeros((1, 0)), 89478485)
    yield "above-cap", bdf_bytes(np.zeros((1, 0)), 89478486)
    yield "bad-magic", bdf_bytes([[1]], 1, magic=b"0       ")
    yield "never-closed", bdf_bytes([[1]], 1, num_records=-1)
    yield "unequal-spr", bdf_bytes(np.zeros((3, 2)), [2048, 2048, 1])
    yield "zero-spr", bdf_bytes(np.zeros((1, 0)), 0)
    yield "no-signals", bdf_bytes(np.zeros((1, 0)), 1, ns=0)
    yield "zero-duration", bdf_bytes([[1]], 1, duration=0)
    yield "non-ascii", bdf_bytes([[1]], 1, patient=b"Ren\xe9")
    yield "one-byte-short", bdf_bytes([[1, 2]], 2)[:-1]
    yield "magic-only", b"\xffBIOSEMI"
