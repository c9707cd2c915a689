// Reading recording databases: the whole recording (load_db) and the per-device summary (read_summary).

#include "binding/recording_dict.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "io/db/load.hpp"
#include "io/db/summary.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Maps an absent value to None, so that a caller can tell it from a real 0.0.
Ref optional_float(const std::optional<double>& value) { return value ? new_float(*value) : none(); }

// The keys appear in Python in the order of these calls. The three channel lists are built
// separately; nothing here checks that they have equal lengths.
Ref summary_dict(const db::DeviceSummary& s) {
    Ref dict = new_dict();
    set_item(dict, "id", new_str(s.id));
    set_item(dict, "model", new_str(s.model));
    set_item(dict, "srate", new_float(s.srate));
    set_item(dict, "channels", str_list(s.channels));
    set_item(dict, "channel_types", str_list(s.channel_types));
    set_item(dict, "channel_units", str_list(s.channel_units));
    set_item(dict, "first_ts", optional_float(s.first_ts));
    set_item(dict, "last_ts", optional_float(s.last_ts));
    // Derived by the core from the summary and possibly absent itself, in which case the key is
    // still there with None.
    set_item(dict, "duration_secs", optional_float(db::duration_secs(s)));
    return dict;
}

constexpr auto kLoadDbArgs = arg_spec("load_db()", 1, "path");
PyObject* load_db(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kLoadDbArgs, args, kwargs);
    // The path is held as a C++ string, so the work below needs no Python object while the lock is
    // released.
    const std::string path = a.str(0);
    // Only the reading runs without the lock. The outcome is kept as a Result, since both raising
    // its error and building the dictionary need the lock back.
    auto recording = without_gil([&] { return db::load_db_recording(path); });
    // A failed read becomes an OSError here, before any dictionary exists. On success the
    // recording is moved all the way through, which lets its vectors reach NumPy without a copy.
    return recording_to_dict(unwrap(std::move(recording), Family::Io)).release();
}

constexpr auto kReadSummaryArgs = arg_spec("read_summary()", 1, "path");
PyObject* read_summary(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kReadSummaryArgs, args, kwargs);
    const std::string path = a.str(0);
    // unwrap returns by value, so summaries owns the list that the loop below walks over.
    auto summaries = unwrap(without_gil([&] { return db::read_db_summary(path); }), Family::Io);
    Ref list = new_list();
    // The list keeps the order in which the core returned the devices. If one dictionary fails,
    // the exception releases list along with the entries added so far.
    for (const db::DeviceSummary& s : summaries) {
        append(list, summary_dict(s));
    }
    return list.release();
}

}  // namespace

PyMethodDef load_db_def = function_def<load_db>("load_db", "load_db(path)\n--\n\n");

// The key names in this text repeat those of summary_dict and must follow any change there.
PyMethodDef read_summary_def =
    function_def<read_summary>("read_summary",
                               "read_summary(path)\n--\n\n"
                               "Read lightweight per-device metadata from a recording DB WITHOUT loading\n"
                               "any sample data (only the `meta_*` tables and each device's first/last\n"
                               "timestamp row). Cheap on a live multi-GB recording, unlike `load_db`.\n"
                               "\n"
                               "Parameters\n"
                               "----------\n"
                               "path : str\n"
                               "    Path to the SQLite recording (opened read-only; safe on a live WAL DB).\n"
                               "\n"
                               "Returns\n"
                               "-------\n"
                               "list of dict\n"
                               "    One dict per data device (marker streams with sf <= 0 are excluded):\n"
                               "    ``{\"id\", \"model\", \"srate\", \"channels\", \"channel_types\",\n"
                               "    \"channel_units\", \"first_ts\", \"last_ts\", \"duration_secs\"}``.");

}  // namespace tessal::bindings
