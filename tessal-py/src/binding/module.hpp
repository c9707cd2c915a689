#pragma once
// Module construction: adding registered functions and classes to a module object.

#include "python.hpp"

namespace tessal::py {

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
void add_name(PyObject* module, const char* name, PyObject* object);
// Creates the function object of a definition, bound to the module, and adds it under its __name__.
void add_function(PyObject* module, PyMethodDef* def);
// Adds a class under its Python name, creating its type object through the accessor on first use; a
// type object that cannot be created fails the registration with its error.
void register_class(PyObject* module, const char* name, PyTypeObject* (*type_object)());

}  // namespace tessal::py
