#pragma once
// The guard at every C entry of the module: runs a binding body and turns whatever it throws into
// the matching Python exception, so that nothing but a result or a set exception leaves the module.
//
// The one thing that passes is the forced unwinding of a thread that the interpreter ends while it
// takes the lock back (gil.hpp): it must reach the thread's start, so nothing here is noexcept.

#include <cxxabi.h>

#include <exception>
#include <new>

#include "errors.hpp"

namespace tessal::py {

namespace detail {
// Maps the exception in flight to a Python exception; always returns null.
PyObject* translate_current_exception() noexcept;
}  // namespace detail

template <class Body>
PyObject* guarded(Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return detail::translate_current_exception();
    }
}

// Entry of a function or method taking positional and keyword arguments (METH_VARARGS | METH_KEYWORDS).
template <PyObject* (*Body)(PyObject* self, PyObject* args, PyObject* kwargs)>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return Body(self, args, kwargs); });
}

// Entry of a method taking no arguments (METH_NOARGS).
template <PyObject* (*Body)(PyObject* self)>
PyObject* entry_noargs(PyObject* self, PyObject*) {
    return guarded([&] { return Body(self); });
}

// Entry of a getter.
template <PyObject* (*Body)(PyObject* self)>
PyObject* entry_getter(PyObject* self, void*) {
    return guarded([&] { return Body(self); });
}

// Entry of a constructor (tp_new).
template <PyObject* (*Body)(PyTypeObject* type, PyObject* args, PyObject* kwargs)>
PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return Body(type, args, kwargs); });
}

}  // namespace tessal::py
