#include "filters.hpp"

#include <algorithm>
#include <cmath>

#include "../pool.hpp"
#include "../sample_matrix.hpp"
#include "../simd/vectors.hpp"
#include "../text.hpp"
#include "cascade_rows.hpp"

namespace tessal::dsp {

using pool::Spread;

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The largest block of bank rows (the widest lanes times the vectors per block).
constexpr std::size_t kMaxBlockRows = 64;

// Sets s1, s2 to what a constant input v leaves in the section; returns the section's output for it.
double start_steady(double b0, double b1, double b2, double a1, double a2, double& s1, double& s2, double v) {
    const double d = 1.0 + a1 + a2;
    const double g = std::abs(d) > 1e-15 ? (b0 + b1 + b2) / d : 0.0;
    s1 = v * (g - b0);
    s2 = v * (b2 - a2 * g);
    return v * g;
}

// The two forms of a cascade the passes run on: a filter's own sections, or a bank's shared
// coefficients with one channel's states.
struct OwnSections {
    std::span<Biquad> sections;

    std::size_t pad_sections() const { return sections.size(); }
    double step(double x) { return biquad_step(sections, x); }
    void start(double v) {
        for (Biquad& s : sections) v = start_steady(s.b0, s.b1, s.b2, s.a1, s.a2, s.s1, s.s2, v);
    }
    void clear() {
        for (Biquad& s : sections) s.s1 = s.s2 = 0.0;
    }
};

struct SharedSections {
    std::span<const SectionCoefficients> coefficients;
    std::span<SectionState> all_states;
    std::span<SectionState> states;  // those that have coefficients

    SharedSections(std::span<const SectionCoefficients> c, std::span<SectionState> s)
        : coefficients(c), all_states(s), states(s.first(std::min(s.size(), c.size()))) {}

    // The pad length counts the coefficient sets, the passes run over the sections that have a state.
    std::size_t pad_sections() const { return coefficients.size(); }
    double step(double x) {
        for (std::size_t k = 0; k < states.size(); ++k) {
            const SectionCoefficients& c = coefficients[k];
            x = section_step(c.b0, c.b1, c.b2, c.a1, c.a2, states[k].s1, states[k].s2, x);
        }
        return x;
    }
    void start(double v) {
        for (std::size_t k = 0; k < states.size(); ++k) {
            const SectionCoefficients& c = coefficients[k];
            v = start_steady(c.b0, c.b1, c.b2, c.a1, c.a2, states[k].s1, states[k].s2, v);
        }
    }
    void clear() {
        for (SectionState& s : all_states) s = {};
    }
};

template <class Cascade>
void causal_pass(Cascade& cascade, std::span<const double> in, std::span<double> out) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = cascade.step(in[i]);
}

template <class Cascade>
void zero_phase_pass(Cascade& cascade, Buffer& scratch, std::span<const double> in, std::span<double> out) {
    const std::size_t n = in.size();
    if (n == 0) return;
    cascade.clear();
    if (n <= 3) {
        causal_pass(cascade, in, out);
        cascade.clear();
        return;
    }
    const std::size_t p = std::min(n - 1, 9 * std::max<std::size_t>(cascade.pad_sections(), 1));
    const std::size_t length = n + 2 * p;
    scratch.clear();  // nothing to keep: growing then copies no old values
    scratch.resize(length);
    double* ext = scratch.data();
    const double twice_first = 2.0 * in[0];
    const double twice_last = 2.0 * in[n - 1];
    for (std::size_t i = 0; i < p; ++i) ext[i] = twice_first - in[p - i];
    std::copy(in.begin(), in.end(), ext + p);
    for (std::size_t i = 0; i < p; ++i) ext[p + n + i] = twice_last - in[n - 2 - i];

    cascade.start(ext[0]);
    for (std::size_t i = 0; i < length; ++i) ext[i] = cascade.step(ext[i]);
    // The backward pass runs over the forward output from its end, which is the forward pass over the
    // reversed row. It stops at the front padding: those values come last and change nothing kept.
    cascade.start(ext[length - 1]);
    for (std::size_t i = length; i-- > p + n;) cascade.step(ext[i]);
    for (std::size_t i = p + n; i-- > p;) out[i - p] = cascade.step(ext[i]);
    cascade.clear();
}

std::vector<SectionState> zeroed_states(std::size_t n_sections) { return std::vector<SectionState>(n_sections); }

// The five coefficients of every section of the filter, without its states.
std::vector<SectionCoefficients> coefficients_of(const SosFilter& filter) {
    std::vector<SectionCoefficients> coefficients;
    coefficients.reserve(filter.sections.size());
    for (const Biquad& s : filter.sections) coefficients.push_back({s.b0, s.b1, s.b2, s.a1, s.a2});
    return coefficients;
}

// Runs the bank's rows on the pool, a block of rows at a time: block(coefficients, m, in rows, out rows,
// n, channel states, workspace, streaming) with the m sections that every channel of the block has states for;
// a block whose channels differ in that (no bank built by build_filter_bank) takes row(state,
// coefficients, in row, out row) row by row.
template <class Block, class Row>
Result<void> bank_blocks(FilterBank& bank, std::span<const double> in, std::span<double> out, std::size_t n_rows,
                         Block block, Row row) {
    if (n_rows != bank.channel_states.size()) {
        return invalid_parameter(cat("Input channel count ", n_rows, " != filter count ", bank.channel_states.size()));
    }
    if (n_rows == 0) return {};
    auto n_samples = samples_per_channel(in.size(), n_rows);
    if (!n_samples) return Unexpected(n_samples.error());
    const std::size_t n = *n_samples;
    // The call holds its own reference to the shared coefficients while the rows run.
    const std::shared_ptr<const std::vector<SectionCoefficients>> shared = bank.coefficients;
    const std::span<const SectionCoefficients> coefficients =
        shared ? std::span<const SectionCoefficients>(*shared) : std::span<const SectionCoefficients>();
    pool::Blocks blocks = cascade_blocks();
    blocks.max_rows = std::min<std::size_t>(blocks.max_rows, kMaxBlockRows);
    const bool streaming = simd::streams_output(in.data(), out.data(), in.size());
    return pool::for_each_row_block_with(
        n_rows, Spread::Always, blocks, [] { return CascadeWorkspace{}; },
        [&](CascadeWorkspace& workspace, std::size_t begin, std::size_t end) {
            const std::span<ChannelState> channels(bank.channel_states.data() + begin, end - begin);
            const std::size_t m = std::min(channels[0].states.size(), coefficients.size());
            bool same = true;
            for (const ChannelState& c : channels) same = same && std::min(c.states.size(), coefficients.size()) == m;
            if (!same) {
                for (std::size_t r = begin; r < end; ++r) {
                    row(bank.channel_states[r], coefficients, row_of(in, n, r), row_of(out, n, r));
                }
                return;
            }
            block(coefficients, m, in.data() + begin * n, out.data() + begin * n, n, channels, workspace, streaming);
        });
}

// Every row zero-phase through the shared sections, a few rows side by side per task.
Result<void> zero_phase_channels(std::span<const SectionCoefficients> coefficients, std::span<const double> in,
                                 std::span<double> out, std::size_t n_channels, std::size_t n, Spread spread) {
    const bool streaming = simd::streams_output(in.data(), out.data(), in.size());
    return pool::for_each_row_block_with(
        n_channels, spread, cascade_blocks(), [] { return CascadeWorkspace{}; },
        [&](CascadeWorkspace& workspace, std::size_t begin, std::size_t end) {
            zero_phase_rows(coefficients, coefficients.size(), in.data() + begin * n, out.data() + begin * n, n,
                            end - begin, workspace, streaming);
        });
}

}  // namespace

void sos_process(SosFilter& filter, std::span<const double> in, std::span<double> out) {
    OwnSections cascade{filter.sections};
    causal_pass(cascade, in, out);
}

void sos_filtfilt(SosFilter& filter, std::span<const double> in, std::span<double> out) {
    OwnSections cascade{filter.sections};
    zero_phase_pass(cascade, filter.scratch, in, out);
}

void FilterBank::reset() {
    for (ChannelState& channel : channel_states) {
        for (SectionState& s : channel.states) s = {};
    }
}

FilterBank build_filter_bank(const SosFilter& filter, std::size_t n_channels) {
    FilterBank bank;
    bank.channel_states.resize(n_channels);
    for (ChannelState& channel : bank.channel_states) channel.states = zeroed_states(filter.sections.size());
    bank.coefficients = std::make_shared<const std::vector<SectionCoefficients>>(coefficients_of(filter));
    bank.ftype = filter.ftype;
    return bank;
}

void process_bank_row(ChannelState& state, std::span<const SectionCoefficients> coefficients,
                      std::span<const double> in, std::span<double> out) {
    SharedSections cascade(coefficients, state.states);
    causal_pass(cascade, in, out);
}

void filtfilt_bank_row(ChannelState& state, std::span<const SectionCoefficients> coefficients,
                       std::span<const double> in, std::span<double> out) {
    SharedSections cascade(coefficients, state.states);
    zero_phase_pass(cascade, state.scratch, in, out);
}

Result<void> process_bank(FilterBank& bank, std::span<const double> in, std::span<double> out, std::size_t n_rows) {
    return bank_blocks(
        bank, in, out, n_rows,
        [](std::span<const SectionCoefficients> coefficients, std::size_t m, const double* from, double* to,
           std::size_t n, std::span<ChannelState> channels, CascadeWorkspace& workspace, bool streaming) {
            SectionState* states[kMaxBlockRows];
            for (std::size_t r = 0; r < channels.size(); ++r) states[r] = channels[r].states.data();
            causal_rows(coefficients.first(m), states, from, to, n, channels.size(), workspace, streaming);
        },
        process_bank_row);
}

Result<void> filtfilt_bank(FilterBank& bank, std::span<const double> in, std::span<double> out, std::size_t n_rows) {
    return bank_blocks(
        bank, in, out, n_rows,
        [](std::span<const SectionCoefficients> coefficients, std::size_t m, const double* from, double* to,
           std::size_t n, std::span<ChannelState> channels, CascadeWorkspace& workspace, bool streaming) {
            zero_phase_rows(coefficients.first(m), coefficients.size(), from, to, n, channels.size(), workspace,
                            streaming);
            if (n == 0) return;
            for (ChannelState& channel : channels) {
                for (SectionState& s : channel.states) s = {};
            }
        },
        filtfilt_bank_row);
}

Result<void> filtfilt_channels(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                               const SosFilter& filter) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (in.empty()) return {};
    // A zero-phase pass starts and ends with zero states, so the rows need no state of their own.
    const std::vector<SectionCoefficients> coefficients = coefficients_of(filter);
    return zero_phase_channels(coefficients, in, out, n_channels, *n_samples, Spread::FromThreshold);
}

Result<SosFilter> notch_filter(double f0, double fs, double q) {
    if (f0 <= 0.0 || f0 >= fs / 2.0) {
        return invalid_parameter(cat("f0 ", f0, " must be between 0 and Nyquist (fs/2 = ", fs / 2.0, ")"));
    }
    if (q <= 0.0) return invalid_parameter("q must be > 0");
    // An infinite rate passes the range test but puts the notch at 0 Hz, where the steady-state
    // start of the zero-phase pass breaks down.
    if (std::isinf(fs) && fs > 0.0) return fail(CoreError::InvalidSamplingRate{fs});
    const double w0 = kTwoPi * f0 / fs;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    Biquad notch;
    notch.b0 = 1.0 / a0;
    notch.b1 = -2.0 * std::cos(w0) / a0;
    notch.b2 = 1.0 / a0;
    notch.a1 = -2.0 * std::cos(w0) / a0;
    notch.a2 = (1.0 - alpha) / a0;
    for (double c : {notch.b0, notch.b1, notch.b2, notch.a1, notch.a2}) {
        if (!std::isfinite(c)) return invalid_parameter("Biquad coefficients must all be finite");
    }
    SosFilter filter;
    filter.sections = {notch};
    filter.ftype = FilterType::BandStop;
    return filter;
}

Result<void> apply_notch(std::span<const double> in, std::span<double> out, std::size_t n_channels, double f0,
                         double fs, double q) {
    auto filter = notch_filter(f0, fs, q);
    if (!filter) return Unexpected(filter.error());
    return filtfilt_channels(in, out, n_channels, *filter);
}

namespace {
FilterSpec order2_highpass(double cutoff, double fs) {
    return FilterSpec{cutoff, std::nullopt, 2, fs, FilterType::HighPass};
}
}  // namespace

Result<void> highpass_prefilter(std::span<const double> in, std::span<double> out, std::size_t n_channels,
                                double cutoff, double fs) {
    auto filter = design_filter(order2_highpass(cutoff, fs));
    if (!filter) return Unexpected(filter.error());
    return filtfilt_channels(in, out, n_channels, *filter);
}

Result<void> highpass_filtfilt(std::span<const double> in, std::span<double> out, std::size_t n_channels, double cutoff,
                               double fs) {
    auto n_samples = samples_per_channel(in.size(), n_channels);
    if (!n_samples) return Unexpected(n_samples.error());
    if (*n_samples < 4) {
        if (in.data() != out.data()) std::copy(in.begin(), in.end(), out.begin());
        return {};
    }
    // Every row would design the same filter and fail with the same error: design once, and let the
    // rows share its coefficients.
    auto filter = design_filter(order2_highpass(cutoff, fs));
    if (!filter) return Unexpected(filter.error());
    const std::vector<SectionCoefficients> coefficients = coefficients_of(*filter);
    return zero_phase_channels(coefficients, in, out, n_channels, *n_samples, Spread::Always);
}

}  // namespace tessal::dsp
