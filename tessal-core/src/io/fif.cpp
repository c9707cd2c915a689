#include "fif.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "tag.hpp"  // the FIF tag layer (fiff/src)
#include "text.hpp"

namespace tessal::fif {

namespace {

using fiff::DirEntry;
using fiff::FifBlock;
using fiff::FifIoError;
using fiff::FifTag;

constexpr int kDirectorySearchTags = 20;
constexpr std::uint32_t kNoDirectory = 0xFFFFFFFF;
constexpr std::int32_t kDefaultChannelKind = 502;

constexpr std::int32_t kAnnotationBlock = 3810;
constexpr std::int32_t kOnsetKinds[] = {3568, 3574};
constexpr std::int32_t kEndKinds[] = {3569, 3575};
// Event lists: the format's events block is 115; files that keep them in blocks of 105 are read too.
constexpr std::int32_t kEventBlocks[] = {105, 115};

Unexpected<CoreError> fiff_error(std::string text) { return fail(CoreError::Fiff{std::move(text)}); }
Unexpected<CoreError> fiff_error(const FifIoError& e) { return fiff_error(e.message); }

// A directory may list one tag many times, or tags that overlap. Each step decodes at most as many bytes
// as the file holds, so that a small file cannot ask for samples, events or decoding time without end.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t file_size) : left_(file_size) {}
    bool take(std::uint64_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }

private:
    std::uint64_t left_;
};

std::string beyond_the_file(const char* what, std::uint64_t file_size) {
    return cat(what, " take more than the ", file_size, " bytes of the file");
}

bool one_of(std::int32_t kind, std::span<const std::int32_t> kinds) {
    for (std::int32_t k : kinds) {
        if (k == kind) return true;
    }
    return false;
}

const char* kind_name(std::int32_t code) {
    switch (code) {
    case 1: return "MEG";
    case 2: return "EEG";
    case 3: return "STIM";
    case 201: return "MCG";
    case 202: return "EOG";
    case 301: return "REF_MEG";
    case 302: return "EMG";
    case 402: return "ECG";
    case 502: return "MISC";
    case 602: return "RESP";
    default: return "UNKNOWN";
    }
}

std::vector<double> be_floats(const std::vector<std::byte>& data) {
    std::vector<double> values;
    values.reserve(data.size() / 4);
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        values.push_back(static_cast<double>(std::bit_cast<float>(bytes::load_u32_be(&data[at]))));
    }
    return values;
}

// Looks for the directory pointer among the first tags and reads the tree from the directory it
// names. Nothing when there is no usable directory; a failure only for a read error other than the
// end of the file, or for a tree that cannot be built from a directory that could be read.
Result<std::optional<FifBlock>> tree_from_directory(bytes::BufferedReader& reader) {
    std::int64_t offset = 0;
    for (int i = 0; i < kDirectorySearchTags && offset >= 0; ++i) {
        reader.seek(static_cast<std::uint64_t>(offset));
        std::byte header[fiff::kTagHeaderBytes];
        if (auto read = reader.read_exact(header); !read) {
            if (read.error().early_end()) break;
            return fiff_error(read.error().text());
        }
        const std::int32_t kind = static_cast<std::int32_t>(bytes::load_u32_be(header));
        const std::int32_t size = static_cast<std::int32_t>(bytes::load_u32_be(header + 8));
        if (kind != fiff::kDirPointer) {
            offset += static_cast<std::int64_t>(fiff::kTagHeaderBytes) + size;
            continue;
        }
        auto pointer = reader.read_u32_be();
        if (!pointer) {
            if (pointer.error().early_end()) break;
            return fiff_error(pointer.error().text());
        }
        if (*pointer == kNoDirectory) break;
        auto entries = fiff::read_directory(reader, *pointer);
        if (!entries) break;
        auto tree = fiff::build_tree(reader, std::move(*entries));
        if (!tree) return fiff_error(tree.error());
        return std::optional<FifBlock>(std::move(*tree));
    }
    return std::optional<FifBlock>{};
}

struct MeasurementInfo {
    std::int32_t n_channels = 0;
    float sfreq = 0.0f;
    std::vector<fiff::ChannelInfo> records;
};

Result<MeasurementInfo> read_measurement_info(bytes::BufferedReader& reader, const FifBlock& info,
                                              std::uint64_t file_size) {
    MeasurementInfo m;
    auto nchan = fiff::find_tag(reader, info.entries, fiff::kNChan);
    if (!nchan) return fiff_error(nchan.error());
    auto n = fiff::tag_i32(*nchan);
    if (!n) return fiff_error(n.error());
    // The count sizes the channel list and the sample rows: it must be one the file can hold.
    if (*n < 0) return fiff_error(cat("Invalid number of channels: ", *n));
    if (static_cast<std::uint64_t>(*n) > file_size) {
        return fiff_error(cat("Number of channels ", *n, " does not fit a file of ", file_size, " bytes"));
    }
    m.n_channels = *n;

    auto sfreq = fiff::find_tag(reader, info.entries, fiff::kSFreq);
    if (!sfreq) return fiff_error(sfreq.error());
    auto f = fiff::tag_f32(*sfreq);
    if (!f) return fiff_error(f.error());
    m.sfreq = *f;

    for (const DirEntry& entry : info.entries) {
        if (entry.kind != fiff::kChInfo) continue;
        // A record is its first 96 bytes, whatever the tag holds beyond them.
        auto tag = fiff::read_tag_head(reader, entry.pos, fiff::kChInfoBytes);
        if (!tag) return fiff_error(tag.error());
        if (tag->type != fiff::kTypeChInfo) {
            return fiff_error(
                cat("FIFF_CH_INFO tag has unexpected type ", tag->type, " (expected ", fiff::kTypeChInfo, ")"));
        }
        auto record = fiff::parse_ch_info(tag->data);
        if (!record) return fiff_error(record.error());
        m.records.push_back(std::move(*record));
    }
    if (m.records.empty()) {
        m.records.resize(static_cast<std::size_t>(m.n_channels));
        for (std::size_t i = 0; i < m.records.size(); ++i) {
            fiff::ChannelInfo& r = m.records[i];
            r.name = cat("CH", i + 1);
            r.kind = kDefaultChannelKind;
            r.range = 1.0f;
            r.cal = 1.0f;
        }
    }
    return m;
}

Channel channel_from(const fiff::ChannelInfo& record) {
    Channel channel{record.name, kind_name(record.kind), "V", std::nullopt};
    const float x = record.loc[0], y = record.loc[1], z = record.loc[2];
    const bool any_nan = std::isnan(x) || std::isnan(y) || std::isnan(z);
    const bool all_zero = x == 0.0f && y == 0.0f && z == 0.0f;
    if (!any_nan && !all_zero) {
        channel.pos = std::array<double, 3>{static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
    }
    return channel;
}

// One raw sample buffer as its header describes it.
struct BufferPlan {
    std::uint64_t data_pos = 0;
    std::int32_t type = 0;
    std::size_t size = 0;
    std::size_t count = 0;   // samples per channel
    std::size_t column = 0;  // where its samples start in every row
};

// The raw sample buffers, planned from their headers alone so that the rows are allocated once and
// the buffers decoded side by side. A buffer that cannot be read or decoded ends the plan: its
// failure is the call's, unless an earlier buffer fails while it is read.
struct SamplePlan {
    std::vector<BufferPlan> buffers;
    std::size_t total = 0;
    std::optional<CoreError> failure;
};

SamplePlan plan_samples(bytes::Source& source, const FifBlock& tree, std::size_t n_channels, std::uint64_t file_size) {
    auto blocks = fiff::find_blocks(tree, fiff::kRawDataBlock);
    if (blocks.empty()) blocks = fiff::find_blocks(tree, fiff::kContinuousDataBlock);
    SamplePlan plan;
    DecodeBudget budget(file_size);
    for (const FifBlock* block : blocks) {
        for (const DirEntry& entry : block->entries) {
            if (entry.kind != fiff::kRawBuffer) continue;
            auto header = fiff::read_tag_header_at(source, entry.pos);
            if (!header) {
                plan.failure = CoreError::Fiff{header.error().message};
                return plan;
            }
            if (header->size < 0) {
                plan.failure = CoreError::Fiff{cat("Tag at offset ", entry.pos, " has negative size ", header->size)};
                return plan;
            }
            const std::uint64_t data_pos = entry.pos + fiff::kTagHeaderBytes;
            const auto size = static_cast<std::size_t>(header->size);
            if (data_pos > file_size || size > file_size - data_pos) {
                plan.failure = CoreError::Fiff{bytes::IoFailure{0}.text()};
                return plan;
            }
            if (!budget.take(size)) {
                plan.failure = CoreError::Fiff{beyond_the_file("Raw data buffers", file_size)};
                return plan;
            }
            auto width = fiff::sample_width(header->type);
            if (!width) {
                plan.failure = CoreError::Fiff{width.error().message};
                return plan;
            }
            const std::size_t count = n_channels == 0 ? 0 : size / (*width * n_channels);
            plan.buffers.push_back({data_pos, header->type, size, count, plan.total});
            plan.total += count;
        }
    }
    return plan;
}

Result<Buffer> read_samples(bytes::Source& source, const SamplePlan& plan, std::size_t n_channels,
                            const std::vector<double>& calibration) {
    Buffer data(n_channels * plan.total);
    const std::size_t total = plan.total;
    auto decoded = pool::for_each_row_with(
        plan.buffers.size(), pool::Spread::FromThreshold, [] { return std::vector<std::byte>(); },
        [&](std::vector<std::byte>& scratch, std::size_t i) -> Result<void> {
            const BufferPlan& b = plan.buffers[i];
            scratch.resize(b.size);
            if (auto read = bytes::read_exact_at(source, b.data_pos, scratch); !read) {
                return fiff_error(read.error().text());
            }
            double* out = data.data() + b.column;
            fiff::decode_interleaved(
                b.type, scratch.data(), n_channels, b.count,
                [&](std::size_t c, std::size_t s, double v) { out[c * total + s] = v * calibration[c]; });
            return {};
        });
    if (!decoded) return Unexpected(std::move(decoded).error());
    if (plan.failure) return Unexpected(*plan.failure);
    return data;
}

Result<void> read_annotations(bytes::BufferedReader& reader, const FifBlock& tree, std::uint64_t file_size,
                              std::vector<Annotation>& out) {
    DecodeBudget budget(file_size);
    for (const FifBlock* block : fiff::find_blocks(tree, kAnnotationBlock)) {
        std::vector<double> onsets, ends;
        std::vector<std::string> descriptions;
        for (const DirEntry& entry : block->entries) {
            auto tag = fiff::read_tag_at(reader, entry.pos);
            if (!tag) return fiff_error(cat("annotation tag read: ", tag.error().message));
            if (!budget.take(tag->data.size())) return fiff_error(beyond_the_file("Annotation tags", file_size));
            if (one_of(tag->kind, kOnsetKinds)) {
                for (double v : be_floats(tag->data)) onsets.push_back(v);
            } else if (one_of(tag->kind, kEndKinds)) {
                for (double v : be_floats(tag->data)) ends.push_back(v);
            } else if (tag->kind == fiff::kComment) {
                descriptions.clear();
                const std::string text = fiff::tag_string(tag->data);
                std::size_t start = 0;
                while (start <= text.size()) {
                    const std::size_t colon = std::min(text.find(':', start), text.size());
                    if (colon > start) descriptions.push_back(text.substr(start, colon - start));
                    start = colon + 1;
                }
            }
        }
        const std::size_t n = std::min({onsets.size(), ends.size(), descriptions.size()});
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back({onsets[i], ends[i] - onsets[i], std::move(descriptions[i])});
        }
    }
    return {};
}

Result<void> read_events(bytes::BufferedReader& reader, const FifBlock& tree, float sfreq, std::uint64_t file_size,
                         std::vector<Annotation>& out) {
    DecodeBudget budget(file_size);
    for (const FifBlock* block : fiff::find_blocks_of(tree, kEventBlocks)) {
        for (const DirEntry& entry : block->entries) {
            if (entry.kind != fiff::kEventList) continue;
            auto tag = fiff::read_tag_at(reader, entry.pos);
            if (!tag) return fiff_error(cat("event tag read: ", tag.error().message));
            const std::vector<std::byte>& d = tag->data;
            if (!budget.take(d.size())) return fiff_error(beyond_the_file("Event lists", file_size));
            if (d.size() < 12 || sfreq <= 0.0f) continue;
            for (std::size_t at = 0; at + 12 <= d.size(); at += 12) {
                const auto sample = static_cast<std::int32_t>(bytes::load_u32_be(&d[at]));
                const auto code = static_cast<std::int32_t>(bytes::load_u32_be(&d[at + 8]));
                if (code == 0) continue;
                out.push_back({static_cast<double>(sample) / static_cast<double>(sfreq), 0.0, cat(code)});
            }
        }
    }
    return {};
}

// The tags are fetched by position and their sizes checked against the file's, which only a regular
// file allows. Anything else fails where reading it would first go wrong: a directory or an empty
// device at the first read, a pipe when it would be taken back to its start; a device that can seek
// has no size to check against.
Unexpected<CoreError> refuse_unsized(bytes::FileSource& file) {
    std::byte first[4];
    if (auto read = bytes::read_exact_at(file, 0, first); !read) return fiff_error(read.error().text());
    if (!file.seekable()) return fiff_error(bytes::IoFailure{ESPIPE}.text());
    return fiff_error("Not a regular file");
}

}  // namespace

Result<Recording> read_fif(std::string_view path, bytes::InterruptHook hook) {
    auto file = bytes::FileSource::open(path, hook);
    if (!file) return fiff_error(file.error().text());
    if (!file->regular()) return refuse_unsized(*file);
    return read_fif_source(*file);
}

Result<Recording> read_fif_source(bytes::Source& source) {
    const auto known_size = source.size();
    if (!known_size) return fiff_error("The size of the file cannot be read");
    const std::uint64_t file_size = *known_size;
    bytes::BufferedReader reader(source);
    {
        std::byte first[4];
        if (auto read = reader.read_exact(first); !read) return fiff_error(read.error().text());
        reader.seek(0);
    }

    auto from_directory = tree_from_directory(reader);
    if (!from_directory) return Unexpected(std::move(from_directory).error());
    FifBlock tree;
    if (*from_directory) {
        tree = std::move(**from_directory);
    } else {
        auto scanned = fiff::scan_directory(reader);
        if (!scanned) return fiff_error(scanned.error());
        tree = std::move(*scanned);
    }

    const auto infos = fiff::find_blocks(tree, fiff::kMeasInfoBlock);
    if (infos.empty()) return fiff_error("No measurement info found in FIFF file");
    auto info = read_measurement_info(reader, *infos.front(), file_size);
    if (!info) return Unexpected(std::move(info).error());
    const auto n_channels = static_cast<std::size_t>(info->n_channels);

    // Rows beyond the last record have no factor of their own; such a file is refused below as soon
    // as it has samples.
    std::vector<double> calibration(n_channels, 1.0);
    for (std::size_t c = 0; c < n_channels && c < info->records.size(); ++c) {
        calibration[c] = static_cast<double>(info->records[c].range) * static_cast<double>(info->records[c].cal);
    }
    const SamplePlan plan = plan_samples(source, tree, n_channels, file_size);
    auto data = read_samples(source, plan, n_channels, calibration);
    if (!data) return Unexpected(std::move(data).error());
    if (plan.total > 0 && info->records.size() != n_channels) {
        // The rows could not be given to the channels they belong to.
        return fiff_error(cat("Number of channels ", n_channels, " does not match the ", info->records.size(),
                              " channel information records"));
    }

    Device device;
    device.id = "default";
    device.srate = static_cast<double>(info->sfreq);
    device.channels.reserve(info->records.size());
    for (const fiff::ChannelInfo& record : info->records) device.channels.push_back(channel_from(record));
    device.data = std::move(*data);
    if (auto read = read_annotations(reader, tree, file_size, device.annotations); !read) {
        return Unexpected(read.error());
    }
    if (auto read = read_events(reader, tree, info->sfreq, file_size, device.annotations); !read) {
        return Unexpected(read.error());
    }

    Recording recording;
    recording.insert(std::move(device));
    return recording;
}

}  // namespace tessal::fif
