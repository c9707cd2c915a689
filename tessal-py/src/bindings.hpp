#pragma once
// The Python-visible functions and classes of the module, defined in the binding files of their
// families and registered by lib.cpp in its fixed order.

#include "binding/python.hpp"

namespace tessal::bindings {

// Statistics and re-referencing (stats_bindings.cpp)
extern PyMethodDef mean_def;
extern PyMethodDef std_dev_def;
extern PyMethodDef demean_def;
extern PyMethodDef detrend_def;
extern PyMethodDef common_average_reference_def;
extern PyMethodDef rereference_to_channel_def;
extern PyMethodDef trapz_def;

// Exponential moving filters (moving_bindings.cpp)
extern PyMethodDef ema_def;
extern PyMethodDef ewmd_def;
extern PyMethodDef ewms_def;

// Polynomials and the polynomial detrend (poly_bindings.cpp)
extern PyMethodDef poly_detrend_def;
extern PyMethodDef polyfit_def;
extern PyMethodDef polyval_def;

// Welch spectra and band power (spectral_bindings.cpp)
extern PyMethodDef bandpower_def;
extern PyMethodDef welch_def;
extern PyMethodDef bandpower_from_psd_def;

// Recording database (poller_bindings.cpp, db_bindings.cpp)
PyTypeObject* database_poller_type_object();
extern PyMethodDef load_db_def;
extern PyMethodDef read_summary_def;

}  // namespace tessal::bindings
