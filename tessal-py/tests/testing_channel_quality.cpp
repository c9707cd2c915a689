// Test-only probes of the spline matrix and the RANSAC subset draw, which find_bad_by_ransac uses but
// does not show; the tests rebuild its decision from them.

#include "bad_channels.hpp"
#include "binding/toolkit.hpp"
#include "interpolate.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

std::vector<Position> triples(PyArrayObject* array) {
    const std::size_t rows = PyArray_NDIM(array) == 2 ? static_cast<std::size_t>(PyArray_DIM(array, 0)) : 0;
    auto out = to_triples(array, rows);
    if (!out) raise_error(PyExc_ValueError, "expected an (n, 3) array");
    return std::move(*out);
}

constexpr auto kSplineArgs = arg_spec("spline_matrix()", 2, "sources", "targets");
PyObject* spline_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kSplineArgs, args, kwargs);
    const std::vector<Position> sources = triples(a.array(0));
    const std::vector<Position> targets = triples(a.array(1));
    const RowMajorMatrix w = unwrap(spherical_spline_matrix(sources, targets), Family::Value);
    std::vector<double> values(w.data(), w.data() + w.size());
    return matrix_result(std::move(values), static_cast<std::size_t>(w.rows()), static_cast<std::size_t>(w.cols()))
        .release();
}

// `count` subsets of k channels of n drawn one after the other from one generator seeded with `seed`.
constexpr auto kSubsetArgs = arg_spec("channel_subsets()", 4, "n", "k", "seed", "count");
PyObject* channel_subsets(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kSubsetArgs, args, kwargs);
    const std::uint64_t n = a.u64(0);
    const std::uint64_t k = a.u64(1);
    SplitMix64 generator(a.u64(2));
    const std::uint64_t count = a.u64(3);
    Ref subsets = new_list();
    for (std::uint64_t s = 0; s < count; ++s) {
        Ref subset = new_list();
        for (std::size_t index : draw_channel_subset(n, k, generator)) append(subset, new_int(index));
        append(subsets, subset);
    }
    return subsets.release();
}

TestingFunction spline_matrix_def =
    function_def<spline_matrix>("spline_matrix", "spline_matrix(sources, targets)\n--\n\n");
TestingFunction channel_subsets_def =
    function_def<channel_subsets>("channel_subsets", "channel_subsets(n, k, seed, count)\n--\n\n");

}  // namespace
