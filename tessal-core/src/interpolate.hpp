#pragma once
// Electrode positions and spherical-spline interpolation between them.
//
// A position is (x, y, z) in metres in the head frame, origin at the centre of the head; position i
// belongs to channel i. The splines use only each position's direction from the origin.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "error.hpp"

namespace tessal {

using Position = std::array<double, 3>;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct NamedPosition {
    std::string_view name;
    Position position;
};

// The 94 standard 10-20/10-10 positions, names in byte order.
std::span<const NamedPosition> standard_1020_table();

// The first table entry whose name equals `name` after folding ASCII capitals to lower case (other
// bytes compare as they are; nothing is trimmed).
std::optional<Position> standard_1020_position(std::string_view name);

// The m x k matrix W from k source positions to m target positions: the estimate at target t is the
// sum over j of W(t, j) times source j. Each row sums to one up to rounding. A NaN or infinite
// position fails instead of giving rows of NaN.
Result<RowMajorMatrix> spherical_spline_matrix(std::span<const Position> sources, std::span<const Position> targets);

// The positions of the listed channels, in list order. Every index is below positions.size().
std::vector<Position> gather_positions(std::span<const Position> positions, std::span<const std::size_t> index);

// Replaces the rows of the `bad` channels (any order, repeats allowed) by the interpolation of all
// other channels; the other rows are not written. On an error the samples are unchanged.
Result<void> interpolate_bad_channels(std::span<double> samples, std::size_t n_channels,
                                      std::span<const Position> positions, std::span<const std::size_t> bad);

}  // namespace tessal
