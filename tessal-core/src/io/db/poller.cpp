/*
 * Turns the new rows of per-device data tables into joined sample blocks or one sorted marker
 * list. Opening scans the metadata tables once and fixes the marker ids; both kinds of poll then
 * select rows through rows_after and decode the NPY blobs found there. A sample poll collects
 * decoded rows in a member buffer through read_chunks and joins them once the last row is in, so
 * two sample polls on one poller must not overlap. A marker poll changes no member. A failure at
 * any step discards what that poll had gathered.
 */
#include "poller.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "io/db/format.hpp"
#include "io/db/npy.hpp"
#include "nan_order.hpp"
#include "text.hpp"

namespace tessal::db {

namespace {

// The comparison is strict, so a row exactly at the caller's position is not returned again. A
// table name cannot be a bound parameter in SQL, hence the quoting; only the clock is bound.
Result<sqlite::Statement> rows_after(const sqlite::Connection& db, std::string_view id, double last_local_clock) {
    auto table = quoted_table(kDataPrefix, id);
    if (!table) return Unexpected(table.error());
    auto statement = db.prepare(
        cat("SELECT data, time, local_clock FROM ", *table, " WHERE local_clock > ? ORDER BY local_clock ASC"), 1);
    if (!statement) return statement;
    // A NaN binds as NULL, which no row's local_clock exceeds.
    if (auto bound = statement->bind_double(1, last_local_clock); !bound) return Unexpected(bound.error());
    return statement;
}

// A key counts as tied when neither side is less, and only then does the next key decide. Plain <
// on NaN would break the strict weak ordering that std::stable_sort requires.
bool marker_before(const Marker& a, const Marker& b) {
    if (less_nan_last(a.local_clock, b.local_clock)) return true;
    if (less_nan_last(b.local_clock, a.local_clock)) return false;
    if (less_nan_last(a.onset, b.onset)) return true;
    if (less_nan_last(b.onset, a.onset)) return false;
    return a.source_device < b.source_device;  // byte by byte, a proper prefix first
}

}  // namespace

Result<DatabasePoller> DatabasePoller::open(std::string_view path) {
    auto connection = open_database(path);
    if (!connection) return Unexpected(connection.error());
    DatabasePoller poller(std::move(*connection));
    // Set before the first query, so that listing the tables already waits for a writer's lock
    // instead of failing at once.
    if (auto timeout = poller.connection_.set_busy_timeout(kBusyTimeoutMs); !timeout) {
        return Unexpected(timeout.error());
    }
    auto names = query_texts(poller.connection_, kListTables);
    if (!names) return Unexpected(names.error());
    for (const std::string& name : *names) {
        if (!name.starts_with(kMetaPrefix)) continue;
        const std::string_view id = strip_meta_prefix(name);
        if (!validate_device_id(id)) continue;  // not a device this module can name in SQL: skipped
        // The prefix is cut from the stored name by length, so that prefix and id together spell
        // the listed table's own name.
        auto table = quoted_table(std::string_view(name).substr(0, name.size() - id.size()), id);
        if (!table) return Unexpected(table.error());
        auto statement = poller.connection_.prepare(cat("SELECT sf FROM ", *table), 0);
        if (!statement) return Unexpected(statement.error());
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        // Only the first metadata row is looked at; a table without rows adds no marker stream.
        if (!*row) continue;
        auto sf = statement->real(0);
        if (!sf) return Unexpected(sf.error());
        // A NaN rate fails this test and is not taken as a marker stream. The id is copied into a
        // string because the listed names end with this function.
        if (0.0 >= *sf) poller.marker_ids_.emplace_back(id);
    }
    return poller;
}

// Appends to chunk_buffer_ and adds to `total` and `max_local_clock` as it goes, so after a
// failure all three may hold partial results, which poll_samples discards. `n_channels` must not
// be zero, as it is used as a divisor.
Result<void> DatabasePoller::read_chunks(std::string_view device_id, std::uint64_t n_channels, double last_local_clock,
                                         std::size_t& total, double& max_local_clock) {
    auto statement = rows_after(connection_, device_id, last_local_clock);
    if (!statement) return Unexpected(statement.error());
    for (;;) {
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        if (!*row) return {};
        if (!statement->is_blob(0)) return fail(CoreError::Npy{"data blob: Invalid type"});
        if (!statement->is_blob(1)) return fail(CoreError::Npy{"time blob: Invalid type"});
        auto local_clock = statement->real(2);
        if (!local_clock) return Unexpected(local_clock.error());
        auto data_blob = statement->blob(0);
        if (!data_blob) return Unexpected(data_blob.error());
        auto time_blob = statement->blob(1);
        if (!time_blob) return Unexpected(time_blob.error());
        // Both blobs are decoded into vectors of their own before the next step, after which
        // SQLite no longer guarantees a column's memory.
        auto data = read_npy_f64(*data_blob);
        if (!data) return Unexpected(data.error());
        auto time = read_npy_f64(*time_blob);
        if (!time) return Unexpected(time.error());
        const std::size_t length = data->values.size();
        // With 4 channels, 12 values give n = 3 and need 3 time stamps, while 13 values fail. An
        // empty data array passes with n = 0 if its time array is empty too.
        if (length % n_channels != 0) {
            return fail(CoreError::Npy{cat("Device ", device_id, ": chunk data length (", length,
                                           ") is not a multiple of n_channels (", n_channels, ")")});
        }
        const std::size_t n = static_cast<std::size_t>(length / n_channels);
        if (time->values.size() != n) {
            return fail(CoreError::Npy{cat("Device ", device_id, ": per-sample time length (", time->values.size(),
                                           ") does not match chunk samples (", n, ")")});
        }
        chunk_buffer_.push_back(Chunk{{std::move(data->values), n, data->fortran_order}, std::move(time->values)});
        total += n;
        if (*local_clock > max_local_clock) max_local_clock = *local_clock;
    }
}

Result<std::optional<SamplePoll>> DatabasePoller::poll_samples(std::string_view device_id, std::uint64_t n_channels,
                                                               double last_local_clock) {
    if (n_channels == 0) return fail(CoreError::InvalidChannelCount{0});
    if (auto valid = validate_device_id(device_id); !valid) return Unexpected(valid.error());
    chunk_buffer_.clear();
    std::size_t total = 0;
    double max_local_clock = last_local_clock;
    auto read = read_chunks(device_id, n_channels, last_local_clock, total, max_local_clock);
    // Rows without samples do not move the caller's position: no new clock is returned, so the
    // next poll reads them again.
    if (!read || total == 0) {
        chunk_buffer_.clear();
        if (!read) return Unexpected(read.error());
        return std::optional<SamplePoll>{};
    }

    // The chunks' values are all held, so n_channels * total fits: it counts values in memory.
    SamplePoll poll;
    poll.data = join_chunks(chunk_buffer_, static_cast<std::size_t>(n_channels), total);
    time_buffer_.clear();
    time_buffer_.reserve(total);
    // Time stamps follow the chunks in row order, that is by ascending local_clock.
    for (const Chunk& chunk : chunk_buffer_) {
        time_buffer_.insert(time_buffer_.end(), chunk.time.begin(), chunk.time.end());
    }
    chunk_buffer_.clear();  // the decoded rows are not kept beyond the call
    poll.time = std::move(time_buffer_);
    // A moved-from vector is only guaranteed to be valid, not empty; the assignment makes it
    // empty.
    time_buffer_ = {};
    poll.n_samples = total;
    poll.max_local_clock = max_local_clock;
    return std::optional<SamplePoll>(std::move(poll));
}

Result<MarkerPoll> DatabasePoller::poll_markers(double last_local_clock) const {
    // Listed anew at each poll, so a data table created after opening is picked up once it exists.
    auto names = query_texts(connection_, kListTables);
    if (!names) return Unexpected(names.error());
    const std::set<std::string> tables(names->begin(), names->end());
    MarkerPoll poll;
    poll.max_local_clock = last_local_clock;
    std::vector<double> times;
    for (const std::string& id : marker_ids_) {
        if (auto valid = validate_device_id(id); !valid) return Unexpected(valid.error());
        if (!tables.contains(cat(kDataPrefix, id))) continue;  // its data table does not exist (yet)
        auto statement = rows_after(connection_, id, last_local_clock);
        if (!statement) return Unexpected(statement.error());
        for (;;) {
            auto row = statement->step();
            if (!row) return Unexpected(row.error());
            if (!*row) break;
            auto data_blob = statement->blob(0);
            if (!data_blob) return Unexpected(data_blob.error());
            auto time_blob = statement->blob(1);
            if (!time_blob) return Unexpected(time_blob.error());
            auto local_clock = statement->real(2);
            if (!local_clock) return Unexpected(local_clock.error());
            // append_npy_f64 adds to what is there, so without this the previous row's times would
            // be paired with this row's descriptions.
            times.clear();
            if (auto read = append_npy_f64(*time_blob, times); !read) return Unexpected(read.error());
            auto descriptions = read_npy_strings(*data_blob);
            if (!descriptions) return Unexpected(descriptions.error());
            // Times and descriptions pair up by index and the surplus is dropped: 3 times with 2
            // descriptions give 2 markers.
            const std::size_t n = std::min(times.size(), descriptions->size());
            for (std::size_t i = 0; i < n; ++i) {
                poll.markers.push_back(Marker{id, std::move((*descriptions)[i]), *local_clock, times[i], 0.0});
            }
            // Taken per row, not per marker, so a row that yields no marker still advances the
            // position, unlike in poll_samples.
            if (std::isnan(poll.max_local_clock) || *local_clock > poll.max_local_clock) {
                poll.max_local_clock = *local_clock;
            }
        }
    }
    // Streams were read one after another, so the rows are in clock order only within each stream.
    // Stability keeps markers that tie on all three keys in the order they were read.
    std::stable_sort(poll.markers.begin(), poll.markers.end(), marker_before);
    return poll;
}

}  // namespace tessal::db
