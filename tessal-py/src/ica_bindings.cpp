// Independent component analysis: the Ica class. Objects come only from the static method fit, and
// the model they hold never changes, so every method takes the object shared and any number of
// calls may run on one object at the same time.

#include <algorithm>

#include "binding/classes.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "ica.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Declared ahead of its definition because the class type below needs it as a template argument,
// while the definition needs the method tables, whose functions in turn use that class type.
extern const ClassSpec ica_spec;
using Ica = PyClass<IcaModel, ica_spec>;

// Both defaults are repeated in the signature text of fit in ica_methods and must change together
// with it.
constexpr std::uint64_t kDefaultSeed = 97;
constexpr std::uint64_t kDefaultMaxIter = 500;

// The work runs on a copy of x made while the interpreter lock is still held.
constexpr auto kFitArgs = arg_spec("Ica.fit()", 1, "x", "seed", "max_iter");
// Static, so the first parameter carries no object and is ignored. The fitted model is wrapped
// into a new Python object only after the lock is back and the Result has been checked; a failed
// fit raises ValueError and creates no object.
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kFitArgs, args, kwargs);
    PyArrayObject* x = a.array(0);
    const std::uint64_t seed = a.u64_or(1, kDefaultSeed);
    const std::uint64_t max_iter = a.u64_or(2, kDefaultMaxIter);
    SampleMatrix m = to_sample_matrix(x);
    // Read first, because into_owned consumes m.
    const std::size_t n_channels = m.n_channels();
    WorkBuffer data = std::move(m).into_owned();
    // The buffer is moved into the core call, so data must not be used after this line.
    auto model = without_gil([&] { return ica_fit(std::move(data), n_channels, seed, max_iter); });
    return Ica::create(unwrap(std::move(model), Family::Value)).release();
}

PyObject* n_components(PyObject* self) {
    // The shared borrow ends when model goes out of scope, after the value has been read.
    auto model = Ica::borrow_shared(self);
    return new_int(model->n_components).release();
}

PyObject* skipped(PyObject* self) {
    auto model = Ica::borrow_shared(self);
    return new_bool(model->skipped).release();
}

constexpr auto kSourcesArgs = arg_spec("Ica.sources()", 1, "x");
// Applies the fitted model to new data. The result has one row per component and as many columns
// as x has samples, so its row count comes from the model and not from x.
PyObject* sources(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kSourcesArgs, args, kwargs);
    // The borrow is a local that lasts until the method returns, so it also covers the work done
    // without the lock.
    auto model = Ica::borrow_shared(self);
    PyArrayObject* x = a.array(0);
    SampleMatrix m = to_sample_matrix(x);
    const std::size_t rows = m.n_channels();
    const std::size_t n_samples = m.n_samples();
    WorkBuffer data = std::move(m).into_owned();
    // Passes the row count of x along with the flat buffer, so the core can tell how the samples
    // divide into channels.
    auto out = without_gil([&] { return ica_sources(*model, std::move(data), rows); });
    return matrix_result(unwrap(std::move(out), Family::Value), model->n_components, n_samples).release();
}

// x is checked to be an array before exclude is read, and converted after it.
constexpr auto kApplyArgs = arg_spec("Ica.apply()", 1, "x", "exclude");
// Like sources, but the result goes back to channels: its shape is that of x, rows by n_samples,
// however many components are removed.
PyObject* apply(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kApplyArgs, args, kwargs);
    auto model = Ica::borrow_shared(self);
    PyArrayObject* x = a.array(0);
    // Leaving exclude out gives the same empty list as passing an empty sequence; the core is
    // called in both cases. The indices are not checked here.
    const std::vector<std::uint64_t> exclude = a.opt_u64_list(1).value_or(std::vector<std::uint64_t>{});
    SampleMatrix m = to_sample_matrix(x);
    const std::size_t rows = m.n_channels();
    const std::size_t n_samples = m.n_samples();
    WorkBuffer data = std::move(m).into_owned();
    auto out = without_gil([&] { return ica_apply(*model, std::move(data), rows, exclude); });
    return matrix_result(unwrap(std::move(out), Family::Value), rows, n_samples).release();
}

// Returns a copy, so a caller who writes into the array does not change the model that other calls
// share.
PyObject* mixing_matrix(PyObject* self) {
    auto model = Ica::borrow_shared(self);
    const dense::RowMatrix& mixing = model->mixing;
    // The matrix reports its sizes as a signed type, hence the casts. The buffer holds rows times
    // columns values: 30 by 30 needs 900.
    WorkBuffer out(static_cast<std::size_t>(mixing.size()));
    std::copy(mixing.data(), mixing.data() + mixing.size(), out.data());
    return matrix_result(std::move(out), static_cast<std::size_t>(mixing.rows()),
                         static_cast<std::size_t>(mixing.cols()))
        .release();
}

// Takes the definition by value and adds the flag to those that function_def set. CPython then
// makes the method callable on the class itself, without an instance.
PyMethodDef static_method(PyMethodDef def) {
    def.ml_flags |= METH_STATIC;
    return def;
}

// Filled in by function calls when the library is loaded, while ica_spec stores just the address,
// so the type may be created only after that. CPython reads the table up to the entry with a null
// name, which has to stay last.
PyMethodDef ica_methods[] = {
    static_method(
        function_def<fit>("fit",
                          "fit(x, seed=97, max_iter=500)\n--\n\n"
                          "Fits ICA on 2D data x (n_channels, n_samples).\n\n"
                          "Band-limit the data first (e.g. 1-100 Hz).\n\n"
                          "Parameters\n----------\n"
                          "x : numpy.ndarray\n    EEG data, 2D (n_channels, n_samples).\n"
                          "seed : int\n    Seed of the sample order and of the kurtosis subsample.\n"
                          "max_iter : int\n    Largest number of passes over the data.\n\n"
                          "Returns\n-------\n"
                          "Ica\n    The fitted model; its `skipped` is True when x has fewer than 30 channels.")),
    function_def<sources>("sources",
                          "sources($self, x)\n--\n\n"
                          "Component sources for x (n_channels, n_samples).\n\n"
                          "Parameters\n----------\n"
                          "x : numpy.ndarray\n    EEG data, 2D (n_channels, n_samples).\n\n"
                          "Returns\n-------\n"
                          "numpy.ndarray\n    The sources, (n_components, n_samples), in component order."),
    function_def<apply>("apply",
                        "apply($self, x, exclude=None)\n--\n\n"
                        "Reconstructs x (n_channels, n_samples) with the `exclude` components removed.\n\n"
                        "Parameters\n----------\n"
                        "x : numpy.ndarray\n    EEG data, 2D (n_channels, n_samples).\n"
                        "exclude : sequence of int, optional\n    Indices of the components to remove.\n\n"
                        "Returns\n-------\n"
                        "numpy.ndarray\n    The cleaned data, 2D (n_channels, n_samples)."),
    noargs_def<mixing_matrix>("mixing_matrix",
                              "mixing_matrix($self)\n--\n\n"
                              "ICA mixing matrix (n_components, n_components),\n"
                              "for a downstream component classifier."),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter means there is no setter, so both attributes are read-only in Python.
// The table ends with a null entry like the one above.
PyGetSetDef ica_getset[] = {
    {"n_components", entry_getter<n_components>, nullptr, "Number of independent components (0 if skipped).", nullptr},
    {"skipped", entry_getter<skipped>, nullptr, "True if the fit was skipped for a low channel count (< 30).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Defined last because it points to both tables. It refers to them instead of copying them, so
// they must live as long as the type.
const ClassSpec ica_spec = {
    "builtins.Ica",
    "Extended-infomax ICA with manual component exclusion (no automatic component classification).\n"
    "Fit with Ica.fit(x), then inspect the sources and apply the chosen exclusions.",
    nullptr,
    ica_methods,
    ica_getset,
    nullptr,
};

}  // namespace

// This accessor is what makes the class reachable from outside the unnamed namespace; its
// signature is the one register_class expects.
PyTypeObject* ica_type_object() { return Ica::type(); }

}  // namespace tessal::bindings
