/*
 * Carries either a value or an error out of a function. A failing function returns an Unexpected,
 * which converts implicitly to an Expected of whatever value type that function declares; a
 * succeeding one returns the plain value. Callers test has_value() or the bool conversion first,
 * because value() and error() are each valid in one state only.
 */
#pragma once
// Result<T>: the value of a core operation or the CoreError that stopped it.
// Expected<T, E> follows std::expected's interface (C++23), which libstdc++ 12 only offers in C++23 mode
// and clang 14 cannot compile.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessal {

class CoreError;

template <class E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    const E& error() const& noexcept { return error_; }
    E& error() & noexcept { return error_; }
    E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// Lets callers write Unexpected(err) and have E deduced.
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    // The exclusions leave copies, moves and conversions from Unexpected to their own
    // constructors.
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) Expected(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(const Unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}
    template <class G>
    Expected(Unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // With asserts compiled out, std::get still throws std::bad_variant_access in the error state.
    T& value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // Inside this function *this is an lvalue, so the std::move is what selects the && overload of
    // value().
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!has_value());
        return std::get<1>(state_);
    }
    E& error() & {
        assert(!has_value());
        return std::get<1>(state_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(state_));
    }

private:
    // Index 0 is the value and index 1 the error; access by index keeps them apart even when T and
    // E are the same type.
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Expected() = default;
    template <class G>
    Expected(const Unexpected<G>& u) : error_(u.error()), failed_(true) {}
    template <class G>
    Expected(Unexpected<G>&& u) : error_(std::move(u).error()), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const { assert(has_value()); }

    const E& error() const& {
        assert(failed_);
        return error_;
    }
    E& error() & {
        assert(failed_);
        return error_;
    }
    E&& error() && {
        assert(failed_);
        return std::move(error_);
    }

private:
    // A success holds a default-constructed E, so E must be default constructible; failed_ alone
    // tells the two states apart.
    E error_{};
    bool failed_ = false;
};

template <class T>
using Result = Expected<T, CoreError>;

}  // namespace tessal
