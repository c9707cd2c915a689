// Test-only probes of the wavelet packet layer, which only ATAR reaches inside the module: the
// filters, the leaves of a decomposition, and the rebuild from leaves a test changed.

#include "binding/toolkit.hpp"
#include "testing.hpp"
#include "wavelet.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// The coefficient arrays have the same fixed capacity for every wavelet; only the first length
// entries belong to the filter, and the rest is left out of the result.
Ref taps(const std::array<double, wavelet::kMaxFilterLength>& filter, std::size_t length) {
    return array_from_buffer(std::vector<double>(filter.begin(), filter.begin() + static_cast<std::ptrdiff_t>(length)));
}

// (dec_lo, dec_hi, rec_lo, rec_hi)
constexpr auto kFiltersArgs = arg_spec("wavelet_filters()", 1, "wavelet");
PyObject* wavelet_filters(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kFiltersArgs, args, kwargs);
    const wavelet::Filters& f = wavelet::filters(unwrap(wavelet::parse_wavelet(a.str(0)), Family::Value));
    Ref dec_lo = taps(f.dec_lo, f.length), dec_hi = taps(f.dec_hi, f.length);
    Ref rec_lo = taps(f.rec_lo, f.length), rec_hi = taps(f.rec_hi, f.length);
    // PyTuple_Pack takes its own reference to each array, so the four Refs can drop theirs on
    // return.
    return check(PyTuple_Pack(4, dec_lo.get(), dec_hi.get(), rec_lo.get(), rec_hi.get())).release();
}

// (leaf node indices, the leaves' coefficients as rows, the length of every node-table entry)
constexpr auto kPacketsArgs = arg_spec("wavelet_packets()", 3, "x", "wavelet", "max_level");
PyObject* wavelet_packets(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kPacketsArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const wavelet::Wavelet w = unwrap(wavelet::parse_wavelet(a.str(1)), Family::Value);
    const std::uint64_t max_level = a.u64(2);
    SampleMatrix x = to_vector_1d(x_array);
    const wavelet::PacketTree tree = wavelet::decompose(x.samples(), w, max_level);
    const std::vector<std::size_t> leaf_nodes = wavelet::leaves(tree);
    Ref indices = new_list();
    std::vector<double> rows;
    // Indices and coefficients are appended in the same pass, so row i of the matrix belongs to
    // the node at position i of the index list.
    for (std::size_t node : leaf_nodes) {
        append(indices, check(PyLong_FromSize_t(node)));
        std::span<const double> c = tree.coefficients(node);
        rows.insert(rows.end(), c.begin(), c.end());
    }
    // The first leaf's length serves as the width of all rows, which holds only while the leaves
    // are equally long: 4 leaves of 8 coefficients give 32 values and a 4 by 8 matrix. Without
    // leaves the result is 0 by 0.
    const std::size_t width = leaf_nodes.empty() ? 0 : tree.nodes[leaf_nodes[0]].length;
    Ref lengths = new_list();
    // Runs over the whole node table, not just the leaves, so a leaf index from the first list can
    // be used directly to look up its length here.
    for (const wavelet::PacketNode& node : tree.nodes) append(lengths, check(PyLong_FromUnsignedLongLong(node.length)));
    Ref coefficients = matrix_result(std::move(rows), leaf_nodes.size(), width);
    return check(PyTuple_Pack(3, indices.get(), coefficients.get(), lengths.get())).release();
}

// Decomposes x, replaces the leaves' coefficients by the rows of `leaves` and rebuilds.
constexpr auto kRebuildArgs = arg_spec("wavelet_rebuild()", 4, "x", "wavelet", "max_level", "leaves");
PyObject* wavelet_rebuild(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kRebuildArgs, args, kwargs);
    PyArrayObject* x_array = a.array(0);
    const wavelet::Wavelet w = unwrap(wavelet::parse_wavelet(a.str(1)), Family::Value);
    const std::uint64_t max_level = a.u64(2);
    PyArrayObject* leaves_array = a.array(3);
    SampleMatrix x = to_vector_1d(x_array);
    SampleMatrix replacement = to_sample_matrix(leaves_array);
    // Every leaf coefficient computed here is overwritten below; the call is needed for the tree
    // itself, its nodes and their lengths.
    wavelet::PacketTree tree = wavelet::decompose(x.samples(), w, max_level);
    const std::vector<std::size_t> leaf_nodes = wavelet::leaves(tree);
    std::size_t total = 0;
    for (std::size_t node : leaf_nodes) total += tree.nodes[node].length;
    // Compares the number of values, not the shape: for 4 leaves of 8, any matrix of 32 values
    // passes. The check keeps the running index below inside the replacement data.
    if (replacement.samples().size() != total) raise_error(PyExc_ValueError, "leaves do not match the tree");
    // Never reset between leaves: with leaves of 8, the second takes values 8 to 15. The order is
    // that of wavelet_packets, so its matrix can be edited and passed back with the same x,
    // wavelet and max_level.
    std::size_t at = 0;
    for (std::size_t node : leaf_nodes) {
        for (double& v : tree.coefficients(node)) v = replacement.samples()[at++];
    }
    return array_from_buffer(wavelet::reconstruct(tree)).release();
}

TestingFunction wavelet_filters_def =
    function_def<wavelet_filters>("wavelet_filters", "wavelet_filters(wavelet)\n--\n\n");
TestingFunction wavelet_packets_def =
    function_def<wavelet_packets>("wavelet_packets", "wavelet_packets(x, wavelet, max_level)\n--\n\n");
TestingFunction wavelet_rebuild_def =
    function_def<wavelet_rebuild>("wavelet_rebuild", "wavelet_rebuild(x, wavelet, max_level, leaves)\n--\n\n");

}  // namespace
