// The component values of the sampled kurtosis elements for one vector type. Included once per
// instruction set, after simd/lanes.inl, inside a namespace that names the vector type V (see
// infomax.cpp).

// Groups of kWidth elements of one component advanced together: two independent sums hide most of
// the adder's latency, and their rows, sums, transposed values and column still fit the registers.
constexpr std::size_t kGroups = 2;

// Cache lines of the next tile fetched per group: enough to have it all before it is needed.
constexpr std::size_t kPrefetchLines = 8;

// G groups of kWidth elements of one component: lane l of group g sums rows[g * kWidth + l][i] *
// column[i] over i < n_c from 0.0 in ascending order, the sum of ordered_dot, and stores it at
// *outs[g * kWidth + l]. kWidth values of kWidth rows at a time are loaded and transposed in
// registers, so that each vector then holds one value of every lane's row.
template <std::size_t G>
void group_values(const double* const* rows, const double* column, double* const* outs, std::size_t n_c) {
    Vec sums[G];
    for (std::size_t g = 0; g < G; ++g) sums[g] = V::zero();
    std::size_t i = 0;
    for (; i + kWidth <= n_c; i += kWidth) {
        Vec w[kWidth];
        for (std::size_t t = 0; t < kWidth; ++t) w[t] = V::broadcast(column[i + t]);
        for (std::size_t g = 0; g < G; ++g) {
            Vec v[kWidth];
            for (std::size_t l = 0; l < kWidth; ++l) v[l] = V::load(rows[g * kWidth + l] + i);
            V::transpose(v);
            for (std::size_t t = 0; t < kWidth; ++t) sums[g] = V::add(sums[g], V::mul(v[t], w[t]));
        }
    }
    for (; i < n_c; ++i) {
        const Vec w = V::broadcast(column[i]);
        for (std::size_t g = 0; g < G; ++g) {
            double lane_values[kWidth];
            for (std::size_t l = 0; l < kWidth; ++l) lane_values[l] = rows[g * kWidth + l][i];
            sums[g] = V::add(sums[g], V::mul(V::load(lane_values), w));
        }
    }
    double lanes[G * kWidth];
    for (std::size_t g = 0; g < G; ++g) V::store(lanes + g * kWidth, sums[g]);
    for (std::size_t l = 0; l < G * kWidth; ++l) *outs[l] = lanes[l];
}

// The values of one tile's elements (see SampledElements): those of component c in this tile are
// its elements from bounds_of(c)[tile] to bounds_of(c)[tile + 1] - 1, their rows are
// tile_z + row * n_c, their column of W is w_t + c * n_c (W transposed). The lanes of a component's
// last group that have no element of their own repeat its last element. While the tile is computed,
// the rows from `ahead` to `ahead_end` (the next tile) are fetched into cache.
void tile_values(SampledElements& sample, std::size_t tile, const double* tile_z, const double* w_t, std::size_t n_c,
                 const char* ahead, const char* ahead_end) {
    const double* rows[kGroups * kWidth];
    double* outs[kGroups * kWidth];
    for (std::size_t c = 0; c < n_c; ++c) {
        const std::uint32_t* bounds = sample.bounds_of(c) + tile;
        const std::uint32_t* entries = sample.entries_of(c);
        double* values = sample.values_of(c);
        const double* column = w_t + c * n_c;
        const std::size_t end = bounds[1];
        for (std::size_t p = bounds[0]; p < end;) {
            const std::size_t groups = end - p > kWidth ? kGroups : 1;
            for (std::size_t l = 0; l < groups * kWidth; ++l) {
                const std::size_t e = std::min(p + l, end - 1);
                rows[l] = tile_z + std::size_t{entries[e] >> kSlotBits} * n_c;
                outs[l] = values + e;
            }
            for (std::size_t k = 0; k < groups * kPrefetchLines && ahead < ahead_end; ++k, ahead += kLineBytes) {
                __builtin_prefetch(ahead, 0, 2);
            }
            if (groups == kGroups) {
                group_values<kGroups>(rows, column, outs, n_c);
            } else {
                group_values<1>(rows, column, outs, n_c);
            }
            p += groups * kWidth;
        }
    }
}
