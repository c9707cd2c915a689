// The whole FIF reader on any byte buffer: a clean Fiff error with a UTF-8 text, or one device whose samples
// fill whole channel rows with a time stamp per column when there are any, come from the bytes present and
// read the same a second time.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "io/fif.hpp"
#include "support.hpp"
#include "unicode.hpp"

namespace {

using namespace tessal;

bool utf8(std::string_view text) { return !first_invalid_utf8(text); }

// A source that cannot tell its size, as a pipe cannot.
class SizelessSource final : public bytes::Source {
public:
    explicit SizelessSource(bytes::Source& inner) : inner_(inner) {}
    bytes::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        return inner_.read_at(offset, out);
    }
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    bool seekable() const override { return true; }

private:
    bytes::Source& inner_;
};

bool known_kind(std::string_view kind) {
    for (std::string_view k :
         {"MEG", "EEG", "STIM", "MCG", "EOG", "REF_MEG", "EMG", "ECG", "MISC", "RESP", "UNKNOWN"}) {
        if (kind == k) return true;
    }
    return false;
}

void check_device(const Device& device, std::size_t input_size) {
    fuzz::require(device.id == "default", "one device");
    if (device.channels.empty()) {
        fuzz::require(device.data.empty() && (!device.time || device.time->empty()), "no samples without channels");
    } else {
        fuzz::require(device.data.size() % device.channels.size() == 0, "samples fill whole channel rows");
        fuzz::require(!device.time || device.time->size() == device.data.size() / device.channels.size(),
                      "a time stamp per sample column");
    }
    // Every sample takes at least two bytes of a buffer, and a buffer's bytes are read once.
    fuzz::require(device.data.size() <= input_size / 2, "samples come from the bytes present");
    for (const Channel& c : device.channels) {
        fuzz::require(utf8(c.name) && (c.name.empty() || c.name.back() != '\0'), "a UTF-8 name");
        fuzz::require(known_kind(c.kind) && c.unit == "V", "a kind of the table, in volts");
        if (c.pos) {
            const auto& p = *c.pos;
            fuzz::require(!std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2]), "no NaN in a position");
            fuzz::require(p[0] != 0.0 || p[1] != 0.0 || p[2] != 0.0, "no position at the origin");
        }
    }
    // An annotation takes at least four bytes of an onset tag, an event twelve bytes of an event list.
    fuzz::require(device.annotations.size() <= input_size / 4 + input_size / 12,
                  "annotations come from the bytes present");
    for (const Annotation& a : device.annotations) {
        fuzz::require(utf8(a.description) && !a.description.empty(), "a UTF-8 description");
    }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void check_same(const Device& a, const Device& b) {
    fuzz::require(same_bits(a.srate, b.srate) && a.channels.size() == b.channels.size() &&
                      a.data.size() == b.data.size() && a.annotations.size() == b.annotations.size(),
                  "a second reading gives the same recording");
    for (std::size_t i = 0; i < a.data.size(); ++i) fuzz::require(same_bits(a.data[i], b.data[i]), "same samples");
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        fuzz::require(a.channels[i].name == b.channels[i].name, "same names");
    }
}

// Decoding runs on the pool from four buffers up: two workers keep that path without taking the machine.
const bool kFewWorkers = ::setenv("TESSAL_NUM_THREADS", "2", 0) == 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kFewWorkers;
    bytes::MemorySource source(fuzz::as_bytes(data, size));
    auto recording = fif::read_fif_source(source);
    if (!recording) {
        fuzz::require(recording.error().is<CoreError::Fiff>(), "a FIF file fails with a Fiff error");
        fuzz::require(utf8(recording.error().message()), "the message is UTF-8");
    } else {
        fuzz::require(recording->size() == 1 && recording->find("default") != nullptr, "one device, \"default\"");
        const Device& device = *recording->find("default");
        check_device(device, size);
        auto again = fif::read_fif_source(source);
        fuzz::require(again.has_value(), "a second reading succeeds");
        check_same(device, *again->find("default"));
    }

    SizelessSource sizeless(source);
    auto refused = fif::read_fif_source(sizeless);
    fuzz::require(!refused && refused.error().is<CoreError::Fiff>() &&
                      refused.error().message() == "FIFF parse error: The size of the file cannot be read",
                  "a source of unknown size is refused");
    return 0;
}
