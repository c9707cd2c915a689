#pragma once
// The Python-visible functions and classes of the module, defined in the binding files of their
// families and registered by lib.cpp in its fixed order.

#include "binding/python.hpp"

namespace tessal::bindings {

// Channel quality index (quality_bindings.cpp)
extern PyMethodDef get_quality_def;
extern PyMethodDef compute_qi_def;
extern PyMethodDef qi_label_def;

// Electrode positions, interpolation and RANSAC (channel_quality_bindings.cpp)
extern PyMethodDef standard_1020_position_def;
extern PyMethodDef interpolate_bad_channels_def;
extern PyMethodDef find_bad_by_ransac_def;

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

// Power-line noise removal (line_noise_bindings.cpp)
extern PyMethodDef estimate_line_noise_freq_def;
extern PyMethodDef remove_line_noise_def;
extern PyMethodDef dss_line_def;
extern PyMethodDef notch_spectrum_fit_def;

// Recording database (poller_bindings.cpp, db_bindings.cpp)
PyTypeObject* database_poller_type_object();
extern PyMethodDef load_db_def;
extern PyMethodDef read_summary_def;

// FIF and BDF files (fif_bindings.cpp, bdf_bindings.cpp)
extern PyMethodDef load_fif_def;
extern PyMethodDef load_bdf_def;
extern PyMethodDef write_fif_def;

// Zero-phase high-pass and notch (filter_bindings.cpp)
extern PyMethodDef highpass_filtfilt_def;
extern PyMethodDef notch_filtfilt_def;

// Resampling (resample_bindings.cpp)
extern PyMethodDef resample_def;
PyTypeObject* resampler_type_object();

// Independent component analysis (ica_bindings.cpp)
PyTypeObject* ica_type_object();

// Transient artifact removal (atar_bindings.cpp)
extern PyMethodDef atar_def;
extern PyMethodDef atar_adaptive_def;

// Streaming filter classes (streaming_filter_bindings.cpp)
PyTypeObject* online_filter_type_object();
PyTypeObject* multi_channel_filter_type_object();

}  // namespace tessal::bindings
