"""How the launcher ends: frontend exit codes, restarts of a crashed frontend, signals."""
import signal

import pytest


@pytest.mark.parametrize("mode, restart, status, code", [
    ("exit:3:0.2", False, "code=3", 3),
    ("kill:0.2", False, "terminated by signal", 1),
    ("exit:0:0.2", True, "code=0", 0),
    ("exit:0:0.2", False, "code=0", 0),
])
def test_frontend_exit_ends_the_launcher(qd, mode, restart, status, code):
    doc = qd.config(frontend=mode)
    doc["frontend"]["restart_on_crash"] = restart
    run = qd.start(doc)
    assert run.wait() == code
    text = run.text()
    assert f"INFO  QuillonDesk::supervisor] frontend exited ({status})" in text
    assert text.splitlines()[-1].endswith(f"INFO  QuillonDesk] QuillonDesk exiting with code={code}")
    assert len(qd.events("frontend", "start")) == 1
    assert qd.events("backend", "term")


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_signal_stops_frontend_then_backend(qd, number):
    run = qd.start(qd.config())
    qd.wait_event("frontend", "start")
    run.signal(number)
    run.wait_line(r"INFO  QuillonDesk::supervisor\] shutdown signal received; terminating children$")
    assert run.wait() == 0
    front_term, back_term = qd.events("frontend", "term")[0], qd.events("backend", "term")[0]
    assert front_term["t"] < back_term["t"]
    assert "QuillonDesk exiting with code=0" in run.text()


def test_frontend_crash_loop_backs_off_and_reports_the_flood(qd):
    doc = qd.config(frontend="exit:1", restart={"initial_delay_ms": 50, "backoff_factor": 2, "max_delay_ms": 800,
                                                "max_restarts_in_window": 3, "window_secs": 600})
    doc["frontend"]["restart_on_crash"] = True
    run = qd.start(doc)
    starts = qd.wait_event("frontend", "start", count=5, timeout=15)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    text = run.text()
    assert text.count("WARN  QuillonDesk::supervisor] frontend crashed (code=1); restart_on_crash=true \u2014 restarting") >= 4
    floods = text.count("ERROR QuillonDesk::supervisor] frontend restart flood detected (3 restarts in 600s); "
                        "continuing with max backoff")
    assert floods >= 2  # from the third crash on, every one
    # From each exit to the next start, on the children's own clock (the launcher's records can reach
    # this process late on a busy machine): the back-off of 50, 100, then the maximum of 800 ms.
    exits = qd.events("frontend", "exit")
    gaps = [start["t"] - exit["t"] for exit, start in zip(exits[:4], starts[1:5])]
    for gap, delay in zip(gaps, (0.05, 0.1, 0.8, 0.8)):
        assert delay <= gap < delay + 1.0, gaps
    assert starts[0]["port"] == starts[-1]["port"]
    assert len(qd.events("backend", "start")) == 1


def test_sigterm_during_a_long_backoff_ends_within_a_slice(qd):
    doc = qd.config(frontend="exit:1", restart={"initial_delay_ms": 30000})
    doc["frontend"]["restart_on_crash"] = True
    run = qd.start(doc)
    run.wait_line("frontend crashed")
    run.signal(signal.SIGTERM)
    run.wait_line("shutdown signal received; terminating children", timeout=3)
    assert run.wait() == 0
    assert len(qd.events("frontend", "start")) == 1
