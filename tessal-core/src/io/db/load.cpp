/*
 * Loads a whole recording database in two passes over its devices. The metadata tables are read
 * first and split the devices into signals and marker streams. All markers are then gathered and
 * sorted before any signal device is read, because each device with samples receives the full
 * list, shifted to its own first time stamp. A device's rows are decoded into chunks, checked
 * against its channel and time counts, and only then joined into one matrix.
 */
#include "load.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "io/db/chunk.hpp"
#include "io/db/format.hpp"
#include "io/db/npy.hpp"
#include "nan_order.hpp"
#include "text.hpp"

namespace tessal::db {

namespace {

using sqlite::Connection;

// The id is the one taken from the table name, not the id column, because it is also what names
// the data table.
struct DeviceMeta {
    std::string id;
    std::vector<Channel> channels;
    double sf = 0.0;
};

// The time is kept as stored; read_signal_device makes it relative to a device's first sample.
struct MarkerRecord {
    double time;
    std::string description;
};

// The name list alone sets the number of channels: surplus kinds and units are ignored, missing
// ones become "misc" and "V". Names "Cz,Pz" with kinds "eeg" give Cz as eeg and Pz as misc. An
// empty kinds or units text still counts as one empty item, so the first channel gets the empty
// text and not the default.
std::vector<Channel> channel_records(std::string_view names, std::string_view kinds, std::string_view units) {
    const auto name_items = split_at_commas(names);
    const auto kind_items = split_at_commas(kinds);
    const auto unit_items = split_at_commas(units);
    std::vector<Channel> channels;
    channels.reserve(name_items.size());
    for (std::size_t i = 0; i < name_items.size(); ++i) {
        channels.push_back(Channel{std::string(name_items[i]),
                                   std::string(i < kind_items.size() ? kind_items[i] : "misc"),
                                   std::string(i < unit_items.size() ? unit_items[i] : "V"), std::nullopt});
    }
    return channels;
}

// The first row of the device's metadata table, or nothing when the table has no row.
Result<std::optional<DeviceMeta>> read_meta(Connection& db, const std::string& id) {
    auto table = quoted_table(kMetaPrefix, id);
    if (!table) return Unexpected(table.error());
    // The device's own identification text must be text; the whole-file load has no use for it.
    auto row = read_meta_row(db, *table);
    if (!row) return Unexpected(row.error());
    if (!*row) return std::optional<DeviceMeta>{};
    const MetaRow& meta = **row;
    return std::optional<DeviceMeta>(
        DeviceMeta{id, channel_records(meta.channels, meta.channels_type, meta.channels_unit), meta.sf});
}

// Both readers take column 0 as data and column 1 as time. The order by local_clock matters:
// chunks and time stamps are joined in the order the rows arrive.
Result<sqlite::Statement> data_rows(Connection& db, const std::string& id) {
    auto table = quoted_table(kDataPrefix, id);
    if (!table) return Unexpected(table.error());
    return db.prepare(cat("SELECT data, time FROM ", *table, " ORDER BY local_clock ASC"), 0);
}

// Appends to `out`, so the streams of several calls collect in one list.
Result<void> read_markers(Connection& db, const std::string& id, std::vector<MarkerRecord>& out) {
    auto statement = data_rows(db, id);
    if (!statement) return Unexpected(statement.error());
    std::vector<double> times;
    for (;;) {
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        if (!*row) return {};
        auto data = statement->blob(0);
        if (!data) return Unexpected(data.error());
        auto time = statement->blob(1);
        if (!time) return Unexpected(time.error());
        // append_npy_f64 adds at the end, so the previous row's times must go first; the vector
        // keeps its capacity.
        times.clear();
        if (auto read = append_npy_f64(*time, times); !read) return Unexpected(read.error());
        auto descriptions = read_npy_strings(*data);
        if (!descriptions) return Unexpected(descriptions.error());
        // Times and descriptions are paired by index, which needs equal counts in each row.
        if (times.size() != descriptions->size()) {
            return fail(CoreError::Npy{cat("marker device ", id, ": time (", times.size(), ") and description (",
                                           descriptions->size(), ") lengths disagree")});
        }
        for (std::size_t i = 0; i < times.size(); ++i) out.push_back({times[i], std::move((*descriptions)[i])});
    }
}

Result<Device> read_signal_device(Connection& db, DeviceMeta meta, const std::vector<MarkerRecord>& markers) {
    const std::size_t n_channels = meta.channels.size();  // at least one: an empty list is one empty name
    auto statement = data_rows(db, meta.id);
    if (!statement) return Unexpected(statement.error());
    std::vector<SampleChunk> chunks;
    std::vector<double> time;
    std::size_t total = 0;
    for (;;) {
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        if (!*row) break;  // SQLite frees the sorter's copy of the table here, before the join allocates
        auto data_blob = statement->blob(0);
        if (!data_blob) return Unexpected(data_blob.error());
        auto time_blob = statement->blob(1);
        if (!time_blob) return Unexpected(time_blob.error());
        auto data = read_npy_f64(*data_blob);
        if (!data) return Unexpected(data.error());
        // The division rounds down, and the loop after the reading finds any remainder: 7 values
        // on 2 channels give n = 3, and 2 * 3 is not 7.
        const std::size_t n = data->values.size() / n_channels;
        chunks.push_back(SampleChunk{std::move(data->values), n, data->fortran_order});
        total += n;
        if (auto read = append_npy_f64(*time_blob, time); !read) return Unexpected(read.error());
    }
    if (time.size() != total) {
        return fail(CoreError::Npy{cat("Device ", meta.id, ": Total time samples (", time.size(),
                                       ") do not match sum of chunk samples (", total, ")")});
    }
    // join_chunks checks no sizes itself; a remainder would be dropped from the matrix without
    // notice.
    for (const SampleChunk& chunk : chunks) {
        if (chunk.values.size() != n_channels * chunk.n_samples) {
            return fail(
                CoreError::Npy{cat("Device ", meta.id, ": Chunk data length (", chunk.values.size(),
                                   ") does not match channels * samples (", n_channels, " * ", chunk.n_samples, ")")});
        }
    }
    Device device;
    device.data = join_chunks(chunks, n_channels, total);
    // Frees the decoded chunks, whose values now live in the joined matrix.
    chunks.clear();
    // The time count equals `total` here, so time[0] exists. With a first sample at 10.0, a marker
    // at 12.5 lands at 2.5 and one at 9.0 at -1.0. A device without samples has no origin and gets
    // no annotations.
    if (total > 0) {
        device.annotations.reserve(markers.size());
        for (const MarkerRecord& m : markers) device.annotations.push_back({m.time - time[0], 0.0, m.description});
    }
    // The moves come last because the error texts above use meta.id and the annotations use
    // time[0].
    device.id = std::move(meta.id);
    device.srate = meta.sf;
    device.channels = std::move(meta.channels);
    device.time = std::move(time);
    return device;
}

}  // namespace

Result<Recording> load_db_recording(std::string_view path) {
    auto db = open_database(path);
    if (!db) return Unexpected(db.error());
    auto names = query_texts(*db, kListTables);
    if (!names) return Unexpected(names.error());

    // A positive sf makes a signal device; zero, a negative value or NaN makes a marker stream.
    std::vector<DeviceMeta> signals, marker_streams;
    for (const std::string& name : *names) {
        if (!name.starts_with(kMetaPrefix)) continue;
        const std::string id(strip_meta_prefix(name));
        // One table name with an unfit id ends the whole load instead of being skipped.
        if (auto valid = validate_device_id(id); !valid) return Unexpected(valid.error());
        auto meta = read_meta(*db, id);
        if (!meta) return Unexpected(meta.error());
        if (!*meta) continue;  // no metadata row: neither a signal device nor a marker stream
        ((*meta)->sf > 0.0 ? signals : marker_streams).push_back(std::move(**meta));
    }

    std::vector<MarkerRecord> markers;
    for (const DeviceMeta& stream : marker_streams) {
        if (auto read = read_markers(*db, stream.id, markers); !read) return Unexpected(read.error());
    }
    // Stability keeps markers of equal time in stream order and, within a stream, in row order.
    std::stable_sort(markers.begin(), markers.end(),
                     [](const MarkerRecord& a, const MarkerRecord& b) { return less_nan_last(a.time, b.time); });

    Recording recording;
    for (DeviceMeta& meta : signals) {
        auto device = read_signal_device(*db, std::move(meta), markers);
        if (!device) return Unexpected(device.error());
        recording.insert(std::move(*device));
    }
    return recording;
}

}  // namespace tessal::db
