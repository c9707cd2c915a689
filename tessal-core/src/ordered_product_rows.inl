// The ordered row-times-matrix product for one instruction set. Included once per instruction set
// inside its own namespace, which names the widest block kWidest (see ordered_product.cpp); the
// compiler spreads the W accumulators of row_times_columns over the vector registers of that set,
// each one still its own ordered sum.

// Accumulators of W consecutive outputs stay in registers while the whole sum runs.
template <std::size_t W>
inline void row_times_columns(const double* a, std::size_t a_step, std::size_t m, const double* b, std::size_t b_step,
                              double* out) noexcept {
    double acc[W] = {};
    for (std::size_t i = 0; i < m; ++i) {
        const double ai = a[i * a_step];
        const double* bi = b + i * b_step;
        for (std::size_t k = 0; k < W; ++k) acc[k] += ai * bi[k];
    }
    for (std::size_t k = 0; k < W; ++k) out[k] = acc[k];
}

void row_times_matrix(const double* a, std::size_t a_step, std::size_t m, const double* b, std::size_t b_step,
                      std::size_t n, double* out) noexcept {
    std::size_t j = 0;
    for (; j + kWidest <= n; j += kWidest) row_times_columns<kWidest>(a, a_step, m, b + j, b_step, out + j);
    if constexpr (kWidest > 16) {
        if (j + 16 <= n) {
            row_times_columns<16>(a, a_step, m, b + j, b_step, out + j);
            j += 16;
        }
    }
    if (j + 8 <= n) {
        row_times_columns<8>(a, a_step, m, b + j, b_step, out + j);
        j += 8;
    }
    if (j + 4 <= n) {
        row_times_columns<4>(a, a_step, m, b + j, b_step, out + j);
        j += 4;
    }
    for (; j < n; ++j) row_times_columns<1>(a, a_step, m, b + j, b_step, out + j);
}
