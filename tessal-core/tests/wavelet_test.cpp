/*
 * Checks three things: the filter taps and how the four filters derive from each other, the
 * parsing of wavelet names, and the packet tree that decompose builds and reconstruct folds back
 * into samples. The tree tests pass seeded random segments through decompose, read the layout from
 * the nodes, the leaves and the shared coefficient store, and then compare the rebuilt samples
 * with the input. Nodes are in heap order, with level L starting at index 2^L - 1, and several
 * tests index them on that basis. Comparisons are exact where the same arithmetic must repeat and
 * use a tolerance where rounding enters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "wavelet.hpp"

namespace tessal::wavelet {
namespace {

constexpr Wavelet kAll[] = {Wavelet::Db3, Wavelet::Db4, Wavelet::Sym4};

// A fixed seed makes repeated calls in one build return the same segment. The algorithm behind
// std::normal_distribution is left to the standard library, so tests should not hard-code sample
// values drawn here.
std::vector<double> random_segment(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 10.0);
    std::vector<double> x(n);
    for (double& v : x) v = normal(rng);
    return x;
}

// Node lengths level by level (every node of a level has the same length); 0 once nothing is split.
std::vector<std::uint64_t> level_lengths(const PacketTree& tree) {
    std::vector<std::uint64_t> out;
    // The first node of a level stands for the whole level: level 0 reads node 0, level 1 node 1,
    // level 2 node 3.
    for (std::size_t level = 0; level <= tree.depth; ++level)
        out.push_back(tree.nodes[(std::size_t{1} << level) - 1].length);
    return out;
}

// Walks the length of a, so b must be at least as long. Two empty vectors give 0.
double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = std::abs(a[i] - b[i]);
        if (!(d <= worst)) worst = d;  // a NaN difference wins
    }
    return worst;
}

TEST(WaveletFilters, EndTapsOrthogonalityAndDerivedFilters) {
    struct Case {
        Wavelet wavelet;
        std::size_t length;
        double first, last;
    };
    const Case cases[] = {{Wavelet::Db3, 6, 0.035226291885709533, 0.33267055295008258},
                          {Wavelet::Db4, 8, -0.010597401784997278, 0.23037781330885523},
                          {Wavelet::Sym4, 8, -0.075765714789273325, 0.032223100604042702}};
    for (const Case& c : cases) {
        const Filters& f = filters(c.wavelet);
        ASSERT_EQ(f.length, c.length);
        EXPECT_NEAR(f.dec_lo[0], c.first, 1e-12);
        EXPECT_NEAR(f.dec_lo[c.length - 1], c.last, 1e-12);
        double sum = 0.0;
        for (std::size_t k = 0; k < c.length; ++k) sum += f.dec_lo[k];
        // With taps summing to sqrt(2), a constant signal grows by that factor at each low-pass
        // step, away from the segment's edges.
        EXPECT_NEAR(sum, std::sqrt(2.0), 1e-12);
        // Only even shifts are constrained, because the outputs of one level lie two samples
        // apart. Shift 0 is the unit norm; for six taps, shifts 2 and 4 must give zero.
        for (std::size_t shift = 0; shift < c.length; shift += 2) {
            double product = 0.0;
            for (std::size_t k = 0; k + shift < c.length; ++k) product += f.dec_lo[k] * f.dec_lo[k + shift];
            EXPECT_NEAR(product, shift == 0 ? 1.0 : 0.0, 1e-12) << static_cast<int>(c.wavelet) << " shift " << shift;
        }
        // The high-pass filter is the low-pass one reversed with alternating signs, starting with
        // minus: for six taps dec_hi[0] is -dec_lo[5] and dec_hi[1] is dec_lo[4]. The rebuilding
        // filters are plain reversals. Copying and negating do not round, hence the exact
        // comparisons.
        for (std::size_t k = 0; k < c.length; ++k) {
            const double sign = k % 2 == 0 ? -1.0 : 1.0;
            EXPECT_EQ(f.dec_hi[k], sign * f.dec_lo[c.length - 1 - k]);
            EXPECT_EQ(f.rec_lo[k], f.dec_lo[c.length - 1 - k]);
            EXPECT_EQ(f.rec_hi[k], f.dec_hi[c.length - 1 - k]);
        }
    }
}

TEST(WaveletFilters, NamesInAnyLetterCase) {
    EXPECT_EQ(*parse_wavelet("db3"), Wavelet::Db3);
    EXPECT_EQ(*parse_wavelet("DB4"), Wavelet::Db4);
    EXPECT_EQ(*parse_wavelet("Sym4"), Wavelet::Sym4);
    // The message shows the lower-cased name, not the caller's spelling.
    EXPECT_EQ(parse_wavelet("Haar").error().message(),
              "Invalid parameter: unknown wavelet 'haar', expected one of: db3, db4, sym4");
    // Only A to Z are lower-cased.
    EXPECT_EQ(parse_wavelet("DB\xc3\x84").error().message(),
              "Invalid parameter: unknown wavelet 'db\xc3\x84', expected one of: db3, db4, sym4");
}

TEST(PacketTree, NodeLengthsByLevel) {
    struct Case {
        Wavelet wavelet;
        std::size_t h0;
        std::vector<std::uint64_t> lengths;
    };
    // A child has floor((n + F - 1) / 2) coefficients for a filter of F taps. Db3 (F = 6): (128 +
    // 5) / 2 = 66, then 71 / 2 = 35, then 40 / 2 = 20. Db4 and Sym4 (F = 8): 135 / 2 = 67, then 74
    // / 2 = 37, then 44 / 2 = 22.
    const Case cases[] = {{Wavelet::Db3, 128, {128, 66, 35, 20}},
                          {Wavelet::Db4, 128, {128, 67, 37, 22}},
                          {Wavelet::Sym4, 128, {128, 67, 37, 22}},
                          {Wavelet::Db3, 375, {375, 190, 97, 51}}};
    for (const Case& c : cases) {
        const PacketTree tree = decompose(random_segment(c.h0, 1), c.wavelet, 3);
        EXPECT_EQ(level_lengths(tree), c.lengths);
        // Three full levels of splitting give 1 + 2 + 4 + 8 nodes, and the last eight are the
        // leaves.
        EXPECT_EQ(tree.nodes.size(), 15u);
        const std::vector<std::size_t> expected_leaves = {7, 8, 9, 10, 11, 12, 13, 14};
        EXPECT_EQ(leaves(tree), expected_leaves);
    }
}

TEST(PacketTree, ChildrenAreAppendedApproximationFirst) {
    const PacketTree tree = decompose(random_segment(128, 2), Wavelet::Db3, 2);
    // Root 128, then nodes 1 and 2 (66 each), then the children of 1 and of 2 (35 each).
    const std::uint64_t offsets[] = {0, 128, 194, 260, 295, 330, 365};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(tree.nodes[i].offset, offsets[i]) << i;
    // The last node starts at 365 and holds 35 values, so the store ends at 400 with no gap
    // between nodes.
    EXPECT_EQ(tree.store.size(), 400u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(tree.nodes[i].leaf);
    for (std::size_t i = 3; i < 7; ++i) EXPECT_TRUE(tree.nodes[i].leaf);
}

TEST(PacketTree, ShortSegments) {
    // Db3 on 7 samples: the root (7) and both level-1 nodes (6) are split, the level-2 nodes (5) are not.
    const std::vector<double> x = random_segment(7, 3);
    const PacketTree db3 = decompose(x, Wavelet::Db3, 3);
    // Depth 3 was requested, but a node shorter than the filter is not split, so the tree ends at
    // level 2. With eight taps even the root of 7 samples stays whole, and the loop below finds it
    // as the only leaf.
    EXPECT_EQ(level_lengths(db3), (std::vector<std::uint64_t>{7, 6, 5}));
    EXPECT_EQ(leaves(db3), (std::vector<std::size_t>{3, 4, 5, 6}));
    for (Wavelet w : {Wavelet::Db4, Wavelet::Sym4}) {
        const PacketTree tree = decompose(x, w, 3);
        EXPECT_EQ(leaves(tree), std::vector<std::size_t>{0});
        EXPECT_EQ(reconstruct(tree), x);  // bit for bit
    }
    // An empty segment has no leaves at all, not a root leaf of length zero.
    for (Wavelet w : kAll) {
        EXPECT_TRUE(leaves(decompose({}, w, 3)).empty());
        EXPECT_TRUE(reconstruct(decompose({}, w, 3)).empty());
    }
}

TEST(PacketTree, UnchangedLeavesRebuildTheSegment) {
    for (Wavelet w : kAll) {
        const double tolerance = w == Wavelet::Db3 ? 1e-14 : 1e-11;
        // The range covers odd and even lengths as well as segments shorter than the filters,
        // where the root is the only leaf.
        for (std::size_t h0 = 1; h0 <= 300; ++h0) {
            const std::vector<double> x = random_segment(h0, static_cast<unsigned>(h0));
            double scale = 0.0;
            for (double v : x) scale = std::max(scale, std::abs(v));
            for (std::uint64_t depth : {1, 3, 6}) {
                const std::vector<double> y = reconstruct(decompose(x, w, depth));
                // Has to stop the test on a mismatch, since max_abs_difference indexes y by the
                // length of x.
                ASSERT_EQ(y.size(), h0);
                // The bound scales with the largest sample: a peak of 30 allows 3e-13 for Db3 and
                // 3e-10 for the other two.
                EXPECT_LE(max_abs_difference(x, y), tolerance * scale)
                    << "wavelet " << static_cast<int>(w) << " h0 " << h0 << " depth " << depth;
            }
        }
    }
}

TEST(PacketTree, ExcessDepthAllocatesNothingAndChangesNothing) {
    for (Wavelet w : kAll) {
        const std::vector<double> x = random_segment(128, 4);
        // Lengths 128 66 35 20 12 8 6 5 (Db3) and 128 67 37 22 14 10 8 7 (F = 8): seven levels split.
        const std::size_t saturated = 7;
        const PacketTree full = decompose(x, w, saturated);
        EXPECT_EQ(full.depth, saturated);
        // Depths of 1000 and UINT64_MAX cannot be used for a node count or a shift, so decompose
        // has to stop at the saturated level before sizing anything. The count stays at (2 << 7) -
        // 1 = 255 nodes.
        for (std::uint64_t depth : {std::uint64_t{saturated + 1}, std::uint64_t{1000}, UINT64_MAX}) {
            const PacketTree deep = decompose(x, w, depth);
            EXPECT_EQ(deep.depth, saturated);
            EXPECT_EQ(deep.nodes.size(), (std::size_t{2} << saturated) - 1);
            EXPECT_EQ(deep.store, full.store);
            EXPECT_EQ(leaves(deep), leaves(full));
            EXPECT_EQ(reconstruct(deep), reconstruct(full));
        }
    }
}

TEST(PacketTree, ReusedTreeGivesTheSameResults) {
    PacketTree tree;
    std::vector<double> work;
    // The lengths shrink and grow again, so nodes or coefficients left from a longer segment would
    // show up against the fresh tree. At 7 samples the eight-tap filter splits nothing, which also
    // takes the reused tree from many leaves to one and back.
    for (std::size_t h0 : {300, 7, 128, 13, 128}) {
        const std::vector<double> x = random_segment(h0, static_cast<unsigned>(h0 + 7));
        decompose(x, Wavelet::Db4, 3, tree);
        const PacketTree fresh = decompose(x, Wavelet::Db4, 3);
        EXPECT_EQ(tree.store, fresh.store);
        EXPECT_EQ(leaves(tree), leaves(fresh));
        std::span<const double> y = reconstruct(tree, work);
        EXPECT_EQ(std::vector<double>(y.begin(), y.end()), reconstruct(fresh));
    }
}

TEST(PacketTree, ReconstructReadsTheChangedLeaves) {
    // Zeroing every detail leaf of a one-level tree keeps only the low-pass part; the tree itself
    // is not changed by rebuilding.
    const std::vector<double> x(64, 3.0);
    PacketTree tree = decompose(x, Wavelet::Db3, 1);
    // In a one-level tree node 1 is the approximation and node 2 the detail.
    for (double& v : tree.coefficients(2)) v = 0.0;
    const std::vector<double> before = tree.store;
    const std::vector<double> y = reconstruct(tree);
    EXPECT_EQ(tree.store, before);
    // The detail of a constant is zero already, so nothing changes but rounding.
    EXPECT_LE(max_abs_difference(x, y), 1e-14);
    // With both leaves zero every product in the rebuild is zero, so the result is compared
    // exactly.
    for (double& v : tree.coefficients(1)) v = 0.0;
    for (double v : reconstruct(tree)) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace tessal::wavelet
