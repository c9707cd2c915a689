// The whole BDF reader on any byte buffer, as a file of known size and as a stream: a clean error of the
// reader's variants, or one device of ns rows of num_records x spr samples, decoded as the header scales
// them, whose events are the runs of the status channel's codes; the stream reads what the file reads.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "io/bdf.hpp"
#include "support.hpp"
#include "unicode.hpp"

namespace {

using namespace tessal;
using Bytes = std::span<const std::byte>;

// The bytes as a pipe gives them: no size, and no going back.
class StreamSource final : public bytes::Source {
public:
    explicit StreamSource(Bytes bytes) : memory_(bytes) {}
    // Refuses any offset before the end of the last successful read. After 256 bytes from 0, a
    // read at 256 or further on is passed to the memory source, and one at 255 fails with ESPIPE.
    bytes::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override {
        if (offset < consumed_) return Unexpected(bytes::IoFailure{ESPIPE});
        auto n = memory_.read_at(offset, out);
        // Counts the bytes actually delivered, so a short read can be continued where it stopped.
        // A failed read leaves the position alone.
        if (n) consumed_ = offset + *n;
        return n;
    }
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    bool seekable() const override { return false; }

private:
    bytes::MemorySource memory_;
    std::uint64_t consumed_ = 0;
};

// Unlike ==, this takes a NaN as equal to the same NaN and tells 0.0 from -0.0.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Does no bounds check: `at + width` must lie within the input. The callers run after a successful
// load, when the header has been read in full.
std::string field(Bytes input, std::size_t at, std::size_t width) {
    std::string text(reinterpret_cast<const char*>(input.data() + at), width);
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return {};
    // The second search cannot fail, as the first has found a character. For "  12 " the ends are
    // 2 and 3, which gives "12".
    return text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1);
}

// Usable just for files the reader has accepted: a field that does not parse aborts the run,
// because the load should have failed on it.
std::uint64_t int_field(Bytes input, std::size_t at, std::size_t width) {
    auto value = bdf::parse_int_field(field(input, at, width));
    fuzz::require(value.has_value(), "a loaded file's integer fields parse");
    return *value;
}

double float_field(Bytes input, std::size_t at) {
    auto value = bdf::parse_float_field(field(input, at, 8));
    fuzz::require(value.has_value(), "a loaded file's float fields parse");
    return *value;
}

// `stream` admits one more I/O message, that of a stream asked to go back. The same message from
// the in-memory file would be a broken property.
void check_error(const CoreError& error, bool stream) {
    fuzz::require(error.is<CoreError::Io>() || error.is<CoreError::InvalidParameter>() ||
                      error.is<CoreError::InvalidChannelCount>(),
                  "a BDF file fails with Io, InvalidParameter or InvalidChannelCount");
    if (error.is<CoreError::Io>()) {
        const std::string m = error.message();
        fuzz::require(
            m == "IO error: failed to fill whole buffer" || (stream && m == "IO error: " + os_error_text(ESPIPE)),
            "a read fails only at the end of the bytes, or a stream going back");
    }
    if (error.is<CoreError::InvalidChannelCount>()) {
        fuzz::require(std::get<CoreError::InvalidChannelCount>(error.variant()).count == 0, "only 0 channels");
    }
    fuzz::require(!first_invalid_utf8(error.message()), "the message is UTF-8");
}

// The loaded device against its header and records, read here field by field.
void check_device(const Device& device, Bytes input) {
    const std::size_t ns = int_field(input, 252, 4);
    // The signals' part of the header starts here and is stored by field, not by signal: all
    // labels, then all transducer texts, and so on. Signal s of a field of width w lies s * w
    // bytes into that field's block.
    const std::size_t signals = 256;
    // The signals that hold samples: BDF+ annotation signals hold text and are left out.
    std::vector<std::size_t> kept;
    for (std::size_t s = 0; s < ns; ++s) {
        const std::string label = field(input, signals + 16 * s, 16);
        if (label != "BDF Annotations" && label != "EDF Annotations") kept.push_back(s);
    }
    fuzz::require(ns > 0 && device.channels.size() == kept.size() && device.id == "default" && !device.time,
                  "a channel for each signal that holds samples");
    // The sample count follows 216 bytes of other fields per signal, so with 2 signals it is at
    // 256 + 432 = 688. The first signal's count serves as the count for all of them.
    const std::size_t spr = int_field(input, signals + ns * (16 + 80 + 8 + 4 * 8 + 80), 8);
    const std::uint64_t header_bytes = int_field(input, 184, 8), num_records = int_field(input, 236, 8);
    const std::size_t n = num_records * spr;
    fuzz::require(device.data.size() == kept.size() * n, "a row of num_records x spr samples per channel");
    // The bound is loose when annotation signals are left out, since their bytes are in the file
    // but not in the data.
    fuzz::require(device.data.size() <= input.size() / 3, "three bytes of the file per sample");
    fuzz::require(same_bits(device.srate, static_cast<double>(spr) / float_field(input, 244)),
                  "srate = spr / duration");

    std::optional<std::size_t> status;  // the status channel's signal
    for (std::size_t c = 0; c < kept.size(); ++c) {
        // `c` counts the device's rows and `sig` the file's signals. They part once an annotation
        // signal is left out: with signals 0 and 2 kept, row 1 is signal 2.
        const std::size_t sig = kept[c];
        const Channel& channel = device.channels[c];
        fuzz::require(channel.name == field(input, signals + 16 * sig, 16), "the label, trimmed");
        fuzz::require(channel.unit == field(input, signals + ns * 96 + 8 * sig, 8), "the dimension, trimmed");
        // Folds a copy, so the match ignores case and finds the word anywhere in the label:
        // "Status" and "my status 2" are both stim.
        std::string upper = channel.name;
        for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        const bool stim = upper.find("STATUS") != std::string::npos;
        fuzz::require(channel.kind == (stim ? "stim" : "eeg") && !channel.pos, "stim or eeg, no position");
        // The first match wins. The signal's number is stored, not the row, because the codes are
        // read from the file's bytes below.
        if (stim && !status) status = sig;

        const std::size_t fields = signals + ns * 104;
        // Four blocks of 8-byte fields follow one another. With 2 signals, signal 1 has pmin at
        // 472, pmax at 488, dmin at 504 and dmax at 520.
        const double pmin = float_field(input, fields + 8 * sig), pmax = float_field(input, fields + 8 * (ns + sig));
        const double dmin = float_field(input, fields + 8 * (2 * ns + sig));
        const double dmax = float_field(input, fields + 8 * (3 * ns + sig));
        const double range = dmax - dmin;
        // Equal digital limits would divide by zero, so the gain is then 1. Otherwise pmin 0, pmax
        // 20, dmin -5 and dmax 5 give gain 2 and offset 10, and a raw 3 becomes 16.
        const double gain = range == 0.0 ? 1.0 : (pmax - pmin) / range;
        const double offset = pmin - dmin * gain;
        // The first and the last record.
        for (std::uint64_t r : {std::uint64_t{0}, num_records - 1}) {
            // Without records, `num_records - 1` has wrapped to the largest value, so the loop
            // must stop before using it.
            if (num_records == 0) break;
            // Samples a few places per record to stay fast: 2048 samples give steps of 292. Below
            // 7 samples the division gives 0, and the maximum keeps the loop moving.
            for (std::size_t s = 0; s < spr; s += std::max<std::size_t>(1, spr / 7)) {
                // A record holds the samples of signal 0, then of signal 1, and so on, annotation
                // signals included, hence `ns` and `sig`. With 2 signals of 4 samples, sample 2 of
                // signal 1 in record 1 starts (2 + 1) * 4 * 3 + 6 = 42 bytes into the data.
                const std::byte* p = input.data() + header_bytes + (r * ns + sig) * spr * 3 + 3 * s;
                std::int32_t raw = std::to_integer<std::int32_t>(p[0]) | (std::to_integer<std::int32_t>(p[1]) << 8) |
                                   (std::to_integer<std::int32_t>(p[2]) << 16);
                // Extends the sign of a 24-bit number: FF FF FF is 16777215 and becomes -1.
                if (raw >= 0x800000) raw -= 0x1000000;
                // The result is compared bit by bit, so the order of operations matters:
                // rearranging the formula could change the last bit.
                const double expected = static_cast<double>(raw) * gain + offset;
                fuzz::require(same_bits(device.data[c * n + r * spr + s], expected),
                              "a sample as the header scales it");
            }
        }
    }

    // Written as !(srate > 0.0) so that a NaN rate counts as unusable too.
    if (!status || !(device.srate > 0.0) || !std::isfinite(device.srate)) {
        fuzz::require(device.annotations.empty(), "events only from a status channel and a usable rate");
        return;
    }
    std::vector<std::uint16_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // `i` runs over all records, so it is split into record and sample; `spr` is not 0 here,
        // or `n` would be 0. The third byte is left out: 05 01 7F gives the code 0x0105, or 261.
        const std::byte* p = input.data() + header_bytes + ((i / spr) * ns + *status) * spr * 3 + 3 * (i % spr);
        codes[i] = static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
    }
    std::vector<std::uint16_t> expanded(n, 0);
    for (const Annotation& a : device.annotations) {
        // Seconds times rate may land just beside the whole index, and a plain cast would then cut
        // it to the one before.
        const auto start = static_cast<std::size_t>(std::llround(a.onset * device.srate));
        const auto length = static_cast<std::size_t>(std::llround(a.duration * device.srate));
        // Keeps the writes below inside `expanded`.
        fuzz::require(length >= 1 && start + length <= n, "an event within the samples");
        for (std::size_t i = start; i < start + length; ++i)
            expanded[i] = static_cast<std::uint16_t>(std::stoul(a.description));
    }
    fuzz::require(expanded == codes, "the events are the runs of the status codes");
}

void check_same(const Device& a, const Device& b) {
    // The sizes must agree before the loops, which index `b` by the sizes of `a`.
    fuzz::require(a.data.size() == b.data.size() && a.channels.size() == b.channels.size() &&
                      a.annotations.size() == b.annotations.size() && same_bits(a.srate, b.srate),
                  "the stream reads what the file reads");
    for (std::size_t i = 0; i < a.data.size(); ++i) fuzz::require(same_bits(a.data[i], b.data[i]), "same samples");
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        fuzz::require(a.channels[i].name == b.channels[i].name && a.channels[i].kind == b.channels[i].kind &&
                          a.channels[i].unit == b.channels[i].unit,
                      "same channels");
    }
    for (std::size_t i = 0; i < a.annotations.size(); ++i) {
        fuzz::require(same_bits(a.annotations[i].onset, b.annotations[i].onset) &&
                          same_bits(a.annotations[i].duration, b.annotations[i].duration) &&
                          a.annotations[i].description == b.annotations[i].description,
                      "same events");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input = fuzz::as_bytes(data, size);
    bytes::MemorySource file(input);
    auto from_file = bdf::read_bdf_source(file);
    // Gets a source of its own over the same bytes, so that the stream's position starts at 0 and
    // the two results are independent.
    StreamSource stream(input);
    auto from_stream = bdf::read_bdf_source(stream);

    if (from_file) {
        // Establishes that the device exists before the next line and check_same dereference it.
        fuzz::require(from_file->size() == 1 && from_file->find("default") != nullptr, "one device, \"default\"");
        check_device(*from_file->find("default"), input);
    } else {
        check_error(from_file.error(), false);
    }
    // Tested first, so that the next branch can rely on both reads having succeeded. The last one
    // covers a failed stream, whether or not the file was read.
    if (from_stream && !from_file) {
        // A stream is not measured: with no records to read it never learns that the header names a start
        // of data beyond its end.
        fuzz::require(from_stream->find("default")->data.empty() &&
                          from_file.error().message().starts_with("Invalid parameter: BDF: file size "),
                      "what a stream reads, the file reads");
    } else if (from_stream) {
        check_same(*from_file->find("default"), *from_stream->find("default"));
    } else {
        check_error(from_stream.error(), true);
        // A stream cannot go back to data records that start inside the header it has read.
        fuzz::require(!from_file || from_stream.error().message() == "IO error: " + os_error_text(ESPIPE),
                      "what the file reads, a stream reads");
    }
    return 0;
}
