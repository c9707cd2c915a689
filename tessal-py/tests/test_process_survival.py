"""The module never ends the process that imports it: not when the interpreter exits while a daemon
thread is inside a call, not under a thread limit below the worker count, not when a signal
interrupts a blocking open, read or write of a file function. Each case runs in a fresh interpreter that
inherits this one's environment (the sanitizer build's preloaded runtime included)."""

import hashlib
import os
import resource
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import bdfgen
import fifgen
from unprivileged import readable_module_folder
import tessal

TIMEOUT = 120


def run(code, *args, env=None, timeout=TIMEOUT, **kwargs):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=full_env,
                          capture_output=True, text=True, timeout=timeout, **kwargs)


def bdf_file_bytes():
    digital = np.arange(2 * 64, dtype=np.int64).reshape(2, 64) * 1000
    return bdfgen.bdf_bytes(digital, spr=32)


# ---- a daemon thread inside a released-lock call while the interpreter exits ----------------------------

DAEMON_SCRIPT = """
import sys, threading, time
import numpy as np, tessal
x = np.random.default_rng(0).standard_normal((8, 20000))
small = np.ascontiguousarray(x[:4, :1000])
path = sys.argv[1]
call = {
    "mean": lambda: tessal.mean(x),
    "highpass_filtfilt": lambda: tessal.highpass_filtfilt(x, 1.0, 250.0),
    "dss_line": lambda: tessal.dss_line(x[:, :4000], 250.0, 50.0),
    "Ica.fit": lambda: tessal.Ica.fit(small, max_iter=20),
    "atar": lambda: tessal.atar(x[:, :4000]),
    "load_bdf": lambda: tessal.load_bdf(path),
}[sys.argv[2]]
call()
def work():
    while True:
        call()
threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
print("main done")
"""


@pytest.mark.parametrize("workers", ["1", ""])
@pytest.mark.parametrize("function", ["mean", "highpass_filtfilt", "dss_line", "Ica.fit", "atar", "load_bdf"])
def test_daemon_thread_in_a_call_at_exit(tmp_path, function, workers):
    path = tmp_path / "rec.bdf"
    path.write_bytes(bdf_file_bytes())
    env = {"TESSAL_NUM_THREADS": workers} if workers else {}
    for _ in range(3):
        done = run(DAEMON_SCRIPT, path, function, env=env)
        assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr
        assert "terminate" not in done.stderr


# ---- a thread limit below the worker count --------------------------------------------------------------

LIMIT_SCRIPT = """
import hashlib
import numpy as np, tessal
digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
x = np.random.default_rng(3).standard_normal((32, 500))
print(tessal.atar(x).shape, digest(tessal.atar(x)))
print("after", digest(tessal.mean(x[:5])))
"""


def test_thread_limit_below_the_worker_count():
    if os.geteuid() != 0:
        pytest.skip("needs root to run the interpreter as an unprivileged user under a process limit")
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is not installed")
    x = np.random.default_rng(3).standard_normal((32, 500))
    digest = lambda a: hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()
    expected = f"{tessal.atar(x).shape} {digest(tessal.atar(x))}\nafter {digest(tessal.mean(x[:5]))}\n"

    with readable_module_folder() as folder:
        # The limit counts every thread of the user, so it leaves fewer workers than processors:
        # root's own processes are not counted, the unprivileged user's are.
        limit = lambda: resource.setrlimit(resource.RLIMIT_NPROC, (8, 8))
        env = dict(os.environ, PYTHONPATH=folder, TESSAL_NUM_THREADS="16")
        done = subprocess.run(
            [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c", LIMIT_SCRIPT],
            env=env, cwd=folder, preexec_fn=limit, capture_output=True, text=True, timeout=TIMEOUT)
    assert (done.returncode, done.stdout) == (0, expected), done.stderr
    assert "terminate" not in done.stderr


# ---- a signal during a blocking open or read of a file function -----------------------------------------

SIGNAL_SCRIPT = """
import os, signal, sys, threading, time
import tessal
function, phase, handler, fifo, source = sys.argv[1:]
data = open(source, "rb").read()
if handler == "harmless":
    signal.signal(signal.SIGUSR1, lambda s, f: None)
    sig = signal.SIGUSR1
else:
    sig = signal.SIGINT  # the default handler raises KeyboardInterrupt
main_ident, main_tid = threading.get_ident(), threading.get_native_id()
CALL = {"open": "257", "read": "0"}[phase]  # openat, read

def wait_until_blocked():
    while open(f"/proc/self/task/{main_tid}/syscall").read().split()[0] != CALL:
        time.sleep(0.01)

held = []

def feed():
    writer = None
    if phase == "read":
        writer = open(fifo, "wb", buffering=0)  # waits for the reader
        held.append(writer)  # kept open: the reader must not see the end of the data
    wait_until_blocked()
    signal.pthread_kill(main_ident, sig)
    time.sleep(0.2)
    if handler != "harmless":
        return  # the call must end with the handler's exception, without the data
    writer = writer or open(fifo, "wb", buffering=0)
    writer.write(data)
    writer.close()

threading.Thread(target=feed, daemon=True).start()
try:
    result = getattr(tessal, function)(fifo)
    print("returned", result["default"]["data"].tobytes().hex())
except BaseException as e:
    print("raised", type(e).__name__, repr(e.__context__), repr(e.__cause__), str(e))
"""

SIGNAL_CASES = [(f, phase, handler) for f in ("load_bdf", "load_fif") for phase in ("open", "read")
                for handler in ("harmless", "raise")]


@pytest.mark.parametrize("function, phase, handler", SIGNAL_CASES)
def test_signal_during_blocking_open_or_read(tmp_path, function, phase, handler):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    source = tmp_path / "source"
    if function == "load_bdf":
        source.write_bytes(bdf_file_bytes())
        regular = tmp_path / "rec.bdf"
        regular.write_bytes(source.read_bytes())
        expected = tessal.load_bdf(str(regular))["default"]["data"].tobytes().hex()
    else:
        source.write_bytes(fifgen.write_fif_bytes(np.ones((2, 10)), 100.0, ["A", "B"]))
    done = run(SIGNAL_SCRIPT, function, phase, handler, fifo, source, timeout=60)
    assert done.returncode == 0, done.stderr
    if handler == "raise":
        # The handler's exception alone: nothing chained to it, no OSError for the interruption.
        assert done.stdout == "raised KeyboardInterrupt None None \n"
    elif function == "load_bdf":
        assert done.stdout == f"returned {expected}\n"
    else:
        # load_fif refuses a pipe with its own error, never with the interruption's.
        assert done.stdout.startswith("raised OSError None None FIFF parse error: ")
        assert "os error 4)" not in done.stdout and "Interrupted" not in done.stdout


WRITE_SIGNAL_SCRIPT = """
import os, signal, sys, threading, time
import numpy as np, tessal
phase, handler, fifo = sys.argv[1:]
if handler == "harmless":
    signal.signal(signal.SIGUSR1, lambda s, f: None)
    sig = signal.SIGUSR1
else:
    sig = signal.SIGINT
main_ident, main_tid = threading.get_ident(), threading.get_native_id()
CALL = {"open": "257", "write": "1"}[phase]  # openat, write
# More than a pipe holds, so that the write waits for the reader.
data = np.arange(8 * 20000, dtype=np.float64).reshape(8, 20000)
received = []

def wait_until_blocked():
    while open(f"/proc/self/task/{main_tid}/syscall").read().split()[0] != CALL:
        time.sleep(0.01)

def drain():
    reader = open(fifo, "rb", buffering=0)  # lets the open of the writer return
    if phase == "write":
        wait_until_blocked()
        signal.pthread_kill(main_ident, sig)
        time.sleep(0.2)
    received.append(reader.read())

def interrupt_then_drain():
    wait_until_blocked()
    signal.pthread_kill(main_ident, sig)
    time.sleep(0.2)
    if handler == "harmless":
        drain()

reader = threading.Thread(target=interrupt_then_drain if phase == "open" else drain, daemon=True)
reader.start()
try:
    tessal.write_fif(fifo, data, 250.0, [f"C{i}" for i in range(8)])
    reader.join(10)
    print("wrote", len(received[0]), tessal.write_fif.__name__)
except BaseException as e:
    print("raised", type(e).__name__, repr(e.__context__), repr(e.__cause__), str(e))
"""


@pytest.mark.parametrize("phase", ["open", "write"])
@pytest.mark.parametrize("handler", ["harmless", "raise"])
def test_signal_during_a_blocking_write_fif(tmp_path, phase, handler):
    # A FIFO is written in place: its open waits for a reader, its writes for the reader to drain it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    regular = tmp_path / "regular.fif"
    data = np.arange(8 * 20000, dtype=np.float64).reshape(8, 20000)
    tessal.write_fif(str(regular), data, 250.0, [f"C{i}" for i in range(8)])
    done = run(WRITE_SIGNAL_SCRIPT, phase, handler, fifo, timeout=60)
    assert done.returncode == 0, done.stderr
    if handler == "raise":
        assert done.stdout == "raised KeyboardInterrupt None None \n"
    else:
        assert done.stdout == f"wrote {regular.stat().st_size} write_fif\n"
