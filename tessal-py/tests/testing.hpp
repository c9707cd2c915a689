#pragma once
// tessal_testing: a test-only module that exposes pieces of the binding layer and of the core that no
// registered tessal function reaches on its own. Each testing_*.cpp file registers its functions and
// classes with a static TestingFunction or TestingClass; the module adds them all at import.

#include <vector>

#include "binding/python.hpp"

namespace tessal::testing {

struct TestingClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

std::vector<PyMethodDef*>& testing_functions();
std::vector<TestingClassEntry>& testing_classes();

// A module function of tessal_testing; keeps the definition it registers.
struct TestingFunction {
    PyMethodDef def;
    TestingFunction(PyMethodDef d) : def(d) { testing_functions().push_back(&def); }
    TestingFunction(const TestingFunction&) = delete;
};

struct TestingClass {
    TestingClass(const char* name, PyTypeObject* (*type)()) { testing_classes().push_back({name, type}); }
};

}  // namespace tessal::testing
