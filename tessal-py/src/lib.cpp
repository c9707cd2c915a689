// The tessal module: its one exported symbol, its once-only initialisation and the registration
// table of its functions and classes.

#include <condition_variable>
#include <mutex>

#include "binding/entry.hpp"
#include "binding/module.hpp"
#include "bindings.hpp"

namespace tessal {
namespace {

using namespace bindings;

struct Registration {
    const char* class_name;         // for class entries
    PyTypeObject* (*class_type)();  // for class entries
    PyMethodDef* function;          // for function entries
};

constexpr Registration fn(PyMethodDef& def) { return {nullptr, nullptr, &def}; }
constexpr Registration cls(const char* name, PyTypeObject* (*type)()) { return {name, type, nullptr}; }

// The order in which the names appear in the module and in its __all__.
const Registration kRegistrations[] = {
    fn(get_quality_def),
    fn(compute_qi_def),
    fn(bandpower_def),
    fn(welch_def),
    fn(estimate_line_noise_freq_def),
    fn(qi_label_def),
    fn(mean_def),
    fn(std_dev_def),
    fn(demean_def),
    fn(detrend_def),
    fn(poly_detrend_def),
    fn(common_average_reference_def),
    fn(rereference_to_channel_def),
    fn(ema_def),
    fn(ewmd_def),
    fn(ewms_def),
    fn(highpass_filtfilt_def),
    fn(notch_filtfilt_def),
    cls("Resampler", resampler_type_object),
    cls("Ica", ica_type_object),
    fn(resample_def),
    fn(atar_def),
    fn(atar_adaptive_def),
    fn(bandpower_from_psd_def),
    fn(polyfit_def),
    fn(polyval_def),
    fn(trapz_def),
    cls("OnlineFilter", online_filter_type_object),
    cls("MultiChannelFilter", multi_channel_filter_type_object),
    cls("DatabasePoller", database_poller_type_object),
    fn(load_db_def),
    fn(read_summary_def),
    fn(load_fif_def),
    fn(load_bdf_def),
    fn(standard_1020_position_def),
    fn(interpolate_bad_channels_def),
    fn(find_bad_by_ransac_def),
    fn(remove_line_noise_def),
    fn(dss_line_def),
    fn(notch_spectrum_fit_def),
    fn(write_fif_def),
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessal",
    "",
    // Not -1: with -1 the interpreter answers a second import from a cached copy of the module's
    // dict without calling the initialiser, which must refuse it.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* create_module() {
    return py::guarded([]() -> PyObject* {
        if (!py::load_numpy_api()) throw py::PythonError{};
        py::Ref module = py::check(PyModule_Create(&module_def));
        for (const Registration& entry : kRegistrations) {
            if (entry.function != nullptr) py::add_function(module.get(), entry.function);
            else py::register_class(module.get(), entry.class_name, entry.class_type);
        }
        return module.release();
    });
}

// The module cell: empty until an initialisation succeeded, then the one module of the process.
PyObject* the_module = nullptr;
// Set while one thread initialises; others wait for it with the interpreter lock released.
std::mutex init_mutex;
std::condition_variable init_done;
bool initialising = false;

}  // namespace
}  // namespace tessal

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessal() {
    using namespace tessal;
    if (the_module != nullptr) {
        PyErr_SetString(PyExc_ImportError, "tessal may only be initialised once per interpreter process");
        return nullptr;
    }
    for (;;) {
        {
            std::lock_guard lock(init_mutex);
            if (!initialising) {
                initialising = true;
                break;
            }
        }
        Py_BEGIN_ALLOW_THREADS {
            std::unique_lock lock(init_mutex);
            init_done.wait(lock, [] { return !initialising; });
        }
        Py_END_ALLOW_THREADS if (the_module != nullptr) return Py_NewRef(the_module);
    }
    PyObject* module = create_module();
    {
        std::lock_guard lock(init_mutex);
        if (module != nullptr) the_module = Py_NewRef(module);
        initialising = false;
    }
    init_done.notify_all();
    return module;
}
