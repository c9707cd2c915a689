"""Child processes: stopping a child that ignores SIGTERM, child log files."""
import os
import signal

from conftest import PYTHON, FAKE, alive_in_group

MIB5 = 5 * 1024 * 1024


def test_child_ignoring_sigterm_gets_sigkill_after_the_grace(qd):
    run = qd.start(qd.config(frontend="ignore_term:run"))
    grandchild = qd.wait_event("frontend", "grandchild")[0]["gpid"]
    frontend = qd.events("frontend", "start")[0]
    run.signal(signal.SIGTERM)
    _, shutdown_at, _ = run.wait_line("shutdown signal received; terminating children")
    _, killed_at, _ = run.wait_line(rf"WARN  QuillonDesk::process\] frontend pid={frontend['pid']} did not exit after "
                                    r"SIGTERM; sending SIGKILL to process group$", timeout=10)
    assert run.wait() == 0
    assert 2.9 <= killed_at - shutdown_at < 5.0
    assert qd.events("frontend", "term")  # SIGTERM came first
    assert alive_in_group(frontend["pgid"]) == []
    assert not os.path.exists(f"/proc/{grandchild}") or open(f"/proc/{grandchild}/stat").read().split(") ")[1][0] == "Z"


def test_child_logs_hold_both_streams_and_are_truncated_above_five_mib(qd):
    logs = qd.root / "logs" / "deep"
    doc = qd.config(logging={"child_log_dir": "logs/deep"})
    doc["frontend"] = {"command": "/bin/sh",
                       "args": ["-c", f"grep SigIgn /proc/self/status; echo to-stderr >&2; exec {PYTHON} {FAKE} frontend"],
                       "env": {"FAKE_STATE": str(qd.state), "FAKE_MODES": "exit:0"}}
    code, _, err = qd.launch(doc)
    assert code == 0, err
    text = (logs / "frontend.log").read_text()
    ignored = int(text.split("SigIgn:")[1].split()[0], 16)
    assert ignored & (1 << (signal.SIGPIPE - 1)) == 0  # the launcher ignores SIGPIPE, its children do not
    assert "to-stderr\n" in text
    assert (logs / "backend.log").exists()

    (logs / "backend.log").write_bytes(b"b" * (MIB5 + 1))
    (logs / "frontend.log").write_bytes(b"f" * MIB5)
    code, _, err = qd.launch(doc)
    assert code == 0
    assert f"INFO  QuillonDesk::process] child log {logs}/backend.log exceeds 5242880 bytes; truncating" in err
    assert "frontend.log exceeds" not in err
    assert (logs / "backend.log").stat().st_size < 100
    assert (logs / "frontend.log").stat().st_size > MIB5


def test_unusable_child_log_folder_only_warns(qd):
    (qd.root / "regular").write_text("")
    code, _, err = qd.launch(qd.config(frontend="exit:0", logging={"child_log_dir": str(qd.root / "regular/logs")}))
    assert code == 0
    for name in ("backend", "frontend"):
        assert (f"WARN  QuillonDesk::process] could not open child log file for {name}; inheriting std streams: "
                f"failed to create child log dir {qd.root}/regular/logs") in err
