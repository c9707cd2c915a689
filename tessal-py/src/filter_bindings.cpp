// Zero-phase filtering of every channel: the order-2 Butterworth high-pass and the notch.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/filters.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Filters into a result buffer of the input's shape; the caller's array is only read.
template <class Op>
Ref filtered(SampleMatrix& m, Op op) {
    // out becomes the returned array. If op fails, unwrap throws and the buffer is freed with it.
    WorkBuffer out = m.take_result_buffer();
    // op gets all channels in one span together with the channel count: for an input of shape (2,
    // 1000), n is 2. Its error is raised as ValueError once the lock is held again.
    unwrap(without_gil([&] { return op(m.samples(), std::span<double>(out), m.n_channels()); }), Family::Value);
    // The original shape is given back, so a 1D input gives a 1D result and not a matrix of one
    // row.
    return shaped_like(std::move(out), m.shape());
}

constexpr auto kHighpassArgs = arg_spec("highpass_filtfilt()", 3, "x", "cutoff", "fs");
// Reads the arguments, then leaves buffers, lock and errors to filtered. Neither cutoff nor fs is
// checked here; an error that the core reports for them becomes a ValueError.
PyObject* highpass_filtfilt(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kHighpassArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double cutoff = a.f64(1);
    const double fs = a.f64(2);
    SampleMatrix m = to_sample_matrix(x);
    // Capturing by reference is fine because filtered runs the lambda before it returns and does
    // not store it.
    return filtered(m, [&](std::span<const double> in, std::span<double> out,
                           std::size_t n) { return dsp::highpass_filtfilt(in, out, n, cutoff, fs); })
        .release();
}

constexpr auto kNotchArgs = arg_spec("notch_filtfilt()", 3, "x", "f0", "fs", "q");
// Differs from the high-pass only in its parameters and in the core function called.
PyObject* notch_filtfilt(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kNotchArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double f0 = a.f64(1);
    const double fs = a.f64(2);
    // q is the one optional argument. Its default is repeated in the signature and in the
    // parameter text of notch_filtfilt_def, and the three must agree.
    const double q = a.f64_or(3, 30.0);
    SampleMatrix m = to_sample_matrix(x);
    return filtered(m, [&](std::span<const double> in, std::span<double> out,
                           std::size_t n) { return dsp::apply_notch(in, out, n, f0, fs, q); })
        .release();
}

}  // namespace

// The "--" line ends the part that CPython reads as the signature; without it the first line would
// stay part of the docstring.
PyMethodDef highpass_filtfilt_def = function_def<highpass_filtfilt>(
    "highpass_filtfilt",
    "highpass_filtfilt(x, cutoff, fs)\n--\n\n"
    "Apply a highpass filter using forward-backward (zero-phase) filtering.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Input data, 1D or 2D (n_channels, n_samples).\n"
    "cutoff : float\n    Highpass cutoff frequency in Hz of the order-2 Butterworth filter.\n"
    "fs : float\n    Sampling frequency in Hz.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The filtered data, in the input's shape; channels of fewer than 4 samples come back\n"
    "    unchanged.");

// The f0 and fs arguments are both in Hz, in the order in which the body reads them by index.
PyMethodDef notch_filtfilt_def = function_def<notch_filtfilt>(
    "notch_filtfilt",
    "notch_filtfilt(x, f0, fs, q=30.0)\n--\n\n"
    "Apply a notch filter using forward-backward (zero-phase) filtering.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Input data, 1D or 2D (n_channels, n_samples).\n"
    "f0 : float\n    Notch frequency to remove in Hz, for example 50.0 or 60.0.\n"
    "fs : float\n    Sampling frequency in Hz.\n"
    "q : float, optional\n    Quality factor (default 30.0); a higher q gives a narrower notch.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The filtered data, in the input's shape.");

}  // namespace tessal::bindings
