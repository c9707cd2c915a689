#pragma once
// The causal and the zero-phase passes of several rows that share one filter, advanced together: one
// vector lane per row, so that the rows' recurrences run side by side instead of one dependency chain
// at a time. Every row gets exactly the operations, in the same order, of the one-row passes
// (process_bank_row, filtfilt_bank_row with the same coefficients), so its bits do not depend on the
// rows around it or on the path.

#include <cstddef>
#include <span>
#include <vector>

#include "../pool.hpp"
#include "filters.hpp"

namespace tessal::dsp {

// Work memory of the passes, kept by a task for all the rows it handles.
struct CascadeWorkspace {
    std::vector<double> stage;        // a few time steps of every lane, interleaved
    std::vector<double> padding;      // the padding of every lane, interleaved
    std::vector<double> tail_source;  // the last samples of every row, read before `out` is written
    std::vector<double> states;       // per section, the lanes' two states
};

// The blocks of rows that the passes handle best on the active path.
pool::Blocks cascade_blocks();

// The zero-phase pass of n_rows row-major rows of n samples from `in` into `out` (the same memory or
// disjoint), with the sections of `coefficients` and the pad length of pad_sections sections:
// the bits of filtfilt_bank_row on each row. States start and end at zero, as there. `streaming`
// (for large outputs apart from the input) writes the forward pass around the caches.
void zero_phase_rows(std::span<const SectionCoefficients> coefficients, std::size_t pad_sections, const double* in,
                     double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& workspace,
                     bool streaming = false);

// The causal pass of n_rows row-major rows of n samples from `in` into `out` (the same memory or
// disjoint) through the sections of `coefficients`, row r starting from and leaving its section
// states in states[r] (each with at least coefficients.size() states): the bits of process_bank_row.
void causal_rows(std::span<const SectionCoefficients> coefficients, SectionState* const* states, const double* in,
                 double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& workspace, bool streaming = false);

}  // namespace tessal::dsp
