// DatabasePoller: follows a recording database that another program is still writing. Bound to the
// thread that created it; every method keeps the interpreter lock.

#include "binding/classes.hpp"
#include "binding/toolkit.hpp"
#include "bindings.hpp"
#include "io/db/poller.hpp"

namespace tessal::bindings {
namespace {

using namespace py;

// Declared ahead of its definition to break a cycle: the Poller alias needs the spec as a template
// argument, while the spec points to methods that are written in terms of Poller.
extern const ClassSpec poller_spec;
using Poller = PyClass<db::DatabasePoller, poller_spec>;

constexpr auto kNewArgs = arg_spec("DatabasePoller.__new__()", 1, "path");
PyObject* poller_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    Args a(kNewArgs, args, kwargs);
    const std::string path = a.str(0);
    // The database is opened before any Python object exists, so a failed open raises an error of
    // the Io family and leaves no half-built poller behind.
    return Poller::create(unwrap(db::DatabasePoller::open(path), Family::Io)).release();
}

PyObject* has_marker_streams(PyObject* self) {
    // Every method makes this check first, before it parses arguments or borrows the poller.
    Poller::check_thread(self);
    // The borrow lasts as long as this local variable, so it must stay a named object until the
    // call on the poller is done.
    auto poller = Poller::borrow_shared(self);
    return new_bool(poller->has_marker_streams()).release();
}

constexpr auto kPollSamplesArgs =
    arg_spec("DatabasePoller.poll_samples()", 3, "device_id", "n_channels", "last_local_clock");
PyObject* poll_samples(PyObject* self, PyObject* args, PyObject* kwargs) {
    Poller::check_thread(self);
    Args a(kPollSamplesArgs, args, kwargs);
    const std::string device_id = a.str(0);
    const std::uint64_t n_channels = a.u64(1);
    const double last_local_clock = a.f64(2);
    // Polling samples takes the poller exclusively, while the two other methods share it. The
    // borrow comes after the arguments are read, so a bad argument raises before the poller is
    // held.
    auto poller = Poller::borrow_exclusive(self);
    auto polled = unwrap(poller->poll_samples(device_id, n_channels, last_local_clock), Family::Io);
    // There are two layers here: unwrap has already raised if the read failed, so an empty value
    // at this point means only that there are no new rows, which Python sees as None.
    if (!polled) return none().release();
    Ref dict = new_dict();
    // The shape combines the caller's channel count with the polled sample count: 4 channels and
    // 250 new samples give (4, 250), next to 250 entries in "time".
    set_item(dict, "data",
             matrix_result(std::move(polled->data), static_cast<std::size_t>(n_channels), polled->n_samples));
    set_item(dict, "time", array_from_buffer(std::move(polled->time)));
    // The caller passes this value back as last_local_clock in the next poll, which then continues
    // after the rows delivered here.
    set_item(dict, "max_local_clock", new_float(polled->max_local_clock));
    return dict.release();
}

Ref marker_dict(const db::Marker& m) {
    Ref dict = new_dict();
    set_item(dict, "source_device", new_str(m.source_device));
    set_item(dict, "local_clock", new_float(m.local_clock));
    set_item(dict, "onset", new_float(m.onset));
    set_item(dict, "duration", new_float(m.duration));
    set_item(dict, "description", new_str(m.description));
    return dict;
}

constexpr auto kPollMarkersArgs = arg_spec("DatabasePoller.poll_markers()", 1, "last_local_clock");
PyObject* poll_markers(PyObject* self, PyObject* args, PyObject* kwargs) {
    Poller::check_thread(self);
    Args a(kPollMarkersArgs, args, kwargs);
    const double last_local_clock = a.f64(0);
    auto poller = Poller::borrow_shared(self);
    // Unlike poll_samples, this never answers None: without new markers the caller gets a dict
    // with an empty list and the clock value the poll reported.
    auto polled = unwrap(poller->poll_markers(last_local_clock), Family::Io);
    Ref markers = new_list();
    for (const db::Marker& m : polled.markers) {
        append(markers, marker_dict(m));
    }
    Ref dict = new_dict();
    set_item(dict, "markers", markers);
    set_item(dict, "max_local_clock", new_float(polled.max_local_clock));
    return dict.release();
}

// The entry of null pointers at the end is required, since CPython walks a method table until it
// meets a null name.
PyMethodDef poller_methods[] = {
    noargs_def<has_marker_streams>("has_marker_streams", "has_marker_streams($self)\n--\n\n"),
    function_def<poll_samples>("poll_samples",
                               "poll_samples($self, device_id, n_channels, last_local_clock)\n--\n\n"
                               "Polls incremental samples since `last_local_clock`. Returns a dict\n"
                               "{\"data\": array (n_channels, n_samples), \"time\": array (n_samples,),\n"
                               "\"max_local_clock\": float}, or None when no new rows are present."),
    function_def<poll_markers>("poll_markers",
                               "poll_markers($self, last_local_clock)\n--\n\n"
                               "Polls incremental marker events since `last_local_clock`. Returns\n"
                               "a dict {\"markers\": list of dicts, \"max_local_clock\": float}."),
    {nullptr, nullptr, 0, nullptr},
};

// The values are matched to the fields of ClassSpec by position, so their order must follow that
// type.
const ClassSpec poller_spec = {
    "builtins.DatabasePoller", "DatabasePoller(path)\n--\n\n", entry_new<poller_new>, poller_methods, nullptr,
    "tessal::PyDatabasePoller"};

}  // namespace

// The module's table stores this function and not the type itself, so the type is asked for while
// the module is being created and not during static initialisation.
PyTypeObject* database_poller_type_object() { return Poller::type(); }

}  // namespace tessal::bindings
