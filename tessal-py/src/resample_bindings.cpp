// Polyphase resampling: the module function and the Resampler class, whose filter is designed once
// and shared by any number of concurrent calls.

#include "binding/classes.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "resample.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// A 1D input gives a 1D result, any 2D input (one row included) an (n_channels, n_out) result.
Ref resampled(Buffer&& out, const SampleMatrix& m) {
    // The test is on the number of dimensions and not on the number of channels, which is what
    // keeps (1, 1000) a 2D result.
    if (m.ndim() == 1) return array_from_buffer(std::move(out));
    // The output length is derived from the buffer: 2 channels of 1000 samples at up 1 and down 4
    // give 500 values, so 250 per channel. It must be computed before the move below, after which
    // the size of out can no longer be relied on.
    const std::size_t n_out = out.size() / m.n_channels();
    return matrix_result(std::move(out), m.n_channels(), n_out);
}

constexpr auto kResampleArgs = arg_spec("resample()", 3, "x", "up", "down");
PyObject* resample(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kResampleArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const std::uint64_t up = a.u64(1);
    const std::uint64_t down = a.u64(2);
    SampleMatrix m = to_sample_matrix(x);
    // The result is carried out of the unlocked part as it is and unwrapped on the next line,
    // where raising a Python error is allowed again.
    auto out = without_gil([&] { return resample_channels(m.samples(), m.n_channels(), up, down); });
    return resampled(unwrap(std::move(out), Family::Value), m).release();
}

// Declared first because the class alias and the method table below depend on each other through
// it.
extern const ClassSpec resampler_spec;
using Resampler = PyClass<ResampleFilter, resampler_spec>;

constexpr auto kResamplerArgs = arg_spec("Resampler.__new__()", 2, "up", "down");
PyObject* resampler_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    Args a(kResamplerArgs, args, kwargs);
    const std::uint64_t up = a.u64(0);
    const std::uint64_t down = a.u64(1);
    // The filter is designed here, once per object and with the lock held. Factors that it refuses
    // raise in the constructor, before a Resampler exists.
    return Resampler::create(unwrap(make_resample_filter(up, down), Family::Value)).release();
}

constexpr auto kResamplerResampleArgs = arg_spec("Resampler.resample()", 1, "data");
PyObject* resampler_resample(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kResamplerResampleArgs, args, kwargs);
    // The borrow must outlive the unlocked section, which reads the filter through it. It is a
    // shared one, so that other threads can use the same object in the meantime.
    auto filter = Resampler::borrow_shared(self);
    PyArrayObject* data = a.array(0);
    SampleMatrix m = to_sample_matrix(data);
    auto out = without_gil([&] { return resample_with(*filter, m.samples(), m.n_channels()); });
    return resampled(unwrap(std::move(out), Family::Value), m).release();
}

PyMethodDef resampler_methods[] = {
    function_def<resampler_resample>(
        "resample",
        "resample($self, data)\n--\n\n"
        "Resamples the input array.\n\n"
        "Parameters\n----------\n"
        "data : numpy.ndarray\n    Input data, 1D or 2D (n_channels, n_samples).\n\n"
        "Returns\n-------\n"
        "numpy.ndarray\n    ceil(n_samples * up / down) samples per channel: 1D for a 1D input, else\n"
        "    (n_channels, n_out)."),
    {nullptr, nullptr, 0, nullptr},
};

// Defined after the method table it points to; both have static storage and so last as long as the
// process.
const ClassSpec resampler_spec = {
    "builtins.Resampler", "Resampler(up, down)\n--\n\n", entry_new<resampler_new>, resampler_methods, nullptr, nullptr,
};

}  // namespace

PyTypeObject* resampler_type_object() { return Resampler::type(); }

PyMethodDef resample_def = function_def<resample>(
    "resample",
    "resample(x, up, down)\n--\n\n"
    "Resample data using a polyphase filter.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Input data, 1D or 2D (n_channels, n_samples).\n"
    "up : int\n    Upsampling factor.\n"
    "down : int\n    Downsampling factor; common factors of up and down are divided out first.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    ceil(n_samples * up / down) samples per channel: 1D for a 1D input, else\n"
    "    (n_channels, n_out).");

}  // namespace tessal::bindings
