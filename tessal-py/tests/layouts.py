"""The same row-major values in every memory layout a caller can hand over."""

import numpy as np


def layouts(x):
    """Yields (name, array) pairs that all hold the values of the 2D array x."""
    yield "C", np.ascontiguousarray(x)
    yield "F", np.asfortranarray(x)
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    yield "strided", wide[:, ::2]
    yield "reversed", np.ascontiguousarray(x[::-1, ::-1])[::-1, ::-1]
    raw = np.zeros(x.size * 8 + 1, dtype=np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, count=x.size, offset=1).reshape(x.shape)
    unaligned.setflags(write=True) if unaligned.flags.writeable else None
    raw[1:] = np.ascontiguousarray(x).view(np.uint8).ravel()
    assert not unaligned.flags.aligned and unaligned.flags.c_contiguous
    yield "unaligned", unaligned
