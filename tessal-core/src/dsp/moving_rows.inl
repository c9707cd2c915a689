// The body of the multi-row moving filters for one vector type. Included once per instruction set,
// after simd/lanes.inl, inside a namespace that names the vector type V (see moving_rows.cpp).

// Advances the lanes' running mean m (and variance v) over c interleaved steps, replacing every
// sample by the filter's output, as the one-row forms do from their second sample on.
template <MovingFilter F, std::size_t G>
void run_moving(double alpha_value, double beta_value, Vec* mean, Vec* variance, double* stage, std::size_t c) {
    const Vec alpha = V::broadcast(alpha_value), beta = V::broadcast(beta_value), eps = V::broadcast(1e-9);
    // Local copies: vector stores into the stage may alias any vector in memory, which would send the
    // recurrences through memory.
    Vec m[G], v[G];
    for (std::size_t g = 0; g < G; ++g) {
        m[g] = mean[g];
        v[g] = variance[g];
    }
    for (std::size_t i = 0; i < c; ++i) {
        double* const at = stage + i * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            const Vec x = V::load(at + g * kWidth);
            m[g] = V::add(V::mul(beta, m[g]), V::mul(alpha, x));
            if constexpr (F == MovingFilter::Ema) {
                V::store(at + g * kWidth, m[g]);
            } else if constexpr (F == MovingFilter::Ewmd) {
                V::store(at + g * kWidth, V::sub(x, m[g]));
            } else {
                const Vec d = V::sub(x, m[g]);
                v[g] = V::add(V::mul(beta, v[g]), V::mul(alpha, V::mul(d, d)));
                V::store(at + g * kWidth, V::div(d, V::add(V::sqrt(v[g]), eps)));
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        mean[g] = m[g];
        variance[g] = v[g];
    }
}

template <MovingFilter F, std::size_t G>
void moving_block(const double* in, double* out, std::size_t n, std::size_t n_rows, double alpha,
                  std::vector<double>& stage_memory, bool streaming) {
    constexpr std::size_t kLanes = G * kWidth;
    stage_memory.resize(kChunk * kLanes);
    double* const stage = stage_memory.data();
    const double beta = 1.0 - alpha;

    // The first sample of every row gives the start of its running mean and its first output.
    alignas(32) double first[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        first[l] = 0.0;
        if (l >= n_rows) continue;
        const double x0 = in[l * n];
        first[l] = x0;
        out[l * n] = F == MovingFilter::Ema ? x0 : F == MovingFilter::Ewmd ? x0 - x0 : 0.0;
    }
    Vec m[G], v[G];
    for (std::size_t g = 0; g < G; ++g) {
        m[g] = V::load(first + g * kWidth);
        v[g] = V::zero();
    }

    alignas(32) static constexpr double zeros[kChunk] = {};
    alignas(32) double sink[kChunk];
    const double* src[kLanes];
    double* dst[kLanes];
    // Sample 0 of each row is written on its own; the chunks then end at multiples of kChunk, so that
    // all but the first start on a vector boundary when the rows do.
    streaming = streaming && simd::streamable(out, n, kWidth);
    for (std::size_t t0 = 1, end = 0; t0 < n; t0 = end) {
        end = std::min(n, (t0 / kChunk + 1) * kChunk);
        const std::size_t c = end - t0;
        for (std::size_t l = 0; l < kLanes; ++l) {
            src[l] = l < n_rows ? in + l * n + t0 : zeros;
            dst[l] = l < n_rows ? out + l * n + t0 : sink;
        }
        gather<G>(src, c, stage);
        run_moving<F, G>(alpha, beta, m, v, stage, c);
        scatter_to<G>(stage, c, dst, streaming && t0 % kChunk == 0);
    }
    if (streaming) simd::end_streaming();
}

template <MovingFilter F>
void moving_lanes(const double* in, double* out, std::size_t n, std::size_t n_rows, double alpha,
                  std::vector<double>& stage, bool streaming) {
    constexpr std::size_t kMaxRows = kMaxVectors * kWidth;
    for (std::size_t r = 0; r < n_rows; r += kMaxRows) {
        const std::size_t rows = std::min(kMaxRows, n_rows - r);
        const double* const block_in = in + r * n;
        double* const block_out = out + r * n;
        switch ((rows + kWidth - 1) / kWidth) {
        case 1: moving_block<F, 1>(block_in, block_out, n, rows, alpha, stage, streaming); break;
        case 2: moving_block<F, 2>(block_in, block_out, n, rows, alpha, stage, streaming); break;
        case 3: moving_block<F, 3>(block_in, block_out, n, rows, alpha, stage, streaming); break;
        default: moving_block<F, 4>(block_in, block_out, n, rows, alpha, stage, streaming); break;
        }
    }
}

void moving_filter_lanes(MovingFilter filter, const double* in, double* out, std::size_t n, std::size_t n_rows,
                         double alpha, std::vector<double>& stage, bool streaming) {
    switch (filter) {
    case MovingFilter::Ema: return moving_lanes<MovingFilter::Ema>(in, out, n, n_rows, alpha, stage, streaming);
    case MovingFilter::Ewmd: return moving_lanes<MovingFilter::Ewmd>(in, out, n, n_rows, alpha, stage, streaming);
    case MovingFilter::Ewms: return moving_lanes<MovingFilter::Ewms>(in, out, n, n_rows, alpha, stage, streaming);
    }
}
