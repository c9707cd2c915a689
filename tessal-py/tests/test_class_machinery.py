"""The machinery shared by every class: type objects, borrows, release and thread binding.

Exercised through the test-only classes Box, Bound and Sealed, which use the same machinery as the
module's own classes."""

import gc
import sys
import threading
import time
import weakref

import pytest

import tessal_testing as tt


@pytest.mark.parametrize("cls, name", [(tt.Box, "Box"), (tt.Bound, "Bound"), (tt.Sealed, "Sealed")])
def test_type_objects(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    obj = cls(3) if cls is tt.Box else cls() if cls is tt.Bound else cls.make()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_class_without_constructor():
    for args in [(), (1,), ({"x": 2},)]:
        with pytest.raises(TypeError) as info:
            tt.Sealed(*args)
        assert str(info.value) == "cannot create 'builtins.Sealed' instances"
    made = tt.Sealed.make()
    assert type(made) is tt.Sealed and made.count == 0
    assert tt.Sealed.__doc__ == "A class without constructor."


def test_constructor_signature_and_argument_errors():
    import inspect
    assert str(inspect.signature(tt.Box)) == "(n)"
    assert tt.Box.__doc__ == ""
    with pytest.raises(TypeError) as info:
        tt.Box()
    assert str(info.value) == "Box.__new__() missing 1 required positional argument: 'n'"
    with pytest.raises(TypeError) as info:
        tt.Box(3).size(1)
    assert "takes no arguments (1 given)" in str(info.value)


def run_beside(hold, call):
    """Runs hold() on a thread and call() once hold() has taken its borrow; returns call()'s outcome."""
    worker = threading.Thread(target=hold)
    worker.start()
    time.sleep(0.1)
    try:
        return call()
    finally:
        worker.join()


def outcome(fn):
    try:
        return fn()
    except RuntimeError as error:
        return str(error)


def test_exclusive_borrow_refuses_everything_at_once():
    box = tt.Box(5)
    start = time.monotonic()
    assert run_beside(lambda: box.hold_exclusive(0.5), lambda: outcome(box.size)) == "Already mutably borrowed"
    assert run_beside(lambda: box.hold_exclusive(0.5), lambda: outcome(box.clear)) == "Already borrowed"
    assert time.monotonic() - start < 2.0, "a refused borrow never waits"
    assert box.size() == 5, "the borrows were given back"


def test_shared_borrows_run_together():
    box = tt.Box(4)
    results = []
    threads = [threading.Thread(target=lambda: results.append(box.hold_shared(0.3))) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [4] * 4
    assert time.monotonic() - start < 1.1
    assert run_beside(lambda: box.hold_shared(0.5), lambda: outcome(box.clear)) == "Already borrowed"
    box.clear()
    assert box.size() == 0


def test_failed_call_gives_the_borrow_back():
    box = tt.Box(2)
    with pytest.raises(TypeError):
        box.hold_exclusive("soon")
    assert box.size() == 2
    box.clear()


def test_wrong_receiver():
    with pytest.raises(TypeError):
        tt.Box.size(tt.Bound())


def test_thread_bound_object_on_another_thread(capfd):
    bound = tt.Bound()
    assert bound.size() == 2
    caught = {}

    def use():
        try:
            bound.size()
        except Exception as error:  # noqa: BLE001 - must not catch it
            caught["exception"] = error
        except BaseException as error:
            caught["base"] = error

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert "exception" not in caught
    assert "tessal_testing::Bound is unsendable, but sent to another thread" in str(caught["base"])
    assert "is unsendable, but sent to another thread" in capfd.readouterr().err
    assert bound.size() == 2


def test_thread_bound_object_released_on_another_thread():
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(report)
    try:
        holder = [tt.Bound()]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = previous
    assert len(reports) == 1
    assert reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == "tessal_testing::Bound is unsendable, but is being dropped on another thread"
