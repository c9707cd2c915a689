// Rows as vector lanes: a block of G vectors of V::kWidth lanes, lane l holding row l, staged in an
// interleaved buffer (value i of lane l at (i * G + g) * kWidth + l for l in vector g) where a kernel
// advances every lane by one step with a few vector operations. Included once per instruction set
// inside a namespace that names the vector type V; it includes nothing.

constexpr std::size_t kWidth = V::kWidth;
using Vec = typename V::T;

// Values [0, c) of the lanes' rows into the interleaved stage: src[l] points at the first value of
// lane l (a zero row for lanes without a row).
template <std::size_t G>
void gather(const double* const* src, std::size_t c, double* stage) {
    for (std::size_t g = 0; g < G; ++g) {
        const double* const* lane = src + g * kWidth;
        std::size_t i = 0;
        for (; i + kWidth <= c; i += kWidth) {
            Vec v[kWidth];
            for (std::size_t l = 0; l < kWidth; ++l) v[l] = V::load(lane[l] + i);
            V::transpose(v);
            for (std::size_t t = 0; t < kWidth; ++t) V::store(stage + ((i + t) * G + g) * kWidth, v[t]);
        }
        for (; i < c; ++i) {
            for (std::size_t l = 0; l < kWidth; ++l) stage[(i * G + g) * kWidth + l] = lane[l][i];
        }
    }
}

// The inverse of gather: dst[l] receives lane l (a sink for lanes without a row). With Streaming, the
// stores of whole vectors go around the caches; every dst[l] must then be aligned to the vector size.
template <std::size_t G, bool Streaming = false>
void scatter(const double* stage, std::size_t c, double* const* dst) {
    for (std::size_t g = 0; g < G; ++g) {
        double* const* lane = dst + g * kWidth;
        std::size_t i = 0;
        for (; i + kWidth <= c; i += kWidth) {
            Vec v[kWidth];
            for (std::size_t t = 0; t < kWidth; ++t) v[t] = V::load(stage + ((i + t) * G + g) * kWidth);
            V::transpose(v);
            for (std::size_t l = 0; l < kWidth; ++l) {
                if constexpr (Streaming) {
                    V::stream(lane[l] + i, v[l]);
                } else {
                    V::store(lane[l] + i, v[l]);
                }
            }
        }
        for (; i < c; ++i) {
            for (std::size_t l = 0; l < kWidth; ++l) lane[l][i] = stage[(i * G + g) * kWidth + l];
        }
    }
}

// scatter with streaming stores when `streaming`.
template <std::size_t G>
void scatter_to(const double* stage, std::size_t c, double* const* dst, bool streaming) {
    if (streaming) {
        scatter<G, true>(stage, c, dst);
    } else {
        scatter<G, false>(stage, c, dst);
    }
}
