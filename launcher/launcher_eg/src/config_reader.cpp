// The TOML reader of the launcher configuration: toml++ parses, this file maps the document onto the raw
// records with strict types and ranges, rejecting keys and sections that no record declares.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "config.hpp"
#include "toml.hpp"

namespace QuillonDesk::config {
namespace {

std::string at(const toml::source_position& where, std::string_view message) {
    return fmt::format("{} at line {}, column {}", message, where.line, where.column);
}

// The names carry their article so that they fit straight into "expected ..., found ...".
std::string_view kind_of(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

// Why a value was not taken, and the node at fault when that is an element inside the value.
struct Fault {
    std::string why;
    // Null means the value itself is at fault. The pointer borrows from the parsed document, so a
    // Fault must be used up while that document is alive.
    const toml::node* element = nullptr;
};

// A value reader fills one member of a record, or says what it expected.
template <typename Record>
using Reader = std::function<std::optional<Fault>(const toml::node&, Record&)>;

template <typename Record>
struct Field {
    // A view, not a copy: the field lists below pass string literals, which live as long as the
    // program.
    std::string_view key;
    Reader<Record> read;
};

// For an integer where text is wanted this gives "expected a string, found an integer".
Fault expected(std::string_view what, const toml::node& node) {
    return {fmt::format("expected {}, found {}", what, kind_of(node))};
}

template <typename Record>
Reader<Record> text(std::optional<std::string> Record::*member) {
    // The lambda captures the pointer to member, so one function serves every text key of every
    // record. On a mismatch it returns before the assignment and the member stays unset.
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* value = node.as_string();
        if (value == nullptr) return expected("a string", node);
        record.*member = value->get();
        return std::nullopt;
    };
}

template <typename Record>
Reader<Record> boolean(std::optional<bool> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* value = node.as_boolean();
        if (value == nullptr) return expected("a boolean", node);
        record.*member = value->get();
        return std::nullopt;
    };
}

template <typename Record>
Reader<Record> unsigned64(std::optional<std::uint64_t> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* value = node.as_integer();
        if (value == nullptr) return expected("a non-negative integer", node);
        // TOML integers are signed, so the sign is tested before the cast, which would turn -1
        // into 18446744073709551615. The largest value that can be written is therefore that of a
        // signed 64-bit integer.
        if (value->get() < 0) return Fault{fmt::format("expected a non-negative integer, found {}", value->get())};
        record.*member = static_cast<std::uint64_t>(value->get());
        return std::nullopt;
    };
}

template <typename Record>
Reader<Record> signed32(std::optional<std::int32_t> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* value = node.as_integer();
        if (value == nullptr) return expected("a 32-bit integer", node);
        const std::int64_t v = value->get();
        // Compared while still 64 bits wide: 2147483648 is refused here, whereas narrowing first
        // would hide the overflow.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return Fault{fmt::format("expected a 32-bit integer, found {}, which is out of range", v)};
        record.*member = static_cast<std::int32_t>(v);
        return std::nullopt;
    };
}

// Round to the nearest 32-bit float; a double beyond the float range rounds to infinity as IEEE 754 says
// (a plain cast would be undefined there).
float nearest_float(double v) {
    // For these values the cast is well defined: NaN and infinity carry over, and anything else is
    // within the float range.
    if (std::isnan(v) || std::isinf(v) || std::fabs(v) <= FLT_MAX) return static_cast<float>(v);
    const double overflow_threshold = 0x1.ffffffp127;  // half an ulp above FLT_MAX
    // Between FLT_MAX and the threshold the nearest float is still FLT_MAX, as for 3.4028235e38,
    // while 1e39 becomes infinity. The comparison includes equality because a tie goes to the even
    // neighbour, which is the infinite side.
    const float magnitude = std::fabs(v) >= overflow_threshold ? std::numeric_limits<float>::infinity() : FLT_MAX;
    // The magnitude was worked out without the sign, so it is put back here.
    return v < 0 ? -magnitude : magnitude;
}

template <typename Record>
Reader<Record> float32(std::optional<float> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        // Both spellings of a number are accepted, so a factor of 2 need not be written as 2.0.
        if (const auto* f = node.as_floating_point()) {
            record.*member = nearest_float(f->get());
        } else if (const auto* i = node.as_integer()) {
            // Every 64-bit integer lies within the float range, so no overflow check is needed,
            // but large ones lose precision: 16777217 becomes 16777216.
            record.*member = static_cast<float>(i->get());
        } else {
            return expected("a float or an integer", node);
        }
        return std::nullopt;
    };
}

template <typename Record>
Reader<Record> string_list(std::vector<std::string> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* array = node.as_array();
        if (array == nullptr) return expected("an array of strings", node);
        // Collected in a local list and moved over at the end, so a bad element never leaves a
        // half-filled member.
        std::vector<std::string> values;
        for (const auto& element : *array) {
            const auto* value = element.as_string();
            // The element is handed along so that the error points at its own position in the
            // array, not at the start of the array.
            if (value == nullptr) return Fault{expected("a string element", element).why, &element};
            values.push_back(value->get());
        }
        record.*member = std::move(values);
        return std::nullopt;
    };
}

template <typename Record>
Reader<Record> string_map(std::map<std::string, std::string> Record::*member) {
    return [member](const toml::node& node, Record& record) -> std::optional<Fault> {
        const auto* table = node.as_table();
        if (table == nullptr) return expected("a table of strings", node);
        std::map<std::string, std::string> values;
        for (const auto& [name, element] : *table) {
            const auto* value = element.as_string();
            // The entry name goes into the message because the caller knows only the key of the
            // whole table.
            if (value == nullptr)
                return Fault{fmt::format("env entry `{}`: {}", name.str(), expected("a string", element).why),
                             &element};
            // Names cannot collide: the TOML parser rejects a key defined twice.
            values.emplace(std::string(name.str()), value->get());
        }
        record.*member = std::move(values);
        return std::nullopt;
    };
}

// Table entries in the order they appear in the file, so the first fault reported is the first written.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
    // The pairs point into the table, so it must outlive the returned list.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // toml++ iterates a table sorted by key, not in the order written, hence the sort that
    // follows.
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        // The column decides for keys on one line, as in an inline table such as { command = "a",
        // cwd = "b" }.
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// One section, written as a table or as an array read by position in the declared key order.
template <typename Record>
Result<Record> read_section(const toml::node& node, std::string_view section, const std::vector<Field<Record>>& fields,
                            std::size_t required_positions) {
    // Starts with every key unset; keys the file does not mention stay that way and get their
    // defaults in load.
    Record record{};
    const auto fail = [&](const toml::node& value, std::string_view key, const Fault& fault) {
        // The position is that of the faulty element if the reader named one, else that of the
        // whole value.
        const toml::node& where = fault.element != nullptr ? *fault.element : value;
        return Error(
            at(where.source().begin, fmt::format("invalid value for `{}` in [{}]: {}", key, section, fault.why)));
    };
    if (const auto* table = node.as_table()) {
        for (const auto& entry : in_file_order(*table)) {
            const toml::key* key = entry.first;
            const toml::node* value = entry.second;
            // Keys must match exactly, including case.
            const auto field = std::find_if(fields.begin(), fields.end(),
                                            [key](const Field<Record>& f) { return f.key == key->str(); });
            // A misspelt key is an error rather than being ignored, and the position given is that
            // of the key, not its value.
            if (field == fields.end())
                return Error(at(key->source().begin, fmt::format("unknown key `{}` in [{}]", key->str(), section)));
            if (auto fault = field->read(*value, record)) return fail(*value, field->key, *fault);
        }
        return record;
    }
    if (const auto* array = node.as_array()) {
        // Checked before any element is read, so an array that is too short is reported as such
        // even if its elements have wrong types too.
        if (array->size() < required_positions)
            return Error(
                at(node.source().begin, fmt::format("[{}] written as an array needs at least {} elements, found {}",
                                                    section, required_positions, array->size())));
        // For a program, ["python3", ["-m", "app"], "/srv"] fills command, args and cwd, and
        // leaves env and restart_on_crash unset. With 7 elements only the 5 declared positions are
        // read.
        const std::size_t used = std::min(array->size(), fields.size());  // later elements are ignored
        for (std::size_t i = 0; i < used; ++i)
            if (auto fault = fields[i].read((*array)[i], record)) return fail((*array)[i], fields[i].key, *fault);
        return record;
    }
    return Error(
        at(node.source().begin, fmt::format("section [{}]: {}", section, expected("a table or an array", node).why)));
}

template <typename Record>
Status read_into(std::optional<Record>& slot, const toml::node& node, std::string_view section,
                 const std::vector<Field<Record>>& fields, std::size_t required_positions) {
    // The slot is written only after the whole section was read. An empty table still fills it,
    // with a record whose keys are all unset.
    auto record = read_section(node, section, fields, required_positions);
    if (!record) return std::move(record).error();
    slot = std::move(record).value();
    return Ok{};
}

const std::vector<Field<RawInstanceConfig>>& instance_fields() {
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const std::vector<Field<RawInstanceConfig>> fields{{"lock_file", text(&RawInstanceConfig::lock_file)}};
    return fields;
}

const std::vector<Field<RawProgramConfig>>& program_fields() {
    using P = RawProgramConfig;
    // The order is part of the format: it gives the positions of the array form. A new key belongs
    // at the end, since inserting one earlier would shift the meaning of existing arrays. The
    // first three are the ones such an array must contain.
    static const std::vector<Field<P>> fields{{"command", text(&P::command)},
                                              {"args", string_list(&P::args)},
                                              {"cwd", text(&P::cwd)},
                                              {"env", string_map(&P::env)},
                                              {"restart_on_crash", boolean(&P::restart_on_crash)}};
    return fields;
}

const std::vector<Field<RawHealthConfig>>& health_fields() {
    using H = RawHealthConfig;
    // All four positions are required in the array form, because read_raw passes the length of
    // this list as the minimum. A key added here makes shorter arrays invalid.
    static const std::vector<Field<H>> fields{{"required", boolean(&H::required)},
                                              {"startup_timeout_secs", unsigned64(&H::startup_timeout_secs)},
                                              {"poll_interval_ms", unsigned64(&H::poll_interval_ms)},
                                              {"request_timeout_ms", signed32(&H::request_timeout_ms)}};
    return fields;
}

const std::vector<Field<RawRestartConfig>>& restart_fields() {
    using R = RawRestartConfig;
    // backoff_factor is the only key here that may be written as a float; the others accept
    // integers alone.
    static const std::vector<Field<R>> fields{{"initial_delay_ms", unsigned64(&R::initial_delay_ms)},
                                              {"max_delay_ms", unsigned64(&R::max_delay_ms)},
                                              {"backoff_factor", float32(&R::backoff_factor)},
                                              {"max_restarts_in_window", unsigned64(&R::max_restarts_in_window)},
                                              {"window_secs", unsigned64(&R::window_secs)}};
    return fields;
}

const std::vector<Field<RawMonitorConfig>>& monitor_fields() {
    static const std::vector<Field<RawMonitorConfig>> fields{
        {"loop_interval_ms", unsigned64(&RawMonitorConfig::loop_interval_ms)}};
    return fields;
}

const std::vector<Field<RawLoggingConfig>>& logging_fields() {
    using L = RawLoggingConfig;
    // Both are plain text at this stage; tokens and the folder of child_log_dir are resolved later
    // by load.
    static const std::vector<Field<L>> fields{{"level", text(&L::level)}, {"child_log_dir", text(&L::child_log_dir)}};
    return fields;
}

// A program array may stop after `cwd`; every other section array needs all of its positions.
constexpr std::size_t kProgramRequiredPositions = 3;

}  // namespace

// Missing sections are no error here. Which ones are required is decided by load, after an overlay
// had its chance to add them, so an overlay may contain a single section.
Result<RawConfig> read_raw(std::string_view document) {
    toml::table root;
    // toml++ reports syntax errors by throwing. They are turned into the same Error with a
    // position that the mapping faults use, so callers handle one kind of failure.
    try {
        root = toml::parse(document);
    } catch (const toml::parse_error& error) {
        return Error(at(error.source().begin, error.description()));
    }
    RawConfig raw;
    // root stays alive until the function returns, which keeps these pointers and the name views
    // valid throughout the loop.
    for (const auto& [key, node] : in_file_order(root)) {
        const std::string_view name = key->str();
        // Each branch sets this or returns, and the check after the chain handles all sections in
        // one place.
        Status status = Ok{};
        if (name == "instance")
            status = read_into(raw.instance, *node, name, instance_fields(), instance_fields().size());
        else if (name == "backend")
            status = read_into(raw.backend, *node, name, program_fields(), kProgramRequiredPositions);
        else if (name == "frontend")
            status = read_into(raw.frontend, *node, name, program_fields(), kProgramRequiredPositions);
        else if (name == "health") status = read_into(raw.health, *node, name, health_fields(), health_fields().size());
        else if (name == "restart")
            status = read_into(raw.restart, *node, name, restart_fields(), restart_fields().size());
        else if (name == "monitor")
            status = read_into(raw.monitor, *node, name, monitor_fields(), monitor_fields().size());
        else if (name == "logging")
            status = read_into(raw.logging, *node, name, logging_fields(), logging_fields().size());
        else return Error(at(key->source().begin, fmt::format("unknown section `{}`", name)));
        // Reading stops at the first bad section in file order; what was mapped before it is
        // discarded with raw.
        if (!status) return std::move(status).error();
    }
    return raw;
}

}  // namespace QuillonDesk::config
