// The streaming filter classes: OnlineFilter (one channel, state kept between calls) and
// MultiChannelFilter (a bank of channels filtered on the pool).
//
// Every method takes its object exclusively after matching its arguments and before converting them,
// so a surplus argument is reported before a borrow conflict, and a borrow conflict before a bad `x`.

#include "binding/classes.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "dsp/filters.hpp"
#include "filter.hpp"
#include "text.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// The design both constructors share: the type text first, then design_butter (no type checks of
// design_filter: a cutoff_high of a single-cutoff type is range-checked, then ignored).
SosFilter design_streaming_filter(std::uint64_t order, double fs, std::optional<double> cutoff_low,
                                  std::optional<double> cutoff_high, const std::string& ftype) {
    const std::optional<FilterType> type = parse_filter_type(ftype);
    if (!type) raise_error(PyExc_ValueError, "Invalid filter type. Options: lowpass, highpass, bandpass, bandstop");
    return unwrap(design_butter(FilterSpec{cutoff_low, cutoff_high, order, fs, *type}), Family::Value);
}

// ---- OnlineFilter -------------------------------------------------------------------------------

extern const ClassSpec online_filter_spec;
using OnlineFilter = PyClass<SosFilter, online_filter_spec>;

constexpr auto kOnlineFilterArgs =
    arg_spec("OnlineFilter.__new__()", 2, "order", "fs", "cutoff_low", "cutoff_high", "ftype");
PyObject* online_filter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    Args a(kOnlineFilterArgs, args, kwargs);
    const std::uint64_t order = a.u64(0);
    const double fs = a.f64(1);
    const std::optional<double> cutoff_low = a.opt_f64(2);
    const std::optional<double> cutoff_high = a.opt_f64(3);
    const std::string ftype = a.str_or(4, "lowpass");
    return OnlineFilter::create(design_streaming_filter(order, fs, cutoff_low, cutoff_high, ftype)).release();
}

constexpr auto kProcessOneArgs = arg_spec("OnlineFilter.process_one()", 1, "x");
PyObject* process_one(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kProcessOneArgs, args, kwargs);
    auto filter = OnlineFilter::borrow_exclusive(self);
    const double x = a.f64(0);
    return new_float(biquad_step(filter->sections, x)).release();
}

PyObject* online_reset(PyObject* self) {
    auto filter = OnlineFilter::borrow_exclusive(self);
    filter->reset();
    return none().release();
}

// process and filtfilt: one series in, a 1D array out; the interpreter lock stays held.
template <void (*Pass)(SosFilter&, std::span<const double>, std::span<double>), const auto& Spec>
PyObject* online_series(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(Spec, args, kwargs);
    auto filter = OnlineFilter::borrow_exclusive(self);
    PyArrayObject* x = a.array(0);
    SampleMatrix v = to_vector_1d(x);
    WorkBuffer out = v.take_result_buffer();
    Pass(*filter, v.samples(), out);
    return array_from_buffer(std::move(out)).release();
}

constexpr auto kProcessArgs = arg_spec("OnlineFilter.process()", 1, "x");
constexpr auto kFiltfiltArgs = arg_spec("OnlineFilter.filtfilt()", 1, "x");
constexpr void (*kSosFiltfilt)(SosFilter&, std::span<const double>, std::span<double>) = dsp::sos_filtfilt;

PyMethodDef online_filter_methods[] = {
    function_def<process_one>("process_one", "process_one($self, x)\n--\n\n"),
    noargs_def<online_reset>("reset", "reset($self)\n--\n\n"),
    function_def<online_series<dsp::sos_process, kProcessArgs>>("process", "process($self, x)\n--\n\n"),
    function_def<online_series<kSosFiltfilt, kFiltfiltArgs>>("filtfilt", "filtfilt($self, x)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec online_filter_spec = {
    "builtins.OnlineFilter",
    "OnlineFilter(order, fs, cutoff_low=None, cutoff_high=None, ftype=\"lowpass\")\n--\n\n"
    "Stateful digital filter for online/offline filtering.\n\n"
    "An OnlineFilter of order 2 with ftype=\"highpass\" or ftype=\"bandstop\" takes the place of separate\n"
    "lightweight high-pass and notch filter objects.",
    entry_new<online_filter_new>,
    online_filter_methods,
    nullptr,
    nullptr,
};

// ---- MultiChannelFilter -------------------------------------------------------------------------

struct ChannelBank {
    dsp::FilterBank bank;
    std::uint64_t n_channels;
};

extern const ClassSpec multi_channel_filter_spec;
using MultiChannelFilter = PyClass<ChannelBank, multi_channel_filter_spec>;

constexpr auto kMultiChannelFilterArgs =
    arg_spec("MultiChannelFilter.__new__()", 3, "order", "fs", "n_channels", "cutoff_low", "cutoff_high", "ftype");
PyObject* multi_channel_filter_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    Args a(kMultiChannelFilterArgs, args, kwargs);
    const std::uint64_t order = a.u64(0);
    const double fs = a.f64(1);
    const std::uint64_t n_channels = a.u64(2);
    const std::optional<double> cutoff_low = a.opt_f64(3);
    const std::optional<double> cutoff_high = a.opt_f64(4);
    const std::string ftype = a.str_or(5, "lowpass");
    const SosFilter filter = design_streaming_filter(order, fs, cutoff_low, cutoff_high, ftype);
    // A channel count the address space cannot hold fails like any allocation.
    if (n_channels > std::uint64_t{PTRDIFF_MAX} / sizeof(dsp::ChannelState)) throw std::bad_alloc();
    return MultiChannelFilter::create(ChannelBank{dsp::build_filter_bank(filter, n_channels), n_channels}).release();
}

// process_batch and filtfilt_batch: the rows are filtered on the pool with the interpreter lock
// released and the object held, so any other call on it meanwhile fails at once.
using BankPass = Result<void> (*)(dsp::FilterBank&, std::span<const double>, std::span<double>, std::size_t);
template <BankPass Pass, const auto& Spec>
PyObject* batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(Spec, args, kwargs);
    auto object = MultiChannelFilter::borrow_exclusive(self);
    PyArrayObject* x = a.array(0);
    SampleMatrix m = to_sample_matrix(x);
    if (m.n_channels() != object->n_channels) {
        raise_error(PyExc_ValueError, cat("Input must be 2D array with ", object->n_channels, " channels (rows)"));
    }
    WorkBuffer out = m.take_result_buffer();
    auto done = without_gil([&] { return Pass(object->bank, m.samples(), out, m.n_channels()); });
    unwrap(std::move(done), Family::Value);
    return matrix_result(std::move(out), m.n_channels(), m.n_samples()).release();
}

PyObject* multi_channel_reset(PyObject* self) {
    auto object = MultiChannelFilter::borrow_exclusive(self);
    object->bank.reset();
    return none().release();
}

constexpr auto kProcessBatchArgs = arg_spec("MultiChannelFilter.process_batch()", 1, "x");
constexpr auto kFiltfiltBatchArgs = arg_spec("MultiChannelFilter.filtfilt_batch()", 1, "x");

PyMethodDef multi_channel_filter_methods[] = {
    function_def<batch<dsp::process_bank, kProcessBatchArgs>>("process_batch", "process_batch($self, x)\n--\n\n"),
    function_def<batch<dsp::filtfilt_bank, kFiltfiltBatchArgs>>("filtfilt_batch", "filtfilt_batch($self, x)\n--\n\n"),
    noargs_def<multi_channel_reset>("reset", "reset($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec multi_channel_filter_spec = {
    "builtins.MultiChannelFilter",
    "MultiChannelFilter(order, fs, n_channels, cutoff_low=None, cutoff_high=None, ftype=\"lowpass\")\n--\n\n",
    entry_new<multi_channel_filter_new>,
    multi_channel_filter_methods,
    nullptr,
    nullptr,
};

}  // namespace

PyTypeObject* online_filter_type_object() { return OnlineFilter::type(); }
PyTypeObject* multi_channel_filter_type_object() { return MultiChannelFilter::type(); }

}  // namespace tessal::bindings
