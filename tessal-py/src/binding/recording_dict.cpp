/*
 * Turns a Recording into nested Python dictionaries, one per device id, built from the inside out:
 * channels and annotations first, then the device around them. The sample and time vectors are
 * moved out of each device on the way, so a recording can be converted only once.
 */
#include "recording_dict.hpp"

#include "arrays.hpp"
#include "objects.hpp"

namespace tessal::py {

namespace {

Ref channel_dict(const Channel& channel) {
    Ref dict = new_dict();
    set_item(dict, "name", new_str(channel.name));
    set_item(dict, "kind", new_str(channel.kind));
    set_item(dict, "unit", new_str(channel.unit));
    Ref pos = none();
    // A channel without a position keeps the key, with None as its value.
    if (channel.pos) {
        pos = new_list();
        for (double v : *channel.pos) append(pos, new_float(v));
    }
    set_item(dict, "pos", pos);
    return dict;
}

Ref annotation_dict(const Annotation& annotation) {
    Ref dict = new_dict();
    set_item(dict, "onset", new_float(annotation.onset));
    set_item(dict, "duration", new_float(annotation.duration));
    set_item(dict, "description", new_str(annotation.description));
    return dict;
}

// The device is taken non-const because its data and time vectors are moved out.
Ref device_dict(Device& device) {
    Ref dict = new_dict();
    set_item(dict, "id", new_str(device.id));
    set_item(dict, "srate", new_float(device.srate));
    Ref channels = new_list();
    for (const Channel& channel : device.channels) append(channels, channel_dict(channel));
    set_item(dict, "channels", channels);
    // NumPy's reshape refuses a data length that is no multiple of the channel count.
    const std::size_t n_channels = device.channels.size();
    // Must be read before data is moved away below. With 2 channels, 2000 values give 1000
    // samples; 2001 values also give 1000, and the reshape then fails because 2 * 1000 is not
    // 2001.
    const std::size_t n_samples = n_channels == 0 ? 0 : device.data.size() / n_channels;
    set_item(dict, "data", reshape_to_channels(array_from_buffer(std::move(device.data)), n_channels, n_samples));
    set_item(dict, "time", device.time ? array_from_buffer(std::move(*device.time)) : none());
    Ref annotations = new_list();
    for (const Annotation& annotation : device.annotations) append(annotations, annotation_dict(annotation));
    set_item(dict, "annotations", annotations);
    return dict;
}

}  // namespace

Ref recording_to_dict(Recording&& recording) {
    Recording consumed = std::move(recording);  // freed on every way out, a failed one included
    Ref result = new_dict();
    for (auto& [id, device] : consumed) {
        Ref value = device_dict(device);
        Ref key = new_str(id);
        if (PyDict_SetItem(result.get(), key.get(), value.get()) != 0) rethrow_python();
    }
    return result;
}

}  // namespace tessal::py
