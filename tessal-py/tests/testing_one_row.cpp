// Test-only access to the one-row forms of the per-channel kernels (the plain loops that the module's
// functions run several rows at a time): every function converts x like the module does and applies
// the one-row form to each row, so that a test can compare the two bit for bit.

#include <string>
#include <vector>

#include "binding/toolkit.hpp"
#include "dsp/filters.hpp"
#include "dsp/moving.hpp"
#include "dsp/stats.hpp"
#include "resample.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// Sections given as rows (b0, b1, b2, a1, a2), the layout design_sections returns.
std::vector<dsp::SectionCoefficients> sections_of(PyArrayObject* array) {
    SampleMatrix rows = to_sample_matrix(array);
    // The loop below reads c[0] to c[4] for each row, so any other width would mix neighbouring
    // sections or run past the data. With two rows, k = 1 starts at value 5 and takes values 5 to
    // 9.
    if (rows.n_samples() != 5) raise_error(PyExc_ValueError, "sections must have 5 columns");
    std::vector<dsp::SectionCoefficients> sections;
    const auto values = rows.samples();
    for (std::size_t k = 0; k < rows.n_channels(); ++k) {
        const double* c = values.data() + 5 * k;
        sections.push_back({c[0], c[1], c[2], c[3], c[4]});
    }
    return sections;
}

// Runs row(in row, out row) on every row of x into a new (n_channels, n_samples) array.
template <class Row>
Ref row_by_row(const SampleMatrix& x, Row row) {
    Buffer out(x.samples().size());
    const std::size_t n = x.n_samples();
    // The output is allocated before the GIL is given up and wrapped as an array after it is taken
    // back. In between, row must not touch Python objects. It gets views of exactly n samples:
    // with n = 4, row r = 2 reads and writes elements 8 to 11.
    without_gil([&] {
        for (std::size_t r = 0; r < x.n_channels(); ++r)
            row(x.samples().subspan(r * n, n), std::span<double>(out).subspan(r * n, n));
    });
    return matrix_result(std::move(out), x.n_channels(), n);
}

constexpr auto kZeroPhaseArgs = arg_spec("one_row_zero_phase()", 2, "x", "sections");
PyObject* one_row_zero_phase(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kZeroPhaseArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    PyArrayObject* sections_array = a.array(1);
    SampleMatrix x = to_sample_matrix(x_array);
    const auto sections = sections_of(sections_array);
    // One state, with one SectionState per section, is built ahead of the loop and captured by
    // reference, so the same object goes to filtfilt_bank_row for each row; one_row_causal builds
    // a new one per row instead.
    dsp::ChannelState state{std::vector<dsp::SectionState>(sections.size()), {}};
    return row_by_row(x, [&](std::span<const double> in,
                             std::span<double> out) { dsp::filtfilt_bank_row(state, sections, in, out); })
        .release();
}

// The causal pass of every row from zero states, as a fresh MultiChannelFilter runs it.
constexpr auto kCausalArgs = arg_spec("one_row_causal()", 2, "x", "sections");
PyObject* one_row_causal(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kCausalArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    PyArrayObject* sections_array = a.array(1);
    SampleMatrix x = to_sample_matrix(x_array);
    const auto sections = sections_of(sections_array);
    return row_by_row(x,
                      [&](std::span<const double> in, std::span<double> out) {
                          // Declared inside the lambda so that each row gets value-initialized
                          // section states. Outside it, a row would begin with what the row before
                          // had left behind.
                          dsp::ChannelState state{std::vector<dsp::SectionState>(sections.size()), {}};
                          dsp::process_bank_row(state, sections, in, out);
                      })
        .release();
}

// The notch section of notch_filtfilt, as a (1, 5) array.
constexpr auto kNotchArgs = arg_spec("notch_sections()", 3, "f0", "fs", "q");
PyObject* notch_sections(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kNotchArgs, args, kwargs);
    const SosFilter notch = unwrap(dsp::notch_filter(a.f64(0), a.f64(1), a.f64(2)), Family::Value);
    // Only the first section is read. Its values are laid out in the column order sections_of
    // expects, so the result can be passed unchanged as the sections argument of
    // one_row_zero_phase or one_row_causal.
    const Biquad& s = notch.sections[0];
    return matrix_result(std::vector<double>{s.b0, s.b1, s.b2, s.a1, s.a2}, 1, 5).release();
}

// Does its own loop instead of using row_by_row, because an output row has n_out samples and not
// the n of the input row.
constexpr auto kResampleArgs = arg_spec("one_row_resample()", 3, "x", "up", "down");
PyObject* one_row_resample(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kResampleArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const ResampleFilter filter = unwrap(make_resample_filter(a.u64(1), a.u64(2)), Family::Value);
    SampleMatrix x = to_sample_matrix(x_array);
    const std::size_t n = x.n_samples();
    // Both factors are read back from the filter, not from the arguments, so that the output
    // length, the taps and resample_row all work with the same pair.
    const std::size_t n_out = resampled_length(n, filter.up, filter.down);
    Buffer out(x.n_channels() * n_out);
    without_gil([&] {
        for (std::size_t r = 0; r < x.n_channels(); ++r) {
            // Input and output rows advance by different strides. With n = 100 and n_out = 50, row
            // 1 reads from sample 100 and writes from sample 50.
            const std::span<double> to = std::span<double>(out).subspan(r * n_out, n_out);
            // A filter without taps means that there is nothing to convolve, and the row is copied
            // as it is. The copy runs over n samples, so it relies on n_out being at least n in
            // this case.
            if (filter.taps.empty()) {
                for (std::size_t i = 0; i < n; ++i) to[i] = x.samples()[r * n + i];
            } else {
                resample_row(x.samples().subspan(r * n, n), filter.taps, filter.up, filter.down, to);
            }
        }
    });
    return matrix_result(std::move(out), x.n_channels(), n_out).release();
}

// kind: "ema", "ewmd" or "ewms".
constexpr auto kMovingArgs = arg_spec("one_row_moving()", 3, "x", "alpha", "kind");
PyObject* one_row_moving(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kMovingArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const double alpha = a.f64(1);
    const std::string kind = a.str_or(2, "ema");
    // The three row forms share one signature, which lets a single function pointer stand for the
    // choice. Text other than "ewmd" and "ewms" selects ema_row without an error, so a misspelt
    // kind gives the plain average.
    auto row_form = kind == "ewmd" ? dsp::ewmd_row : kind == "ewms" ? dsp::ewms_row : dsp::ema_row;
    SampleMatrix x = to_sample_matrix(x_array);
    return row_by_row(x,
                      [&](std::span<const double> in, std::span<double> out) {
                          (void)row_form(in, out, alpha);  // the tests pass a valid alpha
                      })
        .release();
}

// name: "mean" or "std_dev" (one value per row), "demean" or "detrend" (rows).
constexpr auto kStatisticArgs = arg_spec("one_row_statistic()", 2, "x", "name");
PyObject* one_row_statistic(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kStatisticArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const std::string name = a.str_or(1, "mean");
    SampleMatrix x = to_sample_matrix(x_array);
    // These two reduce a row to one number, so they bypass row_by_row, which needs an output as
    // long as its input. An x of 3 rows by 100 samples gives a 1D array of 3 values.
    if (name == "mean" || name == "std_dev") {
        const std::size_t n = x.n_samples();
        std::vector<double> values(x.n_channels());
        for (std::size_t r = 0; r < values.size(); ++r) {
            const auto row = x.samples().subspan(r * n, n);
            values[r] = name == "mean" ? dsp::row_mean(row) : dsp::row_std_dev(row);
        }
        return array_from_buffer(std::move(values)).release();
    }
    // Reached by every name that is not a reduction; whatever is not "detrend" runs demean_row.
    // Both functions take (in, out), so the pointer goes to row_by_row without a wrapper.
    auto row_form = name == "detrend" ? dsp::detrend_row : dsp::demean_row;
    return row_by_row(x, row_form).release();
}

// The text follows CPython's docstring convention: the method's own name, its parameters in
// parentheses, then "--" and a blank line. Python turns that into __text_signature__, which
// inspect.signature reads, so the name in the text has to stay equal to the method name.
TestingFunction one_row_zero_phase_def =
    function_def<one_row_zero_phase>("one_row_zero_phase", "one_row_zero_phase(x, sections)\n--\n\n");
TestingFunction one_row_causal_def =
    function_def<one_row_causal>("one_row_causal", "one_row_causal(x, sections)\n--\n\n");
TestingFunction notch_sections_def =
    function_def<notch_sections>("notch_sections", "notch_sections(f0, fs, q)\n--\n\n");
TestingFunction one_row_resample_def =
    function_def<one_row_resample>("one_row_resample", "one_row_resample(x, up, down)\n--\n\n");
TestingFunction one_row_moving_def =
    function_def<one_row_moving>("one_row_moving", "one_row_moving(x, alpha, kind)\n--\n\n");
TestingFunction one_row_statistic_def =
    function_def<one_row_statistic>("one_row_statistic", "one_row_statistic(x, name)\n--\n\n");

}  // namespace
