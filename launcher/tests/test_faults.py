"""Faults around the launcher: short-lived children, a flooding backend, signals in every phase of
start-up, a log folder that cannot be used, launchers racing for the lock, and what children inherit."""
import os
import pathlib
import signal
import time

import pytest

from conftest import process_states, toml_text


def zombies_of(pid):
    """Children of `pid` that have ended and not been reaped."""
    return [child for child, state, parent, _ in process_states() if state == "Z" and parent == pid]


def test_children_that_fork_and_exit_at_once_are_reaped(qd):
    doc = qd.config(backend="fork_exit:0", frontend="fork_exit:1", health={"required": False},
                    restart={"initial_delay_ms": 50, "max_delay_ms": 50, "backoff_factor": 1.0,
                             "max_restarts_in_window": 100000})
    doc["frontend"]["restart_on_crash"] = True
    run = qd.start(doc)
    first_seen = {}
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        now = time.monotonic()
        for pid in zombies_of(run.proc.pid):
            first_seen.setdefault(pid, now)
            assert now - first_seen[pid] < 1.0, f"zombie {pid} of the launcher was not reaped"
        time.sleep(0.02)
    assert len(qd.events("backend", "start")) >= 5 and len(qd.events("frontend", "start")) >= 5
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert "backend exited unexpectedly (code=0)" in run.text() and "frontend crashed (code=1)" in run.text()


@pytest.mark.parametrize("child_logs", [True, False])
def test_backend_flooding_its_output_leaves_the_launcher_responsive(qd, child_logs):
    logs = {"child_log_dir": "logs"} if child_logs else {}
    run = qd.start(qd.config(backend="flood:4", logging=logs))
    qd.wait_event("backend", "flooded", timeout=30)
    qd.wait_event("frontend", "start", timeout=30)
    run.signal(signal.SIGTERM)
    _, asked, _ = run.wait_line("shutdown signal received; terminating children")
    assert run.wait() == 0
    assert qd.events("backend", "term") and qd.events("frontend", "term")
    assert "x" * 1023 not in qd.log_file.read_text()  # the launcher's own log never copies a child's output
    if child_logs:
        backend_log = qd.root / "logs" / "backend.log"
        assert backend_log.stat().st_size >= 8 * 1024 * 1024
        code, _, err = qd.launch(qd.config(backend="reply", frontend="exit:0", logging=logs))
        assert code == 0
        assert f"child log {backend_log} exceeds 5242880 bytes; truncating" in err
        assert backend_log.stat().st_size < 1024 * 1024


def blocked_in_config(qd):
    """A launcher whose configuration is a FIFO nobody writes: it waits before the lock is taken."""
    fifo = qd.root / "launcher.toml"
    os.mkfifo(fifo)
    run = qd.start(args=["--config", str(fifo)])
    deadline = time.monotonic() + 10
    while pathlib.Path(f"/proc/{run.proc.pid}/wchan").read_text() != "wait_for_partner":  # opening the FIFO
        assert time.monotonic() < deadline, "the launcher never reached its configuration"
        time.sleep(0.02)
    return run


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_signal_before_the_lock_ends_the_launcher_with_nothing_left(qd, number):
    run = blocked_in_config(qd)
    run.signal(number)
    assert run.wait(5) == -number  # no handler yet: the signal's default action, nothing was started
    assert not qd.lock_file.exists() and qd.events("backend") == []
    (qd.root / "launcher.toml").unlink()
    assert qd.launch(qd.config(frontend="exit:0"))[0] == 0


def signal_and_time_the_end(run, number):
    sent = time.monotonic()
    run.signal(number)
    code = run.wait()
    return code, time.monotonic() - sent


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_signal_while_probing(qd, number):
    run = qd.start(qd.config(backend="silent", health={"request_timeout_ms": 300}))
    qd.wait_event("backend", "bound")
    code, took = signal_and_time_the_end(run, number)
    assert code == 0 and took < 3
    assert "backend readiness failed: shutdown requested while waiting for backend readiness" in run.text()
    assert "shutdown signal received during backend startup" in run.text()
    assert qd.events("backend", "term") and qd.events("frontend") == []


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_the_readiness_backoff(qd, number):
    run = qd.start(qd.config(backend="exit:2", restart={"initial_delay_ms": 30000}))
    run.wait_line("retrying backend startup in 30000 ms")
    code, took = signal_and_time_the_end(run, number)
    assert code == 0 and took < 1.5
    assert run.text().splitlines()[-2].endswith("shutdown signal received during backend startup")
    assert len(qd.events("backend", "start")) == 1 and qd.events("frontend") == []


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT])
def test_signal_during_a_backend_restart_backoff(qd, number):
    run = qd.start(qd.config(backend="reply:0.2;reply", restart={"initial_delay_ms": 30000}))
    run.wait_line("backend exited unexpectedly")
    code, took = signal_and_time_the_end(run, number)
    assert code == 0 and took < 1.5
    assert "shutdown signal received; terminating children" in run.text()
    assert len(qd.events("backend", "start")) == 1 and qd.events("frontend", "term")


def fatal_free_run(qd, prepare):
    doc = qd.config(frontend="exit:0", instance={"lock_file": str(qd.root / "launcher.lock")})
    prepare()
    code, _, err = qd.launch(doc)
    assert code == 0, err
    for text in ("QuillonDesk 3.0.0 starting with profile=Packaged", "spawned backend", "backend is ready",
                 "frontend exited (code=0)", "QuillonDesk exiting with code=0"):
        assert text in err
    return err


def test_log_folder_that_cannot_be_made_leaves_standard_error(qd):
    fatal_free_run(qd, lambda: qd.cache.write_text("a file where the cache folder should be"))
    assert qd.cache.read_text() == "a file where the cache folder should be"


def test_log_file_that_cannot_be_opened_leaves_standard_error(qd):
    fatal_free_run(qd, lambda: qd.log_file.mkdir(parents=True))
    assert qd.log_file.is_dir()


def test_full_log_device_leaves_standard_error(qd):
    def full():
        qd.log_file.parent.mkdir(parents=True)
        qd.log_file.symlink_to("/dev/full")
    fatal_free_run(qd, full)


def test_launchers_racing_for_the_lock_exactly_one_wins(qd):
    text = qd.config(frontend="run")
    earlier = []
    for round_number in range(3):
        fifos = []
        for i in range(5):
            fifo = qd.root / f"race-{round_number}-{i}.toml"
            os.mkfifo(fifo)
            fifos.append(fifo)
        runs = [qd.start(args=["--config", str(fifo)]) for fifo in fifos]
        # Each launcher waits in its configuration; all are let go at once.
        writers = [os.open(fifo, os.O_WRONLY) for fifo in fifos]
        data = toml_text(text).encode()
        for fd in writers:
            os.write(fd, data)
        for fd in writers:
            os.close(fd)
        deadline = time.monotonic() + 20
        while sum(run.proc.poll() is not None for run in runs) < len(runs) - 1:
            assert time.monotonic() < deadline, [run.text() for run in runs]
            time.sleep(0.05)
        running = [run for run in runs if run.proc.poll() is None]
        assert len(running) == 1, [run.text() for run in runs]
        winner = running[0]
        for run in runs:
            if run is winner:
                continue
            assert run.wait() == 1
            last = run.text().splitlines()[-1]
            assert last.startswith("QuillonDesk error: another launcher instance is already running") and \
                last.endswith(f"({qd.lock_file}): lock held"), last
            # The holder's pid when it was written already; the previous holder's until the winner rewrites it.
            assert "(pid=" not in last or any(f"(pid={pid})" in last for pid in [winner.proc.pid, *earlier]), last
            assert "spawned" not in run.text()
        winner.wait_line("spawned frontend")
        winner.signal(signal.SIGTERM)
        assert winner.wait() == 0
        earlier.append(winner.proc.pid)
    assert len(qd.events("backend", "start")) == 3


@pytest.mark.parametrize("child_logs", [True, False])
def test_children_see_only_the_standard_descriptors(qd, child_logs):
    inherited = os.open(os.devnull, os.O_RDONLY)  # a descriptor the launcher itself inherits
    try:
        logs = {"child_log_dir": "logs"} if child_logs else {}
        run = qd.start(qd.config(backend="reply:0.3;reply", logging=logs), pass_fds=(inherited,))
        qd.wait_event("backend", "start", count=2, timeout=15)  # the restart too, with launcher.log open
        run.signal(signal.SIGTERM)
        assert run.wait() == 0
    finally:
        os.close(inherited)
    for start in qd.events("backend", "start") + qd.events("frontend", "start"):
        assert start["fds"] == [0, 1, 2], start
