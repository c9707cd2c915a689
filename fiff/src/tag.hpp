#pragma once
// The FIF container: big-endian tags of a 16-byte header (kind, type, size, next) and their data,
// the tag directory and the tree of nested blocks, the decoding of the values the readers need, and
// tag writing. Knows nothing of recordings; every failure is a FifIoError.
//
// Nothing read from a file is trusted: a tag's data is only allocated once the source is known to
// hold it, offsets are checked against the source's size, and the block tree is built, walked and
// freed without recursion, however deeply a file nests its blocks.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bytes/source.hpp"
#include "bytes/writer.hpp"

namespace tessal::fiff {

enum class FifErrorKind { NotFound, InvalidData, UnexpectedEof, Os };

struct FifIoError {
    FifErrorKind kind = FifErrorKind::InvalidData;
    int errnum = 0;       // for Os
    std::string message;  // the text that the readers pass on

    static FifIoError from(const bytes::IoFailure& failure);
    static FifIoError invalid(std::string message);
};

template <class T>
using FifResult = Expected<T, FifIoError>;

// Tag kinds.
inline constexpr std::int32_t kFileId = 100;
inline constexpr std::int32_t kDirPointer = 101;
inline constexpr std::int32_t kRefRole = 115;
inline constexpr std::int32_t kRefFileName = 118;
inline constexpr std::int32_t kBlockStart = 104;
inline constexpr std::int32_t kBlockEnd = 105;
inline constexpr std::int32_t kNChan = 200;
inline constexpr std::int32_t kSFreq = 201;
inline constexpr std::int32_t kChInfo = 203;
inline constexpr std::int32_t kComment = 206;
inline constexpr std::int32_t kFirstSample = 208;
inline constexpr std::int32_t kRawBuffer = 300;
inline constexpr std::int32_t kDataSkip = 301;  // in place of buffers: how many were left out
inline constexpr std::int32_t kEventList = 601;

// Block kinds.
inline constexpr std::int32_t kMeasBlock = 100;
inline constexpr std::int32_t kMeasInfoBlock = 101;
inline constexpr std::int32_t kRawDataBlock = 102;
inline constexpr std::int32_t kContinuousDataBlock = 112;
inline constexpr std::int32_t kEvokedBlock = 104;
inline constexpr std::int32_t kRefBlock = 118;
inline constexpr std::int32_t kEpochsBlock = 373;
inline constexpr std::int32_t kOldEpochsBlock = 122;

// Reference roles.
inline constexpr std::int32_t kRoleNextFile = 2;

// Data type codes.
inline constexpr std::int32_t kTypeInt32 = 3;
inline constexpr std::int32_t kTypeFloat = 4;
inline constexpr std::int32_t kTypeChInfo = 30;
inline constexpr std::int32_t kTypeFileId = 31;

inline constexpr std::size_t kTagHeaderBytes = 16;
inline constexpr std::size_t kChInfoBytes = 96;

struct TagHeader {
    std::int32_t kind = 0;
    std::int32_t type = 0;
    std::int32_t size = 0;
};

struct FifTag {
    std::int32_t kind = 0;
    std::int32_t type = 0;
    std::int32_t size = 0;
    std::vector<std::byte> data;  // exactly size bytes (fewer only from read_tag_head)
};

struct DirEntry {
    std::int32_t kind = 0;
    std::int32_t type = 0;
    std::int32_t size = 0;
    std::uint64_t pos = 0;  // offset of the tag's header
};

struct FifBlock {
    std::int32_t kind = 0;
    std::vector<DirEntry> entries;   // the tags directly in the block, without its start and end tags
    std::vector<FifBlock> children;  // the blocks directly in it, in file order

    FifBlock() = default;
    explicit FifBlock(std::int32_t k) : kind(k) {}
    FifBlock(FifBlock&&) noexcept = default;
    FifBlock& operator=(FifBlock&& other) noexcept;
    FifBlock(const FifBlock&) = delete;
    FifBlock& operator=(const FifBlock&) = delete;
    // Frees the subtree level by level.
    ~FifBlock();
};

struct ChannelInfo {
    std::int32_t scan_no = 0;
    std::int32_t log_no = 0;
    std::int32_t kind = 0;
    float range = 0.0f;
    float cal = 0.0f;
    std::int32_t coil_type = 0;
    std::array<float, 12> loc{};
    std::int32_t unit = 0;
    std::int32_t unit_mul = 0;
    std::string name;
};

// The header at `pos` of a source that may be shared between threads.
FifResult<TagHeader> read_tag_header_at(bytes::Source& source, std::uint64_t pos);
// The tag at the reader's position. A negative size is invalid data; a size beyond the end of the
// source is an early end, found before anything is allocated for it.
FifResult<FifTag> read_tag(bytes::BufferedReader& reader);
// Seeks to an entry's position and reads the tag there.
FifResult<FifTag> read_tag_at(bytes::BufferedReader& reader, std::uint64_t pos);
// The same with no more than `limit` bytes of the data (size keeps the header's word), for values at
// the front of a tag that a directory can name many times. It fails as read_tag_at does, data
// beyond the end of the source included, but reads only what it keeps.
FifResult<FifTag> read_tag_head(bytes::BufferedReader& reader, std::uint64_t pos, std::size_t limit);

// The entries of the directory tag at `offset`.
FifResult<std::vector<DirEntry>> read_directory(bytes::BufferedReader& reader, std::uint64_t offset);
// The tree of the whole file rebuilt from its tag headers.
FifResult<FifBlock> scan_directory(bytes::BufferedReader& reader);
FifResult<FifBlock> build_tree(bytes::BufferedReader& reader, std::vector<DirEntry>&& entries);

// Every block of the kind in the subtree, pre-order (a block before the blocks inside it).
std::vector<const FifBlock*> find_blocks(const FifBlock& root, std::int32_t kind);
// The same for any of several kinds, in one pre-order walk.
std::vector<const FifBlock*> find_blocks_of(const FifBlock& root, std::span<const std::int32_t> kinds);
// The tag of the first entry of the kind.
FifResult<FifTag> find_tag(bytes::BufferedReader& reader, std::span<const DirEntry> entries, std::int32_t kind);

FifResult<std::int32_t> tag_i32(const FifTag& tag);
FifResult<float> tag_f32(const FifTag& tag);
// UTF-8 with invalid sequences replaced by U+FFFD, trailing U+0000 removed.
std::string tag_string(std::span<const std::byte> data);
FifResult<ChannelInfo> parse_ch_info(std::span<const std::byte> data);

// Bytes per value of a sample buffer's type code, or the failure that decoding it gives.
FifResult<std::size_t> sample_width(std::int32_t type);
// The samples of a raw sample buffer, one vector per channel (none for a channel count of 0).
FifResult<std::vector<std::vector<double>>> read_channel_samples(const FifTag& tag, std::size_t n_channels);

// Decodes `count` sample groups of `n_channels` values interleaved by sample, calling
// store(channel, sample, value) for each. `type` must have passed sample_width and `data` hold at
// least count * n_channels * width bytes.
template <class Store>
void decode_interleaved(std::int32_t type, const std::byte* data, std::size_t n_channels, std::size_t count,
                        Store&& store);

// Writes one tag: kind, type code, size and next as big-endian words, then the data.
FifResult<void> write_tag(bytes::BufferedWriter& writer, std::int32_t kind, std::uint8_t type,
                          std::span<const std::byte> data, std::int32_t next);

// --- implementation of the template --------------------------------------------------------------

namespace detail {
template <class Word>
inline Word load_be(const std::byte* p) {
    Word v = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) v = static_cast<Word>((v << 8) | std::to_integer<Word>(p[i]));
    return v;
}
}  // namespace detail

template <class Store>
void decode_interleaved(std::int32_t type, const std::byte* data, std::size_t n_channels, std::size_t count,
                        Store&& store) {
    auto each = [&](std::size_t width, auto value_at) {
        const std::byte* p = data;
        for (std::size_t s = 0; s < count; ++s) {
            for (std::size_t c = 0; c < n_channels; ++c, p += width) store(c, s, value_at(p));
        }
    };
    switch (type) {
    case 2:
    case 16:
        each(2, [](const std::byte* p) {
            return static_cast<double>(static_cast<std::int16_t>(detail::load_be<std::uint16_t>(p)));
        });
        break;
    case 3:
        each(4, [](const std::byte* p) {
            return static_cast<double>(static_cast<std::int32_t>(detail::load_be<std::uint32_t>(p)));
        });
        break;
    case 4:
        each(4, [](const std::byte* p) {
            return static_cast<double>(std::bit_cast<float>(detail::load_be<std::uint32_t>(p)));
        });
        break;
    case 5: each(8, [](const std::byte* p) { return std::bit_cast<double>(detail::load_be<std::uint64_t>(p)); }); break;
    default: break;
    }
}

}  // namespace tessal::fiff
