// BDF files: the reader of one device whose status channel becomes its annotations (load_bdf).

#include "binding/recording_dict.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "io/bdf.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

constexpr auto kLoadBdfArgs = arg_spec("load_bdf()", 1, "path");
PyObject* load_bdf(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kLoadBdfArgs, args, kwargs);
    const std::string path = a.str(0);
    auto recording = without_gil([&](ReleasedLock& lock) { return bdf::read_bdf(path, lock.interrupt_hook()); });
    return recording_to_dict(unwrap(std::move(recording), Family::Io)).release();
}

}  // namespace

PyMethodDef load_bdf_def = function_def<load_bdf>("load_bdf", "load_bdf(path)\n--\n\n");

}  // namespace tessal::bindings
