#pragma once
// Argument matching and conversion for every function, method and constructor of the module.
//
// parse() matches the positional and keyword arguments to the parameters of an ArgSpec with the
// interpreter's own error texts; the converters then turn each argument into a C++ value, in
// signature order, so that the first failing argument is the one reported. A conversion TypeError
// names the argument: "argument 'x': " followed by the conversion's own text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace tessal::py {

// The parameters of one callable, all positional-or-keyword: the first n_required are required.
// `display` is how the argument errors name the callable: "mean()", "OnlineFilter.process()",
// "OnlineFilter.__new__()".
template <std::size_t N>
struct ArgSpec {
    std::string_view display;
    std::size_t n_required;
    std::array<std::string_view, N> names;
};

template <class... Names>
constexpr auto arg_spec(std::string_view display, std::size_t n_required, Names... names) {
    return ArgSpec<sizeof...(Names)>{display, n_required, {std::string_view(names)...}};
}

namespace detail {
// Fills values[i] with the borrowed argument of parameter i, or null when it was left out.
void match_arguments(std::string_view display, std::size_t n_required, const std::string_view* names,
                     std::size_t n_params, PyObject* args, PyObject* kwargs, PyObject** values);
}  // namespace detail

// Converters: each takes one argument object and the parameter's name for the error text.
// An array argument: a NumPy array (or subclass) of dtype float64 in native byte order.
PyArrayObject* to_array(PyObject* object, std::string_view name);
// A float argument: whatever the interpreter converts to a C double.
double to_f64(PyObject* object, std::string_view name);
// An unsigned 64-bit integer: an int or an object with __index__; negative or too large is OverflowError.
std::uint64_t to_u64(PyObject* object, std::string_view name);
// A text argument: a str (or subclass) only, taken as UTF-8.
std::string to_str(PyObject* object, std::string_view name);
// A sequence (never a str) of unsigned integers or of texts.
std::vector<std::uint64_t> to_u64_list(PyObject* object, std::string_view name);
std::vector<std::string> to_str_list(PyObject* object, std::string_view name);
// A tuple (or subclass) of two floats.
std::pair<double, double> to_f64_pair(PyObject* object, std::string_view name);

// [[noreturn]] helpers for converters of single bindings: a TypeError naming the argument.
[[noreturn]] void raise_argument_type_error(std::string_view name, std::string_view text);

template <std::size_t N>
class Args {
public:
    Args(const ArgSpec<N>& spec, PyObject* args, PyObject* kwargs) : spec_(spec) {
        detail::match_arguments(spec.display, spec.n_required, spec.names.data(), N, args, kwargs, values_.data());
    }

    PyObject* operator[](std::size_t i) const { return values_[i]; }
    bool given(std::size_t i) const { return values_[i] != nullptr; }
    // A parameter whose default is None: None passed counts as left out.
    bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
    std::string_view name(std::size_t i) const { return spec_.names[i]; }

    PyArrayObject* array(std::size_t i) const { return to_array(values_[i], name(i)); }
    double f64(std::size_t i) const { return to_f64(values_[i], name(i)); }
    std::uint64_t u64(std::size_t i) const { return to_u64(values_[i], name(i)); }
    std::string str(std::size_t i) const { return to_str(values_[i], name(i)); }
    std::vector<std::uint64_t> u64_list(std::size_t i) const { return to_u64_list(values_[i], name(i)); }
    std::vector<std::string> str_list(std::size_t i) const { return to_str_list(values_[i], name(i)); }
    std::pair<double, double> f64_pair(std::size_t i) const { return to_f64_pair(values_[i], name(i)); }

    // Parameters with a literal default: the default only when left out (an explicit None fails).
    double f64_or(std::size_t i, double fallback) const { return given(i) ? f64(i) : fallback; }
    std::uint64_t u64_or(std::size_t i, std::uint64_t fallback) const { return given(i) ? u64(i) : fallback; }
    std::string str_or(std::size_t i, std::string_view fallback) const {
        return given(i) ? str(i) : std::string(fallback);
    }
    std::pair<double, double> f64_pair_or(std::size_t i, std::pair<double, double> fallback) const {
        return given(i) ? f64_pair(i) : fallback;
    }

    // Parameters whose default is None.
    std::optional<double> opt_f64(std::size_t i) const {
        return present(i) ? std::optional<double>(f64(i)) : std::nullopt;
    }
    std::optional<std::uint64_t> opt_u64(std::size_t i) const {
        return present(i) ? std::optional<std::uint64_t>(u64(i)) : std::nullopt;
    }
    PyArrayObject* opt_array(std::size_t i) const { return present(i) ? array(i) : nullptr; }
    std::optional<std::vector<std::uint64_t>> opt_u64_list(std::size_t i) const {
        return present(i) ? std::optional(u64_list(i)) : std::nullopt;
    }

private:
    const ArgSpec<N>& spec_;
    std::array<PyObject*, N> values_{};
};

}  // namespace tessal::py
