"""launcher.toml documents, and after a NUL byte the launcher.dev.toml overlay: the launcher tests' own
configurations (through their TOML writer), the example product's, and the forms the reader accepts."""
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The launcher tests' harness, loaded by path: the module tests have a conftest of their own.
_spec = importlib.util.spec_from_file_location("launcher_harness", ROOT / "launcher" / "tests" / "conftest.py")
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)
toml_text = _harness.toml_text

DICTIONARY = [b"[backend]", b"[frontend]", b"[health]", b"[restart]", b"[monitor]", b"[logging]",
              b"[instance]", b"command", b"args", b"cwd", b"env", b"restart_on_crash", b"required",
              b"startup_timeout_secs", b"poll_interval_ms", b"request_timeout_ms", b"initial_delay_ms",
              b"max_delay_ms", b"backoff_factor", b"max_restarts_in_window", b"window_secs",
              b"loop_interval_ms", b"level", b"child_log_dir", b"lock_file", b"${EXE_DIR}", b"${EXE_EXT}",
              b"${CWD}", b"${CACHE_DIR}", b'"""', b"'''", b" = ", b"\x00"]


def program(role, **keys):
    return {"command": "/usr/bin/python3", "args": ["fakes/child.py", role], "env": {"FAKE_MODES": "run"}, **keys}


def test_config(**sections):
    doc = {"backend": program("backend"), "frontend": program("frontend"),
           "health": {"startup_timeout_secs": 5, "poll_interval_ms": 50, "request_timeout_ms": 200},
           "restart": {"initial_delay_ms": 100}, "monitor": {"loop_interval_ms": 50}}
    for name, keys in sections.items():
        doc.setdefault(name, {}).update(keys)
    return toml_text(doc)


PROGRAMS = 'backend = ["be", ["-a"], "/w"]\nfrontend = ["fe", [], "", { A = "1" }, true]\n'

DOCUMENTS = {
    "tests": test_config(),
    "tests-logging": test_config(logging={"level": "Debug", "child_log_dir": "logs/deep"},
                                 instance={"lock_file": "${CACHE_DIR}/qldesk/x.lock"}),
    "tests-restart": test_config(restart={"backoff_factor": 2, "max_restarts_in_window": 3, "window_secs": 600}),
    "positional": PROGRAMS + "health = [false, 1, 2, 3]\nrestart = [1, 2, 1.5, 4, 5]\nmonitor = [250]\n",
    "dotted-inline": PROGRAMS + "monitor.loop_interval_ms = 7\nlogging = { level = \"warn\" }\n",
    "strings": ('[backend]\ncommand = """\\\n   ${EXE_DIR}/be"""\nargs = [\'\'\'raw\\n\'\'\', "caf\\u00e9"]\n'
                '[frontend]\ncommand = \'./fe\'\ncwd = "."\nenv = { "A B" = "${CWD}" }  # comment\n'),
    "numbers": PROGRAMS + "[restart]\ninitial_delay_ms = 0x10\nmax_delay_ms = 0o17\nwindow_secs = 0b11\n"
                          "backoff_factor = -inf\n[health]\nrequest_timeout_ms = -2147483648\n",
    "non-ascii": PROGRAMS + "[monitor]\nloop_interval_ms =\u30001\n",
    "empty": "",
}


def seeds():
    for name, text in DOCUMENTS.items():
        yield name, text.encode()
    example = (ROOT / "examples" / "launcher.toml.in").read_text()
    yield "example", example.replace("@Python3_EXECUTABLE@", "/usr/bin/python3").encode()
    yield "dev-overlay", (DOCUMENTS["tests"] + "\0" + '[frontend]\nenv = { B = "3" }\nargs = []\n').encode()
    yield "dev-overlay-only-sections", b"[backend]\n\0" + PROGRAMS.encode() + b"[restart]\nwindow_secs = 1\n"
