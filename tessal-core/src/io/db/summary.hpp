#pragma once
// A cheap description of the signal devices of a recording database: metadata and the first and
// last time stamp of each device, without reading any samples.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tessal::db {

struct DeviceSummary {
    std::string id;
    std::string model;
    double srate = 0.0;
    std::vector<std::string> channels;
    std::vector<std::string> channel_types;
    std::vector<std::string> channel_units;
    std::optional<double> first_ts;
    std::optional<double> last_ts;
};

// One record per signal device, in the order of the table listing; the first failure ends the call.
Result<std::vector<DeviceSummary>> read_db_summary(std::string_view path);

// last_ts - first_ts when both are present and last_ts >= first_ts (NaN never is), else nothing.
std::optional<double> duration_secs(const DeviceSummary& summary);

// Splits at every comma and trims each item of Unicode white space; empty items are kept.
std::vector<std::string> split_list(std::string_view text);

// The model label of a device: its identification text without the device id at its end (and the
// "_" and "-" before it), trimmed; the device id itself when nothing is left.
std::string model_label(std::string_view text, std::string_view device_id);

}  // namespace tessal::db
