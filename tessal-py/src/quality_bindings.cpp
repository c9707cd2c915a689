// The channel quality index: compute_qi (microvolts), get_quality (volts) and qi_label.

#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "quality.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// (qi, labels, {"offset", "main_noise", "line_noise"}); the samples are multiplied by `scale` first.
PyObject* quality(const ArgSpec<2>& spec, double scale, PyObject* args, PyObject* kwargs) {
    Args a(spec, args, kwargs);
    PyArrayObject* segment = a.array(0);
    const double fs = a.f64(1);
    SampleMatrix m = to_sample_matrix(segment);
    // The scale goes in with the samples and is not applied to m here, so this wrapper needs no
    // scaled copy of its own.
    QualityReport report =
        unwrap(without_gil([&] { return quality_index(m.samples(), m.n_channels(), fs, scale); }), Family::Value);
    Ref labels = new_list();
    // The labels are views, and each is copied into a Python string here, so the list does not
    // depend on the report's lifetime.
    for (std::string_view label : report.labels) append(labels, new_str(label));
    Ref metrics = new_dict();
    // Each move empties only the one member it names, so report.qi is still intact when it is
    // taken below.
    set_item(metrics, "offset", array_from_buffer(std::move(report.offset)));
    set_item(metrics, "main_noise", array_from_buffer(std::move(report.main_noise)));
    set_item(metrics, "line_noise", array_from_buffer(std::move(report.line_noise)));
    Ref qi = array_from_buffer(std::move(report.qi));
    // PyTuple_Pack takes its own reference to each item, so the three local references can be
    // dropped on return without harming the tuple. check covers the case where the tuple could not
    // be created.
    return check(PyTuple_Pack(3, qi.get(), labels.get(), metrics.get())).release();
}

constexpr auto kComputeQiArgs = arg_spec("compute_qi()", 2, "eeg_segment", "fs");
// A scale of 1.0 leaves the samples as they are, because this function expects microvolts already.
PyObject* compute_qi(PyObject*, PyObject* args, PyObject* kwargs) { return quality(kComputeQiArgs, 1.0, args, kwargs); }

constexpr auto kGetQualityArgs = arg_spec("get_quality()", 2, "eeg_segment", "fs");
PyObject* get_quality(PyObject*, PyObject* args, PyObject* kwargs) {
    // The factor turns volts into microvolts: 0.00005 V becomes 50. Passing microvolts to this
    // function would therefore make the samples a million times too large.
    return quality(kGetQualityArgs, 1e6, args, kwargs);
}

constexpr auto kQiLabelArgs = arg_spec("qi_label()", 1, "qi_value");
// The name needs its suffix: a wrapper called qi_label would hide the C++ function of that name,
// which the body calls. There is no unlocked part, as only a single number is mapped.
PyObject* qi_label_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kQiLabelArgs, args, kwargs);
    return new_str(qi_label(a.f64(0))).release();
}

}  // namespace

PyMethodDef get_quality_def = function_def<get_quality>(
    "get_quality",
    "get_quality(eeg_segment, fs)\n--\n\n"
    "Computes EEG quality index for a segment.\n\n"
    "Parameters\n----------\n"
    "eeg_segment : numpy.ndarray\n"
    "    Samples in volts, shape (n_channels, n_samples) or one channel as a 1D array; they are\n"
    "    converted to microvolts internally.\n"
    "fs : float\n    Sampling rate in Hz.\n\n"
    "Returns\n-------\n"
    "qi : numpy.ndarray\n    One quality index per channel, between 0 and 1 (lower is better).\n"
    "labels : list of str\n    \"good\", \"warn\", \"bad\" or \"invalid\" per channel.\n"
    "metrics : dict\n    Arrays for 'offset', 'main_noise' and 'line_noise', one value per channel.");

PyMethodDef compute_qi_def = function_def<compute_qi>("compute_qi",
                                                      "compute_qi(eeg_segment, fs)\n--\n\n"
                                                      "Computes the EEG quality index (QI) for a segment.\n"
                                                      "Input unit: uV");

PyMethodDef qi_label_def = function_def<qi_label_entry>("qi_label",
                                                        "qi_label(qi_value)\n--\n\n"
                                                        "Map the QI value to a label.");

}  // namespace tessal::bindings
