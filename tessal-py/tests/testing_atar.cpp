// Test-only entry to the ATAR core without the high-pass prefilter and without the settings checks
// of the module functions, so that tests can feed it exact rows and any settings.

#include "atar/mod.hpp"
#include "binding/toolkit.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// The positions used below follow this list, from x at 0 to wavelet at 12, so inserting a name
// means renumbering the calls after it.
constexpr auto kAtarCoreArgs = arg_spec("atar_core()", 1, "x", "winsize", "step_size", "beta", "mode", "k1", "k2",
                                        "ipr", "max_level", "control_c", "bf", "gf", "wavelet");
PyObject* atar_core(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kAtarCoreArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    // The fallbacks below are the values AtarParams starts with, so the probe follows the core's
    // defaults.
    atar::AtarParams p;
    p.winsize = a.u64_or(1, p.winsize);
    // The default depends on the window, so winsize must be read first: 128 gives 64, and an odd
    // 101 gives 50.
    p.step_size = a.given(2) ? a.u64(2) : p.winsize / 2;
    p.beta = a.f64_or(3, p.beta);
    const std::string mode = a.str_or(4, "soft");
    p.k1 = a.f64_or(5, p.k1);
    p.k2 = a.f64_or(6, p.k2);
    const auto [lo, hi] = a.f64_pair_or(7, {p.ipr[0], p.ipr[1]});
    p.ipr = {lo, hi};
    p.max_level = a.u64_or(8, p.max_level);
    p.control_c = a.f64_or(9, p.control_c);
    p.bf = a.f64_or(10, p.bf);
    p.gf = a.f64_or(11, p.gf);
    p.wavelet = unwrap(wavelet::parse_wavelet(a.str_or(12, "db3")), Family::Value);
    // The mode text is parsed after the wavelet, so a bad wavelet is reported first when both are
    // wrong.
    const auto parsed = atar::parse_atar_mode(mode);
    if (!parsed) raise_error(PyExc_ValueError, "unknown mode");
    p.mode = *parsed;
    SampleMatrix m = to_sample_matrix(x_array);
    // This runs with the lock still held and once p is complete, ahead of the unlocked filtering
    // that reads p by reference.
    atar::fetch_window(p, m.n_samples());
    auto out = without_gil([&] { return atar::atar_channels(m.samples(), m.n_channels(), p); });
    return shaped_like(unwrap(std::move(out), Family::Value), m.shape()).release();
}

TestingFunction atar_core_def = function_def<atar_core>(
    "atar_core",
    "atar_core(x, winsize=128, step_size=None, beta=0.1, mode=\"soft\", k1=10.0, k2=100.0, ipr=..., max_level=3, "
    "control_c=100.0, bf=2.0, gf=0.8, wavelet=\"db3\")\n--\n\n");

}  // namespace
