"""Harness of the launcher's end-to-end tests: runs the real QuillonDesk binary with an isolated cache
folder against the fake children of fakes/child.py, and ends every process group they recorded."""
import json
import os
import pathlib
import re
import signal
import subprocess
import threading
import time

import pytest

BINARY = os.environ.get("QUILLONDESK_BIN", "")
PYTHON = os.environ.get("QUILLONDESK_PYTHON", "/usr/bin/python3")
FAKE = str(pathlib.Path(__file__).parent / "fakes" / "child.py")
LINE = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (ERROR|WARN |INFO |DEBUG|TRACE) (\S+)\] (.*)$")


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{json.dumps(k)} = {toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(value)


def toml_text(sections):
    out = []
    for section, keys in sections.items():
        out.append(f"[{section}]")
        out.extend(f"{key} = {toml_value(value)}" for key, value in keys.items())
    return "\n".join(out) + "\n"


def process_states():
    """(pid, state, parent pid, process group) of every process that /proc still shows."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        yield int(entry.name), fields[0], int(fields[1]), int(fields[2])


def alive_in_group(pgid):
    """Processes of the group that are not zombies."""
    return [pid for pid, state, _, group in process_states() if state != "Z" and group == pgid]


class Run:
    """One launcher process: its stderr lines with their arrival times, its exit code."""

    def __init__(self, args, env, cwd, binary, pass_fds=()):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True,
                                     pass_fds=pass_fds)
        self.lines = []  # (monotonic time, text)
        self.stdout = b""
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read_err, daemon=True),
                        threading.Thread(target=self._read_out, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_err(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()

    def _read_out(self):
        self.stdout = self.proc.stdout.read()

    def wait_line(self, pattern, timeout=10.0, after=0):
        """The first line from index `after` on matching `pattern`: (index, time, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    found = regex.search(self.lines[i][1])
                    if found:
                        return i, self.lines[i][0], found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no line matching {pattern!r} within {timeout}s:\n" + self.text())
                self.cond.wait(remaining)

    def wait(self, timeout=20.0):
        code = self.proc.wait(timeout)
        for reader in self.readers:
            reader.join(5)
        return code

    def signal(self, number):
        self.proc.send_signal(number)

    def text(self):
        with self.cond:
            return "\n".join(text for _, text in self.lines)

    def messages(self):
        """(level, target, message) of every record line."""
        out = []
        for _, text in list(self.lines):
            found = LINE.match(text)
            if found:
                out.append((found.group(2).strip(), found.group(3), found.group(4)))
        return out


class Env:
    """A scratch folder with its cache folder, fake state folder and the launcher runs made in it."""

    def __init__(self, root):
        self.root = root
        self.cache = root / "cache"
        self.state = root / "state"
        self.state.mkdir()
        self.runs = []

    @property
    def log_file(self):
        return self.cache / "qldesk" / "launcher.log"

    @property
    def lock_file(self):
        return self.cache / "qldesk" / "QuillonDesk.lock"

    def program(self, role, modes="run", env=None, **keys):
        values = {"FAKE_STATE": str(self.state), "FAKE_MODES": modes}
        values.update(env or {})
        return {"command": PYTHON, "args": [FAKE, role], "env": values, **keys}

    def config(self, backend="reply", frontend="run", backend_env=None, frontend_env=None, **sections):
        """A launcher.toml with fast timings; keyword sections override or add keys."""
        doc = {
            "backend": self.program("backend", backend, backend_env),
            "frontend": self.program("frontend", frontend, frontend_env),
            "health": {"startup_timeout_secs": 5, "poll_interval_ms": 50, "request_timeout_ms": 200},
            "restart": {"initial_delay_ms": 100},
            "monitor": {"loop_interval_ms": 50},
        }
        for name, keys in sections.items():
            doc.setdefault(name, {}).update(keys)
        return doc

    def write(self, doc, name="launcher.toml"):
        path = self.root / name
        path.write_text(doc if isinstance(doc, str) else toml_text(doc))
        return path

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QLDESK_")}
        env["XDG_CACHE_HOME"] = str(self.cache)
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def start(self, doc=None, args=None, env=None, binary=None, cwd=None, pass_fds=()):
        if args is None:
            args = ["--config", str(self.write(doc if doc is not None else self.config()))]
        run = Run(args, self.environment(**(env or {})), cwd or self.root, binary or BINARY, pass_fds)
        self.runs.append(run)
        return run

    def launch(self, *args, **kwargs):
        """Runs the launcher to its end: (exit code, stdout bytes, stderr text)."""
        run = self.start(*args, **kwargs)
        code = run.wait()
        return code, run.stdout, run.text()

    def events(self, role, event=None):
        path = self.state / f"{role}.jsonl"
        if not path.exists():
            return []
        records = [json.loads(line) for line in path.read_text().splitlines()]
        return [r for r in records if event is None or r["event"] == event]

    def wait_event(self, role, event, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(role, event)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"{role}: fewer than {count} {event!r} events: {self.events(role)}")
            time.sleep(0.02)

    def groups(self):
        return {r["pgid"] for role in ("backend", "frontend") for r in self.events(role, "start")}


@pytest.fixture
def qd(tmp_path):
    if not BINARY:
        pytest.skip("QUILLONDESK_BIN is not set (run through ctest)")
    env = Env(tmp_path)
    yield env
    # Whatever happened, no launcher and no child group outlives the test.
    exited_by_itself = []
    for run in env.runs:
        if run.proc.poll() is None:
            try:
                os.killpg(run.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            run.proc.wait(10)
        else:
            exited_by_itself.append(run)
    leftovers = {pgid: alive_in_group(pgid) for pgid in env.groups()}
    for pgid in leftovers:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if env.runs and all(run in exited_by_itself for run in env.runs):
        assert not any(leftovers.values()), f"children left behind by the launcher: {leftovers}"
