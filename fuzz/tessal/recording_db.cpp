// The three readers of a recording database (whole load, summary, poller) on a database file image.
#include <cmath>
#include <limits>

#include "io/db/load.hpp"
#include "io/db/poller.hpp"
#include "io/db/summary.hpp"
#include "support.hpp"
#include "unicode.hpp"

namespace {

bool utf8(std::string_view text) { return !tessal::first_invalid_utf8(text); }

// SQLite's own messages may quote bytes of a damaged schema as they are (the binding decodes messages
// with replacement); the readers' own texts escape what is not text.
void check_error(const tessal::CoreError& error) {
    fuzz::require(error.is<tessal::CoreError::Sqlite>() || utf8(error.message()), "the message is UTF-8");
}

void check_recording(const tessal::Recording& recording) {
    // The layout checks run in order, because the later ones divide by the channel count.
    for (const auto& [id, device] : recording) {
        fuzz::require(id == device.id && utf8(id), "a device is stored under its id");
        fuzz::require(!device.channels.empty(), "a signal device has a channel");
        // An empty channel list would make this modulo and the division below a division by zero,
        // which is why the channel check comes first.
        fuzz::require(device.data.size() % device.channels.size() == 0, "whole sample columns");
        const std::size_t n_samples = device.data.size() / device.channels.size();
        // With 2 channels, 10 values make 5 columns, so exactly 5 time stamps are required. The
        // null test must precede the size test.
        fuzz::require(device.time && device.time->size() == n_samples, "one time stamp per column");
        for (const auto& c : device.channels) fuzz::require(utf8(c.name) && utf8(c.kind) && utf8(c.unit), "UTF-8");
        for (const auto& a : device.annotations) fuzz::require(utf8(a.description), "UTF-8 descriptions");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One folder serves all runs of the process, and each run overwrites the same file name in it.
    static const fuzz::ScratchDir dir;
    dir.write("rec.db", fuzz::as_text(data, size));
    const std::string path = (dir.path() / "rec.db").string();

    if (auto recording = tessal::db::load_db_recording(path)) check_recording(*recording);
    else check_error(recording.error());

    // This fixed pair is polled even when the summary fails, so the poller also meets an id that
    // the file need not contain.
    std::vector<std::pair<std::string, std::size_t>> devices{{"eeg", 2}};
    if (auto summary = tessal::db::read_db_summary(path)) {
        for (const auto& device : *summary) {
            fuzz::require(utf8(device.id) && utf8(device.model), "UTF-8 summary");
            // A device listed by the summary is polled with its own channel count. If it is also
            // named "eeg", both entries are polled.
            devices.emplace_back(device.id, device.channels.size());
        }
    } else {
        check_error(summary.error());
    }

    if (auto poller = tessal::db::DatabasePoller::open(path)) {
        for (const auto& [id, n_channels] : devices) {
            for (double after : {-std::numeric_limits<double>::infinity(), 0.0}) {
                auto samples = poller->poll_samples(id, n_channels, after);
                if (!samples) {
                    // Three outcomes are told apart here: an error, a success without samples,
                    // which needs no check, and a success with samples.
                    check_error(samples.error());
                } else if (*samples) {
                    fuzz::require((*samples)->time.size() == (*samples)->n_samples, "one time stamp per sample");
                    // The width is the requested channel count: 3 samples of 2 channels must give
                    // 6 values.
                    fuzz::require((*samples)->data.size() == (*samples)->n_samples * n_channels, "whole columns");
                }
            }
        }
        if (auto markers = poller->poll_markers(-std::numeric_limits<double>::infinity())) {
            for (const auto& m : markers->markers) fuzz::require(utf8(m.description), "UTF-8 markers");
        } else {
            check_error(markers.error());
        }
    } else {
        check_error(poller.error());
    }
    // The poller is already destroyed here. SQLite ties these side files to the database by name,
    // so one left behind could be applied to the next input and make its result depend on this
    // run.
    for (const char* leftover : {"rec.db-journal", "rec.db-wal", "rec.db-shm"}) dir.remove(leftover);
    return 0;
}
