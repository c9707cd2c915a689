/*
 * Carries out the parts of PyClass that do not depend on the payload: building the heap type and
 * reporting refused borrows, wrong receivers and use on a foreign thread. create_type signals
 * failure by returning null with a Python exception set, whereas the raise and fail functions
 * throw. report_foreign_release does neither, because it is called during deallocation.
 */
#include "classes.hpp"

#include <vector>

namespace tessal::py::detail {

namespace {

// Without this slot a heap type would inherit object's constructor and yield instances whose
// payload was never constructed.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

}  // namespace

// The slot list is needed only during the call, but the methods and getset tables are referenced
// by the type and must outlive it.
PyTypeObject* create_type(const ClassSpec& spec, Py_ssize_t basicsize, destructor dealloc) {
    std::vector<PyType_Slot> slots;
    if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor ? spec.constructor : refuse_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
    slots.push_back({0, nullptr});
    PyType_Spec type_spec = {spec.name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

void raise_borrow_error(bool exclusive) {
    raise_error(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
}

void raise_wrong_receiver(PyObject* self, const ClassSpec& spec) {
    raise_error(PyExc_TypeError, cat("'", Py_TYPE(self)->tp_name, "' object cannot be converted to '",
                                     std::string_view(spec.name).substr(sizeof "builtins." - 1), "'"));
}

void fail_thread_check(const ClassSpec& spec, unsigned long current, unsigned long owner) {
    throw InternalFailure(cat("assertion failed: current thread == creating thread (", current, " != ", owner,
                              "): ", spec.thread_bound_as, " is unsendable, but sent to another thread"));
}

void report_foreign_release(const ClassSpec& spec) {
    // Keep any exception that is being raised meanwhile.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const std::string text = cat(spec.thread_bound_as, " is unsendable, but is being dropped on another thread");
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    // A deallocator cannot return an error, so this prints the exception and clears it.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace tessal::py::detail
