// FIF files: the reader of one measurement (load_fif) and the single-device writer (write_fif).

#include "binding/recording_dict.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "io/fif.hpp"
#include "text.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// The number after the function name is how many leading arguments are required: 1 of 1 here, 4 of
// 5 for write_fif, whose positions may be left out.
constexpr auto kLoadFifArgs = arg_spec("load_fif()", 1, "path");
PyObject* load_fif(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kLoadFifArgs, args, kwargs);
    const std::string path = a.str(0);
    // The read runs with the interpreter lock released, so the lambda touches only C++ values;
    // unwrapping and building the dict need Python objects and wait until the lock is held again.
    auto recording = without_gil([&](ReleasedLock& lock) { return fif::read_fif(path, lock.interrupt_hook()); });
    return recording_to_dict(unwrap(std::move(recording), Family::Io)).release();
}

// Row i of a (n_channels, 3) array, read in logical row-major order, is channel i's position.
void set_positions(std::vector<Channel>& channels, PyArrayObject* positions) {
    // The shape is checked against the channel count before any position is assigned, so a
    // mismatch leaves the channels untouched; 32 channels need a (32, 3) array.
    auto triples = to_triples(positions, channels.size());
    if (!triples) raise_error(PyExc_ValueError, "positions must have shape (n_channels, 3)");
    for (std::size_t i = 0; i < channels.size(); ++i) channels[i].pos = (*triples)[i];
}

constexpr auto kWriteFifArgs = arg_spec("write_fif()", 4, "path", "data", "srate", "ch_names", "positions");
PyObject* write_fif(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kWriteFifArgs, args, kwargs);
    const std::string path = a.str(0);
    PyArrayObject* data = a.array(1);
    const double srate = a.f64(2);
    const std::vector<std::string> names = a.str_list(3);
    PyArrayObject* positions = a.opt_array(4);

    const SampleMatrix samples = to_sample_matrix(data);
    // Rows are channels: data of shape (2, 1000) with three names is refused here, before a device
    // is built.
    if (names.size() != samples.n_channels()) {
        raise_error(PyExc_ValueError,
                    cat("ch_names length ", names.size(), " does not match n_channels ", samples.n_channels()));
    }
    Device device;
    device.id = "default";
    device.srate = srate;
    device.channels.reserve(names.size());
    // Every channel is labelled EEG in volts, and the samples are copied below without scaling, so
    // callers must pass volts.
    for (const std::string& name : names) device.channels.push_back(Channel{name, "eeg", "V", std::nullopt});
    if (positions != nullptr) set_positions(device.channels, positions);
    // The device gets its own copy of the samples, so the write below, which runs without the
    // interpreter lock, does not read them from the NumPy array.
    device.data.assign(samples.samples().begin(), samples.samples().end());

    unwrap(without_gil([&](ReleasedLock& lock) { return fif::write_fif_file(path, device, lock.interrupt_hook()); }),
           Family::Io);
    return none().release();
}

}  // namespace

// CPython takes the text up to the "--" line as the signature that inspect.signature shows, so it
// must match the argument spec.
PyMethodDef load_fif_def = function_def<load_fif>("load_fif", "load_fif(path)\n--\n\n");

PyMethodDef write_fif_def = function_def<write_fif>(
    "write_fif",
    "write_fif(path, data, srate, ch_names, positions=None)\n--\n\n"
    "Write a single device's data to a FIF file that common FIF readers read, in single precision.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Output ``.fif`` path.\n"
    "data : np.ndarray\n"
    "    2D data (n_channels, n_samples).\n"
    "srate : float\n"
    "    Sampling frequency in Hz.\n"
    "ch_names : list[str]\n"
    "    Channel names (length n_channels).\n"
    "positions : np.ndarray, optional\n"
    "    (n_channels, 3) electrode xyz in metres.");

}  // namespace tessal::bindings
