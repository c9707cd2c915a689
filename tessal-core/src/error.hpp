#pragma once
// CoreError: the one error type of the core operations.

#include <cstdint>
#include <string>
#include <variant>

#include "result.hpp"

namespace tessal {

class CoreError {
public:
    // An operating-system or read error, already rendered: "No such file or directory (os error 2)".
    struct Io {
        std::string text;
    };
    // The database layer's rendering of an SQLite failure.
    struct Sqlite {
        std::string text;
    };
    struct Fiff {
        std::string text;
    };
    struct Npy {
        std::string text;
    };
    struct DimensionMismatch {
        std::uint64_t data_length;
        std::uint64_t n_channels;
    };
    struct InvalidSamplingRate {
        double rate;
    };
    struct InvalidChannelCount {
        std::uint64_t count;
    };
    struct InsufficientData {
        std::uint64_t given;
        std::uint64_t minimum;
    };
    struct InvalidParameter {
        std::string text;
    };

    using Variant = std::variant<Io, Sqlite, Fiff, Npy, DimensionMismatch, InvalidSamplingRate, InvalidChannelCount,
                                 InsufficientData, InvalidParameter>;

    CoreError() : variant_(InvalidParameter{}) {}
    template <class V>
    requires std::is_constructible_v<Variant, V&&> CoreError(V&& v) : variant_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return variant_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(variant_);
    }

    // The text a Python caller sees in the exception raised for this error.
    std::string message() const;
    // The variant name and its fields, for reports of internal failures only.
    std::string debug() const;

    // An Io error for a failed system call: the C library's text, then " (os error N)".
    static CoreError from_errno(int errnum);

private:
    Variant variant_;
};

inline std::string error_message(const CoreError& e) { return e.message(); }

// The C library's text for a system error number, then " (os error N)".
std::string os_error_text(int errnum);

template <class V>
Unexpected<CoreError> fail(V&& variant) {
    return Unexpected<CoreError>(CoreError(std::forward<V>(variant)));
}

inline Unexpected<CoreError> invalid_parameter(std::string text) {
    return fail(CoreError::InvalidParameter{std::move(text)});
}

}  // namespace tessal
