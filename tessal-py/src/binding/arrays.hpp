#pragma once
// NumPy arrays in and out: signal arrays become row-major sample buffers (borrowed when the array's
// memory already is one, copied otherwise), and result buffers become NumPy arrays without a copy.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "errors.hpp"

namespace tessal::py {

// Working copies and results written by the core: uninitialised, huge pages when large.
using WorkBuffer = Buffer;

// How a signal argument was laid out, for results that keep the input's shape.
struct SignalShape {
    int ndim = 0;
    std::size_t n_channels = 0;
    std::size_t n_samples = 0;
};

// Samples of a signal argument: n_channels rows of n_samples, row-major. Borrows the array's memory
// when it is C-contiguous and aligned, else holds a copy in logical row-major order.
class SampleMatrix {
public:
    std::span<const double> samples() const { return {data_, n_channels_ * n_samples_}; }
    std::size_t n_channels() const { return n_channels_; }
    std::size_t n_samples() const { return n_samples_; }
    int ndim() const { return ndim_; }
    SignalShape shape() const { return {ndim_, n_channels_, n_samples_}; }
    bool borrowed() const { return owned_.empty(); }
    // The samples as a buffer of the caller's own, for operations that work in place: the copy the
    // conversion already made, or a new copy of borrowed memory. Only shape() stays valid afterwards.
    WorkBuffer into_owned() &&;
    // A buffer for a result of the same size, for operations that read samples() and write the
    // result: the copy the conversion made (the operation then works in place, and samples() keeps
    // pointing into it), or a new uninitialised buffer when the samples are borrowed.
    WorkBuffer take_result_buffer();

private:
    friend SampleMatrix to_sample_matrix(PyArrayObject* array);
    friend SampleMatrix to_vector_1d(PyArrayObject* array);
    const double* data_ = nullptr;
    std::size_t n_channels_ = 0;
    std::size_t n_samples_ = 0;
    int ndim_ = 0;
    WorkBuffer owned_;
};

// A 1D array is one channel, a 2D array (n_channels, n_samples); raises ValueError otherwise.
SampleMatrix to_sample_matrix(PyArrayObject* array);
// One series: (n), (1, n) or (n, 1) with n >= 1, as one channel; raises ValueError otherwise.
SampleMatrix to_vector_1d(PyArrayObject* array);

// The rows of a 2D (n_rows, 3) array, such as electrode positions, in logical row-major order
// whatever the memory layout; nothing when the array has another shape.
std::optional<std::vector<std::array<double, 3>>> to_triples(PyArrayObject* array, std::size_t n_rows);

namespace detail {
// A new 1D array over data[0, n) whose base object frees `owner` with `release` (no copy). Takes
// over `owner` also when it fails.
Ref array_over(double* data, std::size_t n, void* owner, void (*release)(void*));
}  // namespace detail

// A new 1D float64 array that takes over the buffer (no copy when the caller moves it in).
template <class Buffer>
Ref array_from_buffer(Buffer values) {
    auto* holder = new Buffer(std::move(values));
    return detail::array_over(holder->data(), holder->size(), holder, [](void* p) { delete static_cast<Buffer*>(p); });
}
// The (n_channels, n_samples) row-major view of a 1D array.
Ref reshape_to_channels(Ref array, std::size_t n_channels, std::size_t n_samples);
// A 1D result for a 1D input, else the (n_channels, n_samples) view: results that keep the input's shape.
template <class Buffer>
Ref shaped_like(Buffer values, const SignalShape& input) {
    Ref array = array_from_buffer(std::move(values));
    if (input.ndim == 1) return array;
    return reshape_to_channels(std::move(array), input.n_channels, input.n_samples);
}
// An (n_rows, n_columns) result whatever the input's shape.
template <class Buffer>
Ref matrix_result(Buffer values, std::size_t n_rows, std::size_t n_columns) {
    return reshape_to_channels(array_from_buffer(std::move(values)), n_rows, n_columns);
}

}  // namespace tessal::py
