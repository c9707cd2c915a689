"""Bringing the backend up and keeping it up: readiness failures, retries, crash loops, port re-pick."""
import signal


def spawn_times(run, name="backend"):
    return [t for t, text in list(run.lines) if f"QuillonDesk::process] spawned {name} pid=" in text]


def test_backend_exiting_before_ready_is_retried_with_the_default_backoff(qd):
    doc = qd.config(backend="exit:2", health={"request_timeout_ms": 100})
    del doc["restart"]  # the default back-off: 1000, 1700, 2890 ms ...
    run = qd.start(doc)
    last = 0
    for delay in (1000, 1700, 2890):
        i, _, _ = run.wait_line(r"WARN  QuillonDesk::supervisor\] backend readiness failed: backend exited before "
                                r"becoming ready: exit status: 2$", after=last, timeout=10)
        run.wait_line(r"INFO  QuillonDesk::process\] backend already exited with status=exit status: 2$", after=i)
        last, logged_at, _ = run.wait_line(rf"WARN  QuillonDesk::supervisor\] retrying backend startup in {delay} ms$",
                                           after=i, timeout=10)
        if delay != 2890:
            _, spawned_at, _ = run.wait_line("spawned backend", after=last, timeout=10)
            assert delay / 1000 - 0.01 <= spawned_at - logged_at < delay / 1000 + 1.0
    run.signal(signal.SIGTERM)  # during the 2890 ms wait
    _, stopped_at, _ = run.wait_line(r"INFO  QuillonDesk::supervisor\] shutdown signal received during backend startup$",
                                     after=last, timeout=2)
    assert run.wait() == 0
    assert len(qd.events("backend", "start")) == 3 and qd.events("frontend") == []


def test_backend_that_never_binds_times_out_and_is_stopped(qd):
    run = qd.start(qd.config(backend="never_bind", health={"startup_timeout_secs": 1}))
    i, _, _ = run.wait_line(r"WARN  QuillonDesk::supervisor\] backend readiness failed: backend did not become ready "
                            r"within 1s$", timeout=10)
    run.wait_line(r"retrying backend startup in 100 ms$", after=i)
    run.wait_line("spawned backend", after=i)
    assert qd.events("backend", "term")
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


def test_sigterm_while_probing_stops_the_backend_and_starts_no_frontend(qd):
    run = qd.start(qd.config(backend="silent"))
    qd.wait_event("backend", "bound")
    run.signal(signal.SIGTERM)
    run.wait_line(r"WARN  QuillonDesk::supervisor\] backend readiness failed: shutdown requested while waiting for "
                  r"backend readiness$", timeout=3)
    assert run.wait() == 0
    assert qd.events("backend", "term") and qd.events("frontend") == []
    assert "retrying" not in run.text()


def test_short_backend_runs_repick_the_port_every_fifth_failure(qd):
    # A generous request time-out: the first probe is answered however slowly the fake starts.
    run = qd.start(qd.config(backend="reply:0.1", restart={"initial_delay_ms": 100, "backoff_factor": 0.5},
                             health={"request_timeout_ms": 3000}))
    first_port = run.wait_line(r"launcher: ZMQ port = (\d+)")[2].group(1)
    i1, _, repick1 = run.wait_line(r"WARN  QuillonDesk::supervisor\] re-picking ZMQ port after 5 consecutive "
                                   r"short-lived backend runs: (\d+)$", timeout=30)
    i2, _, repick2 = run.wait_line(r"re-picking ZMQ port after 5 consecutive short-lived backend runs: (\d+)$",
                                   after=i1 + 1, timeout=30)
    qd.wait_event("backend", "start", count=11)
    run.signal(signal.SIGTERM)
    assert run.wait() == 0

    lines = [text for _, text in run.lines]
    exits_before = sum("backend exited unexpectedly (code=0)" in text for text in lines[:i1])
    exits_between = sum("backend exited unexpectedly (code=0)" in text for text in lines[i1:i2])
    assert (exits_before, exits_between) == (5, 5)  # the count starts again after a re-pick
    # Each exit is followed by the back-off of 100 ms (a factor below 1 counts as 1) and a new backend.
    exit_times = [t for t, text in run.lines if "backend exited unexpectedly" in text]
    starts = spawn_times(run)
    for exited in exit_times[:8]:
        following = min(t for t in starts if t > exited)
        assert 0.095 <= following - exited < 1.0

    frontends = qd.events("frontend", "start")
    assert [f["port"] for f in frontends] == [first_port, repick1.group(1), repick2.group(1)]
    assert [t["pid"] for t in qd.events("frontend", "term")][:1] == [frontends[0]["pid"]], run.text() + str(qd.events("frontend"))
    backend_ports = [b["port"] for b in qd.events("backend", "start")]
    assert backend_ports[:5] == [first_port] * 5
    assert backend_ports[5:10] == [repick1.group(1)] * 5
    assert backend_ports[10] == repick2.group(1)


def test_frontend_exit_during_a_backend_restart_is_handled_by_the_monitor(qd):
    run = qd.start(qd.config(backend="reply:0.2;never_bind", frontend="exit:5:1.5"))
    i, _, _ = run.wait_line(r"WARN  QuillonDesk::supervisor\] backend readiness failed: frontend exited while waiting "
                            r"for backend readiness$", timeout=10)
    j, _, _ = run.wait_line(r"INFO  QuillonDesk::supervisor\] frontend exited during backend restart; deferring to "
                            r"monitor loop$", after=i)
    run.wait_line(r"INFO  QuillonDesk::supervisor\] frontend exited \(code=5\)$", after=j)
    assert run.wait() == 5
    assert qd.events("backend", "term")[0]["pid"] == qd.events("backend", "start")[1]["pid"]


def test_restarted_frontend_gets_the_backend_retry_without_a_new_backoff(qd):
    doc = qd.config(backend="reply:0.2;never_bind", frontend="exit:5:1.5;run")
    doc["frontend"]["restart_on_crash"] = True
    run = qd.start(doc)
    j, _, _ = run.wait_line("frontend exited during backend restart; deferring to monitor loop", timeout=10)
    k, _, _ = run.wait_line(r"spawned frontend pid=", after=j)
    run.wait_line(r"spawned backend pid=", after=k)
    between = [text for _, text in run.lines[j:]]
    run.signal(signal.SIGTERM)
    assert run.wait() == 0
    assert not any("retrying backend startup" in text or "backend exited unexpectedly" in text
                   for text in between[: between.index(next(t for t in between if "spawned backend" in t))])
