#include "entry.hpp"

#include <string>

namespace tessal::py::detail {

PyObject* translate_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        // An allocation failure of the core is what an allocation failure of the interpreter is.
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        raise_internal_failure(failure.what());
    } catch (...) {
        raise_internal_failure("");
    }
    return nullptr;
}

}  // namespace tessal::py::detail
