// Test-only probes of the binding layer: argument kinds, the pool helper, the guard, and classes
// built on the shared class machinery.

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "binding/classes.hpp"
#include "binding/toolkit.hpp"
#include "pool.hpp"
#include "testing.hpp"
#include "text.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// Takes one argument of every kind and returns the converted values, so that matching, defaults,
// None rules and conversion order can be checked.
constexpr auto kProbeArgs = arg_spec("probe_args()", 1, "x", "fs", "count", "mode", "orders", "pair", "names");
// The scalars and lists are converted in parameter order and to_sample_matrix comes last, so a bad
// fs is reported before a problem found while building the matrix from x.
PyObject* probe_args(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kProbeArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double fs = a.f64_or(1, 250.0);
    const auto count = a.opt_u64(2);
    const std::string mode = a.str_or(3, "soft");
    const auto orders = a.opt_u64_list(4);
    const auto pair = a.f64_pair_or(5, {25.0, 75.0});
    // Absent names become an empty list, so the result cannot tell the two apart, unlike orders
    // and count, which come back as None.
    const std::vector<std::string> names = a.present(6) ? a.str_list(6) : std::vector<std::string>{};
    SampleMatrix m = to_sample_matrix(x);

    // Starting from None and replacing it only when a list was given keeps orders=[] distinct from
    // orders=None in the result.
    Ref orders_object = none();
    if (orders) {
        orders_object = new_list();
        for (auto o : *orders) {
            Ref item = check(PyLong_FromUnsignedLongLong(o));
            append(orders_object, item);
        }
    }
    Ref names_object = new_list();
    for (const auto& n : names) {
        // The explicit length keeps names with embedded zero bytes whole.
        Ref item = check(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        append(names_object, item);
    }
    Ref count_object = count ? check(PyLong_FromUnsignedLongLong(*count)) : none();
    // The "O" codes take their own references, so the Ref locals can release theirs on return. A 2
    // by 100 input with defaults gives (2, 100, borrowed flag, 250.0, None, "soft", None, (25.0,
    // 75.0), []).
    return check(Py_BuildValue("(nnOdOs#O(dd)O)", static_cast<Py_ssize_t>(m.n_channels()),
                               static_cast<Py_ssize_t>(m.n_samples()), m.borrowed() ? Py_True : Py_False, fs,
                               count_object.get(), mode.data(), static_cast<Py_ssize_t>(mode.size()),
                               orders_object.get(), pair.first, pair.second, names_object.get()))
        .release();
}

// Atomic because pool threads raise it at the same time. It lives outside pool_rows so that
// pool_rows_run can read it after a call, even one that raised.
std::atomic<std::size_t> rows_run{0};

// Runs the pool helper over n_rows rows; row r yields 2r, or fails when it is fail_row.
constexpr auto kPoolArgs = arg_spec("pool_rows()", 1, "n_rows", "fail_row", "always");
PyObject* pool_rows(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPoolArgs, args, kwargs);
    const std::uint64_t n_rows = a.u64(0);
    const auto fail_row = a.opt_u64(1);
    const bool always = a.given(2) && PyObject_IsTrue(a[2]) == 1;
    // Sized in full before the rows start: each row writes only its own element, so the threads
    // need no lock and the vector never reallocates under them.
    std::vector<double> out(n_rows);
    rows_run = 0;
    auto done = without_gil([&] {
        return pool::for_each_row(n_rows, always ? pool::Spread::Always : pool::Spread::FromThreshold,
                                  [&](std::size_t r) -> Result<void> {
                                      // Counted before the failure test, so rows that fail are
                                      // included.
                                      rows_run.fetch_add(1);
                                      // Every seventh row from fail_row on fails: with fail_row 3
                                      // these are 3, 10, 17 and so on, so several can fail in one
                                      // call. The r >= *fail_row test must come first, since the
                                      // unsigned subtraction would wrap for smaller rows.
                                      if (fail_row && r >= *fail_row && (r - *fail_row) % 7 == 0) {
                                          return invalid_parameter(cat("row ", r, " failed"));
                                      }
                                      // Succeeding rows are slowed only when a failure was asked
                                      // for, which leaves time for that failure to be noticed
                                      // while other rows are still waiting.
                                      if (fail_row) std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      out[r] = 2.0 * static_cast<double>(r);
                                      return {};
                                  });
    });
    // The error is raised only once the lock is held again, and the half-filled vector is then
    // discarded.
    unwrap(std::move(done), Family::Value);
    return array_from_buffer(std::move(out)).release();
}

PyObject* pool_rows_run(PyObject*) { return check(PyLong_FromSize_t(rows_run.load())).release(); }
PyObject* pool_workers(PyObject*) { return check(PyLong_FromSize_t(pool::worker_count())).release(); }
// This and the next function throw C++ exceptions on purpose; the wrapper made by noargs_def
// stands between them and the interpreter's C code, which cannot handle them.
PyObject* internal_failure(PyObject*) { throw InternalFailure("broken invariant for the test"); }
PyObject* allocation_failure(PyObject*) { throw std::bad_alloc(); }

// Classes built on the shared class machinery: Box (shared and exclusive borrows that hold the object
// while the interpreter lock is released), Bound (bound to its creating thread) and Sealed (no constructor).
struct BoxPayload {
    std::vector<double> values;
};
// Declared ahead of its definition to break a cycle: Box needs the spec as a template argument,
// the methods need Box, and the spec needs the method table.
extern const ClassSpec box_spec;
using Box = PyClass<BoxPayload, box_spec>;

constexpr auto kBoxNewArgs = arg_spec("Box.__new__()", 1, "n");
PyObject* box_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    Args a(kBoxNewArgs, args, kwargs);
    // n sets how many ones are stored, so Box(3) reports a size of 3 until clear is called.
    return Box::create(BoxPayload{std::vector<double>(a.u64(0), 1.0)}).release();
}

// One body serves both borrow kinds. The arguments are matched before the borrow and seconds is
// converted after it, so a borrow conflict is reported before an unusable duration.
template <bool Exclusive>
PyObject* box_hold(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr auto spec = arg_spec(Exclusive ? "Box.hold_exclusive()" : "Box.hold_shared()", 1, "seconds");
    Args a(spec, args, kwargs);
    // The lambda is called on the spot so that if constexpr can choose the borrow while held
    // remains a single variable living to the end of the function.
    auto held = [&] {
        if constexpr (Exclusive) return Box::borrow_exclusive(self);
        else return Box::borrow_shared(self);
    }();
    const double seconds = a.f64(0);
    // The lock is released but held is not, so another Python thread can call this Box during the
    // sleep and run into the borrow.
    without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    return check(PyLong_FromSize_t(held->values.size())).release();
}

PyObject* box_size(PyObject* self) {
    auto box = Box::borrow_shared(self);
    return check(PyLong_FromSize_t(box->values.size())).release();
}

// Emptying the vector changes the payload, so it needs the exclusive borrow, where box_size only
// reads and shares.
PyObject* box_clear(PyObject* self) {
    auto box = Box::borrow_exclusive(self);
    box->values.clear();
    return none().release();
}

PyMethodDef box_methods[] = {
    function_def<box_hold<false>>("hold_shared", "hold_shared($self, seconds)\n--\n\n"),
    function_def<box_hold<true>>("hold_exclusive", "hold_exclusive($self, seconds)\n--\n\n"),
    noargs_def<box_size>("size", "size($self)\n--\n\n"),
    noargs_def<box_clear>("clear", "clear($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
// The fields are positional: name, signature text, constructor, methods, properties, and last the
// name given for a class bound to its thread.
const ClassSpec box_spec = {"builtins.Box", "Box(n)\n--\n\n", entry_new<box_new>, box_methods, nullptr, nullptr};

extern const ClassSpec bound_spec;
using Bound = PyClass<BoxPayload, bound_spec>;
PyObject* bound_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr auto spec = arg_spec("Bound.__new__()", 0);
    Args a(spec, args, kwargs);
    return Bound::create(BoxPayload{{1.0, 2.0}}).release();
}
// The thread is checked before the borrow, so a call from the wrong thread fails without touching
// the borrow state.
PyObject* bound_size(PyObject* self) {
    Bound::check_thread(self);
    auto bound = Bound::borrow_shared(self);
    return check(PyLong_FromSize_t(bound->values.size())).release();
}
PyMethodDef bound_methods[] = {
    noargs_def<bound_size>("size", "size($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
// The non-null last field sets this class apart from Box and Sealed, which pass nullptr there.
const ClassSpec bound_spec = {"builtins.Bound", "Bound()\n--\n\n", entry_new<bound_new>,
                              bound_methods,    nullptr,           "tessal_testing::Bound"};

extern const ClassSpec sealed_spec;
using Sealed = PyClass<BoxPayload, sealed_spec>;
// The class has no constructor entry, so this static method is how Python code gets an instance;
// its payload is empty and count gives 0.
PyObject* sealed_make(PyObject*, PyObject*, PyObject*) { return Sealed::create(BoxPayload{}).release(); }
PyObject* sealed_count(PyObject* self) {
    auto sealed = Sealed::borrow_shared(self);
    return check(PyLong_FromSize_t(sealed->values.size())).release();
}
// Written out by hand because METH_STATIC has to be among the flags. The cast passes through void
// (*)() since the three-argument function type differs from PyCFunction; METH_KEYWORDS makes the
// interpreter call it with all three.
PyMethodDef sealed_methods[] = {
    {"make", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<sealed_make>)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "make()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
// The setter is null, so count is read-only and assigning to it raises AttributeError.
PyGetSetDef sealed_getset[] = {
    {"count", entry_getter<sealed_count>, nullptr, "Number of values.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec sealed_spec = {
    "builtins.Sealed", "A class without constructor.", nullptr, sealed_methods, sealed_getset, nullptr};

// Constructing each of these objects registers the address of the definition inside it, so they
// must be static and stay in place.
TestingFunction probe_args_def = function_def<probe_args>(
    "probe_args", "probe_args(x, fs=250.0, count=None, mode=\"soft\", orders=None, pair=..., names=None)\n--\n\n");
TestingFunction pool_rows_def =
    function_def<pool_rows>("pool_rows", "pool_rows(n_rows, fail_row=None, always=False)\n--\n\n");
TestingFunction pool_rows_run_def = noargs_def<pool_rows_run>("pool_rows_run", nullptr);
TestingFunction pool_workers_def = noargs_def<pool_workers>("pool_workers", nullptr);
TestingFunction internal_failure_def = noargs_def<internal_failure>("internal_failure", nullptr);
TestingFunction allocation_failure_def = noargs_def<allocation_failure>("allocation_failure", nullptr);

// Only the address of the type function is stored during static initialisation; it is not called
// here, when the interpreter may not be ready.
TestingClass box_class("Box", Box::type);
TestingClass bound_class("Bound", Bound::type);
TestingClass sealed_class("Sealed", Sealed::type);

}  // namespace
