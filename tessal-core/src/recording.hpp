#pragma once
// The in-memory recording that every loader builds without touching Python: devices by id, each
// with its channel records, channel-major samples, optional per-sample time stamps and events.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer.hpp"

namespace tessal {

struct Channel {
    std::string name;
    std::string kind;                          // "eeg", "stim", "misc", ...
    std::string unit;                          // "V", ...
    std::optional<std::array<double, 3>> pos;  // x, y, z in metres in the head frame
};

struct Annotation {
    double onset = 0.0;     // seconds; the reader fixes the reference point
    double duration = 0.0;  // seconds
    std::string description;
};

struct Device {
    std::string id;
    double srate = 0.0;
    std::vector<Channel> channels;
    // Sample s of channel c is element c * n_samples + s. A Buffer: the readers fill it once, front
    // to back or in parallel, with no zero-filling first and on huge pages when large.
    Buffer data;
    // One time stamp per sample column, when the source has them.
    std::optional<std::vector<double>> time;
    std::vector<Annotation> annotations;
};

// Devices by id; an id occurs once. The iteration order is not fixed and nothing may depend on it.
class Recording {
public:
    using Map = std::unordered_map<std::string, Device>;

    // Stores the device under its id, replacing a device stored there before.
    void insert(Device device);
    const Device* find(const std::string& id) const;
    std::size_t size() const noexcept { return devices_.size(); }
    bool empty() const noexcept { return devices_.empty(); }

    Map::iterator begin() noexcept { return devices_.begin(); }
    Map::iterator end() noexcept { return devices_.end(); }
    Map::const_iterator begin() const noexcept { return devices_.begin(); }
    Map::const_iterator end() const noexcept { return devices_.end(); }

private:
    Map devices_;
};

}  // namespace tessal
