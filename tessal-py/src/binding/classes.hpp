#pragma once
// The machinery every class of the module shares: a lazily created heap type per class, objects
// that hold their payload inline with a borrow flag, borrows that never wait, and release.
//
// Borrow flag: 0 free, n > 0 shared borrows, -1 one exclusive borrow; changed only by
// compare-and-swap, since a method may give a borrow back without the interpreter lock while
// another thread takes one.

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "errors.hpp"
#include "text.hpp"

namespace tessal::py {

struct ClassSpec {
    const char* name;             // "builtins." followed by the class name
    const char* doc;              // starts with the constructor's text signature, if it has one
    newfunc constructor;          // null: the class refuses to create instances
    PyMethodDef* methods;         // null-terminated, or null
    PyGetSetDef* getset;          // null-terminated, or null
    const char* thread_bound_as;  // for objects bound to their creating thread: the name in reports
};

namespace detail {
PyTypeObject* create_type(const ClassSpec& spec, Py_ssize_t basicsize, destructor dealloc);
[[noreturn]] void raise_borrow_error(bool exclusive);
[[noreturn]] void raise_wrong_receiver(PyObject* self, const ClassSpec& spec);
[[noreturn]] void fail_thread_check(const ClassSpec& spec, unsigned long current, unsigned long owner);
void report_foreign_release(const ClassSpec& spec);
}  // namespace detail

template <class Payload, const ClassSpec& Spec>
class PyClass {
    struct Object {
        PyObject_HEAD std::atomic<std::intptr_t> borrow_flag;
        unsigned long owner_thread;
        Payload payload;
    };

public:
    // The class's type object, created on first use. Throws PythonError when it cannot be built.
    static PyTypeObject* type() {
        if (cell_ == nullptr) {
            PyTypeObject* created = detail::create_type(Spec, sizeof(Object), &release);
            if (created == nullptr) rethrow_python();
            // Building the type can run Python code; keep whichever object was stored first.
            if (cell_ == nullptr) cell_ = created;
            else Py_DECREF(created);
        }
        return cell_;
    }

    // Wraps a payload in a new object of the class.
    static Ref create(Payload&& payload) {
        PyTypeObject* t = type_for_method();
        PyObject* self = t->tp_alloc(t, 0);
        if (self == nullptr) rethrow_python();  // MemoryError; the payload is dropped
        auto* object = reinterpret_cast<Object*>(self);
        new (&object->borrow_flag) std::atomic<std::intptr_t>(0);
        object->owner_thread = PyThread_get_thread_ident();
        new (&object->payload) Payload(std::move(payload));
        return Ref::steal(self);
    }

    template <bool Exclusive>
    class Borrow {
    public:
        explicit Borrow(Object* object) : object_(object) {}
        Borrow(Borrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        ~Borrow() {
            // A thread that the interpreter ends leaves the object as it is (gil.hpp).
            if (object_ == nullptr || detail::thread_is_ending) return;
            if constexpr (Exclusive) object_->borrow_flag.store(0, std::memory_order_release);
            else object_->borrow_flag.fetch_sub(1, std::memory_order_acq_rel);
        }
        using Access = std::conditional_t<Exclusive, Payload, const Payload>;
        Access& operator*() const { return object_->payload; }
        Access* operator->() const { return &object_->payload; }

    private:
        Object* object_;
    };

    // Takes the object for reading; RuntimeError "Already mutably borrowed" while it is taken exclusively.
    static Borrow<false> borrow_shared(PyObject* self) {
        Object* object = receiver(self);
        std::intptr_t seen = object->borrow_flag.load(std::memory_order_acquire);
        do {
            if (seen < 0) detail::raise_borrow_error(false);
        } while (!object->borrow_flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
        return Borrow<false>(object);
    }

    // Takes the object for writing; RuntimeError "Already borrowed" while it is taken at all.
    static Borrow<true> borrow_exclusive(PyObject* self) {
        Object* object = receiver(self);
        std::intptr_t expected = 0;
        if (!object->borrow_flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
            detail::raise_borrow_error(true);
        }
        return Borrow<true>(object);
    }

    // For objects bound to their creating thread: an internal failure on any other thread.
    static void check_thread(PyObject* self) {
        Object* object = receiver(self);
        const unsigned long current = PyThread_get_thread_ident();
        if (current != object->owner_thread) detail::fail_thread_check(Spec, current, object->owner_thread);
    }

private:
    static PyTypeObject* type_for_method() {
        try {
            return type();
        } catch (const PythonError&) {
            PyErr_WriteUnraisable(nullptr);
            throw InternalFailure(cat("creating the type object of ", Spec.name, " failed"));
        }
    }

    static Object* receiver(PyObject* self) {
        if (!PyObject_TypeCheck(self, type_for_method())) detail::raise_wrong_receiver(self, Spec);
        return reinterpret_cast<Object*>(self);
    }

    static void release(PyObject* self) {
        auto* object = reinterpret_cast<Object*>(self);
        PyTypeObject* t = Py_TYPE(self);
        if (Spec.thread_bound_as != nullptr && PyThread_get_thread_ident() != object->owner_thread) {
            // The payload belongs to its own thread: leave it allocated rather than touch it here.
            detail::report_foreign_release(Spec);
        } else {
            object->payload.~Payload();
        }
        t->tp_free(self);
        Py_DECREF(t);
    }

    static inline PyTypeObject* cell_ = nullptr;
};

}  // namespace tessal::py
