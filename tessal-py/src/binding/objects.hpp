/*
 * Wraps the C API calls that build result objects, so that a null or a failure code turns into a
 * thrown PythonError and the half-built objects are released by their Ref handles.
 */
#pragma once
// Building the Python objects of results: each helper returns an owned reference or throws.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace tessal::py {

inline Ref new_float(double value) { return check(PyFloat_FromDouble(value)); }
inline Ref new_int(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }
inline Ref new_str(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
// Py_True and Py_False are shared objects, so the handle adds a reference of its own to release
// later.
inline Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref new_list() { return check(PyList_New(0)); }
inline Ref new_dict() { return check(PyDict_New()); }

// PyList_Append adds its own reference, so a temporary such as new_str(item) can be passed
// directly.
inline void append(const Ref& list, const Ref& item) {
    if (PyList_Append(list.get(), item.get()) != 0) rethrow_python();
}
// Insertion order is the dictionary's key order.
inline void set_item(const Ref& dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) rethrow_python();
}

inline Ref str_list(const std::vector<std::string>& items) {
    Ref list = new_list();
    for (const std::string& item : items) append(list, new_str(item));
    return list;
}

}  // namespace tessal::py
