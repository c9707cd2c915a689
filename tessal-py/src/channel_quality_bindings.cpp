// Channel quality: standard electrode positions, spherical-spline interpolation of bad channels and
// RANSAC bad-channel detection.

#include "bad_channels.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "interpolate.hpp"
#include "text.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// One position per channel of the signal, or ValueError.
std::vector<Position> channel_positions(PyArrayObject* positions, std::size_t n_channels) {
    // An empty result means the shape does not fit the signal. For a signal of 4 channels the
    // message ends in (4, 3).
    auto triples = to_triples(positions, n_channels);
    if (!triples) {
        raise_error(PyExc_ValueError, cat("positions must have shape (n_channels, 3) = (", n_channels, ", 3)"));
    }
    // The vector is moved out of the optional, so the positions are not copied.
    return std::move(*triples);
}

// The number after the function name counts the required arguments; the names follow in the order
// of the indices used to read them.
constexpr auto kPositionArgs = arg_spec("standard_1020_position()", 1, "name");
PyObject* standard_1020_position_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPositionArgs, args, kwargs);
    const std::optional<Position> position = standard_1020_position(a.str(0));
    // An unknown name is an ordinary answer, not an error, so it gives None instead of an
    // exception.
    if (!position) return none().release();
    Ref xyz = new_list();
    for (double v : *position) append(xyz, new_float(v));
    return xyz.release();
}

constexpr auto kInterpolateArgs = arg_spec("interpolate_bad_channels()", 3, "x", "positions", "bad");
// Rebuilds the bad channels in a buffer of its own and returns that buffer as the result. The
// positions can be checked only after x is converted, because x supplies the channel count.
PyObject* interpolate_bad_channels_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kInterpolateArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    PyArrayObject* positions_array = a.array(1);
    const std::vector<std::uint64_t> bad = a.u64_list(2);
    SampleMatrix x = to_sample_matrix(x_array);
    const std::vector<Position> positions = channel_positions(positions_array, x.n_channels());
    // Both counts are read before into_owned, which consumes x.
    const std::size_t n_channels = x.n_channels();
    const std::size_t n_samples = x.n_samples();
    WorkBuffer out = std::move(x).into_owned();
    // The core rewrites out in place and returns only success or an error. unwrap stands outside
    // the lambda because raising the ValueError needs the interpreter lock, which is held again by
    // then.
    unwrap(without_gil([&] { return interpolate_bad_channels(out, n_channels, positions, bad); }), Family::Value);
    return matrix_result(std::move(out), n_channels, n_samples).release();
}

constexpr auto kRansacArgs = arg_spec("find_bad_by_ransac()", 3, "x", "srate", "positions", "corr_thresh", "seed");
// Returns a pair: the indices of the bad channels and the flag that the examination was skipped.
// Arguments are all read before x is converted, so a wrong seed is reported before that work is
// done.
PyObject* find_bad_by_ransac_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kRansacArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const double srate = a.f64(1);
    PyArrayObject* positions_array = a.array(2);
    RansacConfig config;
    // Used when the caller leaves the argument out. The same values, 0.75 here and 1337 below,
    // stand in the signature text of find_bad_by_ransac_def and must change together with these.
    config.corr_thresh = a.f64_or(3, 0.75);
    config.seed = a.u64_or(4, 1337);
    SampleMatrix x = to_sample_matrix(x_array);
    const std::vector<Position> positions = channel_positions(positions_array, x.n_channels());
    // The lambda works on plain C++ data only: the samples of x, the copied positions and config.
    // All of them are locals of this function, so they outlive the call made without the lock.
    RansacResult result =
        unwrap(without_gil([&] { return find_bad_by_ransac(x.samples(), x.n_channels(), srate, positions, config); }),
               Family::Value);
    Ref bad = new_list();
    for (std::size_t ch : result.bad) append(bad, new_int(ch));
    // PyTuple_Pack adds its own references. The temporary bool lives until the end of this
    // statement, and bad releases its reference on return, so the tuple is left as the owner of
    // both.
    return check(PyTuple_Pack(2, bad.get(), new_bool(result.skipped_low_channel).get())).release();
}

}  // namespace

// CPython takes the first line of the text, up to the "--" line, as the signature that inspect
// shows, and the rest as the docstring. That first line therefore has to keep its exact form and
// agree with the argument spec.
PyMethodDef standard_1020_position_def = function_def<standard_1020_position_entry>(
    "standard_1020_position",
    "standard_1020_position(name)\n--\n\n"
    "Look up a standard 10-20/10-10 electrode position by name (case-insensitive).\n\n"
    "Parameters\n----------\n"
    "name : str\n    The electrode name, for example \"Cz\" or \"Fp1\".\n\n"
    "Returns\n-------\n"
    "list of float or None\n    [x, y, z] in metres in the head frame, or None when the name is not in the table.");

// The spec for this function marks all three arguments as required, so the signature shows no
// defaults.
PyMethodDef interpolate_bad_channels_def = function_def<interpolate_bad_channels_entry>(
    "interpolate_bad_channels",
    "interpolate_bad_channels(x, positions, bad)\n--\n\n"
    "Interpolate bad EEG channels using spherical splines.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Samples, shape (n_channels, n_samples), or one channel as a 1D array.\n"
    "positions : numpy.ndarray\n"
    "    Electrode positions, shape (n_channels, 3), in metres with the head origin already subtracted.\n"
    "bad : sequence of int\n    Indices of the channels to rebuild, in any order.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n"
    "    The data, shape (n_channels, n_samples), with the bad channels replaced by the interpolation of\n"
    "    the others; the good channels are unchanged.");

// Changing a default means editing this signature line, the parameter spec's body above and
// nothing else in this file.
PyMethodDef find_bad_by_ransac_def = function_def<find_bad_by_ransac_entry>(
    "find_bad_by_ransac",
    "find_bad_by_ransac(x, srate, positions, corr_thresh=0.75, seed=1337)\n--\n\n"
    "Detect bad EEG channels by channel-wise RANSAC.\n\n"
    "Band-limit the data first (for example to 1-40 Hz): slow drifts and line noise dominate the\n"
    "correlations otherwise.\n\n"
    "Parameters\n----------\n"
    "x : numpy.ndarray\n    Samples, shape (n_channels, n_samples).\n"
    "srate : float\n    Sampling rate in Hz.\n"
    "positions : numpy.ndarray\n    Electrode xyz in metres in the head frame, shape (n_channels, 3).\n"
    "corr_thresh : float\n"
    "    Minimum correlation between the predicted and the actual signal of a good window.\n"
    "seed : int\n    Seed of the generator that draws the predictor subsets.\n\n"
    "Returns\n-------\n"
    "bad : list of int\n    Indices of the bad channels, ascending.\n"
    "skipped_low_channel : bool\n"
    "    True when the recording has fewer than 16 channels and was not examined (bad is then empty).");

}  // namespace tessal::bindings
