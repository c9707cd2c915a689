"""The program as far as start-up goes: command line, fatal path, configuration errors, logging."""
import os
import re
import shutil

import pytest

from conftest import BINARY, LINE

HELP = (
    b"QuillonDesk 3.0.0\n"
    b"\n"
    b"USAGE:\n"
    b"  QuillonDesk [--profile dev|packaged] [--dev] [--config <path>]\n"
    b"\n"
    b"OPTIONS:\n"
    b"  --dev               Shortcut for --profile dev\n"
    b"  --profile <name>    Profile to run (dev|packaged), default packaged\n"
    b"  --config <path>     Path to launcher.toml (default: <exe_dir>/config/launcher.toml)\n"
    b"  -V, --version       Print version and exit\n"
    b"  -h, --help          Show this help\n"
    b"\n"
)


@pytest.mark.parametrize("args, out", [
    (["-V"], b"QuillonDesk 3.0.0\n"),
    (["--version", "--bogus"], b"QuillonDesk 3.0.0\n"),
    (["-h"], HELP),
    (["--help", "x"], HELP),
    (["--dev", "--config", "nowhere.toml", "--help"], HELP),
])
def test_help_and_version_print_exactly_and_read_nothing(qd, args, out):
    code, stdout, err = qd.launch(args=args)
    assert (code, stdout, err) == (0, out, "")
    assert qd.log_file.exists()
    assert not qd.lock_file.exists()


@pytest.mark.parametrize("args, chain", [
    (["--verbose"], "unknown argument: --verbose"),
    (["x", "--help"], "unknown argument: x"),
    (["--config=x.toml"], "unknown argument: --config=x.toml"),
    (["--profile"], "--profile expects one value: dev|packaged"),
    (["--profile", "DEV"], "invalid profile 'DEV', expected dev|packaged"),
    (["--config"], "--config expects a file path"),
    (["--bogus", "-V"], "unknown argument: --bogus"),
])
def test_bad_arguments_take_the_fatal_path(qd, args, chain):
    code, stdout, err = qd.launch(args=args)
    full = "failed to parse launcher arguments: " + chain
    assert (code, stdout) == (1, b"")
    lines = err.splitlines()
    assert len(lines) == 2
    assert LINE.match(lines[0]).groups()[1:] == ("ERROR", "QuillonDesk", "fatal: " + full)
    assert lines[1] == "QuillonDesk error: " + full
    log = qd.log_file.read_text()
    assert log == lines[0] + "\n"  # the extra line goes to standard error only


def test_config_dev_is_a_file_named_dev(qd):
    code, _, err = qd.launch(args=["--config", "--dev"])
    assert code == 1
    assert err.splitlines()[-1] == "QuillonDesk error: failed to read launcher config --dev: " \
                                   "No such file or directory (os error 2)"


def config_cases(qd):
    base = qd.config()
    missing_fe = qd.config()
    missing_fe["frontend"]["command"] = "/nonexistent/fe"
    return [
        ("", "missing [backend] section in launcher config"),
        ("[monitor]\nloop_ms = 1\n", "invalid launcher config {p}: unknown key `loop_ms` in [monitor] at line 2, column 1"),
        ("[monitor]\nloop_interval_ms = 400.0\n", "invalid launcher config {p}: invalid value for `loop_interval_ms` in "
                                                 "[monitor]: expected a non-negative integer, found a float at line 2, column 20"),
        ("[health]\nrequest_timeout_ms = 2147483648\n", "invalid launcher config {p}: invalid value for "
         "`request_timeout_ms` in [health]: expected a 32-bit integer, found 2147483648, which is out of range "
         "at line 2, column 22"),
        (dict(base, monitor={"loop_interval_ms": 0}, restart={"max_restarts_in_window": 0}),
         "monitor.loop_interval_ms must be > 0 (0 busy-loops the supervisor)"),
        ("[backend]\n[frontend]\n", "missing [backend].command in launcher config"),
        (missing_fe, "command path does not exist: /nonexistent/fe"),
    ]


def test_configuration_errors_are_fatal_before_any_child(qd):
    for doc, chain in config_cases(qd):
        path = qd.write(doc)
        code, _, err = qd.launch(args=["--config", str(path)])
        expected = "QuillonDesk error: " + chain.format(p=path)
        assert code == 1, err
        assert err.splitlines()[-1] == expected
        assert qd.events("backend") == [] and not qd.lock_file.exists()
        last_record = qd.log_file.read_text().splitlines()[-1]
        assert LINE.match(last_record).groups()[1:] == ("ERROR", "QuillonDesk", "fatal: " + chain.format(p=path))


def test_overlay_only_counts_in_dev(qd):
    doc = qd.config(frontend="exit:0")
    (qd.root / "launcher.dev.toml").write_text("nonsense = 1\n")
    code, _, err = qd.launch(doc)
    assert code == 0, err
    code, _, err = qd.launch(doc, args=["--dev", "--config", str(qd.root / "launcher.toml")])
    assert code == 1
    assert err.splitlines()[-1] == (f"QuillonDesk error: invalid dev launcher config {qd.root}/launcher.dev.toml: "
                                    "unknown section `nonsense` at line 1, column 1")
    (qd.root / "launcher.dev.toml").unlink()
    (qd.root / "launcher.dev.toml").mkdir()
    code, _, err = qd.launch(doc, args=["--dev", "--config", str(qd.root / "launcher.toml")])
    assert err.splitlines()[-1] == (f"QuillonDesk error: failed to read dev launcher config {qd.root}/launcher.dev.toml: "
                                    "Is a directory (os error 21)")


def test_dev_overlay_env_reaches_the_frontend(qd):
    doc = qd.config(frontend="exit:0", frontend_env={"A": "1", "B": "2", "FAKE_SHOW": "A,B"})
    qd.write(doc)
    (qd.root / "launcher.dev.toml").write_text('[frontend]\nenv = { B = "3" }\n')
    code, _, err = qd.launch(args=["--dev", "--config", str(qd.root / "launcher.toml")])
    assert code == 0, err
    assert "QuillonDesk 3.0.0 starting with profile=Dev" in err
    assert qd.events("frontend", "start")[0]["env"] == {"A": "1", "B": "3"}


def test_default_config_path_is_beside_the_executable(qd):
    bin_dir = qd.root / "bin"
    (bin_dir / "config").mkdir(parents=True)
    shutil.copy2(BINARY, bin_dir / "QuillonDesk")  # a copy: the executable path resolves symbolic links
    qd.write(qd.config(frontend="exit:0"), "bin/config/launcher.toml")
    code, _, err = qd.launch(args=[], binary=str(bin_dir / "QuillonDesk"))
    assert code == 0, err
    assert "] QuillonDesk 3.0.0 starting with profile=Packaged" in err
    code, _, err = qd.launch(args=["--dev"], binary=str(bin_dir / "QuillonDesk"))
    assert code == 0, err
    assert "] QuillonDesk 3.0.0 starting with profile=Dev" in err


def test_relative_config_and_command_with_another_cwd_starts(qd):
    """A command joined to a relative configuration folder still names the checked file after the child
    has changed into its own working folder."""
    (qd.root / "conf" / "bin").mkdir(parents=True)
    script = qd.root / "conf" / "bin" / "fe"
    script.write_text(f"#!{os.environ.get('QUILLONDESK_PYTHON', '/usr/bin/python3')}\n" + open(
        os.path.join(os.path.dirname(__file__), "fakes", "child.py")).read())
    script.chmod(0o755)
    doc = qd.config()
    doc["frontend"] = {"command": "./bin/fe", "args": ["frontend"], "cwd": "/",
                       "env": {"FAKE_STATE": str(qd.state), "FAKE_MODES": "exit:0"}}
    qd.write(doc, "conf/launcher.toml")
    code, _, err = qd.launch(args=["--config", "conf/launcher.toml"], cwd=qd.root)
    assert code == 0, err
    assert "spawned frontend pid=" in err and f"cmd={qd.root}/conf/./bin/fe args=[\"frontend\"]" in err
    assert qd.events("frontend", "start")[0]["cwd"] == "/"


@pytest.mark.parametrize("level, present, absent", [
    ("warn", [], ["starting with profile"]),
    ("verbose", ['WARN  QuillonDesk::logging] ignoring malformed logging.level "verbose"; keeping TRACE',
                 "starting with profile"], []),
    ("Debug", ["starting with profile"], []),
])
def test_configured_level(qd, level, present, absent):
    code, _, err = qd.launch(qd.config(frontend="exit:0", logging={"level": level}))
    assert code == 0
    for text in present:
        assert text in err
    for text in absent:
        assert text not in err


def test_empty_level_variable_lets_only_errors_through(qd):
    code, _, err = qd.launch(args=["--bogus"], env={"QLDESK_LOG": ""})
    assert code == 1 and err.count("ERROR QuillonDesk] fatal:") == 1
    code, _, err = qd.launch(qd.config(frontend="exit:0", logging={"level": "trace"}), env={"QLDESK_LOG": ""})
    assert code == 0 and err == ""
    code, _, err = qd.launch(args=["--bogus"], env={"QLDESK_LOG": "off"})
    assert err == "QuillonDesk error: failed to parse launcher arguments: unknown argument: --bogus"


def test_level_variable_targets_and_message_filter(qd):
    code, _, err = qd.launch(qd.config(frontend="exit:0"), env={"QLDESK_LOG": "QuillonDesk::process=info/spawned"})
    assert code == 0
    lines = err.splitlines()
    assert len(lines) == 2 and all(" INFO  QuillonDesk::process] spawned " in line for line in lines)


def test_style_always_colours_both_sinks(qd):
    qd.launch(args=["--bogus"], env={"QLDESK_LOG_STYLE": "always"})
    assert "\x1b[" in qd.log_file.read_text()


@pytest.mark.parametrize("size, truncated", [(5 * 1024 * 1024 + 1, True), (5 * 1024 * 1024, False)])
def test_launcher_log_truncated_at_start_above_five_mib(qd, size, truncated):
    qd.log_file.parent.mkdir(parents=True)
    qd.log_file.write_bytes(b"x" * size)
    qd.launch(args=["--bogus"])
    new_size = qd.log_file.stat().st_size
    assert (new_size < 1000) if truncated else (new_size > size)


def test_unusable_cache_folder_logs_to_stderr_alone(qd):
    (qd.root / "regular").write_text("")
    code, _, err = qd.launch(args=["--bogus"], env={"XDG_CACHE_HOME": str(qd.root / "regular")})
    assert code == 1 and len(err.splitlines()) == 2 and re.match(LINE, err.splitlines()[0])
