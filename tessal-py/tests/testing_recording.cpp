// Test-only probe of the recording dictionary: builds a Recording from a Python description and hands
// it to recording_to_dict, for the shapes that no reader of a real file produces (no channels, a data
// length that is no multiple of the channel count, positions, a missing time vector).

#include "binding/recording_dict.hpp"
#include "binding/toolkit.hpp"
#include "testing.hpp"
#include "text.hpp"

namespace {

using namespace tessal;
using namespace tessal::py;
using namespace tessal::testing;

std::vector<double> floats(PyObject* sequence, std::string_view name) {
    Ref fast = check(PySequence_Fast(sequence, "expected a sequence of floats"));
    std::vector<double> values;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        values.push_back(to_f64(PySequence_Fast_GET_ITEM(fast.get(), i), name));
    }
    return values;
}

// A sequence item unpacked into exactly n borrowed objects.
std::vector<PyObject*> fields(PyObject* item, Py_ssize_t n) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != n)
        raise_error(PyExc_TypeError, cat("expected a ", n, "-tuple"));
    std::vector<PyObject*> out;
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyTuple_GET_ITEM(item, i));
    return out;
}

template <class Each>
void for_each_item(PyObject* sequence, Each each) {
    Ref fast = check(PySequence_Fast(sequence, "expected a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) each(PySequence_Fast_GET_ITEM(fast.get(), i));
}

// devices: [(id, srate, [(name, kind, unit, pos or None)], data, time or None, [(onset, duration, text)])]
constexpr auto kArgs = arg_spec("recording_dict()", 1, "devices");
PyObject* recording_dict(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kArgs, args, kwargs);
    Recording recording;
    for_each_item(a[0], [&](PyObject* item) {
        auto f = fields(item, 6);
        Device device;
        device.id = to_str(f[0], "id");
        device.srate = to_f64(f[1], "srate");
        for_each_item(f[2], [&](PyObject* c) {
            auto cf = fields(c, 4);
            Channel channel{to_str(cf[0], "name"), to_str(cf[1], "kind"), to_str(cf[2], "unit"), std::nullopt};
            if (cf[3] != Py_None) {
                auto pos = floats(cf[3], "pos");
                if (pos.size() != 3) raise_error(PyExc_ValueError, "pos takes 3 values");
                channel.pos = std::array<double, 3>{pos[0], pos[1], pos[2]};
            }
            device.channels.push_back(std::move(channel));
        });
        const std::vector<double> data = floats(f[3], "data");
        device.data.assign(data.begin(), data.end());
        if (f[4] != Py_None) device.time = floats(f[4], "time");
        for_each_item(f[5], [&](PyObject* e) {
            auto ef = fields(e, 3);
            device.annotations.push_back({to_f64(ef[0], "onset"), to_f64(ef[1], "duration"), to_str(ef[2], "text")});
        });
        recording.insert(std::move(device));
    });
    return recording_to_dict(std::move(recording)).release();
}

TestingFunction recording_dict_def = function_def<recording_dict>("recording_dict", "recording_dict(devices)\n--\n\n");

}  // namespace
