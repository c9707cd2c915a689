#pragma once
// Everything a binding body needs: argument parsing, array conversion, the interpreter lock,
// results and errors.

#include "args.hpp"
#include "arrays.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "objects.hpp"
#include "python.hpp"

namespace tessal::py {

constexpr int kArgsAndKeywords = METH_VARARGS | METH_KEYWORDS;

// A function or method definition taking positional and keyword arguments.
template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
inline PyMethodDef function_def(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<Body>)), kArgsAndKeywords, doc};
}

// A method definition taking no arguments.
template <PyObject* (*Body)(PyObject*)>
inline PyMethodDef noargs_def(const char* name, const char* doc) {
    return {name, entry_noargs<Body>, METH_NOARGS, doc};
}

}  // namespace tessal::py
