// The component values of the sampled kurtosis elements for one vector type. Included once per
// instruction set, after simd/lanes.inl, inside a namespace that names the vector type V (see
// infomax.cpp).

// Groups of kWidth elements advanced together: enough independent sums to hide the adder's latency,
// few enough that the rows, the sums and the transposed values stay in registers.
constexpr std::size_t kGroups = 2;

// Cache lines of the next tile fetched per group: enough to have it all before it is needed.
constexpr std::size_t kPrefetchLines = 8;
constexpr std::size_t kLineBytes = 64;

// G groups of kWidth elements: lane l of group g sums rows[g * kWidth + l][i] * columns[g][i] over
// i < n_c from 0.0 in ascending order, the sum of ordered_dot, and stores it at *outs[g * kWidth + l].
// kWidth values of kWidth rows at a time are loaded and transposed in registers, so that each vector
// then holds one value of every lane's row.
template <std::size_t G>
void group_values(const double* const* rows, const double* const* columns, double* const* outs, std::size_t n_c) {
    Vec sums[G];
    for (std::size_t g = 0; g < G; ++g) sums[g] = V::zero();
    std::size_t i = 0;
    for (; i + kWidth <= n_c; i += kWidth) {
        for (std::size_t g = 0; g < G; ++g) {
            Vec v[kWidth];
            for (std::size_t l = 0; l < kWidth; ++l) v[l] = V::load(rows[g * kWidth + l] + i);
            V::transpose(v);
            for (std::size_t t = 0; t < kWidth; ++t) {
                sums[g] = V::add(sums[g], V::mul(v[t], V::broadcast(columns[g][i + t])));
            }
        }
    }
    for (; i < n_c; ++i) {
        for (std::size_t g = 0; g < G; ++g) {
            double lane_values[kWidth];
            for (std::size_t l = 0; l < kWidth; ++l) lane_values[l] = rows[g * kWidth + l][i];
            sums[g] = V::add(sums[g], V::mul(V::load(lane_values), V::broadcast(columns[g][i])));
        }
    }
    double lanes[G * kWidth];
    for (std::size_t g = 0; g < G; ++g) V::store(lanes + g * kWidth, sums[g]);
    for (std::size_t l = 0; l < G * kWidth; ++l) *outs[l] = lanes[l];
}

// The values of one tile's elements (see SampledElements): those of component c in this tile are
// its elements from bounds[c * bound_step] to bounds[c * bound_step + 1] - 1, their rows are
// tile_z + row * n_c, their column of W is w_t + c * n_c (W transposed). The lanes of a component's
// last group that have no element of their own repeat its last element. While the tile is computed,
// the rows from `ahead` to `ahead_end` (the next tile) are fetched into cache.
void tile_values(SampledElements& sample, std::size_t tile, const double* tile_z, const double* w_t, std::size_t n_c,
                 const char* ahead, const char* ahead_end) {
    const double* rows[kGroups * kWidth];
    const double* columns[kGroups];
    double* outs[kGroups * kWidth];
    std::size_t pending = 0;
    for (std::size_t c = 0; c < n_c; ++c) {
        const std::uint32_t* bounds = sample.bounds_of(c) + tile;
        const std::uint32_t* entries = sample.entries_of(c);
        double* values = sample.values_of(c);
        const std::size_t end = bounds[1];
        for (std::size_t p = bounds[0]; p < end; p += kWidth) {
            for (std::size_t l = 0; l < kWidth; ++l) {
                const std::size_t e = std::min(p + l, end - 1);
                rows[pending * kWidth + l] = tile_z + std::size_t{entries[e] >> kSlotBits} * n_c;
                outs[pending * kWidth + l] = values + e;
            }
            columns[pending] = w_t + c * n_c;
            for (std::size_t k = 0; k < kPrefetchLines && ahead < ahead_end; ++k, ahead += kLineBytes) {
                __builtin_prefetch(ahead, 0, 2);
            }
            if (++pending == kGroups) {
                group_values<kGroups>(rows, columns, outs, n_c);
                pending = 0;
            }
        }
    }
    for (std::size_t g = 0; g < pending; ++g) group_values<1>(rows + g * kWidth, columns + g, outs + g * kWidth, n_c);
}
