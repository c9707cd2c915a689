"""One launcher per lock file."""
import signal
import subprocess

import pytest


def test_second_instance_is_refused_and_the_first_goes_on(qd):
    first = qd.start(qd.config())
    qd.wait_event("frontend", "start")
    code, _, err = qd.launch(qd.config())
    assert code == 1
    assert err.splitlines()[-1] == (f"QuillonDesk error: another launcher instance is already running "
                                    f"(pid={first.proc.pid}) ({qd.lock_file}): lock held")
    assert first.proc.poll() is None and "shutdown" not in first.text()
    assert qd.lock_file.read_text() == f"pid={first.proc.pid}\n"
    assert len(qd.events("backend", "start")) == 1
    assert subprocess.run(["flock", "-n", str(qd.lock_file), "true"]).returncode == 1

    first.signal(signal.SIGTERM)
    assert first.wait() == 0
    assert qd.lock_file.exists()
    assert subprocess.run(["flock", "-n", str(qd.lock_file), "true"]).returncode == 0
    again = qd.start(qd.config(frontend="exit:0"))
    assert again.wait() == 0
    assert qd.lock_file.read_text() == f"pid={again.proc.pid}\n"


@pytest.mark.parametrize("content, part", [("", ""), ("pid=  abc  \n", " (pid=abc)")])
def test_lock_held_by_another_program(qd, content, part):
    qd.lock_file.parent.mkdir(parents=True)
    qd.lock_file.write_text(content)
    holder = subprocess.Popen(["flock", "-n", "-o", str(qd.lock_file), "sh", "-c", "echo held; exec sleep 30"],
                              stdout=subprocess.PIPE, start_new_session=True)
    try:
        assert holder.stdout.readline() == b"held\n"
        code, _, err = qd.launch(qd.config())
        assert code == 1
        assert err.splitlines()[-1] == (f"QuillonDesk error: another launcher instance is already running{part} "
                                        f"({qd.lock_file}): lock held")
        assert qd.events("backend") == []
    finally:
        import os
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
