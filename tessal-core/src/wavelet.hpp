#pragma once
// The wavelet packet transform of one short segment: a full packet tree (every node of a level is
// split, approximation and detail alike) with half-sample symmetric extension at both ends.
//
// Every split keeps all boundary coefficients (a child of a node of length h has (h + F - 1) / 2
// of them), so an unchanged tree rebuilds its segment to rounding accuracy for odd and even
// lengths. Nodes shorter than the filter are not split. The transform is single-threaded and works
// in buffers its caller owns and reuses from segment to segment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tessal::wavelet {

enum class Wavelet : std::uint8_t { Db3 = 0, Db4 = 1, Sym4 = 2 };

inline constexpr std::size_t kMaxFilterLength = 8;

// The four filters of one orthogonal family. Tap k of the analysis filters multiplies the extended
// sample at 2i + 1 - k for output i.
struct Filters {
    std::size_t length;  // F: 6 for Db3, 8 for Db4 and Sym4
    std::array<double, kMaxFilterLength> dec_lo;
    std::array<double, kMaxFilterLength> dec_hi;
    std::array<double, kMaxFilterLength> rec_lo;
    std::array<double, kMaxFilterLength> rec_hi;
};

const Filters& filters(Wavelet wavelet);
inline std::size_t filter_length(Wavelet wavelet) { return filters(wavelet).length; }

// "db3", "db4" or "sym4" in any ASCII letter case; otherwise InvalidParameter naming the lower-cased text.
Result<Wavelet> parse_wavelet(std::string_view name);

struct PacketNode {
    std::uint64_t offset = 0;  // into the store
    std::uint64_t length = 0;  // 0: the node was never created
    bool leaf = false;
};

// The decomposition of one segment. The store holds the root (store[0, h0)) and behind it the
// children of every split node, approximation first, in the order the nodes were split. The node
// table is breadth-first: node 0 is the root, the children of node i are 2i + 1 (approximation) and
// 2i + 2 (detail). Both keep their capacity when the tree is reused for the next segment.
struct PacketTree {
    Wavelet wavelet = Wavelet::Db3;
    // Levels actually split: at most the requested depth, and never more than the levels whose nodes
    // are at least as long as the filter, so a huge requested depth allocates nothing extra.
    std::size_t depth = 0;
    std::vector<double> store;
    std::vector<PacketNode> nodes;

    std::span<double> coefficients(std::size_t node) {
        return std::span<double>(store).subspan(nodes[node].offset, nodes[node].length);
    }
    std::span<const double> coefficients(std::size_t node) const {
        return std::span<const double>(store).subspan(nodes[node].offset, nodes[node].length);
    }
};

// Decomposes the segment into `tree`, reusing its buffers; depth 0 leaves the root as the only leaf.
void decompose(std::span<const double> segment, Wavelet wavelet, std::uint64_t max_level, PacketTree& tree);
PacketTree decompose(std::span<const double> segment, Wavelet wavelet, std::uint64_t max_level);

// The nodes whose coefficients make up the tree (leaf flag set, length not 0), in ascending index order.
void leaves(const PacketTree& tree, std::vector<std::size_t>& out);
std::vector<std::size_t> leaves(const PacketTree& tree);

// The segment rebuilt from the current leaf coefficients, as many values as the root has. Works in
// `work`, a copy of the store (the tree is not changed); the result points into it.
std::span<const double> reconstruct(const PacketTree& tree, std::vector<double>& work);
std::vector<double> reconstruct(const PacketTree& tree);

}  // namespace tessal::wavelet
