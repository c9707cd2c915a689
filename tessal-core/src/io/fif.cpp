#include "fif.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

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
// The reader's own text of one of its errors, without the prefix that message() adds.
std::string fiff_text(const CoreError& e) {
    const auto* fiff = std::get_if<CoreError::Fiff>(&e.variant());
    return fiff ? fiff->text : e.message();
}
// A failure met in a later part of a split measurement names that part's file.
std::string in_part(std::string_view part, std::string text) {
    return part.empty() ? std::move(text) : cat("Split file part ", part, ": ", text);
}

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
    return m;
}

// The records of a file that has none: named by number, of kind MISC, without position or scaling.
std::vector<fiff::ChannelInfo> default_records(std::size_t n_channels) {
    std::vector<fiff::ChannelInfo> records(n_channels);
    for (std::size_t i = 0; i < n_channels; ++i) {
        fiff::ChannelInfo& r = records[i];
        r.name = cat("CH", i + 1);
        r.kind = kDefaultChannelKind;
        r.range = 1.0f;
        r.cal = 1.0f;
    }
    return records;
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

// One raw sample buffer as its header describes it, and where its columns sit on the file's clock.
struct BufferPlan {
    bytes::Source* source = nullptr;
    std::uint64_t data_pos = 0;
    std::int32_t type = 0;
    std::size_t size = 0;
    std::size_t count = 0;    // samples per channel
    std::size_t column = 0;   // where its samples start in every row
    std::int64_t sample = 0;  // the sample number of its first column
    std::string_view part;    // the later part it lies in, for failures
};

// The raw sample buffers of every part, planned from their headers alone so that the rows are
// allocated once and the buffers decoded side by side. A buffer that cannot be read or decoded ends
// the plan: its failure is the call's, unless an earlier buffer fails while it is read.
struct SamplePlan {
    std::vector<BufferPlan> buffers;
    std::size_t total = 0;
    std::int64_t next_sample = 0;  // the sample number after the last planned column
    bool gapped = false;           // whether some column's sample number is not its column number
    std::optional<CoreError> failure;
};

bool advance(std::int64_t& sample, std::int64_t by) { return !__builtin_add_overflow(sample, by, &sample); }

// The samples of one part's raw-data blocks, appended to the plan. The first part's first-sample
// tag and a skip in front of its first buffer set the clock; a later part's columns follow the
// previous part's, whatever its own first sample. A skip stands for its count of buffers of the
// size of the buffer after it: of skips in a row the last counts, and a skip after the last buffer
// stands for nothing. `part` names a later part in failures.
void plan_part(SamplePlan& plan, bytes::BufferedReader& reader, const FifBlock& tree, std::size_t n_channels,
               std::uint64_t file_size, bool first_part, std::string_view part) {
    auto fail = [&](std::string text) { plan.failure = CoreError::Fiff{in_part(part, std::move(text))}; };
    auto int_at = [&](std::uint64_t pos) -> std::optional<std::int32_t> {
        auto tag = fiff::read_tag_head(reader, pos, 4);
        auto value = tag ? fiff::tag_i32(*tag) : Unexpected(std::move(tag).error());
        if (!value) {
            fail(value.error().message);
            return std::nullopt;
        }
        return *value;
    };
    auto blocks = fiff::find_blocks(tree, fiff::kRawDataBlock);
    if (blocks.empty()) blocks = fiff::find_blocks(tree, fiff::kContinuousDataBlock);
    bytes::Source& source = reader.source();
    DecodeBudget budget(file_size);
    std::optional<std::int32_t> first_sample;
    std::int32_t skip = 0;
    bool before_first_buffer = true;
    for (const FifBlock* block : blocks) {
        for (const DirEntry& entry : block->entries) {
            if (entry.kind == fiff::kFirstSample && first_part && before_first_buffer && !first_sample) {
                first_sample = int_at(entry.pos);
                if (!first_sample) return;
                continue;
            }
            if (entry.kind == fiff::kDataSkip) {
                const auto count = int_at(entry.pos);
                if (!count) return;
                skip = *count;
                continue;
            }
            if (entry.kind != fiff::kRawBuffer) continue;
            auto header = fiff::read_tag_header_at(source, entry.pos);
            if (!header) return fail(header.error().message);
            if (header->size < 0) return fail(cat("Tag at offset ", entry.pos, " has negative size ", header->size));
            const std::uint64_t data_pos = entry.pos + fiff::kTagHeaderBytes;
            const auto size = static_cast<std::size_t>(header->size);
            if (data_pos > file_size || size > file_size - data_pos) return fail(bytes::IoFailure{0}.text());
            if (!budget.take(size)) return fail(beyond_the_file("Raw data buffers", file_size));
            auto width = fiff::sample_width(header->type);
            if (!width) return fail(width.error().message);
            const std::size_t count = n_channels == 0 ? 0 : size / (*width * n_channels);

            // Sample numbers beyond 64 bits would take a file of more than 8 GiB of skips.
            auto out_of_range = [&] {
                fail(cat("Sample numbers out of range at the raw data buffer at offset ", entry.pos));
            };
            std::int64_t skipped = 0;
            if (skip > 0 && __builtin_mul_overflow(static_cast<std::int64_t>(skip), count, &skipped)) {
                return out_of_range();
            }
            skip = 0;
            if (before_first_buffer) {
                before_first_buffer = false;
                if (first_part) {
                    plan.next_sample = first_sample.value_or(0);
                } else {
                    skipped = 0;  // the part's first sample, which does not move the clock
                }
            }
            if (!advance(plan.next_sample, skipped)) return out_of_range();
            plan.gapped = plan.gapped || plan.next_sample != static_cast<std::int64_t>(plan.total);
            plan.buffers.push_back({&source, data_pos, header->type, size, count, plan.total, plan.next_sample, part});
            plan.total += count;
            if (!advance(plan.next_sample, static_cast<std::int64_t>(count))) return out_of_range();
        }
    }
}

Result<Buffer> read_samples(const SamplePlan& plan, std::size_t n_channels, const std::vector<double>& calibration) {
    Buffer data(n_channels * plan.total);
    const std::size_t total = plan.total;
    auto decoded = pool::for_each_row_with(
        plan.buffers.size(), pool::Spread::FromThreshold, [] { return std::vector<std::byte>(); },
        [&](std::vector<std::byte>& scratch, std::size_t i) -> Result<void> {
            const BufferPlan& b = plan.buffers[i];
            scratch.resize(b.size);
            if (auto read = bytes::read_exact_at(*b.source, b.data_pos, scratch); !read) {
                return fiff_error(in_part(b.part, read.error().text()));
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

// Column j's time is its sample number over the rate.
std::vector<double> column_times(const SamplePlan& plan, double srate) {
    std::vector<double> time(plan.total);
    for (const BufferPlan& b : plan.buffers) {
        for (std::size_t s = 0; s < b.count; ++s) {
            time[b.column + s] = static_cast<double>(b.sample + static_cast<std::int64_t>(s)) / srate;
        }
    }
    return time;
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

// The next part's file name that a split file's reference names, nothing in the last part or a file
// that is not split. References of another role (the previous part's) are passed over.
Result<std::optional<std::string>> next_part_name(bytes::BufferedReader& reader, const FifBlock& tree,
                                                  std::uint64_t file_size) {
    DecodeBudget budget(file_size);
    for (const FifBlock* ref : fiff::find_blocks(tree, fiff::kRefBlock)) {
        std::optional<std::string> name;
        bool next_role = false;
        for (const DirEntry& entry : ref->entries) {
            if (entry.kind != fiff::kRefRole && entry.kind != fiff::kRefFileName) continue;
            auto tag = fiff::read_tag_at(reader, entry.pos);
            if (!tag) return fiff_error(cat("reference tag read: ", tag.error().message));
            if (!budget.take(tag->data.size())) return fiff_error(beyond_the_file("Reference tags", file_size));
            if (tag->kind == fiff::kRefFileName) {
                name = fiff::tag_string(tag->data);
                continue;
            }
            auto role = fiff::tag_i32(*tag);
            if (!role) return fiff_error(role.error());
            if (*role != fiff::kRoleNextFile) {
                name.reset();
                next_role = false;
                break;
            }
            next_role = true;
        }
        if (name) return name;
        if (next_role) return fiff_error("Split file reference to the next part gives no file name");
    }
    return std::optional<std::string>{};
}

// What one file of a measurement holds before its samples: its tree and measurement information.
struct PartHead {
    FifBlock tree;
    MeasurementInfo info;
};

Result<PartHead> read_part_head(bytes::BufferedReader& reader, std::uint64_t file_size) {
    {
        std::byte first[4];
        if (auto read = reader.read_exact(first); !read) return fiff_error(read.error().text());
        reader.seek(0);
    }
    auto from_directory = tree_from_directory(reader);
    if (!from_directory) return Unexpected(std::move(from_directory).error());
    PartHead head;
    if (*from_directory) {
        head.tree = std::move(**from_directory);
    } else {
        auto scanned = fiff::scan_directory(reader);
        if (!scanned) return fiff_error(scanned.error());
        head.tree = std::move(*scanned);
    }

    const auto infos = fiff::find_blocks(head.tree, fiff::kMeasInfoBlock);
    if (infos.empty()) return fiff_error("No measurement info found in FIFF file");
    if (fiff::find_blocks(head.tree, fiff::kRawDataBlock).empty() &&
        fiff::find_blocks(head.tree, fiff::kContinuousDataBlock).empty()) {
        // Epochs and averages have no continuous samples to give: a recording of no samples would
        // look like success.
        constexpr std::int32_t kEpochsBlocks[] = {fiff::kEpochsBlock, fiff::kOldEpochsBlock};
        if (!fiff::find_blocks_of(head.tree, kEpochsBlocks).empty()) {
            return fiff_error("The file holds epochs, not raw data");
        }
        if (!fiff::find_blocks(head.tree, fiff::kEvokedBlock).empty()) {
            return fiff_error("The file holds evoked data, not raw data");
        }
    }
    auto info = read_measurement_info(reader, *infos.front(), file_size);
    if (!info) return Unexpected(std::move(info).error());
    head.info = std::move(*info);
    return head;
}

std::vector<double> calibration_of(const MeasurementInfo& info) {
    // Rows beyond the last record have no factor of their own; such a file is refused as soon as it
    // has samples.
    std::vector<double> calibration(static_cast<std::size_t>(info.n_channels), 1.0);
    for (std::size_t c = 0; c < calibration.size() && c < info.records.size(); ++c) {
        calibration[c] = static_cast<double>(info.records[c].range) * static_cast<double>(info.records[c].cal);
    }
    return calibration;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](double x, double y) {
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    });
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

// A later part of a split measurement, open until its samples are read.
struct Part {
    std::string path;
    bytes::FileSource file;
};

using FileIdentity = std::pair<dev_t, ino_t>;

Result<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fiff_error(bytes::IoFailure{errno}.text());
    return FileIdentity{st.st_dev, st.st_ino};
}

bool is_bare_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Plans the samples of the parts after the first, from the first part's folder, starting with the
// part named `next`. The parts stay open in `parts` until their samples are read.
Result<void> plan_later_parts(SamplePlan& plan, std::deque<Part>& parts, std::string_view first_path,
                              std::string next_name, const MeasurementInfo& info,
                              const std::vector<double>& calibration, bytes::InterruptHook hook) {
    const std::string_view folder = first_path.substr(0, first_path.rfind('/') + 1);
    std::vector<FileIdentity> seen;
    auto first_identity = identity_of(std::string(first_path));
    if (!first_identity) return Unexpected(std::move(first_identity).error());
    seen.push_back(*first_identity);
    std::optional<std::string> next = std::move(next_name);
    while (next && !plan.failure) {
        if (!is_bare_file_name(*next)) {
            return fiff_error(cat("Split file part name \"", *next, "\" is not a bare file name"));
        }
        std::string path = cat(folder, *next);
        auto part_error = [&path](std::string text) { return fiff_error(in_part(path, std::move(text))); };
        auto file = bytes::FileSource::open(path, hook);
        if (!file) return part_error(file.error().text());
        if (!file->regular()) return part_error(fiff_text(refuse_unsized(*file).error()));
        auto identity = identity_of(path);
        if (!identity) return part_error(fiff_text(identity.error()));
        if (std::find(seen.begin(), seen.end(), *identity) != seen.end()) {
            return part_error("the parts' references form a loop");
        }
        seen.push_back(*identity);
        Part& part = parts.emplace_back(Part{path, std::move(*file)});
        const std::uint64_t part_size = *part.file.size();
        bytes::BufferedReader reader(part.file);
        auto head = read_part_head(reader, part_size);
        if (!head) return part_error(fiff_text(head.error()));
        if (head->info.n_channels != info.n_channels || head->info.records.size() != info.records.size()) {
            return part_error(cat(head->info.n_channels, " channels and ", head->info.records.size(),
                                  " channel information records, where the first part has ", info.n_channels, " and ",
                                  info.records.size()));
        }
        if (!same_bits(calibration_of(head->info), calibration)) {
            return part_error("its channels' calibration differs from the first part's");
        }
        plan_part(plan, reader, head->tree, calibration.size(), part_size, false, part.path);
        auto named = next_part_name(reader, head->tree, part_size);
        if (!named) return part_error(fiff_text(named.error()));
        next = std::move(*named);
    }
    return {};
}

// The measurement that starts in `first`. With the first file's path, a split measurement's later
// parts are read from its folder, in the order the references name them; without one, a file that
// names a next part is refused.
Result<Recording> read_measurement(bytes::Source& first, std::optional<std::string_view> first_path,
                                   bytes::InterruptHook hook) {
    const auto known_size = first.size();
    if (!known_size) return fiff_error("The size of the file cannot be read");
    const std::uint64_t file_size = *known_size;
    bytes::BufferedReader reader(first);
    auto head = read_part_head(reader, file_size);
    if (!head) return Unexpected(std::move(head).error());
    MeasurementInfo& info = head->info;
    const auto n_channels = static_cast<std::size_t>(info.n_channels);
    const std::vector<double> calibration = calibration_of(info);

    SamplePlan plan;
    plan_part(plan, reader, head->tree, n_channels, file_size, true, {});
    std::deque<Part> parts;  // the sources stay where they are while the buffers refer to them
    auto next = next_part_name(reader, head->tree, file_size);
    if (!next) return Unexpected(std::move(next).error());
    if (*next && !first_path) {
        return fiff_error(cat("The file continues in split part ", **next, ", which only a file's path can lead to"));
    }
    if (*next && !plan.failure) {
        auto later = plan_later_parts(plan, parts, *first_path, std::move(**next), info, calibration, hook);
        if (!later) return Unexpected(std::move(later).error());
    }

    auto data = read_samples(plan, n_channels, calibration);
    if (!data) return Unexpected(std::move(data).error());
    std::vector<fiff::ChannelInfo> records = std::move(info.records);
    if (records.empty() && n_channels > 0) {
        // Channels that nothing in the file describes cost memory the file does not bound: the count
        // alone makes them only for the rows of samples that the raw buffers hold.
        if (plan.total == 0) {
            return fiff_error(cat("Number of channels ", n_channels,
                                  " is backed by neither channel information records nor raw samples"));
        }
        records = default_records(n_channels);
    }
    if (plan.total > 0 && records.size() != n_channels) {
        // The rows could not be given to the channels they belong to.
        return fiff_error(cat("Number of channels ", n_channels, " does not match the ", records.size(),
                              " channel information records"));
    }

    Device device;
    device.id = "default";
    device.srate = static_cast<double>(info.sfreq);
    device.channels.reserve(records.size());
    for (const fiff::ChannelInfo& record : records) device.channels.push_back(channel_from(record));
    device.data = std::move(*data);
    if (plan.gapped && plan.total > 0) device.time = column_times(plan, device.srate);
    // Every part repeats the measurement's annotations and events: the first part's are read.
    if (auto read = read_annotations(reader, head->tree, file_size, device.annotations); !read) {
        return Unexpected(read.error());
    }
    if (auto read = read_events(reader, head->tree, info.sfreq, file_size, device.annotations); !read) {
        return Unexpected(read.error());
    }

    Recording recording;
    recording.insert(std::move(device));
    return recording;
}

}  // namespace

Result<Recording> read_fif(std::string_view path, bytes::InterruptHook hook) {
    auto file = bytes::FileSource::open(path, hook);
    if (!file) return fiff_error(file.error().text());
    if (!file->regular()) return refuse_unsized(*file);
    return read_measurement(*file, path, hook);
}

Result<Recording> read_fif_source(bytes::Source& source) { return read_measurement(source, std::nullopt, {}); }

}  // namespace tessal::fif
