#pragma once
// The launcher's error value: a chain of context messages, outermost first.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace QuillonDesk {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The operating system's description of errno `code`, e.g. "No such file or directory (os error 2)".
    static Error system(int code);

    // Wraps this error in one more outer message.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // Message templates embed the outermost message alone; only the fatal lines print the whole chain.
    const std::string& outer() const { return chain_.front(); }
    std::string full() const;
    const std::vector<std::string>& chain() const { return chain_; }

private:
    std::vector<std::string> chain_;
};

struct Ok {};

// Either a value or an Error.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

using Status = Result<Ok>;

}  // namespace QuillonDesk
