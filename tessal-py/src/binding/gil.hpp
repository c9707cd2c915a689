#pragma once
// Releasing the interpreter lock around core work. Nothing inside may touch a Python object; the
// lock is taken back before the result is built, also when the work throws.

#include <utility>

#include "python.hpp"

namespace tessal::py {

template <class Work>
decltype(auto) without_gil(Work&& work) {
    struct Release {
        PyThreadState* state = PyEval_SaveThread();
        ~Release() { PyEval_RestoreThread(state); }
    } release;
    return std::forward<Work>(work)();
}

}  // namespace tessal::py
