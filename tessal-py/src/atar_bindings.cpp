// Transient artifact removal: atar with every setting, and atar_adaptive, whose thresholds and
// window length come from the data and the sampling rate.

#include "atar/mod.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "text.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// The samples after the high-pass prefilter both functions run first, with the origin of their rows.
struct Prefiltered {
    WorkBuffer samples;
    // Produced by the prefilter and handed to atar_channels together with the samples it belongs
    // to.
    atar::RowOrigin origin;
};

// The prefilter runs in place on the call's own copy of the samples (made with the lock held, so
// that another thread writing the caller's array meanwhile cannot reach the work); `then` sees the
// prefiltered samples with the interpreter lock still released.
template <class Then>
Prefiltered prefiltered(SampleMatrix&& m, double hp_cutoff, double fs, Then then) {
    // Read first, because the next line gives up the matrix.
    const std::size_t n_channels = m.n_channels();
    WorkBuffer out = std::move(m).into_owned();
    const atar::RowOrigin origin =
        unwrap(without_gil([&] {
                   // The outcome is only returned from here. unwrap turns a failure into a Python
                   // exception, which needs the interpreter lock, so it stays outside without_gil.
                   auto done = atar::prefilter_in_place(std::span<double>(out), n_channels, hp_cutoff, fs);
                   // Skipped when the prefilter failed. The callback runs without the lock, so it
                   // must not touch Python objects.
                   if (done) then(std::span<const double>(out));
                   return done;
               }),
               Family::Value);
    return {std::move(out), origin};
}

// `what` is the start of the error text, so each function can name its own parameter: "Invalid
// opt_mode: " followed by the rejected name. raise_error has to leave by throwing, since the
// return dereferences the mode.
atar::AtarMode mode_or_raise(const std::string& name, std::string_view what) {
    auto mode = atar::parse_atar_mode(name);
    if (!mode) raise_error(PyExc_ValueError, cat(what, name));
    return *mode;
}

// The window is fetched with the interpreter lock held; the rows run without it.
Ref cleaned(atar::AtarParams& params, const Prefiltered& prefiltered, const SignalShape& shape) {
    // Comes before atar_channels, which reads the same params, so the callers must have settled
    // every setting by now.
    atar::fetch_window(params, shape.n_samples);
    auto out = without_gil(
        [&] { return atar::atar_channels(prefiltered.samples, shape.n_channels, params, prefiltered.origin); });
    // The channels by samples result takes on the shape of the caller's array, so a
    // one-dimensional input gives a one-dimensional output.
    return shaped_like(unwrap(std::move(out), Family::Value), shape);
}

// The position of a name here is the index used with `a` below, so inserting a parameter shifts
// the later indices.
constexpr auto kAtarArgs = arg_spec("atar()", 1, "x", "winsize", "beta", "opt_mode", "k1", "k2", "ipr", "max_level",
                                    "control_c", "bf", "gf", "fs", "hp_cutoff", "wavelet");
// Arguments are converted in signature order, then the samples are prefiltered, and only then are
// the mode, the wavelet and the combined settings checked. With several bad inputs, a type error
// in an argument is thus reported first, and a prefilter failure comes before an unknown opt_mode.
PyObject* atar(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kAtarArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    atar::AtarParams params;  // its members hold the defaults
    params.winsize = a.u64_or(1, params.winsize);
    // Derived from the winsize just read, so the order matters. Windows advance by half their
    // length: 128 gives 64, and so does 129, as the division drops the remainder.
    params.step_size = params.winsize / 2;
    params.beta = a.f64_or(2, params.beta);
    const std::string opt_mode = a.str_or(3, "soft");
    params.k1 = a.f64_or(4, params.k1);
    params.k2 = a.f64_or(5, params.k2);
    const auto [ipr_lo, ipr_hi] = a.f64_pair_or(6, {params.ipr[0], params.ipr[1]});
    params.ipr = {ipr_lo, ipr_hi};
    params.max_level = a.u64_or(7, params.max_level);
    params.control_c = a.f64_or(8, params.control_c);
    params.bf = a.f64_or(9, params.bf);
    params.gf = a.f64_or(10, params.gf);
    // fs and hp_cutoff serve only the prefilter and are not part of params.
    const double fs = a.f64_or(11, 250.0);
    const double hp_cutoff = a.f64_or(12, 0.5);
    const std::string wavelet = a.str_or(13, "db3");
    SampleMatrix m = to_sample_matrix(x);
    // Taken before the matrix is moved away, as the result needs it at the end.
    const SignalShape shape = m.shape();
    // The callback is empty because k1 comes from the arguments here, not from the filtered
    // samples.
    const Prefiltered samples = prefiltered(std::move(m), hp_cutoff, fs, [](std::span<const double>) {});
    params.mode = mode_or_raise(opt_mode, "Invalid opt_mode: ");
    params.wavelet = unwrap(wavelet::parse_wavelet(wavelet), Family::Value);
    // Needs the mode and wavelet in place, so it follows both.
    unwrap(atar::check_settings(params), Family::Value);
    return cleaned(params, samples, shape).release();
}

// The first three are required: unlike atar, this function assumes no sampling rate.
constexpr auto kAtarAdaptiveArgs = arg_spec("atar_adaptive()", 3, "x", "fs", "mode", "winsize", "hp_cutoff");
PyObject* atar_adaptive(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kAtarAdaptiveArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const double fs = a.f64(1);
    const std::string mode = a.str(2);
    // Leaving winsize out and passing None mean the same here, whereas atar rejects an explicit
    // None.
    const std::optional<std::uint64_t> winsize = a.opt_u64(3);
    const double hp_cutoff = a.f64_or(4, 0.5);
    SampleMatrix m = to_sample_matrix(x);
    const SignalShape shape = m.shape();
    // k1 needs only the prefiltered samples: it is taken while the lock is released anyway.
    double k1 = 0.0;
    const Prefiltered samples =
        prefiltered(std::move(m), hp_cutoff, fs, [&](std::span<const double> s) { k1 = atar::adaptive_k1(s); });
    const atar::AtarMode parsed = mode_or_raise(mode, "Invalid mode: ");
    // A given winsize wins over the one derived from fs. The k1 measured above sets the
    // thresholds.
    atar::AtarParams params = atar::adaptive_params(k1, winsize.value_or(atar::adaptive_winsize(fs)), parsed);
    return cleaned(params, samples, shape).release();
}

}  // namespace

// The interpreter takes the text before the "--" line as the signature shown by help() and
// inspect. The defaults in it are written by hand and must be kept equal to the AtarParams members
// and the fallbacks in atar.
PyMethodDef atar_def = function_def<atar>(
    "atar",
    "atar(x, winsize=128, beta=0.1, opt_mode=\"soft\", k1=10.0, k2=100.0, ipr=..., max_level=3, control_c=100.0, "
    "bf=2.0, gf=0.8, fs=250.0, hp_cutoff=0.5, wavelet=\"db3\")\n--\n\n"
    "ATAR Algorithm implementation (Automatic Transient Artifact Removal).\n\n"
    "Parameters\n----------\n"
    "x : np.ndarray\n    Input EEG data. Shape (n_channels, n_samples) or (n_samples,).\n"
    "fs : float, optional\n    Sampling frequency in Hz used by the high-pass prefilter. Default is 250.0.\n"
    "hp_cutoff : float, optional\n    High-pass cutoff frequency in Hz applied before ATAR. Default is 0.5.\n"
    "winsize : int, optional\n    Size of the sliding window for processing. Default is 128.\n"
    "beta : float, optional\n    Regularization parameter. Default is 0.1.\n"
    "opt_mode : str, optional\n    Optimization mode. One of 'soft', 'elim', 'linatten'. Default is 'soft'.\n"
    "k1 : float, optional\n    Lower bound threshold. Default is 10.0.\n"
    "k2 : float, optional\n    Upper bound threshold. Default is 100.0.\n"
    "ipr : tuple of float, optional\n    Inter-percentile range (min, max). Default is (25.0, 75.0).\n"
    "max_level : int, optional\n    Maximum wavelet decomposition level. Default is 3.\n"
    "control_c : float, optional\n    Control parameter c scaling the exponential threshold knee: higher values "
    "shrink the threshold faster as the IPR grows (more aggressive artifact removal). Default is 100.0.\n"
    "bf : float, optional\n    Threshold-elim factor, theta_b = bf * theta_a; must be > 1. Default is 2.0.\n"
    "gf : float, optional\n    Linear-region factor, theta_g = gf * theta_a; must be in (0, 1). Default is 0.8.\n"
    "wavelet : str, optional\n    Wavelet family for the packet decomposition: 'db3', 'db4' or 'sym4'. "
    "Default is 'db3'.\n\n"
    "Returns\n-------\n"
    "np.ndarray\n    Cleaned EEG data, matching the input shape.");

// x, fs and mode appear without defaults, matching the three required parameters of
// kAtarAdaptiveArgs.
PyMethodDef atar_adaptive_def =
    function_def<atar_adaptive>("atar_adaptive",
                                "atar_adaptive(x, fs, mode, winsize=None, hp_cutoff=0.5)\n--\n\n"
                                "Automatic transient artifact removal with settings derived from the data.");

}  // namespace tessal::bindings
