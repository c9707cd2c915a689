"""Whether a call lets other Python threads run while it works, that is, releases the interpreter lock.

A second thread is made to wait for the lock; with the switch interval set very long the calling
thread keeps the lock between bytecodes, so the second thread runs during the call only if the call
itself releases the lock. A call that keeps it can never let the thread run; a call that releases it
for long enough (a few milliseconds of work) always does.
"""

import sys
import threading
import time


def releases_gil(call):
    gate = threading.Lock()
    gate.acquire()
    ran = []

    def other():
        with gate:   # waits without the lock, then needs it back to go on
            ran.append(True)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=other)
    try:
        thread.start()
        gate.release()
        for _ in range(100_000):   # keeps the lock while the other thread comes to wait for it
            pass
        call()
        return bool(ran)
    finally:
        sys.setswitchinterval(previous)
        thread.join()


def overwritten_during(call, x):
    """call(x) while another thread, let in only once the call has released the interpreter lock,
    overwrites x with zeros again and again."""
    gate = threading.Lock()
    gate.acquire()

    def scribble():
        with gate:
            for _ in range(100):
                x[:] = 0.0
                time.sleep(0.0005)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)   # this thread keeps the lock until the call releases it
    thread = threading.Thread(target=scribble)
    try:
        thread.start()
        gate.release()
        return call(x)
    finally:
        sys.setswitchinterval(previous)
        thread.join()
