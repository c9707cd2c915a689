/*
 * Keeps devices in a hash map and looks them up by id.
 */
#include "recording.hpp"

#include <utility>

namespace tessal {

void Recording::insert(Device device) {
    // Copied, so the stored device keeps its id.
    std::string key = device.id;
    devices_.insert_or_assign(std::move(key), std::move(device));
}

const Device* Recording::find(const std::string& id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace tessal
