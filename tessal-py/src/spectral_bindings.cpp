// Welch spectra and band power.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/spectral.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Only x is required. The three defaults in the function below are repeated in the signature text
// of bandpower_def, and the two must agree.
constexpr auto kBandpowerArgs = arg_spec("bandpower()", 1, "x", "fs", "fmin", "fmax");
PyObject* bandpower(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kBandpowerArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const double fs = a.f64_or(1, 250.0);
    const double fmin = a.f64_or(2, 1.0);
    const double fmax = a.f64_or(3, 40.0);
    SampleMatrix x = to_vector_1d(x_array);
    // The power comes back as a plain number, so this function has no failure to unwrap after the
    // calculation.
    const double power = without_gil([&] { return dsp::bandpower(x.samples(), fs, fmin, fmax); });
    return new_float(power).release();
}

constexpr auto kWelchArgs = arg_spec("welch()", 3, "x", "fs", "nperseg");
PyObject* welch(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kWelchArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const double fs = a.f64(1);
    const std::uint64_t nperseg = a.u64(2);
    SampleMatrix x = to_vector_1d(x_array);
    // Density scaling gives power per hertz, which is what makes the spectrum fit for integration
    // over a band, as bandpower_from_psd does. The second parameter is left unset, and the caller
    // can choose only nperseg.
    dsp::WelchSpectrum spectrum = without_gil([&] {
        return dsp::welch_psd(
            x.samples(), dsp::WelchParams{nperseg, std::nullopt, dsp::DetrendMode::Constant, dsp::PsdScaling::Density},
            fs);
    });
    Ref freqs = array_from_buffer(std::move(spectrum.freqs));
    Ref psd = array_from_buffer(std::move(spectrum.psd));
    // The tuple order is frequencies first, then the spectrum, which matches the first two
    // arguments of bandpower_from_psd.
    return check(PyTuple_Pack(2, freqs.get(), psd.get())).release();
}

// All four arguments are required: unlike bandpower, this function has no default band.
constexpr auto kBandpowerFromPsdArgs = arg_spec("bandpower_from_psd()", 4, "freqs", "psd", "fmin", "fmax");
PyObject* bandpower_from_psd(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kBandpowerFromPsdArgs, args, kwargs);
    PyArrayObject* freqs_array = a.array(0);
    PyArrayObject* psd_array = a.array(1);
    const double fmin = a.f64(2);
    const double fmax = a.f64(3);
    // The spectrum first: when both are malformed, the error names the shape of psd.
    SampleMatrix psd = to_vector_1d(psd_array);
    SampleMatrix freqs = to_vector_1d(freqs_array);
    // The two arrays are read as pairs, one frequency for each spectrum value, so they should come
    // from the same welch call.
    const double power = without_gil([&] { return dsp::integrate_band(freqs.samples(), psd.samples(), fmin, fmax); });
    return new_float(power).release();
}

}  // namespace

PyMethodDef bandpower_def = function_def<bandpower>("bandpower",
                                                    "bandpower(x, fs=250.0, fmin=1.0, fmax=40.0)\n--\n\n"
                                                    "Simple band power using Welch PSD and integration.");

PyMethodDef welch_def = function_def<welch>("welch", "welch(x, fs, nperseg)\n--\n\n");

// The "--" line and the blank line after it must stay even without a description, or Python would
// treat the signature as ordinary help text.
PyMethodDef bandpower_from_psd_def =
    function_def<bandpower_from_psd>("bandpower_from_psd", "bandpower_from_psd(freqs, psd, fmin, fmax)\n--\n\n");

}  // namespace tessal::bindings
