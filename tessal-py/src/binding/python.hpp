#pragma once
// The one place that includes the CPython and NumPy headers. Every translation unit of the binding
// layer shares one NumPy API table, loaded by load_numpy_api() during module initialisation.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tessal_numpy_api
#ifndef TESSAL_DEFINES_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace tessal::py {

// Loads NumPy's C API table; false with the Python exception set on failure.
bool load_numpy_api();

namespace detail {
// Set on a thread that the interpreter ends while it takes the lock back (a daemon thread during
// finalisation): its stack is then unwound without the lock, so the handles unwound on the way
// leave their objects alone, which the interpreter no longer frees anyway.
inline thread_local bool thread_is_ending = false;
}  // namespace detail

// An owned (strong) reference, released when the handle goes away.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Py_XDECREF(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (!detail::thread_is_ending) Py_XDECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace tessal::py
