"""A normal start: port, readiness request, process groups, standard input, and what changes it."""
import json
import os
import signal

import pytest

REQUEST = json.dumps({"command": "commands", "description": "get all possible commands", "level": "info",
                      "message": "", "source": "QuillonDesk"}, sort_keys=True, separators=(",", ":")).encode()


def test_normal_start(qd):
    run = qd.start(qd.config())
    _, _, port = run.wait_line(r"INFO  QuillonDesk::supervisor\] launcher: ZMQ port = (\d+)$")
    i, _, spawned = run.wait_line(r"INFO  QuillonDesk::process\] spawned backend pid=(\d+) cmd=(\S+) args=\[(.*)\]$")
    j, _, _ = run.wait_line(r"INFO  QuillonDesk::supervisor\] backend is ready$", after=i)
    k, _, front = run.wait_line(r"INFO  QuillonDesk::process\] spawned frontend pid=(\d+) ", after=j)
    qd.wait_event("frontend", "start")
    port = port.group(1)
    backend, frontend = qd.events("backend", "start")[0], qd.events("frontend", "start")[0]
    assert spawned.group(3) == f'"{os.path.dirname(__file__)}/fakes/child.py", "backend"'
    assert (backend["pid"], frontend["pid"]) == (int(spawned.group(1)), int(front.group(1)))
    for child in (backend, frontend):
        assert child["port"] == port
        assert child["pgid"] == child["pid"]
        assert child["stdin"] == "/dev/null" and child["stdin_eof"]
    assert bytes.fromhex(qd.events("backend", "request")[0]["data"]) == REQUEST
    assert "QuillonDesk 3.0.0 starting with profile=Packaged" in run.lines[0][1]
    assert qd.lock_file.read_text() == f"pid={run.proc.pid}\n"
    run.signal(signal.SIGTERM)
    assert run.wait() == 0


@pytest.mark.parametrize("reply", ["empty", "binary"])
def test_any_reply_frame_means_ready(qd, reply):
    run = qd.start(qd.config(backend_env={"FAKE_REPLY": reply}, frontend="exit:0"))
    run.wait_line("backend is ready")
    assert run.wait() == 0


def test_probe_can_be_switched_off(qd):
    run = qd.start(qd.config(backend="never_bind", frontend="exit:0", health={"required": False}))
    assert run.wait() == 0
    assert "WARN  QuillonDesk::supervisor] health.required=false; skipping backend readiness probe in this profile" \
        in run.text()
    assert qd.events("backend", "request") == [] and qd.events("frontend", "start")


@pytest.mark.parametrize("value, valid", [
    ("+5555", "5555"), ("05555", "5555"), ("65536", None), ("", None), (" 1", None), ("-1", None), ("0", None),
])
def test_configured_port_validity(qd, value, valid):
    run = qd.start(qd.config(backend="run", frontend="after_backend:0", backend_env={"QLDESK_ZMQ_PORT": value},
                             health={"required": False}))
    assert run.wait() == 0
    backend, frontend = qd.events("backend", "start")[0], qd.events("frontend", "start")[0]
    warning = f'[backend.env] QLDESK_ZMQ_PORT={json.dumps(value)} is not a valid port; using pre-picked'
    if valid:
        assert backend["port"] == value  # a valid value reaches the backend as written
        assert frontend["port"] == valid and warning not in run.text()
    else:
        picked = run.wait_line(r"launcher: ZMQ port = (\d+)")[2].group(1)
        assert run.text().count(f"{warning} {picked}") == 1
        assert backend["port"] == frontend["port"] == picked != "0"


def test_invalid_configured_port_still_gives_a_ready_backend(qd):
    """The backend listens on the picked port when its configured one is no port, so the probe finds it."""
    run = qd.start(qd.config(frontend="exit:0", backend_env={"QLDESK_ZMQ_PORT": "0"}))
    picked = run.wait_line(r"launcher: ZMQ port = (\d+)")[2].group(1)
    run.wait_line(r"INFO  QuillonDesk::supervisor\] backend is ready$")
    assert run.wait() == 0
    assert f'QLDESK_ZMQ_PORT="0" is not a valid port; using pre-picked {picked}' in run.text()
    assert len(qd.events("backend", "start")) == 1 and qd.events("backend", "request")
    assert qd.events("backend", "start")[0]["port"] == qd.events("frontend", "start")[0]["port"] == picked
    assert "readiness failed" not in run.text()


def test_configured_frontend_port_is_replaced(qd):
    run = qd.start(qd.config(frontend="exit:0", frontend_env={"QLDESK_ZMQ_PORT": "1"}))
    assert run.wait() == 0
    assert qd.events("frontend", "start")[0]["port"] == qd.events("backend", "start")[0]["port"] != "1"


def test_bare_command_is_found_along_the_configured_path(qd):
    tool_dir = qd.root / "tools"
    tool_dir.mkdir()
    tool = tool_dir / "qldesk-fake-frontend"
    tool.write_text(f"#!/bin/sh\nexec {os.environ.get('QUILLONDESK_PYTHON', '/usr/bin/python3')} "
                    f"{os.path.dirname(__file__)}/fakes/child.py frontend\n")
    tool.chmod(0o755)
    doc = qd.config(frontend="exit:0")
    doc["frontend"]["command"] = "qldesk-fake-frontend"
    doc["frontend"]["env"]["PATH"] = f"{tool_dir}:/usr/bin:/bin"
    assert qd.launch(doc)[0] == 0
    assert qd.events("frontend", "start")

    doc["backend"]["command"] = "nosuch"
    code, _, err = qd.launch(doc)
    assert code == 1
    assert err.splitlines()[-1] == ("QuillonDesk error: failed to start backend at launcher startup: "
                                    "failed to spawn backend: nosuch: No such file or directory (os error 2)")


def test_frontend_start_failure_stops_the_backend(qd):
    doc = qd.config()
    doc["frontend"]["cwd"] = str(qd.root / "missing")
    code, _, err = qd.launch(doc)
    assert code == 1
    assert err.splitlines()[-1].startswith("QuillonDesk error: failed to start frontend: failed to spawn frontend: ")
    assert qd.events("backend", "term")
