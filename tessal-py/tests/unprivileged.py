"""The built module where a test's subprocess running as an unprivileged user can import it: the
build tree may sit below a folder that only its owner may enter."""

import contextlib
import os
import shutil
import tempfile

import tessal


@contextlib.contextmanager
def readable_module_folder():
    """A folder that any user can read, holding a copy of the built module; removed afterwards."""
    folder = tempfile.mkdtemp(prefix="tessal-nobody-")
    try:
        os.chmod(folder, 0o755)
        target = os.path.join(folder, os.path.basename(tessal.__file__))
        shutil.copyfile(tessal.__file__, target)
        os.chmod(target, 0o755)
        yield folder
    finally:
        shutil.rmtree(folder)
