// Polynomial fit and evaluation, and the block-wise polynomial detrend.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/stats.hpp"
#include "poly.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

constexpr auto kPolyDetrendArgs = arg_spec("poly_detrend()", 3, "x", "orders", "window_size_samples");
PyObject* poly_detrend(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPolyDetrendArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    // The list is copied into a C++ vector while the lock is held, so the unlocked code below
    // never reads the Python list.
    const std::vector<std::uint64_t> orders = a.u64_list(1);
    const std::uint64_t window = a.u64(2);
    SampleMatrix m = to_sample_matrix(x);
    // Here the output is obtained before the lock is released, whereas the moving filters do this
    // inside the unlocked part.
    WorkBuffer out = m.take_result_buffer();
    unwrap(without_gil([&] { return dsp::poly_detrend(m.samples(), out, m.n_channels(), orders, window); }),
           Family::Value);
    // A 1D input gives a 1D result and a 2D input a 2D one, because the shape is taken from the
    // converted input.
    return shaped_like(std::move(out), m.shape()).release();
}

constexpr auto kPolyfitArgs = arg_spec("polyfit()", 3, "x", "y", "order");
PyObject* polyfit(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPolyfitArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    PyArrayObject* y_array = a.array(1);
    const std::uint64_t order = a.u64(2);
    // x is converted before y, so when both arrays are malformed the error is about x.
    SampleMatrix x = to_vector_1d(x_array);
    SampleMatrix y = to_vector_1d(y_array);
    auto coeffs = without_gil([&] { return fit_polynomial(x.samples(), y.samples(), order); });
    // The fit reports a failure without a reason, so there is one fixed message here and no
    // unwrap. raise_error has to leave the function, because the next line dereferences coeffs.
    if (!coeffs) raise_error(PyExc_ValueError, "polyfit failed");
    return array_from_buffer(std::move(*coeffs)).release();
}

constexpr auto kPolyvalArgs = arg_spec("polyval()", 2, "coeffs", "x");
PyObject* polyval(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPolyvalArgs, args, kwargs);
    PyArrayObject* coeffs_array = a.array(0);
    PyArrayObject* x_array = a.array(1);
    SampleMatrix coeffs = to_vector_1d(coeffs_array);
    SampleMatrix x = to_vector_1d(x_array);
    // eval_polynomial writes to an output parameter, so the vector is created inside the lambda:
    // it grows without the lock being held and is then returned without copying its elements.
    std::vector<double> values = without_gil([&] {
        std::vector<double> out;
        eval_polynomial(coeffs.samples(), x.samples(), out);
        return out;
    });
    return array_from_buffer(std::move(values)).release();
}

}  // namespace

// Several orders are applied one after the other, so [1, 2] and [2, 1] are different requests.
PyMethodDef poly_detrend_def = function_def<poly_detrend>(
    "poly_detrend",
    "poly_detrend(x, orders, window_size_samples)\n--\n\n"
    "Remove polynomial trends from the data.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Input data of shape (n_channels, n_samples), or one channel as a 1D array.\n"
    "orders : list of int\n    Polynomial orders to fit and subtract, in this order.\n"
    "window_size_samples : int\n    Size of the window for local detrending, in samples.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The detrended data, a new array of the input's shape.");

// Only the signature line is given, so Python shows the parameters of this function and an empty
// description.
PyMethodDef polyfit_def = function_def<polyfit>("polyfit", "polyfit(x, y, order)\n--\n\n");

PyMethodDef polyval_def = function_def<polyval>("polyval", "polyval(coeffs, x)\n--\n\n");

}  // namespace tessal::bindings
