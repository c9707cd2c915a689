#pragma once
// NumPy arrays in and out: signal arrays become row-major sample buffers (borrowed when the array's
// memory already is one, copied otherwise), and result buffers become NumPy arrays without a copy.

#include <cstddef>
#include <span>
#include <vector>

#include "errors.hpp"

namespace tessal::py {

// Samples of a signal argument: n_channels rows of n_samples, row-major. Borrows the array's memory
// when it is C-contiguous and aligned, else holds a copy in logical row-major order.
// How a signal argument was laid out, for results that keep the input's shape.
struct SignalShape {
    int ndim = 0;
    std::size_t n_channels = 0;
    std::size_t n_samples = 0;
};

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
    std::vector<double> into_owned() &&;

private:
    friend SampleMatrix to_sample_matrix(PyArrayObject* array);
    friend SampleMatrix to_vector_1d(PyArrayObject* array);
    const double* data_ = nullptr;
    std::size_t n_channels_ = 0;
    std::size_t n_samples_ = 0;
    int ndim_ = 0;
    std::vector<double> owned_;
};

// A 1D array is one channel, a 2D array (n_channels, n_samples); raises ValueError otherwise.
SampleMatrix to_sample_matrix(PyArrayObject* array);
// One series: (n), (1, n) or (n, 1) with n >= 1, as one channel; raises ValueError otherwise.
SampleMatrix to_vector_1d(PyArrayObject* array);

// A new 1D float64 array that takes over the buffer (no copy).
Ref array_from_buffer(std::vector<double>&& values);
// The (n_channels, n_samples) row-major view of a 1D array.
Ref reshape_to_channels(Ref array, std::size_t n_channels, std::size_t n_samples);
// A 1D result for a 1D input, else the (n_channels, n_samples) view: results that keep the input's shape.
Ref shaped_like(std::vector<double>&& values, const SignalShape& input);
// An (n_rows, n_columns) result whatever the input's shape.
Ref matrix_result(std::vector<double>&& values, std::size_t n_rows, std::size_t n_columns);

}  // namespace tessal::py
