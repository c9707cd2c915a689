#pragma once
// Message texts: numbers written the way every message of the module writes them.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessal {

// A float64 as the shortest decimal that reads back as the same value, never in exponent form:
// "250", "0.5", "-0", "NaN", "inf", "-inf"; a large value is its shortest digits followed by zeros
// (1e23 is "1" and 23 zeros, not its exact expansion).
std::string format_f64(double value);

void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);

// Concatenates texts and numbers: floating values through format_f64, integers in plain decimal.
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    auto append = [&out](const auto& part) {
        using P = std::remove_cvref_t<decltype(part)>;
        if constexpr (std::is_floating_point_v<P>) {
            out += format_f64(static_cast<double>(part));
        } else if constexpr (std::is_same_v<P, bool>) {
            out += part ? "true" : "false";
        } else if constexpr (std::signed_integral<P>) {
            append_integer(out, static_cast<std::int64_t>(part));
        } else if constexpr (std::unsigned_integral<P>) {
            append_integer(out, static_cast<std::uint64_t>(part));
        } else {
            out += std::string_view(part);
        }
    };
    (append(parts), ...);
    return out;
}

}  // namespace tessal
