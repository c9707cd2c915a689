"""The layout of a numpydoc docstring, for checks of the summary and the sections that follow it."""

import re


def layout(doc):
    """(summary, parameter names, whether a Returns section follows) of a docstring whose Parameters
    section comes right after the summary; the summary is everything before that section."""
    summary, _, rest = doc.partition("\n\nParameters\n----------\n")
    parameters, found, returns = rest.partition("\n\nReturns\n-------\n")
    return summary, re.findall(r"^(\w+) : ", parameters, re.MULTILINE), bool(found and returns.strip())
