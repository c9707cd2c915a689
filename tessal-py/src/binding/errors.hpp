#pragma once
// How failures travel through the binding layer: a binding body throws, the guard at its C entry
// turns the throw into a Python exception. No C++ exception ever reaches the interpreter.

#include <stdexcept>
#include <string>
#include <string_view>

#include "error.hpp"
#include "python.hpp"

namespace tessal::py {

// Thrown once a Python exception is set; the guard only returns null.
struct PythonError {};

// A broken invariant of the binding layer or of the core: the guard raises the internal-failure
// exception (derived from BaseException) and reports it on standard error.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which exception a CoreError becomes: ValueError for signal processing, OSError for files and databases.
enum class Family { Value, Io };

// Sets the Python exception and throws PythonError.
[[noreturn]] void raise_error(PyObject* type, std::string_view text);
[[noreturn]] void raise_core(const CoreError& error, Family family);
// Throws PythonError when a Python exception is already set by a failed C API call.
[[noreturn]] void rethrow_python();

template <class T>
T unwrap(Result<T>&& result, Family family) {
    if (!result) raise_core(result.error(), family);
    return std::move(result).value();
}
inline void unwrap(Result<void>&& result, Family family) {
    if (!result) raise_core(result.error(), family);
}

// Checks a new reference returned by the C API: throws PythonError when it is null.
inline Ref check(PyObject* new_reference) {
    if (new_reference == nullptr) rethrow_python();
    return Ref::steal(new_reference);
}

// The internal-failure exception class, created on first use; not an attribute of the module.
PyObject* internal_failure_type();
// Raises the internal-failure exception with the text and writes the report to standard error.
void raise_internal_failure(std::string_view text);

}  // namespace tessal::py
