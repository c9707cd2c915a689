#pragma once
// Applying designed filters to rows: causal passes that carry state from call to call, zero-phase
// (forward-backward) passes, the multi-channel filter bank, and the notch and high-pass operations
// built on them.
//
// Signal operations read `in` and write `out` of the same length; the two may be the same buffer.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "../buffer.hpp"
#include "../error.hpp"
#include "../filter.hpp"

namespace tessal::dsp {

// Causal pass: every sample through biquad_step; the section states carry over to the next call.
void sos_process(SosFilter& filter, std::span<const double> in, std::span<double> out);

// Zero-phase pass of one row: odd extension by min(n - 1, 9 * sections) samples at each end, a
// forward and a backward pass each started in the steady state of its first value, then every
// section state set to 0. Rows of 1 to 3 samples get one causal pass from zero state; an empty row
// changes nothing. The filter's scratch buffer keeps its grown capacity.
void sos_filtfilt(SosFilter& filter, std::span<const double> in, std::span<double> out);
inline void sos_filtfilt(SosFilter& filter, std::span<double> row) { sos_filtfilt(filter, row, row); }

// The five coefficients of one section, shared by all channels of a bank.
struct SectionCoefficients {
    double b0, b1, b2, a1, a2;
};

struct SectionState {
    double s1 = 0.0, s2 = 0.0;
};

// One channel of a bank: its section states and the work buffer of its zero-phase passes.
struct ChannelState {
    std::vector<SectionState> states;
    Buffer scratch;
};

// The multi-channel form of a filter: coefficients shared read-only by every channel and worker
// task, one state per channel.
struct FilterBank {
    std::vector<ChannelState> channel_states;
    std::shared_ptr<const std::vector<SectionCoefficients>> coefficients;
    FilterType ftype = FilterType::LowPass;

    void reset();
};

// Copies the filter's coefficients (not its states) into a bank of n_channels zeroed channels.
FilterBank build_filter_bank(const SosFilter& filter, std::size_t n_channels);

// The passes of sos_process and sos_filtfilt with shared coefficients and one channel's states;
// they use as many sections as the channel has states and the bank has coefficient sets.
void process_bank_row(ChannelState& state, std::span<const SectionCoefficients> coefficients,
                      std::span<const double> in, std::span<double> out);
void filtfilt_bank_row(ChannelState& state, std::span<const SectionCoefficients> coefficients,
                       std::span<const double> in, std::span<double> out);

// Every row r of the n_rows row-major rows through channel r, on the worker pool whatever the row
// count. InvalidParameter when n_rows differs from the bank's channel count, before any work.
Result<void> process_bank(FilterBank& bank, std::span<const double> in, std::span<double> out, std::size_t n_rows);
Result<void> filtfilt_bank(FilterBank& bank, std::span<const double> in, std::span<double> out, std::size_t n_rows);

// Every channel zero-phase through the filter (which is not changed), on the pool from 4 channels
// up. InvalidChannelCount for 0 channels; an empty buffer is fine; then DimensionMismatch.
Result<void> filtfilt_channels(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                               const SosFilter& filter);

// The notch section at f0: zeros on the unit circle at +-2 pi f0 / fs, bandwidth set by q.
Result<SosFilter> notch_filter(double f0, double fs, double q);
// Every channel zero-phase through the notch at f0.
Result<void> apply_notch(std::span<const double> in, std::span<double> out, std::size_t n_channels, double f0,
                         double fs, double q);

// Every channel zero-phase through the order-2 Butterworth high-pass at cutoff; a design error is
// returned before the samples are looked at.
Result<void> highpass_prefilter(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                double cutoff, double fs);

// The order-2 zero-phase high-pass of the module function, on the pool whatever the channel count:
// rows of fewer than 4 samples come back unchanged (and then no design error is reported); longer
// rows are filtered like sos_filtfilt does.
Result<void> highpass_filtfilt(std::span<const double> in, std::span<double> out, std::size_t n_channels, double cutoff,
                               double fs);

}  // namespace tessal::dsp
