#pragma once
// Incremental reading of a recording database that another program is still writing. The caller's
// position is a local_clock value: each poll returns the rows above it and the largest local_clock
// seen, which the caller passes back next time. The poller keeps its open connection, the marker
// streams found when it was opened, and scratch buffers; it keeps no cursor of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "io/db/chunk.hpp"
#include "io/db/sqlite.hpp"

namespace tessal::db {

struct SamplePoll {
    Buffer data;               // n_channels rows of n_samples, row-major
    std::vector<double> time;  // n_samples values
    std::size_t n_samples = 0;
    double max_local_clock = 0.0;
};

struct Marker {
    std::string source_device;
    std::string description;
    double local_clock = 0.0;
    double onset = 0.0;  // the marker's own time, as stored
    double duration = 0.0;
};

struct MarkerPoll {
    std::vector<Marker> markers;  // by local_clock, onset, then source device
    double max_local_clock = 0.0;
};

class DatabasePoller {
public:
    // Opens the database read-only and lists its marker streams (metadata rows with sf <= 0).
    // Tables whose id breaks the device-id rule are skipped; any SQL failure fails the opening.
    static Result<DatabasePoller> open(std::string_view path);

    // Whether marker streams were found at opening; streams added later are never polled.
    bool has_marker_streams() const noexcept { return !marker_ids_.empty(); }

    // The samples of the rows of "data_<device_id>" above `last_local_clock`, or nothing when those
    // rows hold no sample. The first failing row fails the call.
    Result<std::optional<SamplePoll>> poll_samples(std::string_view device_id, std::uint64_t n_channels,
                                                   double last_local_clock);

    // The markers of every known marker stream whose data table exists, in rows above `last_local_clock`.
    Result<MarkerPoll> poll_markers(double last_local_clock) const;

private:
    struct Chunk : SampleChunk {
        std::vector<double> time;
    };

    explicit DatabasePoller(sqlite::Connection connection) : connection_(std::move(connection)) {}

    Result<void> read_chunks(std::string_view device_id, std::uint64_t n_channels, double last_local_clock,
                             std::size_t& total, double& max_local_clock);

    sqlite::Connection connection_;
    std::vector<std::string> marker_ids_;
    std::vector<Chunk> chunk_buffer_;  // emptied by every poll_samples; its capacity is kept
    std::vector<double> time_buffer_;  // handed over to each result, so empty between calls
};

}  // namespace tessal::db
