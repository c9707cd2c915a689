#include "recording_dict.hpp"

#include <string_view>

#include "arrays.hpp"

namespace tessal::py {

namespace {

Ref text(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

void set(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) != 0) rethrow_python();
}

void append(PyObject* list, const Ref& item) {
    if (PyList_Append(list, item.get()) != 0) rethrow_python();
}

Ref channel_dict(const Channel& channel) {
    Ref dict = check(PyDict_New());
    set(dict.get(), "name", text(channel.name));
    set(dict.get(), "kind", text(channel.kind));
    set(dict.get(), "unit", text(channel.unit));
    Ref pos = Ref::borrow(Py_None);
    if (channel.pos) {
        pos = check(PyList_New(0));
        for (double v : *channel.pos) append(pos.get(), check(PyFloat_FromDouble(v)));
    }
    set(dict.get(), "pos", pos);
    return dict;
}

Ref annotation_dict(const Annotation& annotation) {
    Ref dict = check(PyDict_New());
    set(dict.get(), "onset", check(PyFloat_FromDouble(annotation.onset)));
    set(dict.get(), "duration", check(PyFloat_FromDouble(annotation.duration)));
    set(dict.get(), "description", text(annotation.description));
    return dict;
}

Ref device_dict(Device& device) {
    Ref dict = check(PyDict_New());
    set(dict.get(), "id", text(device.id));
    set(dict.get(), "srate", check(PyFloat_FromDouble(device.srate)));
    Ref channels = check(PyList_New(0));
    for (const Channel& channel : device.channels) append(channels.get(), channel_dict(channel));
    set(dict.get(), "channels", channels);
    // NumPy's reshape refuses a data length that is no multiple of the channel count.
    const std::size_t n_channels = device.channels.size();
    const std::size_t n_samples = n_channels == 0 ? 0 : device.data.size() / n_channels;
    set(dict.get(), "data", reshape_to_channels(array_from_buffer(std::move(device.data)), n_channels, n_samples));
    set(dict.get(), "time", device.time ? array_from_buffer(std::move(*device.time)) : Ref::borrow(Py_None));
    Ref annotations = check(PyList_New(0));
    for (const Annotation& annotation : device.annotations) append(annotations.get(), annotation_dict(annotation));
    set(dict.get(), "annotations", annotations);
    return dict;
}

}  // namespace

Ref recording_to_dict(Recording&& recording) {
    Recording consumed = std::move(recording);  // freed on every way out, a failed one included
    Ref result = check(PyDict_New());
    for (auto& [id, device] : consumed) {
        Ref value = device_dict(device);
        Ref key = text(id);
        if (PyDict_SetItem(result.get(), key.get(), value.get()) != 0) rethrow_python();
    }
    return result;
}

}  // namespace tessal::py
