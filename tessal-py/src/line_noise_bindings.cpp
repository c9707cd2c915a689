// Power-line noise: the mains-frequency estimate, ZapLine, CleanLine and the pipeline of both.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "cleanline.hpp"
#include "line_noise.hpp"
#include "zapline.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// The samples as a buffer of the call's own, so that no other thread can change them while the
// interpreter lock is released, handed to the operation; the result is (n_channels, n_samples)
// whatever the input's shape.
template <class Op>
Ref cleaned(SampleMatrix m, Op op) {
    // Both counts are read before the matrix is moved from, because the shape of the result still
    // depends on them at the end.
    const std::size_t n_channels = m.n_channels();
    const std::size_t n_samples = m.n_samples();
    // The move hands the samples over to this call's buffer, so m must not be used after this
    // line.
    WorkBuffer samples = std::move(m).into_owned();
    // The operation runs without the interpreter lock, so op must not touch Python objects. unwrap
    // stays outside the unlocked part because turning a failed result into a Python error needs
    // the lock again.
    Buffer out = unwrap(without_gil([&] { return op(std::move(samples), n_channels); }), Family::Value);
    // A 1D input of 1000 samples counts as one channel and comes back as (1, 1000), unlike the
    // moving filters, which return the input's own shape.
    return matrix_result(std::move(out), n_channels, n_samples);
}

// The number is how many leading arguments are required, here x and fs. The accessors in the
// function below address arguments by their position in this list of names, so reordering the
// names means renumbering the accessors.
constexpr auto kEstimateArgs = arg_spec("estimate_line_noise_freq()", 2, "x", "fs", "fmin", "fmax");
PyObject* estimate_line_noise_freq(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kEstimateArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const double fs = a.f64(1);
    // The default band of 45 to 65 Hz takes in both mains frequencies, 50 and 60 Hz. Both defaults
    // are also written in the signature text of estimate_line_noise_freq_def, which has to be
    // changed with them.
    const double fmin = a.f64_or(2, 45.0);
    const double fmax = a.f64_or(3, 65.0);
    // One signal only: this goes through the 1D conversion and not through to_sample_matrix, which
    // the cleaning functions below use.
    SampleMatrix x = to_vector_1d(x_array);
    // The estimate is a plain number and not a result that can fail, so there is nothing to
    // unwrap. The Python float is made after the lock has been taken back.
    return new_float(without_gil([&] { return estimate_line_freq(x.samples(), fs, fmin, fmax); })).release();
}

constexpr auto kRemoveArgs =
    arg_spec("remove_line_noise()", 2, "x", "srate", "line_freq", "nremove", "win_size", "notch_width");
PyObject* remove_line_noise_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kRemoveArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double srate = a.f64(1);
    // An omitted line_freq stays an empty optional and is passed on as such, which leaves the
    // choice of frequency to remove_line_noise.
    const std::optional<double> line_freq = a.opt_f64(2);
    const std::uint64_t nremove = a.u64_or(3, 4);
    // This window is in seconds, whereas dss_line takes its blocksize in samples: at 250 Hz, 10.0
    // here covers the same span as a blocksize of 2500 there.
    const double win_size = a.f64_or(4, 10.0);
    const double notch_width = a.f64_or(5, 0.2);
    return cleaned(to_sample_matrix(x),
                   [&](Buffer&& samples, std::size_t n_channels) {
                       // Inside the lambda the named parameter is an lvalue, so the second move is
                       // needed to pass the buffer on as an rvalue.
                       return remove_line_noise(std::move(samples), n_channels, srate, line_freq, nremove, win_size,
                                                notch_width);
                   })
        .release();
}

constexpr auto kDssLineArgs = arg_spec("dss_line()", 3, "x", "srate", "fline", "nremove", "blocksize");
PyObject* dss_line_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kDssLineArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double srate = a.f64(1);
    const double fline = a.f64(2);
    const std::uint64_t nremove = a.u64_or(3, 4);
    // The default depends on srate, so it cannot be a constant like the one for nremove: ten times
    // srate as an integer, which gives 2500 at 250 Hz. value_or takes a ready value, so the
    // default is computed even when the caller gave a blocksize.
    const std::uint64_t blocksize = a.opt_u64(4).value_or(default_zapline_blocksize(srate));
    return cleaned(to_sample_matrix(x),
                   [&](Buffer&& samples, std::size_t n_channels) {
                       // The order differs from the Python signature: the two integers come first,
                       // then srate and fline. Integers and doubles convert into each other
                       // silently, so the compiler would not necessarily catch a swap.
                       return dss_line(std::move(samples), n_channels, nremove, blocksize, srate, fline);
                   })
        .release();
}

constexpr auto kNotchSpectrumFitArgs = arg_spec("notch_spectrum_fit()", 3, "x", "srate", "line_freq", "notch_width");
PyObject* notch_spectrum_fit_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kNotchSpectrumFitArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double srate = a.f64(1);
    // The frequency is required here, hence the 3 in the argument list. Only remove_line_noise
    // accepts a call without one.
    const double line_freq = a.f64(2);
    const double notch_width = a.f64_or(3, 0.2);
    // This operation only reads the samples and returns a separate buffer, so its lambda takes a
    // const reference where the other two take over the buffer.
    return cleaned(to_sample_matrix(x),
                   [&](const Buffer& samples, std::size_t n_channels) {
                       return notch_spectrum_fit(samples, n_channels, srate, line_freq, notch_width);
                   })
        .release();
}

}  // namespace

// CPython keeps a pointer to the method definition for as long as the function object lives, so
// these objects need static storage. The text up to the "--" line is what Python parses as the
// signature for help() and inspect, so that layout must be kept.
PyMethodDef estimate_line_noise_freq_def =
    function_def<estimate_line_noise_freq>("estimate_line_noise_freq",
                                           "estimate_line_noise_freq(x, fs, fmin=45.0, fmax=65.0)\n--\n\n"
                                           "Estimate if Line Noise is 50Hz (in Europe) or 60Hz (in USA).");

// The defaults shown here are only text; the values that take effect are the ones given to the
// accessors in remove_line_noise_entry.
PyMethodDef remove_line_noise_def = function_def<remove_line_noise_entry>(
    "remove_line_noise",
    "remove_line_noise(x, srate, line_freq=None, nremove=4, win_size=10.0, notch_width=0.2)\n--\n\n"
    "Remove power-line noise with ZapLine (spatial components of the line and its harmonics)\n"
    "followed by CleanLine (the remaining line sinusoid of every channel).\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    2D data (n_channels, n_samples); a 1D array is one channel.\n"
    "srate : float\n    Sampling frequency in Hz.\n"
    "line_freq : float or None, optional\n"
    "    Mains frequency in Hz (default None: estimated from the data).\n"
    "nremove : int, optional\n    Number of ZapLine line components to remove (default 4).\n"
    "win_size : float, optional\n    ZapLine covariance window length in seconds (default 10.0).\n"
    "notch_width : float, optional\n    CleanLine notch width in Hz (default 0.2).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The cleaned 2D data (n_channels, n_samples). ZapLine runs from 10 channels up and\n"
    "    CleanLine up to 500 Hz; above 500 Hz a zero-phase notch at the line frequency replaces both.");

PyMethodDef dss_line_def = function_def<dss_line_entry>(
    "dss_line",
    "dss_line(x, srate, fline, nremove=4, blocksize=None)\n--\n\n"
    "ZapLine line-noise removal (``dss_line``) only.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    2D data (n_channels, n_samples); a 1D array is one channel.\n"
    "srate : float\n    Sampling frequency in Hz.\n"
    "fline : float\n    Line frequency in Hz; its harmonics up to srate / 2 are removed too.\n"
    "nremove : int, optional\n    Number of line components to remove (default 4).\n"
    "blocksize : int or None, optional\n"
    "    Covariance window length in samples (default None: ten times srate, as an integer).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The cleaned 2D data (n_channels, n_samples), with the channel means removed.");

PyMethodDef notch_spectrum_fit_def = function_def<notch_spectrum_fit_entry>(
    "notch_spectrum_fit",
    "notch_spectrum_fit(x, srate, line_freq, notch_width=0.2)\n--\n\n"
    "CleanLine multitaper spectrum-fit notch only, at ``line_freq``.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    2D data (n_channels, n_samples); a 1D array is one channel.\n"
    "srate : float\n    Sampling frequency in Hz.\n"
    "line_freq : float\n    Line frequency in Hz.\n"
    "notch_width : float, optional\n"
    "    Width in Hz of the band around line_freq whose bins are removed too (default 0.2).\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    The cleaned 2D data (n_channels, n_samples).");

}  // namespace tessal::bindings
