"""Stand-in for the launcher's children in the end-to-end tests.

Usage: child.py backend|frontend. FAKE_STATE names a folder; every event is appended as one JSON line to
<role>.jsonl there (start with pid, process group, port and selected environment; request; term; ...).
FAKE_MODES is a ";"-separated list of behaviours, one per start of this role, the last one repeated:

  reply[:T]        bind a REP socket to QLDESK_ZMQ_PORT and answer; with T, exit 0 T seconds after the first reply
  flood:M          write M MiB to standard output and M MiB to standard error, record "flooded", then as reply
  fork_exit:N      fork a grandchild that exits at once, reap it, then exit with code N
  silent           bind but never answer
  never_bind       never bind
  exit:N[:T]       exit with code N (after T seconds)
  kill[:T]         SIGKILL itself (after T seconds)
  run              run until SIGTERM
  after_backend:N  wait until the backend has recorded its start, then exit with code N
  ignore_term:M    ignore SIGTERM, start a grandchild in the same process group, then behave as mode M

FAKE_REPLY is the reply frame: "json" (default), "empty" or "binary". FAKE_SHOW lists extra variables to record.
The start event also lists the descriptors that the process found open ("fds").
"""
import os
import signal
import sys
import time

# The handler comes first: a SIGTERM during the rest of the start-up is recorded like any other.
_TERM_SEEN = []
signal.signal(signal.SIGTERM, lambda *_: _TERM_SEEN.append(True))


def open_descriptors():
    """The descriptors open in this process, found without opening one."""
    found = []
    for fd in range(1024):
        try:
            os.fstat(fd)
        except OSError:
            continue
        found.append(fd)
    return found


_FDS = open_descriptors()  # before anything else opens a file

import json  # noqa: E402
import subprocess  # noqa: E402

ROLE = sys.argv[1]
STATE = os.environ["FAKE_STATE"]
LOG = os.path.join(STATE, ROLE + ".jsonl")


def record(event, **fields):
    fields.update(event=event, role=ROLE, pid=os.getpid(), t=time.monotonic())
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(fields) + "\n").encode())
    os.close(fd)


def starts_so_far():
    try:
        with open(LOG) as f:
            return sum(1 for line in f if '"event": "start"' in line)
    except FileNotFoundError:
        return 0


def open_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def on_term(ignore):
    def handler(*_):
        record("term")
        if not ignore:
            os._exit(0)
    return handler


def serve(reply_after_exit, silent):
    import zmq

    context = zmq.Context()
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    socket.bind("tcp://127.0.0.1:%d" % int(os.environ["QLDESK_ZMQ_PORT"]))
    record("bound")
    replied_at = None
    while True:
        if replied_at is not None and reply_after_exit is not None and time.monotonic() - replied_at >= reply_after_exit:
            record("exit", code=0)
            os._exit(0)
        if silent or not socket.poll(20):
            time.sleep(0.02)
            continue
        request = socket.recv()
        record("request", data=request.hex())
        kind = os.environ.get("FAKE_REPLY", "json")
        socket.send({"json": b'{"ok":true}', "empty": b"", "binary": b"\xff\x00\xfe"}[kind])
        if replied_at is None:
            replied_at = time.monotonic()


def main():
    modes = os.environ.get("FAKE_MODES", "run").split(";")
    mode = modes[min(starts_so_far(), len(modes) - 1)]
    name, *params = mode.split(":")
    ignore = name == "ignore_term"
    signal.signal(signal.SIGTERM, on_term(ignore))
    if _TERM_SEEN:
        on_term(ignore)()
    shown = {k: os.environ.get(k) for k in os.environ.get("FAKE_SHOW", "").split(",") if k}
    record("start", mode=mode, pgid=os.getpgid(0), port=os.environ.get("QLDESK_ZMQ_PORT"), cwd=os.getcwd(),
           stdin=os.readlink("/proc/self/fd/0"), env=shown, stdin_eof=(os.read(0, 1) == b""), fds=_FDS)
    if ignore:
        grandchild = subprocess.Popen(["sleep", "60"])
        record("grandchild", gpid=grandchild.pid)
        name, *params = params if params else ["run"]
    if name == "flood":
        line = b"x" * 1023 + b"\n"
        for _ in range(int(params[0]) * 16):
            for fd in (1, 2):
                os.write(fd, line * 64)
        record("flooded")
        serve(None, silent=False)
    if name == "fork_exit":
        grandchild = os.fork()
        if grandchild == 0:
            os._exit(0)
        os.waitpid(grandchild, 0)  # its zombie is this process's own to reap, not the launcher's
        os._exit(int(params[0]))
    if name == "reply":
        serve(float(params[0]) if params else None, silent=False)
    elif name == "silent":
        serve(None, silent=True)
    elif name in ("exit", "kill"):
        if len(params) > (1 if name == "exit" else 0):
            time.sleep(float(params[-1]))
        record(name)
        if name == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        os._exit(int(params[0]))
    if name == "after_backend":
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and '"event": "start"' not in open_text(os.path.join(STATE, "backend.jsonl")):
            time.sleep(0.02)
        os._exit(int(params[0]))
    while True:  # run, never_bind
        time.sleep(0.05)


if __name__ == "__main__":
    main()
