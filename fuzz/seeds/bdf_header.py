"""Header field texts and whole headers of the tests' BDF builder (the target also reads its input as a run
of header fields), and trigger codes."""
from _bdf import DICTIONARY, files  # noqa: F401

FIELDS = ["0", "+7", "00000256", "18446744073709551615", "18446744073709551616", "-1", "+", "", " 12 ", "1.5e3",
          "-0.0", ".5", "5.", "1e", "1e400", "-1e-400", "4.9e-324", "INFINITY", "-inf", "NaN", "0x10", "1_0"]


def seeds():
    for i, text in enumerate(FIELDS):
        yield f"field-{i}", text.encode("ascii")
    for name, data in files():
        if name in ("status", "scaling", "float-fields", "unequal-spr", "never-closed", "non-ascii"):
            yield "header-" + name, data[8:]
