// tessal_testing: a test-only module that exposes pieces of the binding layer and the core that no
// registered tessal function reaches on its own (argument kinds, the pool helper, the guard).

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "binding/module.hpp"
#include "binding/toolkit.hpp"
#include "pool.hpp"
#include "text.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;

Ref none() { return Ref::borrow(Py_None); }

// Takes one argument of every kind and returns the converted values, so that matching, defaults,
// None rules and conversion order can be checked.
constexpr auto kProbeArgs =
    arg_spec("probe_args()", 1, "x", "fs", "count", "mode", "orders", "pair", "names");
PyObject* probe_args(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kProbeArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double fs = a.f64_or(1, 250.0);
    const auto count = a.opt_u64(2);
    const std::string mode = a.str_or(3, "soft");
    const auto orders = a.opt_u64_list(4);
    const auto pair = a.f64_pair_or(5, {25.0, 75.0});
    const std::vector<std::string> names = a.present(6) ? a.str_list(6) : std::vector<std::string>{};
    SampleMatrix m = to_sample_matrix(x);

    Ref orders_object = none();
    if (orders) {
        orders_object = check(PyList_New(0));
        for (auto o : *orders) {
            Ref item = check(PyLong_FromUnsignedLongLong(o));
            if (PyList_Append(orders_object.get(), item.get()) != 0) rethrow_python();
        }
    }
    Ref names_object = check(PyList_New(0));
    for (const auto& n : names) {
        Ref item = check(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        if (PyList_Append(names_object.get(), item.get()) != 0) rethrow_python();
    }
    Ref count_object = count ? check(PyLong_FromUnsignedLongLong(*count)) : none();
    return check(Py_BuildValue("(nnOdOs#O(dd)O)", static_cast<Py_ssize_t>(m.n_channels()),
                               static_cast<Py_ssize_t>(m.n_samples()), m.borrowed() ? Py_True : Py_False, fs,
                               count_object.get(), mode.data(), static_cast<Py_ssize_t>(mode.size()),
                               orders_object.get(), pair.first, pair.second, names_object.get()))
        .release();
}

std::atomic<std::size_t> rows_run{0};

// Runs the pool helper over n_rows rows; row r yields 2r, or fails when it is fail_row.
constexpr auto kPoolArgs = arg_spec("pool_rows()", 1, "n_rows", "fail_row", "always");
PyObject* pool_rows(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPoolArgs, args, kwargs);
    const std::uint64_t n_rows = a.u64(0);
    const auto fail_row = a.opt_u64(1);
    const bool always = a.given(2) && PyObject_IsTrue(a[2]) == 1;
    std::vector<double> out(n_rows);
    rows_run = 0;
    auto done = without_gil([&] {
        return pool::for_each_row(n_rows, always ? pool::Spread::Always : pool::Spread::FromThreshold,
                                  [&](std::size_t r) -> Result<void> {
                                      rows_run.fetch_add(1);
                                      if (fail_row && r >= *fail_row && (r - *fail_row) % 7 == 0) {
                                          return invalid_parameter(cat("row ", r, " failed"));
                                      }
                                      if (fail_row) std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      out[r] = 2.0 * static_cast<double>(r);
                                      return {};
                                  });
    });
    unwrap(std::move(done), Family::Value);
    return array_from_buffer(std::move(out)).release();
}

PyObject* pool_rows_run(PyObject*) { return check(PyLong_FromSize_t(rows_run.load())).release(); }
PyObject* pool_workers(PyObject*) { return check(PyLong_FromSize_t(pool::worker_count())).release(); }
PyObject* internal_failure(PyObject*) { throw InternalFailure("broken invariant for the test"); }
PyObject* allocation_failure(PyObject*) { throw std::bad_alloc(); }

PyMethodDef probe_args_def = function_def<probe_args>("probe_args", "probe_args(x, fs=250.0, count=None, mode=\"soft\", orders=None, pair=..., names=None)\n--\n\n");
PyMethodDef pool_rows_def = function_def<pool_rows>("pool_rows", "pool_rows(n_rows, fail_row=None, always=False)\n--\n\n");
PyMethodDef pool_rows_run_def = noargs_def<pool_rows_run>("pool_rows_run", nullptr);
PyMethodDef pool_workers_def = noargs_def<pool_workers>("pool_workers", nullptr);
PyMethodDef internal_failure_def = noargs_def<internal_failure>("internal_failure", nullptr);
PyMethodDef allocation_failure_def = noargs_def<allocation_failure>("allocation_failure", nullptr);

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tessal_testing", "", -1,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessal_testing() {
    return guarded([]() -> PyObject* {
        if (!load_numpy_api()) throw PythonError{};
        Ref module = check(PyModule_Create(&module_def));
        for (PyMethodDef* def : {&probe_args_def, &pool_rows_def, &pool_rows_run_def, &pool_workers_def,
                                 &internal_failure_def, &allocation_failure_def}) {
            add_function(module.get(), def);
        }
        return module.release();
    });
}
