// Test-only probe of the core Welch spectrum with every setting of its parameter record, which the
// module's `welch` (fixed to constant detrending and density scaling) does not reach.

#include "binding/toolkit.hpp"
#include "dsp/spectral.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// detrend and scaling are the records' one-byte codes, unknown codes included.
constexpr auto kWelchCoreArgs = arg_spec("welch_core()", 3, "x", "fs", "nperseg", "noverlap", "detrend", "scaling");
PyObject* welch_core(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kWelchCoreArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    dsp::WelchParams params;
    const double fs = a.f64(1);
    params.nperseg = a.u64(2);
    params.noverlap = a.opt_u64(3);
    params.detrend_mode = static_cast<dsp::DetrendMode>(a.u64_or(4, 0) & 0xff);
    params.scaling = static_cast<dsp::PsdScaling>(a.u64_or(5, 0) & 0xff);
    SampleMatrix x = to_vector_1d(x_array);
    dsp::WelchSpectrum spectrum = without_gil([&] { return dsp::welch_psd(x.samples(), params, fs); });
    Ref freqs = array_from_buffer(std::move(spectrum.freqs));
    Ref psd = array_from_buffer(std::move(spectrum.psd));
    return check(PyTuple_Pack(2, freqs.get(), psd.get())).release();
}

TestingFunction welch_core_def =
    function_def<welch_core>("welch_core", "welch_core(x, fs, nperseg, noverlap=None, detrend=0, scaling=0)\n--\n\n");

}  // namespace
