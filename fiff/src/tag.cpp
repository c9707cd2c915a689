/*
 * Decodes big-endian tags into headers, values, sample rows and a tree of nested blocks, and
 * writes single tags out again. The entries for a tree come either from a directory tag or from a
 * scan that steps from header to header; build_tree then follows the start and end entries and
 * goes back to the reader only for the kind of each block it opens. Lookups walk the finished tree
 * and use an entry's position to read the tag itself. The functions that take a BufferedReader
 * share its position: they seek first, except read_tag and read_sized_header, which start wherever
 * the reader stands.
 */
#include "tag.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "text.hpp"
#include "unicode.hpp"

namespace tessal::fiff {

namespace {

// The scan gives up beyond this offset even in a source that claims to go on.
constexpr std::int64_t kScanLimit = 10'000'000'000;

Unexpected<FifIoError> io_failure(const bytes::IoFailure& failure) { return Unexpected(FifIoError::from(failure)); }

std::int32_t i32_at(const std::byte* p) { return static_cast<std::int32_t>(bytes::load_u32_be(p)); }
float f32_at(const std::byte* p) { return std::bit_cast<float>(bytes::load_u32_be(p)); }

// The fourth header word, next at p + 12, is dropped: tags are found by position or by stepping
// over their size, not by following next.
TagHeader header_from(const std::byte* p) { return {i32_at(p), i32_at(p + 4), i32_at(p + 8)}; }

// The header at the reader's position; a negative size is invalid data.
FifResult<TagHeader> read_sized_header(bytes::BufferedReader& reader) {
    // Taken before the read moves the reader on, since the message names the offset of the header.
    const std::uint64_t pos = reader.position();
    std::byte header[kTagHeaderBytes];
    if (auto read = reader.read_exact(header); !read) return io_failure(read.error());
    const TagHeader h = header_from(header);
    if (h.size < 0) return Unexpected(FifIoError::invalid(cat("Tag at offset ", pos, " has negative size ", h.size)));
    return h;
}

void put_be(std::vector<std::byte>& out, std::uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((word >> shift) & 0xFF));
}

}  // namespace

FifIoError FifIoError::from(const bytes::IoFailure& failure) {
    // An early end has a kind of its own and no errnum, so a caller can tell a cut file from a
    // system error.
    if (failure.early_end()) return {FifErrorKind::UnexpectedEof, 0, failure.text()};
    return {FifErrorKind::Os, failure.errnum, failure.text()};
}

FifIoError FifIoError::invalid(std::string message) { return {FifErrorKind::InvalidData, 0, std::move(message)}; }

// --- blocks --------------------------------------------------------------------------------------

FifBlock& FifBlock::operator=(FifBlock&& other) noexcept {
    if (this != &other) {
        // Moving a vector leaves its elements where they are, so other may even be a block inside
        // this one: it stays alive in old until the function returns.
        FifBlock old = std::move(*this);  // freed level by level when it goes
        kind = other.kind;
        entries = std::move(other.entries);
        children = std::move(other.children);
    }
    return *this;
}

FifBlock::~FifBlock() {
    // Children are moved onto a work list before they are freed, so no destructor ever finds
    // grandchildren below it and the stack depth stays constant.
    std::vector<FifBlock> pending = std::move(children);
    while (!pending.empty()) {
        // With its children taken away, the block that pop_back destroys has an empty list and its
        // own destructor returns at once.
        std::vector<FifBlock> grandchildren = std::move(pending.back().children);
        pending.pop_back();
        for (FifBlock& b : grandchildren) pending.push_back(std::move(b));
    }
}

// --- tags ----------------------------------------------------------------------------------------

FifResult<TagHeader> read_tag_header_at(bytes::Source& source, std::uint64_t pos) {
    std::byte header[kTagHeaderBytes];
    if (auto read = bytes::read_exact_at(source, pos, header); !read) return io_failure(read.error());
    // A negative size is returned as it stands, unlike in read_sized_header, so a caller must
    // check the sign before using it as a length.
    return header_from(header);
}

FifResult<FifTag> read_tag(bytes::BufferedReader& reader) {
    auto h = read_sized_header(reader);
    if (!h) return Unexpected(std::move(h).error());
    // The cast relies on read_sized_header refusing negative sizes; a -1 would become a request
    // for 2^64 - 1 bytes.
    auto data = reader.read_bytes(static_cast<std::uint64_t>(h->size));
    if (!data) return io_failure(data.error());
    return FifTag{h->kind, h->type, h->size, std::move(*data)};
}

FifResult<FifTag> read_tag_at(bytes::BufferedReader& reader, std::uint64_t pos) {
    reader.seek(pos);
    return read_tag(reader);
}

FifResult<FifTag> read_tag_head(bytes::BufferedReader& reader, std::uint64_t pos, std::size_t limit) {
    reader.seek(pos);
    auto h = read_sized_header(reader);
    if (!h) return Unexpected(std::move(h).error());
    const auto size = static_cast<std::uint64_t>(h->size);
    const auto remaining = reader.remaining();
    if (!remaining) {  // a stream tells only by being read
        auto data = reader.read_bytes(size);
        if (!data) return io_failure(data.error());
        // The minimum keeps resize from padding a tag shorter than limit with zeros.
        data->resize(std::min<std::uint64_t>(size, limit));
        return FifTag{h->kind, h->type, h->size, std::move(*data)};
    }
    // Only the kept bytes are read below, so a cut tag has to be caught here: with 4000 bytes
    // announced, 8 left and a limit of 4, the read alone would succeed.
    if (size > *remaining) return io_failure(bytes::IoFailure{0});
    std::vector<std::byte> data(std::min<std::uint64_t>(size, limit));
    if (auto read = reader.read_exact(data); !read) return io_failure(read.error());
    return FifTag{h->kind, h->type, h->size, std::move(data)};
}

FifResult<std::int32_t> tag_i32(const FifTag& tag) {
    // Checks the bytes held and not the size word, which can be larger in a tag from
    // read_tag_head. Bytes after the first four are ignored.
    if (tag.data.size() < 4) return Unexpected(FifIoError::invalid("Tag data too small for i32"));
    return i32_at(tag.data.data());
}

FifResult<float> tag_f32(const FifTag& tag) {
    if (tag.data.size() < 4) return Unexpected(FifIoError::invalid("Tag data too small for f32"));
    return f32_at(tag.data.data());
}

std::string tag_string(std::span<const std::byte> data) {
    std::string text = utf8_lossy(data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

FifResult<ChannelInfo> parse_ch_info(std::span<const std::byte> data) {
    // This one check covers every fixed offset below, the last byte used being 95; a longer record
    // is accepted.
    if (data.size() < kChInfoBytes) {
        return Unexpected(
            FifIoError::invalid(cat("Channel info data too short: ", data.size(), " bytes (expected 96)")));
    }
    const std::byte* p = data.data();
    ChannelInfo info;
    info.scan_no = i32_at(p);
    info.log_no = i32_at(p + 4);
    info.kind = i32_at(p + 8);
    info.range = f32_at(p + 12);
    info.cal = f32_at(p + 16);
    info.coil_type = i32_at(p + 20);
    // The twelfth float starts at 24 + 4 * 11 = 68, so unit follows at 72.
    for (std::size_t i = 0; i < info.loc.size(); ++i) info.loc[i] = f32_at(p + 24 + 4 * i);
    info.unit = i32_at(p + 72);
    info.unit_mul = i32_at(p + 76);
    // The name may fill all 16 bytes with no NUL to end it, so its length comes from the field and
    // not from a terminator.
    info.name = tag_string(data.subspan(80, 16));
    return info;
}

// --- directory and tree --------------------------------------------------------------------------

FifResult<std::vector<DirEntry>> read_directory(bytes::BufferedReader& reader, std::uint64_t offset) {
    auto tag = read_tag_at(reader, offset);
    if (!tag) return Unexpected(std::move(tag).error());
    const std::vector<std::byte>& d = tag->data;
    std::vector<DirEntry> entries;
    entries.reserve(d.size() / 16);
    // A trailing part of an entry is dropped: 41 bytes give two entries and leave 9 bytes unused.
    for (std::size_t at = 0; at + 16 <= d.size(); at += 16) {
        // The position is loaded unsigned, so 0xFFFFFFF0 means an offset just below 4 GiB and not
        // -16.
        entries.push_back({i32_at(&d[at]), i32_at(&d[at + 4]), i32_at(&d[at + 8]), bytes::load_u32_be(&d[at + 12])});
    }
    return entries;
}

FifResult<FifBlock> scan_directory(bytes::BufferedReader& reader) {
    std::vector<DirEntry> entries;
    std::int64_t offset = 0;
    for (;;) {
        reader.seek(static_cast<std::uint64_t>(offset));
        std::byte header[kTagHeaderBytes];
        if (auto kind = reader.read_exact(std::span(header, 4)); !kind) {
            // The kind word is read on its own because an end before it is complete finishes the
            // scan, while an end in the other 12 bytes is a failure. A last tag with cut data also
            // ends here, since the seek went past the end; its entry is kept.
            if (kind.error().early_end()) break;
            return io_failure(kind.error());
        }
        if (auto rest = reader.read_exact(std::span(header + 4, 12)); !rest) return io_failure(rest.error());
        const TagHeader h = header_from(header);
        // The step is size + 16, so -16 would read this same header for ever, while -15 still
        // moves on by one byte.
        if (h.size <= -static_cast<std::int32_t>(kTagHeaderBytes)) {
            return Unexpected(FifIoError::invalid(
                cat("Tag at offset ", offset, " has size ", h.size, ", which does not move the scan forward")));
        }
        entries.push_back({h.kind, h.type, h.size, static_cast<std::uint64_t>(offset)});
        // Both terms are widened first, as a size near the 32-bit maximum plus 16 would overflow.
        offset += static_cast<std::int64_t>(h.size) + static_cast<std::int64_t>(kTagHeaderBytes);
        if (offset > kScanLimit) break;
    }
    return build_tree(reader, std::move(entries));
}

// A block joins its parent only when its end entry comes, by which time its own children are
// complete. Until then it lives on the open stack, which takes the place of recursion.
FifResult<FifBlock> build_tree(bytes::BufferedReader& reader, std::vector<DirEntry>&& entries) {
    const std::vector<DirEntry> consumed = std::move(entries);
    FifBlock root(0);
    std::vector<FifBlock> open;  // the current block is open.back(), the stack below it
    for (const DirEntry& entry : consumed) {
        if (entry.kind == kBlockStart) {
            auto tag = read_tag_head(reader, entry.pos, 4);
            if (!tag) return Unexpected(std::move(tag).error());
            // A start tag with fewer than 4 bytes of data still opens a block, of kind 0, so that
            // its end entry has something to close.
            open.emplace_back(tag->data.size() >= 4 ? i32_at(tag->data.data()) : 0);
        } else if (entry.kind == kBlockEnd) {
            if (open.empty()) continue;
            // An end closes whichever block is current; the kind in its data is not read. The
            // block leaves the stack before it is attached, so that open.back() is then its
            // parent.
            FifBlock finished = std::move(open.back());
            open.pop_back();
            (open.empty() ? root : open.back()).children.push_back(std::move(finished));
        } else {
            (open.empty() ? root : open.back()).entries.push_back(entry);
        }
    }
    // Blocks left open are closed without nesting: the current one first, then the stack downwards.
    while (!open.empty()) {
        root.children.push_back(std::move(open.back()));
        open.pop_back();
    }
    return root;
}

std::vector<const FifBlock*> find_blocks_of(const FifBlock& root, std::span<const std::int32_t> kinds) {
    std::vector<const FifBlock*> found;
    std::vector<const FifBlock*> pending{&root};
    while (!pending.empty()) {
        const FifBlock* block = pending.back();
        pending.pop_back();
        if (std::find(kinds.begin(), kinds.end(), block->kind) != kinds.end()) found.push_back(block);
        // Pushed last to first, so the first child is popped next and its whole subtree comes
        // before its siblings.
        for (auto child = block->children.rbegin(); child != block->children.rend(); ++child) {
            pending.push_back(&*child);
        }
    }
    return found;
}

std::vector<const FifBlock*> find_blocks(const FifBlock& root, std::int32_t kind) {
    return find_blocks_of(root, std::span(&kind, 1));
}

FifResult<FifTag> find_tag(bytes::BufferedReader& reader, std::span<const DirEntry> entries, std::int32_t kind) {
    for (const DirEntry& entry : entries) {
        // The entry's kind selects, but the tag returned is whatever the header at pos describes.
        // If that read fails, later entries of the kind are not tried.
        if (entry.kind == kind) return read_tag_at(reader, entry.pos);
    }
    return Unexpected(FifIoError{FifErrorKind::NotFound, 0, cat("Tag kind ", kind, " not found")});
}

// --- samples -------------------------------------------------------------------------------------

FifResult<std::size_t> sample_width(std::int32_t type) {
    // The accepted codes must match the cases of decode_interleaved, which stores nothing for
    // others and would leave rows of zeros.
    switch (type) {
    case 2:
    case 16: return std::size_t{2};
    case 3:
    case 4: return std::size_t{4};
    case 5: return std::size_t{8};
    case 1:
    case 20:
    case 21: return Unexpected(FifIoError::invalid(cat("Unsupported data type for samples: ", type)));
    default: return Unexpected(FifIoError::invalid(cat("Unknown FIFF type: ", type)));
    }
}

FifResult<std::vector<std::vector<double>>> read_channel_samples(const FifTag& tag, std::size_t n_channels) {
    auto width = sample_width(tag.type);
    if (!width) return Unexpected(std::move(width).error());
    // Comes after the type check, so a bad type fails even without channels, and before the
    // division by group, which would be zero.
    if (n_channels == 0) return std::vector<std::vector<double>>{};
    // The size word counts, but never beyond the data actually held.
    const std::size_t size =
        std::min<std::size_t>(tag.size < 0 ? 0 : static_cast<std::size_t>(tag.size), tag.data.size());
    const std::size_t group = *width * n_channels;
    // Dividing back reveals a product that wrapped around, which counts as no samples. A last
    // incomplete group is dropped: 20 bytes of 4-byte values in 2 channels give 20 / 8 = 2.
    const std::size_t count = group / *width == n_channels ? size / group : 0;
    std::vector<std::vector<double>> channels(n_channels, std::vector<double>(count, 0.0));
    decode_interleaved(tag.type, tag.data.data(), n_channels, count,
                       [&](std::size_t c, std::size_t s, double v) { channels[c][s] = v; });
    return channels;
}

// --- writing -------------------------------------------------------------------------------------

FifResult<void> write_tag(bytes::BufferedWriter& writer, std::int32_t kind, std::uint8_t type,
                          std::span<const std::byte> data, std::int32_t next) {
    // The size word is signed when read back, so a longer tag would come out negative. Nothing has
    // been written yet when this fails.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return Unexpected(FifIoError::invalid(cat("Tag data of ", data.size(), " bytes does not fit a tag")));
    }
    std::vector<std::byte> header;
    header.reserve(kTagHeaderBytes);
    put_be(header, static_cast<std::uint32_t>(kind));
    put_be(header, type);
    put_be(header, static_cast<std::uint32_t>(data.size()));
    put_be(header, static_cast<std::uint32_t>(next));
    if (auto written = writer.write(header); !written) return io_failure(written.error());
    if (auto written = writer.write(data); !written) return io_failure(written.error());
    return {};
}

}  // namespace tessal::fiff
