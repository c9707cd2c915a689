// Reading recording databases: the whole recording (load_db) and the per-device summary (read_summary).

#include "binding/recording_dict.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "io/db/load.hpp"
#include "io/db/summary.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

Ref text(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

Ref optional_float(const std::optional<double>& value) {
    return value ? new_float(*value) : Ref::borrow(Py_None);
}

Ref text_list(const std::vector<std::string>& items) {
    Ref list = check(PyList_New(0));
    for (const std::string& item : items) {
        if (PyList_Append(list.get(), text(item).get()) != 0) rethrow_python();
    }
    return list;
}

void set(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) != 0) rethrow_python();
}

Ref summary_dict(const db::DeviceSummary& s) {
    Ref dict = check(PyDict_New());
    set(dict.get(), "id", text(s.id));
    set(dict.get(), "model", text(s.model));
    set(dict.get(), "srate", new_float(s.srate));
    set(dict.get(), "channels", text_list(s.channels));
    set(dict.get(), "channel_types", text_list(s.channel_types));
    set(dict.get(), "channel_units", text_list(s.channel_units));
    set(dict.get(), "first_ts", optional_float(s.first_ts));
    set(dict.get(), "last_ts", optional_float(s.last_ts));
    set(dict.get(), "duration_secs", optional_float(db::duration_secs(s)));
    return dict;
}

constexpr auto kLoadDbArgs = arg_spec("load_db()", 1, "path");
PyObject* load_db(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kLoadDbArgs, args, kwargs);
    const std::string path = a.str(0);
    auto recording = without_gil([&] { return db::load_db_recording(path); });
    return recording_to_dict(unwrap(std::move(recording), Family::Io)).release();
}

constexpr auto kReadSummaryArgs = arg_spec("read_summary()", 1, "path");
PyObject* read_summary(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a(kReadSummaryArgs, args, kwargs);
    const std::string path = a.str(0);
    auto summaries = unwrap(without_gil([&] { return db::read_db_summary(path); }), Family::Io);
    Ref list = check(PyList_New(0));
    for (const db::DeviceSummary& s : summaries) {
        if (PyList_Append(list.get(), summary_dict(s).get()) != 0) rethrow_python();
    }
    return list.release();
}

}  // namespace

PyMethodDef load_db_def = function_def<load_db>("load_db", "load_db(path)\n--\n\n");

PyMethodDef read_summary_def = function_def<read_summary>("read_summary",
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
