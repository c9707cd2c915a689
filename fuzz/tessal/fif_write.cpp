// The FIF writer and reader in a round trip: a device made from the input (up to four channels, names of
// any bytes, positions and samples of any bits) is written, and read back as the writer's layout promises:
// names cut within 15 bytes, rate, positions and samples rounded to 32-bit floats, kind EEG, unit V.
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "io/fif.hpp"
#include "support.hpp"
#include "tag.hpp"
#include "unicode.hpp"

namespace {

using namespace tessal;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Past the end it keeps giving zeros, so even an empty input makes a complete device.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Takes the first byte as the highest, so any bit pattern can occur, including NaN, infinity
    // and -0.0.
    double f64() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
        return std::bit_cast<double>(bits);
    }
    // Stops at the end of the input instead of padding with zeros, so the text can be shorter than
    // asked.
    std::string text(std::size_t n) {
        std::string out;
        while (out.size() < n && at_ < size_) out.push_back(static_cast<char>(data_[at_++]));
        return out;
    }
    std::size_t left() const { return size_ - at_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

double as_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// NaNs match whatever their payload, which a conversion to 32 bits can't keep. Other values are
// compared by bits, so a lost sign of zero is noticed.
bool same_value(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void check_cut(std::string_view name, std::string_view cut) {
    fuzz::require(cut.size() <= 15 && name.substr(0, cut.size()) == cut, "a cut name is a prefix of 15 bytes at most");
    // For an uncut name, or one that isn't valid UTF-8, the length and prefix tests above are all
    // that is required.
    if (cut.size() == name.size() || first_invalid_utf8(name)) return;
    // Of valid text, whole characters only, as many as fit.
    fuzz::require(!first_invalid_utf8(cut), "a valid name is cut between characters");
    // Skips continuation bytes to find where the first dropped character ends. For 14 ASCII
    // letters and a two-byte character, the cut is 14 and next goes from 15 to 16, so dropping it
    // was right.
    std::size_t next = cut.size() + 1;
    while (next < name.size() && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
    fuzz::require(next > 15, "the next character would not fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir dir;
    Input in(data, size);
    // One byte sets both the channel count and the use of positions: 0x83 is 131, so 131 % 5 = 1
    // channel, and its top bit turns positions on.
    const std::uint8_t shape = in.byte();
    const std::size_t n_channels = shape % 5;
    const bool positions = (shape & 0x80) != 0;

    Device device;
    device.id = "default";
    device.srate = in.f64();
    for (std::size_t c = 0; c < n_channels; ++c) {
        // Lengths go up to 23, so names both within and beyond the 15-byte limit occur.
        const std::size_t name_bytes = in.byte() % 24;
        Channel channel{in.text(name_bytes), "eeg", "V", std::nullopt};
        // Braces evaluate from left to right, so the three coordinates take their bytes from the
        // input in order.
        if (positions) channel.pos = std::array<double, 3>{in.f64(), in.f64(), in.f64()};
        device.channels.push_back(std::move(channel));
    }
    // Only whole rows are made: 50 bytes left for 2 channels give 50 / 8 / 2 = 3 samples each. The
    // test for 0 channels prevents a division by zero.
    const std::size_t n_samples = n_channels == 0 ? 0 : in.left() / 8 / n_channels;
    for (std::size_t i = 0; i < n_channels * n_samples; ++i) device.data.push_back(in.f64());

    const std::string path = (dir.path() / "round-trip.fif").string();
    auto written = fif::write_fif_file(path, device);
    fuzz::require(written.has_value(), "a small device is written");
    std::error_code ec;
    // With 2 channels of 3 samples this is 252 + 224 + 24 = 500. If the size can't be read,
    // file_size returns the largest value, so the test fails without a look at ec.
    fuzz::require(std::filesystem::file_size(path, ec) == 252 + 112 * n_channels + 4 * n_channels * n_samples,
                  "the writer's layout: its tags, one record per channel, four bytes per sample");

    auto read = fif::read_fif(path);
    fuzz::require(read.has_value(), "what the writer writes, the reader reads");
    const Device& back = *read->find("default");
    fuzz::require(same_value(back.srate, as_f32(device.srate)), "the rate as a 32-bit float");
    fuzz::require(back.channels.size() == n_channels && back.data.size() == device.data.size() &&
                      back.annotations.empty() && !back.time,
                  "the same channels and samples, nothing more");
    for (std::size_t c = 0; c < n_channels; ++c) {
        const Channel& sent = device.channels[c];
        const Channel& got = back.channels[c];
        const std::string_view cut = fif::fif_channel_name(sent.name);
        check_cut(sent.name, cut);
        // The expected name goes through the reader's own text decoding, because invalid bytes and
        // trailing NULs don't come back as they were sent.
        fuzz::require(got.name == fiff::tag_string(std::as_bytes(std::span(cut.data(), cut.size()))),
                      "the name cut, as a record's text");
        fuzz::require(got.kind == "EEG" && got.unit == "V", "EEG in volts");
        std::optional<std::array<double, 3>> expected;
        if (sent.pos) {
            // Rounding must come before the origin test: a coordinate of 1e-60 becomes 0 as a
            // 32-bit float, so a position can reach the origin only by being written.
            const std::array<double, 3> p{as_f32((*sent.pos)[0]), as_f32((*sent.pos)[1]), as_f32((*sent.pos)[2])};
            const bool any_nan = std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
            // -0.0 equals 0.0 here, so the signs of the zeros don't matter.
            const bool origin = p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0;
            if (!any_nan && !origin) expected = p;
        }
        fuzz::require(got.pos.has_value() == expected.has_value(), "a position unless at the origin or NaN");
        if (expected) {
            for (int i = 0; i < 3; ++i) fuzz::require(same_value((*got.pos)[i], (*expected)[i]), "a 32-bit position");
        }
    }
    // The same index on both sides also shows that the order of channels and samples survives the
    // round trip.
    for (std::size_t i = 0; i < device.data.size(); ++i) {
        fuzz::require(same_value(back.data[i], as_f32(device.data[i])), "samples as 32-bit floats");
    }
    return 0;
}
