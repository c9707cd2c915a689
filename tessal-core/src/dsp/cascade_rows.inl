// The body of the multi-row passes for one vector type. Included once per instruction set,
// after simd/lanes.inl, inside a namespace that names the vector type V (see cascade_rows.cpp).

// Runs c interleaved time steps (G vectors each) through M consecutive sections, in place: every step
// through the M sections in order, the steps first to last (last to first when `backward`). Each
// section is its own recurrence in time, so running the cascade a group of sections at a time gives
// the operations and order of the one-row pass. `states` holds, per section, s1 then s2 of every vector.
template <std::size_t G, std::size_t M>
void run_steps(const SectionConstants* sections, double* states, double* stage, std::size_t c, bool backward) {
    // Local copies: vector stores into the stage may alias any double in memory, which would make the
    // compiler read the coefficients again after every store.
    Vec b0[M], b1[M], b2[M], a1[M], a2[M];
    Vec s1[M][G], s2[M][G];
    for (std::size_t k = 0; k < M; ++k) {
        b0[k] = V::broadcast(sections[k].b0);
        b1[k] = V::broadcast(sections[k].b1);
        b2[k] = V::broadcast(sections[k].b2);
        a1[k] = V::broadcast(sections[k].a1);
        a2[k] = V::broadcast(sections[k].a2);
        double* const st = states + k * 2 * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            s1[k][g] = V::load(st + g * kWidth);
            s2[k][g] = V::load(st + (G + g) * kWidth);
        }
    }
    for (std::size_t step = 0; step < c; ++step) {
        const std::size_t i = backward ? c - 1 - step : step;
        double* const at = stage + i * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            Vec x = V::load(at + g * kWidth);
            for (std::size_t k = 0; k < M; ++k) {
                const Vec y = V::add(V::mul(b0[k], x), s1[k][g]);
                s1[k][g] = V::add(V::sub(V::mul(b1[k], x), V::mul(a1[k], y)), s2[k][g]);
                s2[k][g] = V::sub(V::mul(b2[k], x), V::mul(a2[k], y));
                x = y;
            }
            V::store(at + g * kWidth, x);
        }
    }
    for (std::size_t k = 0; k < M; ++k) {
        double* const st = states + k * 2 * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            V::store(st + g * kWidth, s1[k][g]);
            V::store(st + (G + g) * kWidth, s2[k][g]);
        }
    }
}

// Runs the steps through all m sections, a group at a time: as many sections per group as keep the
// states of every vector in registers (the sections of a group overlap their recurrences).
template <std::size_t G>
void run_cascade(const SectionConstants* sections, std::size_t m, double* states, double* stage, std::size_t c,
                 bool backward) {
    constexpr std::size_t kGroup = G >= 3 ? 1 : 4 / G;
    constexpr std::size_t kStride = 2 * G * kWidth;
    std::size_t k = 0;
    for (; k + kGroup <= m; k += kGroup) {
        run_steps<G, kGroup>(sections + k, states + k * kStride, stage, c, backward);
    }
    const std::size_t rest = m - k;
    if constexpr (kGroup > 2) {
        if (rest == 3) return run_steps<G, 3>(sections + k, states + k * kStride, stage, c, backward);
    }
    if constexpr (kGroup > 1) {
        if (rest == 2) return run_steps<G, 2>(sections + k, states + k * kStride, stage, c, backward);
        if (rest == 1) return run_steps<G, 1>(sections + k, states + k * kStride, stage, c, backward);
    }
}

// The steady state of a constant input: lane l of `first` is the value that lane starts from.
template <std::size_t G>
void start_steady(const SectionConstants* sections, std::size_t m, double* states, const double* first) {
    Vec v[G];
    for (std::size_t g = 0; g < G; ++g) v[g] = V::load(first + g * kWidth);
    for (std::size_t k = 0; k < m; ++k) {
        const SectionConstants& s = sections[k];
        const Vec c1 = V::broadcast(s.c1), c2 = V::broadcast(s.c2), gain = V::broadcast(s.g);
        double* const st = states + k * 2 * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            V::store(st + g * kWidth, V::mul(v[g], c1));
            V::store(st + (G + g) * kWidth, V::mul(v[g], c2));
            v[g] = V::mul(v[g], gain);
        }
    }
}

// The zero-phase pass of n_rows <= G * kWidth rows of n >= 4 samples with pad length p.
template <std::size_t G>
void zero_phase_block(const SectionConstants* sections, std::size_t m, std::size_t p, const double* in, double* out,
                      std::size_t n, std::size_t n_rows, CascadeWorkspace& w, bool streaming) {
    constexpr std::size_t kLanes = G * kWidth;
    const std::size_t n_pad = p;
    w.stage.resize(kChunk * kLanes);
    w.padding.resize(n_pad * kLanes);
    w.tail_source.resize((p + 1) * kLanes);
    w.states.resize(std::max<std::size_t>(m, 1) * 2 * kLanes);
    double* const stage = w.stage.data();
    double* const pad = w.padding.data();
    double* const states = w.states.data();
    double* const tail = w.tail_source.data();

    alignas(32) static constexpr double zeros[kChunk] = {};
    alignas(32) double sink[kChunk];
    const double* rows_in[kLanes];
    double* rows_out[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        rows_in[l] = l < n_rows ? in + l * n : nullptr;
        rows_out[l] = l < n_rows ? out + l * n : nullptr;
    }

    // The last p + 1 samples of every lane (interleaved), needed for the end padding after `out`,
    // which may be `in`, has been written; lanes without a row hold zeros throughout.
    for (std::size_t j = 0; j <= p; ++j) {
        for (std::size_t l = 0; l < kLanes; ++l) tail[j * kLanes + l] = l < n_rows ? rows_in[l][n - 1 - p + j] : 0.0;
    }

    // Forward pass. The front padding 2 x0 - x[p - i], i = 0 .. p - 1, starts in the steady state of
    // its first value; its outputs are not kept.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            pad[i * kLanes + l] = l < n_rows ? 2.0 * rows_in[l][0] - rows_in[l][p - i] : 0.0;
        }
    }
    start_steady<G>(sections, m, states, pad);
    run_cascade<G>(sections, m, states, pad, p, false);

    // When streaming, the forward output goes around the caches: the backward pass reads it back
    // from the far end, long after the caches would have let it go.
    const bool forward_streaming = streaming && simd::streamable(out, n, kWidth);
    const double* src[kLanes];
    double* dst[kLanes];
    for (std::size_t t0 = 0; t0 < n; t0 += kChunk) {
        const std::size_t c = std::min(kChunk, n - t0);
        for (std::size_t l = 0; l < kLanes; ++l) {
            src[l] = l < n_rows ? rows_in[l] + t0 : zeros;
            dst[l] = l < n_rows ? rows_out[l] + t0 : sink;
        }
        gather<G>(src, c, stage);
        run_cascade<G>(sections, m, states, stage, c, false);
        scatter_to<G>(stage, c, dst, forward_streaming);
    }
    if (forward_streaming) simd::end_streaming();

    // The end padding 2 x[n-1] - x[n-2-i]; its forward outputs start the backward pass.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            pad[i * kLanes + l] = 2.0 * tail[p * kLanes + l] - tail[(p - 1 - i) * kLanes + l];
        }
    }
    run_cascade<G>(sections, m, states, pad, p, false);

    // Backward pass from the last forward output, through the end padding (not kept), then the row.
    start_steady<G>(sections, m, states, pad + (p - 1) * kLanes);
    run_cascade<G>(sections, m, states, pad, p, true);
    for (std::size_t t1 = n; t1 > 0;) {
        const std::size_t c = std::min(kChunk, t1);
        t1 -= c;
        for (std::size_t l = 0; l < kLanes; ++l) {
            src[l] = l < n_rows ? rows_out[l] + t1 : zeros;
            dst[l] = l < n_rows ? rows_out[l] + t1 : sink;
        }
        gather<G>(src, c, stage);
        run_cascade<G>(sections, m, states, stage, c, true);
        scatter<G>(stage, c, dst);
    }
}

// The causal pass of n_rows <= G * kWidth rows, each from and into its own section states.
template <std::size_t G>
void causal_block(const SectionConstants* sections, std::size_t m, SectionState* const* channel_states,
                  const double* in, double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& w,
                  bool streaming) {
    constexpr std::size_t kLanes = G * kWidth;
    constexpr std::size_t kStride = 2 * kLanes;
    w.stage.resize(kChunk * kLanes);
    w.states.resize(std::max<std::size_t>(m, 1) * kStride);
    double* const stage = w.stage.data();
    double* const states = w.states.data();
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t l = 0; l < kLanes; ++l) {
            states[k * kStride + l] = l < n_rows ? channel_states[l][k].s1 : 0.0;
            states[k * kStride + kLanes + l] = l < n_rows ? channel_states[l][k].s2 : 0.0;
        }
    }
    streaming = streaming && simd::streamable(out, n, kWidth);
    alignas(32) static constexpr double zeros[kChunk] = {};
    alignas(32) double sink[kChunk];
    const double* src[kLanes];
    double* dst[kLanes];
    for (std::size_t t0 = 0; t0 < n; t0 += kChunk) {
        const std::size_t c = std::min(kChunk, n - t0);
        for (std::size_t l = 0; l < kLanes; ++l) {
            src[l] = l < n_rows ? in + l * n + t0 : zeros;
            dst[l] = l < n_rows ? out + l * n + t0 : sink;
        }
        gather<G>(src, c, stage);
        run_cascade<G>(sections, m, states, stage, c, false);
        scatter_to<G>(stage, c, dst, streaming);
    }
    if (streaming) simd::end_streaming();
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t l = 0; l < n_rows; ++l) {
            channel_states[l][k].s1 = states[k * kStride + l];
            channel_states[l][k].s2 = states[k * kStride + kLanes + l];
        }
    }
}

void causal_lanes(const SectionConstants* sections, std::size_t m, SectionState* const* channel_states,
                  const double* in, double* out, std::size_t n, std::size_t n_rows, CascadeWorkspace& w,
                  bool streaming) {
    constexpr std::size_t kMaxRows = kMaxVectors * kWidth;
    for (std::size_t r = 0; r < n_rows; r += kMaxRows) {
        const std::size_t rows = std::min(kMaxRows, n_rows - r);
        SectionState* const* const block_states = channel_states + r;
        const double* const block_in = in + r * n;
        double* const block_out = out + r * n;
        switch ((rows + kWidth - 1) / kWidth) {
        case 1: causal_block<1>(sections, m, block_states, block_in, block_out, n, rows, w, streaming); break;
        case 2: causal_block<2>(sections, m, block_states, block_in, block_out, n, rows, w, streaming); break;
        case 3: causal_block<3>(sections, m, block_states, block_in, block_out, n, rows, w, streaming); break;
        default: causal_block<4>(sections, m, block_states, block_in, block_out, n, rows, w, streaming); break;
        }
    }
}

void zero_phase_lanes(const SectionConstants* sections, std::size_t m, std::size_t p, const double* in, double* out,
                      std::size_t n, std::size_t n_rows, CascadeWorkspace& w, bool streaming) {
    constexpr std::size_t kMaxRows = kMaxVectors * kWidth;
    for (std::size_t r = 0; r < n_rows; r += kMaxRows) {
        const std::size_t rows = std::min(kMaxRows, n_rows - r);
        const double* const block_in = in + r * n;
        double* const block_out = out + r * n;
        switch ((rows + kWidth - 1) / kWidth) {
        case 1: zero_phase_block<1>(sections, m, p, block_in, block_out, n, rows, w, streaming); break;
        case 2: zero_phase_block<2>(sections, m, p, block_in, block_out, n, rows, w, streaming); break;
        case 3: zero_phase_block<3>(sections, m, p, block_in, block_out, n, rows, w, streaming); break;
        default: zero_phase_block<4>(sections, m, p, block_in, block_out, n, rows, w, streaming); break;
        }
    }
}
