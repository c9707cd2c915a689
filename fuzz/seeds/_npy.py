"""NPY blobs as the recording database holds them, written by the tests' builders (NumPy's own writer)."""
import numpy as np

from recdb import chunk_blob, npy, raw_npy, strings_blob, times_blob

DICTIONARY = [b"\x93NUMPY", b"{'descr': ", b"'fortran_order': ", b"'shape': ", b"'<f8'", b"'>f8'", b"'<U",
              b"'|S", b"True", b"False", b"(1, ", b",)", b"()", b"\x01\x00", b"\x02\x00", b"\x03\x00"]


def numeric():
    rng = np.random.default_rng(3)
    yield "empty", times_blob([])
    yield "times", times_blob([0.0, 0.004, 0.008])
    yield "scalar", npy(np.float64(2.5))
    for order in "CF":
        for byteorder in "<>":
            for version in [(1, 0), (2, 0), (3, 0)]:
                yield (f"chunk-{order}{'le' if byteorder == '<' else 'be'}-v{version[0]}",
                       chunk_blob(rng.normal(size=(3, 4)), order, byteorder, version))
    yield "special", times_blob([np.nan, np.inf, -np.inf, -0.0, 5e-324])
    yield "three-d", npy(np.zeros((2, 1, 3)))
    yield "header-dquote", raw_npy('{"descr": "<f8", "fortran_order": False, "shape": (2,), }', b"\0" * 16)


def strings():
    yield "unicode", strings_blob(["go", "stop", "caf\u00e9 \U0001F600"])
    yield "bytes", strings_blob(["a", "bc"], kind="S")
    yield "column", strings_blob(["x", "y", "z"], shape=(3, 1))
    yield "row", strings_blob(["x", "y"], kind="S", shape=(1, 2))
    yield "empty", strings_blob([])
    yield "v2", strings_blob(["m1", "m2"], version=(2, 0))
    yield "v3", strings_blob(["\u00fc"], version=(3, 0))
    yield "short-data", raw_npy("{'descr': '<U4', 'fortran_order': False, 'shape': (5,), }", "ab".encode("utf-32-le"))
