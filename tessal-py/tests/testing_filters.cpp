// Test-only probes of the filter design and the resampling filter, whose sections and taps no
// registered function shows.

#include "binding/toolkit.hpp"
#include "filter.hpp"
#include "resample.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// The designed sections as rows (b0, b1, b2, a1, a2), the layout of scipy's sos arrays without a0;
// validate=True designs through design_filter, else through design_butter.
constexpr auto kDesignArgs =
    arg_spec("design_sections()", 2, "order", "fs", "cutoff_low", "cutoff_high", "ftype", "validate");
PyObject* design_sections(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kDesignArgs, args, kwargs);
    const std::uint64_t order = a.u64(0);
    const double fs = a.f64(1);
    const std::optional<double> cutoff_low = a.opt_f64(2);
    const std::optional<double> cutoff_high = a.opt_f64(3);
    const std::string ftype = a.str_or(4, "lowpass");
    const bool validate = a.given(5) && PyObject_IsTrue(a[5]) == 1;
    const auto type = parse_filter_type(ftype);
    if (!type) raise_error(PyExc_ValueError, "Invalid filter type. Options: lowpass, highpass, bandpass, bandstop");
    const FilterSpec spec{cutoff_low, cutoff_high, order, fs, *type};
    const SosFilter filter = unwrap(validate ? design_filter(spec) : design_butter(spec), Family::Value);
    std::vector<double> rows;
    for (const Biquad& s : filter.sections) rows.insert(rows.end(), {s.b0, s.b1, s.b2, s.a1, s.a2});
    return matrix_result(std::move(rows), filter.sections.size(), 5).release();
}

// The taps and reduced factors a Resampler(up, down) holds.
constexpr auto kTapsArgs = arg_spec("resample_filter()", 2, "up", "down");
PyObject* resample_filter(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kTapsArgs, args, kwargs);
    ResampleFilter filter = unwrap(make_resample_filter(a.u64(0), a.u64(1)), Family::Value);
    Ref taps = array_from_buffer(std::move(filter.taps));
    return check(Py_BuildValue("(OKK)", taps.get(), static_cast<unsigned long long>(filter.up),
                               static_cast<unsigned long long>(filter.down)))
        .release();
}

TestingFunction design_sections_def = function_def<design_sections>(
    "design_sections",
    "design_sections(order, fs, cutoff_low=None, cutoff_high=None, ftype=\"lowpass\", validate=False)\n--\n\n");
TestingFunction resample_filter_def =
    function_def<resample_filter>("resample_filter", "resample_filter(up, down)\n--\n\n");

}  // namespace
