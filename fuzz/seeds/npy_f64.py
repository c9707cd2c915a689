from _npy import DICTIONARY, numeric, strings  # noqa: F401


def seeds():
    yield from numeric()
    yield from (("s-" + name, data) for name, data in strings())
