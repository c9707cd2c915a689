// The body of multi-row resampling for one vector type. Included once per instruction set, after
// simd/lanes.inl, inside a namespace that names the vector type V (see resample.cpp).

// Outputs [0, kc) of every lane into `ys` (interleaved): output t sums terms[t].count products of the
// staged input at terms[t].first + j (the stage starts at input index `base`) and the table value at
// terms[t].table + j, from 0.0 in the order of j. Two outputs advance together.
template <std::size_t G>
const double* lane_inputs(const LaneTerm& term, const double* xs, std::int64_t base) {
    return term.count > 0 ? xs + static_cast<std::size_t>(term.first - base) * G * kWidth : xs;
}

template <std::size_t G>
void sum_lane_terms(const LaneTerm* terms, std::size_t kc, const double* table, const double* xs, std::int64_t base,
                    double* ys) {
    constexpr std::size_t kStep = G * kWidth;
    std::size_t t = 0;
    for (; t + 2 <= kc; t += 2) {
        const LaneTerm& a = terms[t];
        const LaneTerm& b = terms[t + 1];
        const double* const xa = lane_inputs<G>(a, xs, base);
        const double* const xb = lane_inputs<G>(b, xs, base);
        const double* const ha = table + a.table;
        const double* const hb = table + b.table;
        Vec sa[G], sb[G];
        for (std::size_t g = 0; g < G; ++g) sa[g] = sb[g] = V::zero();
        const std::int64_t common = std::min(a.count, b.count);
        std::int64_t j = 0;
        for (; j < common; ++j) {
            const Vec wa = V::broadcast(ha[j]);
            const Vec wb = V::broadcast(hb[j]);
            for (std::size_t g = 0; g < G; ++g) {
                sa[g] = V::add(sa[g], V::mul(V::load(xa + j * kStep + g * kWidth), wa));
                sb[g] = V::add(sb[g], V::mul(V::load(xb + j * kStep + g * kWidth), wb));
            }
        }
        for (std::int64_t i = j; i < a.count; ++i) {
            const Vec wa = V::broadcast(ha[i]);
            for (std::size_t g = 0; g < G; ++g) sa[g] = V::add(sa[g], V::mul(V::load(xa + i * kStep + g * kWidth), wa));
        }
        for (std::int64_t i = j; i < b.count; ++i) {
            const Vec wb = V::broadcast(hb[i]);
            for (std::size_t g = 0; g < G; ++g) sb[g] = V::add(sb[g], V::mul(V::load(xb + i * kStep + g * kWidth), wb));
        }
        for (std::size_t g = 0; g < G; ++g) {
            V::store(ys + t * kStep + g * kWidth, sa[g]);
            V::store(ys + (t + 1) * kStep + g * kWidth, sb[g]);
        }
    }
    for (; t < kc; ++t) {
        const LaneTerm& a = terms[t];
        const double* const xa = lane_inputs<G>(a, xs, base);
        const double* const ha = table + a.table;
        Vec sa[G];
        for (std::size_t g = 0; g < G; ++g) sa[g] = V::zero();
        for (std::int64_t i = 0; i < a.count; ++i) {
            const Vec wa = V::broadcast(ha[i]);
            for (std::size_t g = 0; g < G; ++g) sa[g] = V::add(sa[g], V::mul(V::load(xa + i * kStep + g * kWidth), wa));
        }
        for (std::size_t g = 0; g < G; ++g) V::store(ys + t * kStep + g * kWidth, sa[g]);
    }
}

// n_rows <= G * kWidth rows of n samples into rows of n_out outputs.
template <std::size_t G>
void resample_block(const PhaseTables& tables, std::int64_t J, std::int64_t up, std::int64_t down, const double* in,
                    std::size_t n, std::size_t n_rows, double* out, std::size_t n_out, ResampleWorkspace& w) {
    constexpr std::size_t kLanes = G * kWidth;
    ExactTerms exact(J, static_cast<std::int64_t>(n), up, down);
    w.terms.resize(kChunk);
    w.outputs.resize(kChunk * kLanes);
    alignas(32) double sink[kChunk];
    const double* src[kLanes];
    double* dst[kLanes];
    for (std::size_t k0 = 0; k0 < n_out; k0 += kChunk) {
        const std::size_t kc = std::min(kChunk, n_out - k0);
        // The terms of the chunk's outputs, and the stretch of input they read.
        std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = 0;
        for (std::size_t t = 0; t < kc; ++t) {
            const Terms terms = exact.next();
            w.terms[t] = {terms.first, terms.count, terms.count > 0 ? tables.position(terms.tap) : 0};
            if (terms.count > 0) {
                lo = std::min(lo, terms.first);
                hi = std::max(hi, terms.first + terms.count);
            }
        }
        if (hi == 0) lo = 0;
        const auto window = static_cast<std::size_t>(hi - lo);
        w.inputs.resize(window * kLanes);
        if (w.zeros.size() < window) w.zeros.assign(window, 0.0);
        for (std::size_t l = 0; l < kLanes; ++l) {
            src[l] = l < n_rows ? in + l * n + static_cast<std::size_t>(lo) : w.zeros.data();
            dst[l] = l < n_rows ? out + l * n_out + k0 : sink;
        }
        gather<G>(src, window, w.inputs.data());
        sum_lane_terms<G>(w.terms.data(), kc, tables.values.data(), w.inputs.data(), lo, w.outputs.data());
        scatter<G>(w.outputs.data(), kc, dst);
    }
}

void resample_lanes(const PhaseTables& tables, std::int64_t J, std::int64_t up, std::int64_t down, const double* in,
                    std::size_t n, std::size_t n_rows, double* out, std::size_t n_out, ResampleWorkspace& w) {
    constexpr std::size_t kMaxRows = kMaxVectors * kWidth;
    for (std::size_t r = 0; r < n_rows; r += kMaxRows) {
        const std::size_t rows = std::min(kMaxRows, n_rows - r);
        const double* const block_in = in + r * n;
        double* const block_out = out + r * n_out;
        switch ((rows + kWidth - 1) / kWidth) {
        case 1: resample_block<1>(tables, J, up, down, block_in, n, rows, block_out, n_out, w); break;
        case 2: resample_block<2>(tables, J, up, down, block_in, n, rows, block_out, n_out, w); break;
        case 3: resample_block<3>(tables, J, up, down, block_in, n, rows, block_out, n_out, w); break;
        default: resample_block<4>(tables, J, up, down, block_in, n, rows, block_out, n_out, w); break;
        }
    }
}
