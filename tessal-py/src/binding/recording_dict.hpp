#pragma once
// The recording dictionary that every loader returns: device id -> {"id", "srate", "channels",
// "data", "time", "annotations"}, with the sample and time vectors handed to NumPy without a copy.

#include "errors.hpp"
#include "recording.hpp"

namespace tessal::py {

// Consumes the recording. A failing object creation or reshape (a data length that is no multiple of
// the channel count) raises its Python exception; nothing partial is returned.
Ref recording_to_dict(Recording&& recording);

}  // namespace tessal::py
