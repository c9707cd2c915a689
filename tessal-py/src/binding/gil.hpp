#pragma once
// Releasing the interpreter lock around core work. Nothing inside may touch a Python object; the
// lock is taken back before the result is built, also when the work throws.
//
// Taking the lock back may end the thread: while the interpreter finalises, PyEval_RestoreThread
// ends a daemon thread with pthread_exit, which unwinds its stack by force. Every frame from there
// up to the interpreter lets that unwinding pass (no noexcept, no swallowing catch), the lock is
// never taken back inside a destructor, and what is unwound leaves Python objects alone
// (detail::thread_is_ending, python.hpp).

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "python.hpp"

namespace tessal::py {

namespace detail {

// PyEval_RestoreThread, marking the thread as ending when the interpreter ends it there.
inline void take_lock_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        thread_is_ending = true;
        throw;
    }
}

}  // namespace detail

// Runs work() without the interpreter lock. What the work throws is kept until the lock is back
// and then rethrown.
template <class Work>
auto without_gil(Work&& work) {
    using Value = std::invoke_result_t<Work&&>;
    static_assert(!std::is_reference_v<Value>, "the work's result must outlive the released lock");
    using Slot = std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>>;

    PyThreadState* state = PyEval_SaveThread();
    [[maybe_unused]] Slot value{};
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<Value>) std::forward<Work>(work)();
        else value.emplace(std::forward<Work>(work)());
    } catch (...) {
        failure = std::current_exception();
    }
    detail::take_lock_back(state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>) return std::move(*value);
}

}  // namespace tessal::py
