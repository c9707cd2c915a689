from _bdf import DICTIONARY, files as seeds  # noqa: F401
