// Per-channel statistics, detrending, re-referencing and the trapezoidal integral.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/stats.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// One value per channel: a float for a single row, else a 1D array.
Ref per_channel_values(std::vector<double>&& values) {
    // Only the number of values decides the form, so a 2D input with one row also gives a float:
    // {3.5} becomes 3.5, while {3.5, 4.0} becomes an array of two. An empty vector takes the array
    // branch.
    if (values.size() == 1) return new_float(values[0]);
    return array_from_buffer(std::move(values));
}

// Stat is a template argument, so each Python function gets its own instantiation with the core
// routine fixed at compile time. A routine must match this signature exactly: samples and channel
// count in, one value per channel or an error out.
template <Result<std::vector<double>> (*Stat)(std::span<const double>, std::size_t)>
PyObject* channel_statistic(const ArgSpec<1>& spec, PyObject* args, PyObject* kwargs) {
    Args a(spec, args, kwargs);
    PyArrayObject* x = a.array(0);
    SampleMatrix m = to_sample_matrix(x);
    // The Result is carried out of the unlocked section and unwrapped only afterwards, because
    // raising a Python error needs the interpreter lock. m must outlive the call, since the span
    // points into what it holds or borrows.
    auto values = without_gil([&] { return Stat(m.samples(), m.n_channels()); });
    return per_channel_values(unwrap(std::move(values), Family::Value)).release();
}

// Signal-returning operations write a buffer that becomes the result; the caller's array is only read.
// op(in, out, n_channels) returns Result<void>.
template <class Op>
Ref signal_result(SampleMatrix& m, Op op) {
    // The buffer is taken before the lock is released, and m stays with the caller because its
    // samples and shape are still needed below.
    WorkBuffer out = m.take_result_buffer();
    // A failed op raises here, before shaped_like runs, so a partly written buffer never reaches
    // Python.
    unwrap(without_gil([&] { return op(m.samples(), std::span<double>(out), m.n_channels()); }), Family::Value);
    return shaped_like(std::move(out), m.shape());
}

// Counterpart of channel_statistic for routines that yield a whole signal: Op fills the output
// span and its Result<void> carries only success or an error. m has to be a named local, since
// signal_result takes it by non-const reference.
template <Result<void> (*Op)(std::span<const double>, std::span<double>, std::size_t)>
PyObject* signal_operation(const ArgSpec<1>& spec, PyObject* args, PyObject* kwargs) {
    Args a(spec, args, kwargs);
    PyArrayObject* x = a.array(0);
    SampleMatrix m = to_sample_matrix(x);
    return signal_result(m, Op).release();
}

// The number after the function name says how many leading arguments are required; the names that
// follow fix the positions used by calls such as a.array(0).
constexpr auto kMeanArgs = arg_spec("mean()", 1, "x");
PyObject* mean(PyObject*, PyObject* args, PyObject* kwargs) {
    return channel_statistic<dsp::channel_means>(kMeanArgs, args, kwargs);
}

// With the divisor n - 1, a channel {1, 3} has mean 2 and squared deviations summing to 2, so the
// result is sqrt(2 / 1), about 1.414.
constexpr auto kStdDevArgs = arg_spec("std_dev()", 1, "x");
PyObject* std_dev(PyObject*, PyObject* args, PyObject* kwargs) {
    return channel_statistic<dsp::channel_std_devs>(kStdDevArgs, args, kwargs);
}

constexpr auto kDemeanArgs = arg_spec("demean()", 1, "x");
PyObject* demean(PyObject*, PyObject* args, PyObject* kwargs) {
    return signal_operation<dsp::demean>(kDemeanArgs, args, kwargs);
}

// For a channel {1, 2, 4} the least-squares line is 0.833, 2.333, 3.833, which leaves about 0.167,
// -0.333, 0.167.
constexpr auto kDetrendArgs = arg_spec("detrend()", 1, "x");
PyObject* detrend(PyObject*, PyObject* args, PyObject* kwargs) {
    return signal_operation<dsp::detrend>(kDetrendArgs, args, kwargs);
}

constexpr auto kCarArgs = arg_spec("common_average_reference()", 1, "x");
PyObject* common_average_reference(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kCarArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    SampleMatrix m = to_sample_matrix(x);
    // A single channel is its own average reference: its values come back without releasing the lock.
    if (m.n_channels() == 1) {
        // The shape is copied before m is given up. The order in which function arguments are
        // evaluated is not fixed, so reading m.shape() inside the next call could happen after
        // into_owned has consumed m.
        const SignalShape shape = m.shape();
        return shaped_like(std::move(m).into_owned(), shape).release();
    }
    // With channels at 1 and 3 at some time point the mean is 2, so they become -1 and 1. A lone
    // channel treated this way would turn into zeros, which is why it is handled above.
    return signal_result(m, dsp::common_average_reference).release();
}

constexpr auto kRereferenceArgs = arg_spec("rereference_to_channel()", 2, "x", "ref_index");
PyObject* rereference_to_channel(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kRereferenceArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    // The index is converted before the matrix is built, so an unusable ref_index is reported
    // ahead of a problem that to_sample_matrix finds in x. Its range is not compared with the
    // channel count here; the core receives both, and an error it returns is raised by
    // signal_result.
    const std::uint64_t ref_index = a.u64(1);
    SampleMatrix m = to_sample_matrix(x);
    // The lambda fits the four-argument core routine to the three-argument form signal_result
    // calls. With ref_index 1 and channels at 5, 2, 7 for one time point, the output is 3, 0, 5.
    return signal_result(m, [ref_index](std::span<const double> in, std::span<double> out,
                                        std::size_t n) { return dsp::rereference_to_channel(in, out, n, ref_index); })
        .release();
}

// The values come first and their positions second, the same order as numpy's trapz; swapping them
// would integrate x over y.
constexpr auto kTrapzArgs = arg_spec("trapz()", 2, "y", "x");
PyObject* trapz(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kTrapzArgs, args, kwargs);
    PyArrayObject* y_array = a.array(0);
    PyArrayObject* x_array = a.array(1);
    // Both series stay in locals until the end, because the spans taken from them are read while
    // the interpreter lock is released.
    SampleMatrix y = to_vector_1d(y_array);
    SampleMatrix x = to_vector_1d(x_array);
    // The routine returns a plain double, so there is no Result to unwrap. As an example, y = {1,
    // 3} over x = {0, 2} gives 2 * (1 + 3) / 2 = 4.
    const double area = without_gil([&] { return dsp::trapz(y.samples(), x.samples()); });
    return new_float(area).release();
}

}  // namespace

// CPython keeps a pointer to the definition it builds a function from, so these objects have
// static storage. The text up to "--" is read as the signature shown by inspect, and it must begin
// with the function's own name to be recognised.
PyMethodDef mean_def = function_def<mean>(
    "mean",
    "mean(x)\n--\n\n"
    "Computes the mean for each channel.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n\n"
    "Returns\n-------\n"
    "float or numpy.ndarray\n    The mean of the only channel, or one mean per channel.");

PyMethodDef std_dev_def = function_def<std_dev>(
    "std_dev",
    "std_dev(x)\n--\n\n"
    "Computes the standard deviation for each channel.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n\n"
    "Returns\n-------\n"
    "float or numpy.ndarray\n    The sample standard deviation (divisor n - 1) of the only channel, or one\n"
    "    per channel; NaN for a channel of a single sample.");

PyMethodDef demean_def = function_def<demean>(
    "demean",
    "demean(x)\n--\n\n"
    "Remove the mean from each channel.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new array of the input's shape; a channel whose mean is not finite is\n"
    "    returned unchanged.");

PyMethodDef detrend_def = function_def<detrend>(
    "detrend",
    "detrend(x)\n--\n\n"
    "Remove the linear trend from each channel.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new array of the input's shape, each channel minus its least-squares line.");

PyMethodDef common_average_reference_def = function_def<common_average_reference>(
    "common_average_reference",
    "common_average_reference(x)\n--\n\n"
    "Apply Common Average Reference (CAR) spatial filtering.\n"
    "Subtracts the mean across all channels at each time point.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new array of the input's shape.");

PyMethodDef rereference_to_channel_def = function_def<rereference_to_channel>(
    "rereference_to_channel",
    "rereference_to_channel(x, ref_index)\n--\n\n"
    "Re-reference a 2D signal to a single channel by row index.\n\n"
    "Channel ``ref_index`` is subtracted from every channel at each time point, so the\n"
    "reference channel itself becomes all-zero.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Signal of shape (n_channels, n_samples), or one channel as a 1D array.\n"
    "ref_index : int\n    Row index of the reference channel.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new array of the input's shape.");

// The text ends right after the signature marker, so Python sees the parameters but no
// description.
PyMethodDef trapz_def = function_def<trapz>("trapz", "trapz(y, x)\n--\n\n");

}  // namespace tessal::bindings
