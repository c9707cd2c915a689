from _fif import DICTIONARY, seeds  # noqa: F401
