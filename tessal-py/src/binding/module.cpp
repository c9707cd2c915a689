/*
 * Fills a module object one name at a time: functions and classes both end in add_name, which
 * lists the name in __all__ and then sets the attribute. A failed C API call leaves as a thrown
 * PythonError with the Python exception already set.
 */
#include "module.hpp"

#include "errors.hpp"

namespace tessal::py {

void add_name(PyObject* module, const char* name, PyObject* object) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ leads to a new list, and its AttributeError must be cleared
        // before more API calls run.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow_python();
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) rethrow_python();
    }
    if (!PyList_Check(all.get())) raise_error(PyExc_TypeError, "__all__ must be a list");
    Ref name_object = check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), name_object.get()) != 0) rethrow_python();
    if (PyObject_SetAttr(module, name_object.get(), object) != 0) rethrow_python();
}

// The function object keeps the pointer to def, so def must outlive it.
void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) rethrow_python();
    // Bound to the module: __self__ is the module, __module__ its name.
    Ref function = check(PyCFunction_NewEx(def, module, module_name.get()));
    Ref name = check(PyObject_GetAttrString(function.get(), "__name__"));
    // text points into the string that name owns, so name has to stay alive until add_name
    // returns.
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        rethrow_python();
    }
    add_name(module, text, function.get());
}

void register_class(PyObject* module, const char* name, PyTypeObject* (*type_object)()) {
    add_name(module, name, reinterpret_cast<PyObject*>(type_object()));
}

}  // namespace tessal::py
