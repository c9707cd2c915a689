#include "wavelet.hpp"

#include <algorithm>
#include <string>

#include "text.hpp"

namespace tessal::wavelet {

namespace {

// dec_hi[k] = (-1)^(k+1) dec_lo[F-1-k]; the synthesis filters are the analysis filters reversed.
constexpr Filters derive(std::size_t length, std::array<double, kMaxFilterLength> dec_lo) {
    Filters f{length, dec_lo, {}, {}, {}};
    for (std::size_t k = 0; k < length; ++k) {
        const double mirrored = dec_lo[length - 1 - k];
        f.dec_hi[k] = k % 2 == 0 ? -mirrored : mirrored;
        f.rec_lo[k] = mirrored;
    }
    for (std::size_t k = 0; k < length; ++k) f.rec_hi[k] = f.dec_hi[length - 1 - k];
    return f;
}

// The published orthogonal scaling filters: Daubechies with 3 and 4 vanishing moments and the symlet
// with 4. The Db4 and Sym4 tables hold to about 1e-12 (squared taps sum to 1 and products at even
// shifts to 0 within that), Db3 to double precision.
constexpr Filters kDb3 = derive(6, {0.035226291885709533, -0.08544127388202666, -0.13501102001025458,
                                    0.45987750211849154, 0.8068915093110925, 0.33267055295008258});
constexpr Filters kDb4 =
    derive(8, {-0.010597401784997278, 0.0328830116668852, 0.030841381835560764, -0.18703481171909309,
               -0.027983769416859854, 0.6308807679298589, 0.7148465705529157, 0.23037781330885523});
constexpr Filters kSym4 =
    derive(8, {-0.075765714789273325, -0.02963552764599851, 0.49761866763201545, 0.8037387518059161,
               0.29785779560527736, -0.09921954357684722, -0.012603967262037833, 0.032223100604042702});

// Half-sample symmetric extension: s~[-1] = s[0], s~[-2] = s[1], s~[h] = s[h-1], repeated as needed.
std::size_t reflect(std::ptrdiff_t j, std::size_t h) {
    const auto n = static_cast<std::ptrdiff_t>(h);
    while (j < 0 || j >= n) j = j < 0 ? -j - 1 : 2 * n - 1 - j;
    return static_cast<std::size_t>(j);
}

// One split of s (length h >= F) into a and d of (h + F - 1) / 2 values each:
// a[i] = sum over k of dec_lo[k] s~[2i + 1 - k], in ascending k; d likewise with dec_hi.
template <std::size_t F>
void analysis_step(const Filters& f, const double* s, std::size_t h, double* a, double* d) {
    const std::size_t c = (h + F - 1) / 2;
    // Outputs i in [inner_begin, inner_end) read only samples inside the segment.
    const std::size_t inner_begin = (F - 2) / 2;
    const std::size_t inner_end = h / 2;
    for (std::size_t i = 0; i < c; ++i) {
        double sa = 0.0;
        double sd = 0.0;
        if (i >= inner_begin && i < inner_end) {
            const double* x = s + 2 * i + 1;
            for (std::size_t k = 0; k < F; ++k) {
                const double v = *(x - k);
                sa += f.dec_lo[k] * v;
                sd += f.dec_hi[k] * v;
            }
        } else {
            const auto centre = static_cast<std::ptrdiff_t>(2 * i + 1);
            for (std::size_t k = 0; k < F; ++k) {
                const double v = s[reflect(centre - static_cast<std::ptrdiff_t>(k), h)];
                sa += f.dec_lo[k] * v;
                sd += f.dec_hi[k] * v;
            }
        }
        a[i] = sa;
        d[i] = sd;
    }
}

// The first h values of the synthesis from a and d: y[k] = sum over m of the same parity as k, in
// ascending m, of a[q] rec_lo[m] + d[q] rec_hi[m] with q = (k + F - 2 - m) / 2, the approximation
// product added first. For children made by analysis_step q never leaves [0, c).
template <std::size_t F>
void synthesis_step(const Filters& f, const double* a, const double* d, double* y, std::size_t h) {
    for (std::size_t k = 0; k < h; ++k) {
        double sum = 0.0;
        for (std::size_t m = k % 2; m < F; m += 2) {
            const std::size_t q = (k + F - 2 - m) / 2;
            sum += a[q] * f.rec_lo[m];
            sum += d[q] * f.rec_hi[m];
        }
        y[k] = sum;
    }
}

void split(const Filters& f, const double* s, std::size_t h, double* a, double* d) {
    if (f.length == 6) analysis_step<6>(f, s, h, a, d);
    else analysis_step<8>(f, s, h, a, d);
}

void merge(const Filters& f, const double* a, const double* d, double* y, std::size_t h) {
    if (f.length == 6) synthesis_step<6>(f, a, d, y, h);
    else synthesis_step<8>(f, a, d, y, h);
}

}  // namespace

const Filters& filters(Wavelet wavelet) {
    switch (wavelet) {
    case Wavelet::Db4: return kDb4;
    case Wavelet::Sym4: return kSym4;
    case Wavelet::Db3: break;
    }
    return kDb3;
}

Result<Wavelet> parse_wavelet(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "db3") return Wavelet::Db3;
    if (lower == "db4") return Wavelet::Db4;
    if (lower == "sym4") return Wavelet::Sym4;
    return invalid_parameter(cat("unknown wavelet '", lower, "', expected one of: db3, db4, sym4"));
}

void decompose(std::span<const double> segment, Wavelet wavelet, std::uint64_t max_level, PacketTree& tree) {
    const Filters& f = filters(wavelet);
    const std::size_t h0 = segment.size();

    // Every node of a level has the same length, so the levels that can be split and the store they
    // fill follow from the root's length alone. Lengths fall towards F - 1, so the depth stays near
    // log2(h0) whatever max_level asks for.
    std::size_t depth = 0;
    std::size_t store_size = h0;
    for (std::size_t h = h0, width = 1; depth < max_level && h >= f.length; ++depth) {
        h = (h + f.length - 1) / 2;
        width *= 2;
        store_size += width * h;
    }

    tree.wavelet = wavelet;
    tree.depth = depth;
    tree.store.resize(store_size);
    std::copy(segment.begin(), segment.end(), tree.store.begin());
    tree.nodes.assign((std::size_t{2} << depth) - 1, PacketNode{});
    tree.nodes[0] = {0, h0, true};

    std::size_t end = h0;
    double* store = tree.store.data();
    for (std::size_t level = 0; level < depth; ++level) {
        const std::size_t first = (std::size_t{1} << level) - 1;
        for (std::size_t i = first; i < 2 * first + 1; ++i) {
            PacketNode& node = tree.nodes[i];
            if (node.length < f.length) continue;  // never created, or too short to split
            const std::size_t h = node.length;
            const std::size_t c = (h + f.length - 1) / 2;
            split(f, store + node.offset, h, store + end, store + end + c);
            node.leaf = false;
            tree.nodes[2 * i + 1] = {end, c, true};
            tree.nodes[2 * i + 2] = {end + c, c, true};
            end += 2 * c;
        }
    }
}

PacketTree decompose(std::span<const double> segment, Wavelet wavelet, std::uint64_t max_level) {
    PacketTree tree;
    decompose(segment, wavelet, max_level, tree);
    return tree;
}

void leaves(const PacketTree& tree, std::vector<std::size_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        if (tree.nodes[i].leaf && tree.nodes[i].length != 0) out.push_back(i);
    }
}

std::vector<std::size_t> leaves(const PacketTree& tree) {
    std::vector<std::size_t> out;
    leaves(tree, out);
    return out;
}

std::span<const double> reconstruct(const PacketTree& tree, std::vector<double>& work) {
    const Filters& f = filters(tree.wavelet);
    work.assign(tree.store.begin(), tree.store.end());
    double* copy = work.data();
    for (std::size_t level = tree.depth; level-- > 0;) {
        const std::size_t first = (std::size_t{1} << level) - 1;
        for (std::size_t i = first; i < 2 * first + 1; ++i) {
            const PacketNode& node = tree.nodes[i];
            if (node.leaf || node.length == 0) continue;
            const PacketNode& a = tree.nodes[2 * i + 1];
            const PacketNode& d = tree.nodes[2 * i + 2];
            merge(f, copy + a.offset, copy + d.offset, copy + node.offset, node.length);
        }
    }
    const std::size_t root_length = tree.nodes.empty() ? 0 : tree.nodes[0].length;
    return std::span<const double>(work).first(root_length);
}

std::vector<double> reconstruct(const PacketTree& tree) {
    std::vector<double> work;
    std::span<const double> y = reconstruct(tree, work);
    return std::vector<double>(y.begin(), y.end());
}

}  // namespace tessal::wavelet
