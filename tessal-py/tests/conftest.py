import os
import subprocess
import sys

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide settings read once) and returns stdout."""

    def run(code, **env):
        full_env = dict(os.environ)
        full_env.update({k: str(v) for k, v in env.items()})
        done = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
