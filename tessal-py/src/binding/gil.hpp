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
#include <thread>
#include <type_traits>
#include <utility>

#include "bytes/interrupt.hpp"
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

// The lock as without_gil released it, for work that blocks in system calls: a signal that
// interrupts one runs the interpreter's signal handlers, as Python's own I/O does.
class ReleasedLock {
public:
    explicit ReleasedLock(PyThreadState* state) : state_(state), thread_(std::this_thread::get_id()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // The hook that the core's blocking calls consult on EINTR.
    bytes::InterruptHook interrupt_hook() { return {&ReleasedLock::stop_after_signal, this}; }
    // Whether a signal handler raised; its exception is then set and is what the caller gets.
    bool handler_raised() const { return handler_raised_; }

    PyThreadState* state() const { return state_; }

private:
    // Takes the lock back, runs the handlers and releases the lock again; true (from then on) once a
    // handler raised. Handlers run on the thread that released the lock only: elsewhere (a pool
    // worker reading the same file) the call is retried, as on Python's own threads.
    static bool stop_after_signal(void* self) {
        auto& lock = *static_cast<ReleasedLock*>(self);
        if (lock.handler_raised_) return true;
        if (std::this_thread::get_id() != lock.thread_) return false;
        detail::take_lock_back(lock.state_);
        lock.handler_raised_ = PyErr_CheckSignals() != 0;
        lock.state_ = PyEval_SaveThread();
        return lock.handler_raised_;
    }

    PyThreadState* state_;
    std::thread::id thread_;
    bool handler_raised_ = false;
};

// Runs work() (or work(lock) with the ReleasedLock) without the interpreter lock. What the work
// throws is kept until the lock is back and then rethrown; when a signal handler raised meanwhile,
// its exception replaces whatever the work returned or threw.
template <class Work>
auto without_gil(Work&& work) {
    constexpr bool kTakesLock = std::is_invocable_v<Work&&, ReleasedLock&>;
    using Value = typename std::conditional_t<kTakesLock, std::invoke_result<Work&&, ReleasedLock&>,
                                              std::invoke_result<Work&&>>::type;
    static_assert(!std::is_reference_v<Value>, "the work's result must outlive the released lock");
    using Slot = std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>>;

    ReleasedLock lock(PyEval_SaveThread());
    [[maybe_unused]] Slot value{};
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<Value>) {
            if constexpr (kTakesLock) std::forward<Work>(work)(lock);
            else std::forward<Work>(work)();
        } else {
            if constexpr (kTakesLock) value.emplace(std::forward<Work>(work)(lock));
            else value.emplace(std::forward<Work>(work)());
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the thread was ended inside an interrupt hook: the lock is gone with it
    } catch (...) {
        failure = std::current_exception();
    }
    detail::take_lock_back(lock.state());
    if (lock.handler_raised()) throw PythonError{};
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>) return std::move(*value);
}

}  // namespace tessal::py
