/*
 * Builds the Python extension module tessal_testing: its init function loads the NumPy API,
 * creates the module, then adds the functions and classes collected in two process-wide lists.
 */
#include "binding/entry.hpp"
#include "binding/module.hpp"
#include "testing.hpp"

namespace tessal::testing {

std::vector<PyMethodDef*>& testing_functions() {
    // A function-local static is constructed on the first call, so the list exists even if a
    // static initializer in another source file asks for it first.
    static std::vector<PyMethodDef*> functions;
    return functions;
}

std::vector<TestingClassEntry>& testing_classes() {
    static std::vector<TestingClassEntry> classes;
    return classes;
}

namespace {
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tessal_testing", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace tessal::testing

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tessal_testing() {
    using namespace tessal;
    return py::guarded([]() -> PyObject* {
        if (!py::load_numpy_api()) throw py::PythonError{};
        py::Ref module = py::check(PyModule_Create(&testing::module_def));
        for (PyMethodDef* def : testing::testing_functions()) py::add_function(module.get(), def);
        for (const auto& entry : testing::testing_classes()) {
            py::register_class(module.get(), entry.name, entry.type);
        }
        return module.release();
    });
}
