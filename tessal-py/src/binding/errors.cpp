#include "errors.hpp"

#include <cstdio>

namespace tessal::py {

void raise_error(PyObject* type, std::string_view text) {
    // Texts that embed bytes from files are not always UTF-8; the error must still be the intended one.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(type, message.get());
    throw PythonError{};
}

void raise_core(const CoreError& error, Family family) {
    raise_error(family == Family::Io ? PyExc_OSError : PyExc_ValueError, error.message());
}

void rethrow_python() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw PythonError{};
}

PyObject* internal_failure_type() {
    // Created under the interpreter lock, which serialises the first calls.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "tessal_binding.InternalFailure",
            "An internal failure of the tessal module: a broken invariant, not an error of the input.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_internal_failure(std::string_view text) {
    if (text.empty()) text = "internal failure (no message)";
    std::fprintf(stderr, "tessal: internal failure: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // the creation's own exception is set
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(type, message.get());
}

}  // namespace tessal::py
