from _npy import DICTIONARY, numeric, strings  # noqa: F401


def seeds():
    yield from strings()
    yield from (("f-" + name, data) for name, data in numeric())
