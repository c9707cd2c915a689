// Exponential moving filters.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/moving.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Shared body of the three filters below. The filter is a template argument, so any function with
// this signature fits, and ArgSpec<2> ties the wrapper to functions with exactly two named
// arguments.
template <Result<void> (*Filter)(std::span<const double>, std::span<double>, std::size_t, double)>
PyObject* moving_filter(const ArgSpec<2>& spec, PyObject* args, PyObject* kwargs) {
    Args a(spec, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double alpha = a.f64(1);
    SampleMatrix m = to_sample_matrix(x);
    // Allocating the output is part of the work that runs without the lock.
    WorkBuffer out;
    // The buffer is declared outside the lambda and filled through the reference capture, so it
    // outlives the unlocked section. The filter's result is unwrapped only once the lock is held
    // again; if it failed, the error leaves the function and the buffer is dropped.
    unwrap(without_gil([&] {
               out = m.take_result_buffer();
               return Filter(m.samples(), out, m.n_channels(), alpha);
           }),
           Family::Value);
    // The result follows the input's number of dimensions: 1000 samples in 1D give a 1D array of
    // 1000, while an input of shape (1, 1000) stays (1, 1000).
    return shaped_like(std::move(out), m.shape()).release();
}

// Both arguments are required, as alpha has no default. Each filter has its own list so that it
// carries the name of the function that was called.
constexpr auto kEmaArgs = arg_spec("ema()", 2, "x", "alpha");
// The dsp:: prefix matters: a bare ema would name this wrapper itself, which does not have the
// signature the template expects.
PyObject* ema(PyObject*, PyObject* args, PyObject* kwargs) { return moving_filter<dsp::ema>(kEmaArgs, args, kwargs); }

constexpr auto kEwmdArgs = arg_spec("ewmd()", 2, "x", "alpha");
PyObject* ewmd(PyObject*, PyObject* args, PyObject* kwargs) {
    return moving_filter<dsp::ewmd>(kEwmdArgs, args, kwargs);
}

constexpr auto kEwmsArgs = arg_spec("ewms()", 2, "x", "alpha");
PyObject* ewms(PyObject*, PyObject* args, PyObject* kwargs) {
    return moving_filter<dsp::ewms>(kEwmsArgs, args, kwargs);
}

}  // namespace

// The range given for alpha is not tested in moving_filter, which hands the value to the filter
// unchanged; a refusal can only come back through the filter's result.
PyMethodDef ema_def =
    function_def<ema>("ema",
                      "ema(x, alpha)\n--\n\n"
                      "Applies an Exponential Moving Average (EMA) filter.\n\n"
                      "Parameters\n----------\n"
                      "x : numpy.ndarray\n    Input signal, 1D (one channel) or 2D (n_channels, n_samples).\n"
                      "alpha : float\n    Smoothing factor in (0, 1].\n\n"
                      "Returns\n-------\n"
                      "numpy.ndarray\n    The filtered signal, a new array of the input's shape.");

PyMethodDef ewmd_def =
    function_def<ewmd>("ewmd",
                       "ewmd(x, alpha)\n--\n\n"
                       "Applies Exponential Moving Demean (EWMD).\n\n"
                       "Parameters\n----------\n"
                       "x : numpy.ndarray\n    Input signal, 1D (one channel) or 2D (n_channels, n_samples).\n"
                       "alpha : float\n    Smoothing factor in (0, 1].\n\n"
                       "Returns\n-------\n"
                       "numpy.ndarray\n    The demeaned signal, a new array of the input's shape.");

PyMethodDef ewms_def =
    function_def<ewms>("ewms",
                       "ewms(x, alpha)\n--\n\n"
                       "Applies Exponential Moving Standardize (EWMS).\n\n"
                       "Parameters\n----------\n"
                       "x : numpy.ndarray\n    Input signal, 1D (one channel) or 2D (n_channels, n_samples).\n"
                       "alpha : float\n    Smoothing factor in (0, 1].\n\n"
                       "Returns\n-------\n"
                       "numpy.ndarray\n    The standardized signal, a new array of the input's shape.");

}  // namespace tessal::bindings
