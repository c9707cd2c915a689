// Test-only entries to the extended Infomax iteration, which the module reaches only inside Ica.fit,
// so that it can be compared with references on scores of the test's own choosing.

#include "binding/toolkit.hpp"
#include "infomax.hpp"
#include "testing.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

// z: (n_samples, n_components) scores, samples as rows; R = W^T, (n_components, n_components).
template <const auto& Spec>
std::pair<Ref, InfomaxTrace> run_infomax(PyObject* args, PyObject* kwargs) {
    Args a(Spec, args, kwargs);
    PyArrayObject* z_array = a.array(0);
    const std::uint64_t max_iter = a.u64(1);
    const std::uint64_t seed = a.u64(2);
    SampleMatrix z = to_sample_matrix(z_array);
    if (z.ndim() != 2 || z.n_channels() < 2) raise_error(PyExc_ValueError, "z must be 2D with at least 2 rows");
    const std::size_t n_s = z.n_channels();
    const std::size_t n_c = z.n_samples();
    InfomaxTrace trace;
    dense::RowMatrix r = without_gil([&] { return infomax_iterate(z.samples(), n_s, n_c, max_iter, seed, &trace); });
    Buffer out(r.data(), r.data() + r.size());
    return {matrix_result(std::move(out), n_c, n_c), trace};
}

constexpr auto kInfomaxArgs = arg_spec("infomax_iterate()", 3, "z", "max_iter", "seed");
PyObject* infomax(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_infomax<kInfomaxArgs>(args, kwargs).first.release();
}

// (R, {"steps", "restarts", "gave_up", "kurtosis_estimates", "kurtosis_seconds"})
constexpr auto kInfomaxTracedArgs = arg_spec("infomax_traced()", 3, "z", "max_iter", "seed");
PyObject* infomax_traced(PyObject*, PyObject* args, PyObject* kwargs) {
    auto [r, trace] = run_infomax<kInfomaxTracedArgs>(args, kwargs);
    Ref record = new_dict();
    set_item(record, "steps", check(PyLong_FromUnsignedLongLong(trace.steps)));
    set_item(record, "restarts", check(PyLong_FromUnsignedLongLong(trace.restarts)));
    set_item(record, "gave_up", new_bool(trace.gave_up));
    set_item(record, "kurtosis_estimates", check(PyLong_FromUnsignedLongLong(trace.kurtosis_estimates)));
    set_item(record, "kurtosis_seconds", new_float(trace.kurtosis_seconds));
    return check(PyTuple_Pack(2, r.get(), record.get())).release();
}

TestingFunction infomax_def = function_def<infomax>("infomax_iterate", "infomax_iterate(z, max_iter, seed)\n--\n\n");
TestingFunction infomax_traced_def =
    function_def<infomax_traced>("infomax_traced", "infomax_traced(z, max_iter, seed)\n--\n\n");

}  // namespace
