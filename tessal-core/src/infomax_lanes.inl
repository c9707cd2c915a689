// The component values of the sampled kurtosis elements for one vector type. Included once per
// instruction set, after simd/lanes.inl, inside a namespace that names the vector type V (see
// infomax.cpp).

// Groups of elements advanced together: enough independent sums to keep the adders busy.
constexpr std::size_t kGroups = 4;

// Cache lines of the next tile fetched per group: enough to have it all before it is needed.
constexpr std::size_t kPrefetchLines = 8;
constexpr std::size_t kLineBytes = 64;

// Values of the stage a tile needs for rows of n_c scores.
inline std::size_t tile_stage_size(std::size_t n_c) { return n_c * kGroups * kWidth; }

// G groups of kWidth elements: lane l of group g sums rows[g * kWidth + l][i] * columns[g][i] over
// i < n_c from 0.0 in ascending order, the sum of ordered_dot, and stores it at *outs[g * kWidth + l].
template <std::size_t G>
void group_values(const double* const* rows, const double* const* columns, double* const* outs, std::size_t n_c,
                  double* stage) {
    gather<G>(rows, n_c, stage);
    Vec sums[G];
    for (std::size_t g = 0; g < G; ++g) sums[g] = V::zero();
    for (std::size_t i = 0; i < n_c; ++i) {
        const double* values = stage + i * G * kWidth;
        for (std::size_t g = 0; g < G; ++g) {
            sums[g] = V::add(sums[g], V::mul(V::load(values + g * kWidth), V::broadcast(columns[g][i])));
        }
    }
    double lanes[G * kWidth];
    for (std::size_t g = 0; g < G; ++g) V::store(lanes + g * kWidth, sums[g]);
    for (std::size_t l = 0; l < G * kWidth; ++l) *outs[l] = lanes[l];
}

// The values of one tile's elements, sorted by component: those of component c are
// elements[bounds[c]] to elements[bounds[c + 1] - 1], their rows are tile_z + row * n_c, their column
// of W is w_t + c * n_c (W transposed), and element p's value goes to values[p]. The lanes of a
// component's last group that have no element of their own repeat its last element. While the
// tile is computed, the rows from `ahead` to `ahead_end` (the next tile) are fetched into cache.
void tile_values(const SampledElement* elements, const std::size_t* bounds, const double* tile_z, const double* w_t,
                 std::size_t n_c, double* values, double* stage, const char* ahead, const char* ahead_end) {
    const double* rows[kGroups * kWidth];
    const double* columns[kGroups];
    double* outs[kGroups * kWidth];
    std::size_t pending = 0;
    for (std::size_t c = 0; c < n_c; ++c) {
        const std::size_t end = bounds[c + 1];
        for (std::size_t p = bounds[c]; p < end; p += kWidth) {
            for (std::size_t l = 0; l < kWidth; ++l) {
                const std::size_t e = std::min(p + l, end - 1);
                rows[pending * kWidth + l] = tile_z + std::size_t{elements[e].row} * n_c;
                outs[pending * kWidth + l] = values + e;
            }
            columns[pending] = w_t + c * n_c;
            for (std::size_t k = 0; k < kPrefetchLines && ahead < ahead_end; ++k, ahead += kLineBytes) {
                __builtin_prefetch(ahead, 0, 2);
            }
            if (++pending == kGroups) {
                group_values<kGroups>(rows, columns, outs, n_c, stage);
                pending = 0;
            }
        }
    }
    for (std::size_t g = 0; g < pending; ++g) {
        group_values<1>(rows + g * kWidth, columns + g, outs + g * kWidth, n_c, stage);
    }
}
