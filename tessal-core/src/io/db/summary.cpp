#include "summary.hpp"

#include "io/db/format.hpp"
#include "io/db/npy.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace tessal::db {

namespace {

using sqlite::Connection;

// LIKE matches "_" as any character and ignores ASCII case, so Meta_x and meta-x are listed too;
// such names keep their whole name as device id.
constexpr std::string_view kListMetaTables = "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'meta_%'";

enum class Edge { First, Last };

// The first time stamp of the earliest row, or the last of the latest; nothing for no row or an
// empty time array.
Result<std::optional<double>> edge_timestamp(Connection& db, const std::string& data_table, Edge edge) {
    auto statement = db.prepare(cat("SELECT time FROM ", data_table, " ORDER BY local_clock ",
                                    edge == Edge::First ? "ASC" : "DESC", " LIMIT 1"),
                                0);
    if (!statement) return Unexpected(statement.error());
    auto row = statement->step();
    if (!row) return Unexpected(row.error());
    if (!*row) return std::optional<double>{};
    auto blob = statement->blob(0);
    if (!blob) return Unexpected(blob.error());
    auto time = read_npy_f64(*blob);
    if (!time) return Unexpected(time.error());
    if (time->values.empty()) return std::optional<double>{};
    return std::optional<double>(edge == Edge::First ? time->values.front() : time->values.back());
}

// The summary of the device of one listed table, or nothing for a table without row or a marker stream.
Result<std::optional<DeviceSummary>> summarise(Connection& db, std::string_view table_name) {
    const std::string_view id = strip_meta_prefix(table_name);
    if (auto valid = validate_device_id(id); !valid) return Unexpected(valid.error());
    auto meta_table = quoted_table(table_name.substr(0, table_name.size() - id.size()), id);
    if (!meta_table) return Unexpected(meta_table.error());
    auto row = read_meta_row(db, *meta_table);
    if (!row) return Unexpected(row.error());
    if (!*row) return std::optional<DeviceSummary>{};
    const MetaRow& meta = **row;
    if (0.0 >= meta.sf) return std::optional<DeviceSummary>{};  // a marker stream; a NaN rate counts as a signal

    DeviceSummary summary;
    summary.id = std::string(id);
    summary.srate = meta.sf;
    summary.channels = split_list(meta.channels);
    summary.channel_types = split_list(meta.channels_type);
    summary.channel_units = split_list(meta.channels_unit);
    auto data_table = quoted_table(kDataPrefix, id);
    if (!data_table) return Unexpected(data_table.error());
    auto first = edge_timestamp(db, *data_table, Edge::First);
    if (!first) return Unexpected(first.error());
    auto last = edge_timestamp(db, *data_table, Edge::Last);
    if (!last) return Unexpected(last.error());
    summary.first_ts = *first;
    summary.last_ts = *last;
    summary.model = model_label(meta.id, id);
    return std::optional<DeviceSummary>(std::move(summary));
}

}  // namespace

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    for (std::string_view item : split_at_commas(text)) items.emplace_back(trim_white_space(item));
    return items;
}

std::string model_label(std::string_view text, std::string_view device_id) {
    if (text.ends_with(device_id)) {
        text.remove_suffix(device_id.size());
        while (text.ends_with('_') || text.ends_with('-')) text.remove_suffix(1);
    }
    const std::string_view label = trim_white_space(text);
    return std::string(label.empty() ? device_id : label);
}

std::optional<double> duration_secs(const DeviceSummary& summary) {
    if (!summary.first_ts || !summary.last_ts || !(*summary.last_ts >= *summary.first_ts)) return std::nullopt;
    return *summary.last_ts - *summary.first_ts;
}

Result<std::vector<DeviceSummary>> read_db_summary(std::string_view path) {
    auto db = open_database(path);
    if (!db) return Unexpected(db.error());
    auto names = query_texts(*db, kListMetaTables);
    if (!names) return Unexpected(names.error());
    std::vector<DeviceSummary> summaries;
    for (const std::string& name : *names) {
        auto summary = summarise(*db, name);
        if (!summary) return Unexpected(summary.error());
        if (*summary) summaries.push_back(std::move(**summary));
    }
    return summaries;
}

}  // namespace tessal::db
