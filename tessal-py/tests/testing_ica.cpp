// Test-only entry to the extended Infomax iteration, which the module reaches only inside Ica.fit,
// so that it can be compared with a reference on scores of the test's own choosing.

#include "binding/toolkit.hpp"
#include "infomax.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// z: (n_samples, n_components) scores, samples as rows; returns R = W^T, (n_components, n_components).
constexpr auto kInfomaxArgs = arg_spec("infomax_iterate()", 3, "z", "max_iter", "seed");
PyObject* infomax(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kInfomaxArgs, args, kwargs);
    PyArrayObject* z_array = a.array(0);
    const std::uint64_t max_iter = a.u64(1);
    const std::uint64_t seed = a.u64(2);
    SampleMatrix z = to_sample_matrix(z_array);
    if (z.ndim() != 2 || z.n_channels() < 2) raise_error(PyExc_ValueError, "z must be 2D with at least 2 rows");
    const std::size_t n_s = z.n_channels();
    const std::size_t n_c = z.n_samples();
    dense::RowMatrix r = without_gil([&] { return infomax_iterate(z.samples(), n_s, n_c, max_iter, seed); });
    Buffer out(r.data(), r.data() + r.size());
    return matrix_result(std::move(out), n_c, n_c).release();
}

TestingFunction infomax_def =
    function_def<infomax>("infomax_iterate", "infomax_iterate(z, max_iter, seed)\n--\n\n");

}  // namespace
