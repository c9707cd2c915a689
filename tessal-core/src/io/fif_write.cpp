// The FIF writer: one measurement of one device in single precision. Tag by tag: file id,
// directory pointer (none), the measurement block holding the measurement information (channel
// count, rate, one channel record per channel) and one raw-data block with a single sample buffer.

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "bytes/replacement.hpp"
#include "fif.hpp"
#include "tag.hpp"  // the FIF tag layer (fiff/src)
#include "text.hpp"

namespace tessal::fif {

namespace {

constexpr std::size_t kNameBytes = 15;  // and a NUL: channel records hold 16 name bytes
constexpr std::int32_t kEegKind = 2;
constexpr std::int32_t kEegCoil = 1;
constexpr std::int32_t kVolt = 107;
constexpr std::uint32_t kFileVersion = 0x00010001;

class Bytes {
public:
    void u32(std::uint32_t w) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::byte>((w >> shift) & 0xFF));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void text(std::string_view t, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            out_.push_back(i < t.size() ? static_cast<std::byte>(t[i]) : std::byte{0});
        }
    }
    std::vector<std::byte>& bytes() { return out_; }

private:
    std::vector<std::byte> out_;
};

std::vector<std::byte> word(std::int32_t value) {
    Bytes b;
    b.i32(value);
    return std::move(b.bytes());
}

std::vector<std::byte> channel_record(const Channel& channel, std::int32_t number) {
    Bytes b;
    b.i32(number);  // scan_no
    b.i32(number);  // log_no
    b.i32(kEegKind);
    b.f32(1.0f);  // range
    b.f32(1.0f);  // cal
    b.i32(kEegCoil);
    for (std::size_t i = 0; i < 12; ++i) {
        b.f32(i < 3 && channel.pos ? static_cast<float>((*channel.pos)[i]) : 0.0f);
    }
    b.i32(kVolt);
    b.i32(0);  // unit_mul
    b.text(fif_channel_name(channel.name), 16);
    return std::move(b.bytes());
}

// Samples as big-endian 32-bit floats, interleaved by sample.
std::vector<std::byte> sample_buffer(const Buffer& data, std::size_t n_channels, std::size_t n_samples) {
    std::vector<std::byte> out(4 * n_channels * n_samples);
    std::byte* p = out.data();
    for (std::size_t s = 0; s < n_samples; ++s) {
        for (std::size_t c = 0; c < n_channels; ++c, p += 4) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(data[c * n_samples + s]));
            p[0] = static_cast<std::byte>(bits >> 24);
            p[1] = static_cast<std::byte>((bits >> 16) & 0xFF);
            p[2] = static_cast<std::byte>((bits >> 8) & 0xFF);
            p[3] = static_cast<std::byte>(bits & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string_view fif_channel_name(std::string_view name) {
    if (name.size() <= kNameBytes) return name;
    std::size_t cut = kNameBytes;
    // Back up over continuation bytes to the start of the character that byte 15 belongs to.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

Result<void> write_fif_file(std::string_view path, const Device& device, bytes::InterruptHook hook) {
    const std::size_t n_channels = device.channels.size();
    const std::size_t n_samples = n_channels == 0 ? 0 : device.data.size() / n_channels;
    // Its size word is a signed 32-bit count; with at least one sample, this also bounds the channels.
    const std::uint64_t buffer_bytes = std::uint64_t{4} * n_channels * n_samples;
    if (buffer_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return invalid_parameter(cat("the samples take ", buffer_bytes, " bytes as 32-bit floats; a FIF data buffer",
                                     " holds at most ", std::numeric_limits<std::int32_t>::max()));
    }

    // A failure leaves an existing file as it was: the new file takes its place only when complete.
    auto created = bytes::FileReplacement::begin(path, hook);
    if (!created) return fail(CoreError::Io{created.error().text()});
    bytes::BufferedWriter& out = created->writer();
    auto tag = [&](std::int32_t kind, std::uint8_t type, std::span<const std::byte> data,
                   std::int32_t next = 0) -> Result<void> {
        if (auto written = fiff::write_tag(out, kind, type, data, next); !written) {
            return fail(CoreError::Fiff{written.error().message});
        }
        return {};
    };
    const auto int_tag = [&](std::int32_t kind, std::int32_t value, std::int32_t next = 0) {
        return tag(kind, fiff::kTypeInt32, word(value), next);
    };

    Bytes file_id;
    file_id.u32(kFileVersion);
    for (int i = 0; i < 4; ++i) file_id.u32(0);  // machine id, then time in seconds and microseconds
    Bytes rate;
    rate.f32(static_cast<float>(device.srate));

    Result<void> step = tag(fiff::kFileId, fiff::kTypeFileId, file_id.bytes());
    if (step) step = int_tag(fiff::kDirPointer, -1);
    if (step) step = int_tag(fiff::kBlockStart, fiff::kMeasBlock);
    if (step) step = int_tag(fiff::kBlockStart, fiff::kMeasInfoBlock);
    if (step) step = int_tag(fiff::kNChan, static_cast<std::int32_t>(n_channels));
    if (step) step = tag(fiff::kSFreq, fiff::kTypeFloat, rate.bytes());
    for (std::size_t c = 0; step && c < n_channels; ++c) {
        const auto number = static_cast<std::int32_t>(c + 1);
        step = tag(fiff::kChInfo, fiff::kTypeChInfo, channel_record(device.channels[c], number));
    }
    if (step) step = int_tag(fiff::kBlockEnd, fiff::kMeasInfoBlock);
    if (step) step = int_tag(fiff::kBlockStart, fiff::kRawDataBlock);
    if (step) step = int_tag(fiff::kFirstSample, 0);
    if (step) step = tag(fiff::kRawBuffer, fiff::kTypeFloat, sample_buffer(device.data, n_channels, n_samples));
    if (step) step = int_tag(fiff::kBlockEnd, fiff::kRawDataBlock);
    if (step) step = int_tag(fiff::kBlockEnd, fiff::kMeasBlock, -1);
    if (!step) return step;
    if (auto committed = created->commit(); !committed) return fail(CoreError::Io{committed.error().text()});
    return {};
}

}  // namespace tessal::fif
