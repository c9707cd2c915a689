#pragma once
// What a blocking system call of the byte sources and the writer does when a signal interrupts it
// (EINTR): it asks the caller's hook. The hook may run the caller's signal handlers; it says whether
// the call is retried or the operation stops, which it then does with IoFailure{EINTR}. Without a
// hook the call is retried. Close is never retried: on Linux the descriptor is gone either way.

#include <cerrno>

namespace tessal::bytes {

struct InterruptHook {
    // True when the interrupted operation should stop; may be called on any thread that uses the
    // source or writer, and may unwind (the caller's thread being ended) but not throw otherwise.
    bool (*stop)(void* context) = nullptr;
    void* context = nullptr;

    bool stops() const { return stop != nullptr && stop(context); }
};

// Runs call(), a system call that returns a negative value on failure, again after each EINTR until
// the hook stops it. On failure `errnum` is the call's error: EINTR when the hook stopped it.
template <class Call>
auto retry_interrupted(const InterruptHook& hook, int& errnum, Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0) return result;
        errnum = errno;  // before the hook, which may run code that sets errno
        if (errnum != EINTR || hook.stops()) return result;
    }
}

}  // namespace tessal::bytes
