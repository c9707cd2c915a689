/*
 * Turns names and texts found in a recording database into checked values, and runs the small
 * queries that its readers share. A device id passes validate_device_id before quoted_table builds
 * an identifier from it, and only such an identifier belongs in SQL text. The query helpers
 * prepare a statement, step it and hand the first error to the caller, so a failed read yields no
 * partial result.
 */
#include "format.hpp"

#include "text.hpp"
#include "unicode.hpp"

namespace tessal::db {

namespace {

// Plain ranges instead of isalnum keep the answer independent of the locale, and the bytes of a
// multi-byte UTF-8 character fall in none of them.
bool id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<void> validate_device_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxDeviceIdBytes) {
        return invalid_parameter(cat("device id ", escape_quoted(id), " must be 1..=256 chars"));
    }
    for (char c : id) {
        if (!id_character(c)) {
            return invalid_parameter(
                cat("device id ", escape_quoted(id), " contains characters outside [A-Za-z0-9_-]"));
        }
    }
    return {};
}

// The bare name "meta_" is left empty, which validate_device_id refuses.
std::string_view strip_meta_prefix(std::string_view name) {
    while (name.starts_with(kMetaPrefix)) name.remove_prefix(kMetaPrefix.size());
    return name;
}

Result<std::string> quoted_table(std::string_view prefix, std::string_view id) {
    if (auto valid = validate_device_id(id); !valid) return Unexpected(valid.error());
    std::string out = "\"";
    for (std::string_view part : {prefix, id}) {
        for (char c : part) {
            // Only the prefix can still hold a quote here, since the id has passed the check.
            if (c == '"') out += '"';
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::string_view> split_at_commas(std::string_view text) {
    std::vector<std::string_view> items;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma, find gives npos and substr takes the whole rest: "a,,b" gives a, an
        // empty item and b.
        items.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

Result<sqlite::Connection> open_database(std::string_view path) {
    return sqlite::Connection::open_read_only(path, kBusyTimeoutMs);
}

Result<std::vector<std::string>> query_texts(const sqlite::Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql, 0);
    if (!statement) return Unexpected(statement.error());
    std::vector<std::string> texts;
    for (;;) {
        auto row = statement->step();
        if (!row) return Unexpected(row.error());
        if (!*row) break;
        auto text = statement->text(0);
        if (!text) return Unexpected(text.error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// The name enters the SQL as it stands, so it must come from quoted_table. The column order of the
// SELECT fixes the indexes 0 to 4 below.
Result<std::optional<MetaRow>> read_meta_row(const sqlite::Connection& connection, std::string_view quoted_table) {
    auto statement =
        connection.prepare(cat("SELECT channels, channels_type, channels_unit, sf, id FROM ", quoted_table), 0);
    if (!statement) return Unexpected(statement.error());
    auto row = statement->step();
    if (!row) return Unexpected(row.error());
    if (!*row) return std::optional<MetaRow>{};
    MetaRow meta;
    auto names = statement->text(0);
    if (!names) return Unexpected(names.error());
    auto kinds = statement->text(1);
    if (!kinds) return Unexpected(kinds.error());
    auto units = statement->text(2);
    if (!units) return Unexpected(units.error());
    auto sf = statement->real(3);
    if (!sf) return Unexpected(sf.error());
    auto own_id = statement->text(4);
    if (!own_id) return Unexpected(own_id.error());
    return std::optional<MetaRow>(
        MetaRow{std::move(*names), std::move(*kinds), std::move(*units), *sf, std::move(*own_id)});
}

}  // namespace tessal::db
