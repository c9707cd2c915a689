// The FIF tag and directory layer on any byte buffer, checked against a plain reading of the same bytes:
// the scan and the tree built from it, the tree of every directory that a pointer tag names, each tag
// found read and decoded in every way the readers decode tags, and the tags written back and read again.
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>

#include "bytes/writer.hpp"
#include "support.hpp"
#include "tag.hpp"
#include "text.hpp"
#include "unicode.hpp"

namespace {

using namespace tessal;
using namespace tessal::fiff;
using Bytes = std::span<const std::byte>;

// One cap for the whole run: tags from the scan and from the directories share it, and a tag past
// it is neither read, decoded nor written back.
constexpr std::size_t kMaxTagReads = 256;
// A pointer tag uses up a slot before its directory is read, so one that leads nowhere counts as
// well.
constexpr std::size_t kMaxDirectories = 4;
// Tested after an entry is stored and the offset moved on, so the entry that crosses this limit is
// still listed.
constexpr std::int64_t kScanEnd = 10'000'000'000;
// Kind 0 is also the kind of the root, which check_tree counts on top of the block starts.
constexpr std::int32_t kBlockKinds[] = {0, 100, 101, 102, 105, 112, 115, 3810};
constexpr std::int32_t kTagKinds[] = {101, 200, 201, 203, 206, 300, 601, 3568, 3569};

bool utf8(std::string_view text) { return !first_invalid_utf8(text); }

// Needs `at + 4 <= b.size()` and does not test it; callers settle that first, with fit_of or a
// length check. The cast keeps the bits, so FF FF FF FF gives -1.
std::int32_t i32_at(Bytes b, std::uint64_t at) { return static_cast<std::int32_t>(bytes::load_u32_be(&b[at])); }

// What must hold for a failure of whatever kind; a caller that expects one certain kind tests for
// it itself.
void check_error(const FifIoError& e) {
    fuzz::require(e.kind != FifErrorKind::Os, "a buffer gives no operating-system error");
    fuzz::require(e.kind != FifErrorKind::UnexpectedEof || e.message == "failed to fill whole buffer",
                  "an early end has its text");
    fuzz::require(utf8(e.message), "the message is UTF-8");
}

// What reading the tag at `pos` must give: nothing when the bytes do not hold it whole.
enum class Fit { Whole, EarlyEnd, NegativeSize };

// The subtraction is unsigned, so `pos > input.size()` has to be ruled out first. With 20 bytes
// and a tag at 0, a size of 4 is Whole (4 <= 20 - 16) and a size of 5 is EarlyEnd.
Fit fit_of(Bytes input, std::uint64_t pos) {
    if (pos > input.size() || input.size() - pos < kTagHeaderBytes) return Fit::EarlyEnd;
    const std::int32_t size = i32_at(input, pos + 8);
    // Must precede the unsigned cast below, which would turn -1 into a huge size and report an
    // early end instead.
    if (size < 0) return Fit::NegativeSize;
    return static_cast<std::uint64_t>(size) <= input.size() - pos - kTagHeaderBytes ? Fit::Whole : Fit::EarlyEnd;
}

// Reads the tag at `pos` and holds it against the bytes there.
std::optional<FifTag> checked_tag(bytes::BufferedReader& reader, Bytes input, std::uint64_t pos) {
    // The read comes first and is then held against fit_of: an expected failure gives nullopt once
    // its error is checked, and success where a failure is due does not pass.
    auto tag = read_tag_at(reader, pos);
    switch (fit_of(input, pos)) {
    case Fit::EarlyEnd:
        fuzz::require(!tag && tag.error().kind == FifErrorKind::UnexpectedEof, "a tag cut short is an early end");
        check_error(tag.error());
        return std::nullopt;
    case Fit::NegativeSize:
        fuzz::require(
            !tag && tag.error().kind == FifErrorKind::InvalidData &&
                tag.error().message == cat("Tag at offset ", pos, " has negative size ", i32_at(input, pos + 8)),
            "a negative size is invalid data");
        return std::nullopt;
    case Fit::Whole: break;
    }
    fuzz::require(tag.has_value(), "a tag the bytes hold whole reads");
    fuzz::require(
        tag->kind == i32_at(input, pos) && tag->type == i32_at(input, pos + 4) && tag->size == i32_at(input, pos + 8),
        "the header as it stands in the bytes");
    // std::equal is given no end for the input, so it relies on the size test before it and on
    // Fit::Whole, which promises that many bytes after the header.
    fuzz::require(tag->data.size() == static_cast<std::size_t>(tag->size) &&
                      std::equal(tag->data.begin(), tag->data.end(), input.subspan(pos + kTagHeaderBytes).begin()),
                  "the data as it stands in the bytes");
    // A second route to the same header, through the source under the reader instead of the
    // reader's own buffer.
    auto header = read_tag_header_at(reader.source(), pos);
    fuzz::require(header && header->kind == tag->kind && header->type == tag->type && header->size == tag->size,
                  "the header read alone agrees");
    return std::move(*tag);
}

// `p` must point at a whole sample of the type's width. The default case is type 5, since
// check_samples returns before this call for the types it does not decode.
double reference_sample(std::int32_t type, const std::byte* p) {
    switch (type) {
    case 2:
    // The narrowing to 16 bits restores the sign: FF FE is 65534 as unsigned and -2 after the
    // cast.
    case 16: return static_cast<std::int16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
    case 3: return static_cast<std::int32_t>(bytes::load_u32_be(p));
    case 4: return std::bit_cast<float>(bytes::load_u32_be(p));
    // The high word is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    default: return std::bit_cast<double>((std::uint64_t{bytes::load_u32_be(p)} << 32) | bytes::load_u32_be(p + 4));
    }
}

void check_samples(const FifTag& tag, std::size_t n_channels) {
    auto samples = read_channel_samples(tag, n_channels);
    std::size_t width = 0;
    switch (tag.type) {
    case 2:
    case 16: width = 2; break;
    case 3:
    case 4: width = 4; break;
    case 5: width = 8; break;
    // These types get a different text from unknown ones. Both errors are expected for a channel
    // count of 0 too, as the type is judged before the count.
    case 1:
    case 20:
    case 21:
        fuzz::require(!samples && samples.error().message == cat("Unsupported data type for samples: ", tag.type),
                      "an unsupported sample type");
        return;
    default:
        fuzz::require(!samples && samples.error().message == cat("Unknown FIFF type: ", tag.type),
                      "an unknown sample type");
        return;
    }
    fuzz::require(samples.has_value(), "a sample type of the table decodes");
    // Has to come before the division below, whose divisor would be 0.
    if (n_channels == 0) {
        fuzz::require(samples->empty(), "no channels for a channel count of 0");
        return;
    }
    // Bytes that do not fill a sample for every channel are dropped: 10 bytes of type 2 over 2
    // channels give 10 / 4 = 2 samples each, and the last 2 bytes are ignored.
    const std::size_t count = tag.data.size() / (width * n_channels);
    fuzz::require(samples->size() == n_channels, "one row per channel");
    for (std::size_t c = 0; c < n_channels; ++c) {
        const std::vector<double>& row = (*samples)[c];
        fuzz::require(row.size() == count, "whole sample groups only");
        for (std::size_t s = 0; s < count; ++s) {
            // With 3 channels of 2-byte samples, sample 1 of channel 2 is value 1 * 3 + 2 = 5, at
            // byte 10.
            const double expected = reference_sample(tag.type, tag.data.data() + (s * n_channels + c) * width);
            // Comparing bits lets a NaN match itself and tells -0.0 from 0.0, which == would not
            // do.
            fuzz::require(std::bit_cast<std::uint64_t>(row[s]) == std::bit_cast<std::uint64_t>(expected),
                          "samples interleaved by sample, unscaled");
        }
    }
}

// Each decoder runs on the data whatever the tag's kind and type say, so each must cope with data
// that was never meant for it.
void check_decoding(const FifTag& tag) {
    const Bytes data(tag.data);
    auto i = tag_i32(tag);
    auto f = tag_f32(tag);
    if (data.size() < 4) {
        fuzz::require(!i && i.error().message == "Tag data too small for i32", "a short i32");
        fuzz::require(!f && f.error().message == "Tag data too small for f32", "a short f32");
    } else {
        fuzz::require(i && *i == i32_at(data, 0), "the first word as i32");
        fuzz::require(f && std::bit_cast<std::uint32_t>(*f) == bytes::load_u32_be(data.data()),
                      "the first word as f32");
    }

    const std::string text = tag_string(data);
    fuzz::require(utf8(text) && (text.empty() || text.back() != '\0'), "text is UTF-8 without trailing NULs");
    const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
    // The exact result is predicted for valid UTF-8 alone; other bytes are held just to the two
    // rules above.
    if (utf8(raw)) {
        const std::size_t kept = raw.find_last_not_of('\0');
        // Only trailing NULs go: "ab" and two NULs has its last other byte at 1, so 2 bytes are
        // kept, while a NUL between letters stays. Empty or all-NUL data gives npos and so an
        // empty text.
        fuzz::require(text == raw.substr(0, kept == std::string_view::npos ? 0 : kept + 1), "valid text is kept");
    }

    auto info = parse_ch_info(data);
    // Only a short record fails; a longer one decodes from its first 96 bytes.
    if (data.size() < kChInfoBytes) {
        fuzz::require(
            !info && info.error().message == cat("Channel info data too short: ", data.size(), " bytes (expected 96)"),
            "a short channel record");
    } else {
        fuzz::require(info.has_value(), "a channel record of 96 bytes decodes");
        fuzz::require(info->scan_no == i32_at(data, 0) && info->log_no == i32_at(data, 4) &&
                          info->kind == i32_at(data, 8) && info->coil_type == i32_at(data, 20) &&
                          info->unit == i32_at(data, 72) && info->unit_mul == i32_at(data, 76),
                      "the record's integers");
        // The twelve loc floats start at byte 24, so loc[11] lies at 24 + 11 * 4 = 68, right
        // before the unit at 72.
        fuzz::require(std::bit_cast<std::uint32_t>(info->range) == bytes::load_u32_be(&data[12]) &&
                          std::bit_cast<std::uint32_t>(info->cal) == bytes::load_u32_be(&data[16]) &&
                          std::bit_cast<std::uint32_t>(info->loc[11]) == bytes::load_u32_be(&data[68]),
                      "the record's floats");
        fuzz::require(info->name == tag_string(data.subspan(80, 16)), "the record's name");
    }
    for (std::size_t n_channels : {0, 1, 2, 3, 7}) check_samples(tag, n_channels);
}

// The tags of the buffer as the scan must find them, and how the scan must end.
struct Scan {
    // Entries found before a failure stay here, and the entry point still reads their tags.
    std::vector<DirEntry> entries;
    std::optional<FifErrorKind> failure;
};

Scan reference_scan(Bytes input) {
    Scan scan;
    std::int64_t offset = 0;
    const auto n = static_cast<std::int64_t>(input.size());
    // Up to 3 bytes left over end the scan cleanly, 4 to 15 are a header cut short. After an empty
    // tag of 16 bytes, an input of 19 bytes ends well and one of 20 fails.
    while (offset + 4 <= n) {
        if (offset + 16 > n) {
            scan.failure = FifErrorKind::UnexpectedEof;
            return scan;
        }
        const auto pos = static_cast<std::uint64_t>(offset);
        const std::int32_t size = i32_at(input, pos + 8);
        // A step is size + 16, so sizes from -15 to -1 still move forward by at least one byte and
        // are listed; -16 or less would stand still or go back. fit_of later calls the listed ones
        // NegativeSize.
        if (size <= -16) {
            scan.failure = FifErrorKind::InvalidData;
            return scan;
        }
        // The data is not checked against the end here: a last tag that claims too much is listed,
        // the loop then ends without failure, and the shortfall shows when the tag is read.
        scan.entries.push_back({i32_at(input, pos), i32_at(input, pos + 4), size, pos});
        // Widened first, since a size near the 32-bit maximum plus 16 would overflow.
        offset += std::int64_t{size} + 16;
        if (offset > kScanEnd) break;
    }
    return scan;
}

// Blocks (the root aside), entry positions and block kinds of a tree, walked without recursion.
struct Census {
    std::size_t blocks = 0;
    // Sorted before any comparison, so the order of the walk does not matter, while a position
    // listed twice still counts twice.
    std::vector<std::uint64_t> positions;
    std::map<std::int32_t, std::size_t> kinds;
};

Census census_of(const FifBlock& root) {
    Census census;
    // Nesting depth comes from the input, so pending blocks are kept on the heap instead of the
    // call stack.
    std::vector<const FifBlock*> pending{&root};
    while (!pending.empty()) {
        const FifBlock* block = pending.back();
        pending.pop_back();
        if (block != &root) {
            ++census.blocks;
            ++census.kinds[block->kind];
        }
        for (const DirEntry& e : block->entries) census.positions.push_back(e.pos);
        for (const FifBlock& child : block->children) pending.push_back(&child);
    }
    std::sort(census.positions.begin(), census.positions.end());
    return census;
}

// build_tree over `entries` against what the entries say.
void check_tree(bytes::BufferedReader& reader, Bytes input, const std::vector<DirEntry>& entries,
                const FifResult<FifBlock>& tree) {
    bool readable = true;
    Census expected;
    for (const DirEntry& e : entries) {
        if (e.kind == kBlockStart) {
            ++expected.blocks;
            // One unreadable block start is enough to make the whole tree fail.
            if (fit_of(input, e.pos) != Fit::Whole) {
                readable = false;
            } else {
                // The size and kind come from the tag's own bytes, not from the entry, which in a
                // directory may say something else. A block start with under 4 bytes of data
                // counts as kind 0.
                ++expected.kinds[i32_at(input, e.pos + 8) >= 4 ? i32_at(input, e.pos + 16) : 0];
            }
        } else if (e.kind != kBlockEnd) {
            // Block ends appear on neither side of the comparison and need not pair up with
            // starts: a stray end or an unclosed block must still give a tree.
            expected.positions.push_back(e.pos);
        }
    }
    std::sort(expected.positions.begin(), expected.positions.end());
    if (!readable) {
        fuzz::require(!tree, "a block start that cannot be read fails the tree");
        check_error(tree.error());
        return;
    }
    fuzz::require(tree.has_value(), "a tree whose block starts read is built");
    fuzz::require(tree->kind == 0, "the root is of kind 0");
    const Census found = census_of(*tree);
    fuzz::require(found.blocks == expected.blocks && found.kinds == expected.kinds, "one block per block start");
    fuzz::require(found.positions == expected.positions, "every other entry once");

    // A walk for several kinds lists what the walks for each list, in the same order.
    for (std::int32_t kind : kBlockKinds) {
        const auto blocks = find_blocks(*tree, kind);
        // find_blocks counts the root, the census does not: two block starts of kind 0 make three
        // blocks.
        const std::size_t root = kind == 0 ? 1 : 0;
        fuzz::require(blocks.size() == root + (found.kinds.count(kind) ? found.kinds.at(kind) : 0),
                      "every block of the kind is found");
        fuzz::require(std::all_of(blocks.begin(), blocks.end(), [&](const FifBlock* b) { return b->kind == kind; }),
                      "only blocks of the kind are found");
    }
    const std::int32_t pair[] = {kMeasInfoBlock, kRawDataBlock};
    const auto both = find_blocks_of(*tree, pair);
    for (std::int32_t kind : pair) {
        std::vector<const FifBlock*> of_kind;
        std::copy_if(both.begin(), both.end(), std::back_inserter(of_kind),
                     [&](const FifBlock* b) { return b->kind == kind; });
        // Pointers are compared, so these must be the very same nodes in the same order, not just
        // blocks that look alike.
        fuzz::require(of_kind == find_blocks(*tree, kind), "one walk for two kinds keeps the order of each");
    }
    for (std::int32_t kind : kTagKinds) {
        // Only the root's own entries are searched, not those of nested blocks.
        auto tag = find_tag(reader, tree->entries, kind);
        const auto first =
            std::find_if(tree->entries.begin(), tree->entries.end(), [&](const DirEntry& e) { return e.kind == kind; });
        if (first == tree->entries.end()) {
            fuzz::require(!tag && tag.error().kind == FifErrorKind::NotFound &&
                              tag.error().message == cat("Tag kind ", kind, " not found"),
                          "a kind that is not there");
        } else {
            // If the first entry of the kind cannot be read, the lookup must fail; a later
            // readable one does not stand in for it.
            fuzz::require(tag.has_value() == (fit_of(input, first->pos) == Fit::Whole), "the first of the kind");
            // Compared with the kind in the bytes, not the one asked for, as a directory entry can
            // name a kind that the tag it points to does not have.
            if (tag) fuzz::require(tag->kind == i32_at(input, first->pos), "the tag at the first entry");
        }
    }
}

// Writes the tags out again and reads them back from the file.
void check_written(const std::vector<FifTag>& tags) {
    // Static, so the directory is made once per process and each call writes the same path again.
    static const fuzz::ScratchDir dir;
    const std::string path = (dir.path() / "tags.fif").string();
    std::vector<const FifTag*> written;
    {
        // The inner scope destroys the writer before the file is opened for reading.
        auto writer = bytes::BufferedWriter::create(path);
        fuzz::require(writer.has_value(), "the scratch file can be created");
        for (const FifTag& tag : tags) {
            // write_tag takes the type as one byte, and the cast would change any other value. A
            // skipped tag is left out of `written` too, which keeps the reading below in step.
            if (tag.type < 0 || tag.type > 255) continue;
            auto done = write_tag(*writer, tag.kind, static_cast<std::uint8_t>(tag.type), tag.data, 0);
            fuzz::require(done.has_value(), "a tag is written");
            written.push_back(&tag);
        }
        fuzz::require(writer->flush().has_value(), "the tags are flushed");
    }
    auto file = bytes::FileSource::open(path);
    fuzz::require(file.has_value(), "the written file opens");
    bytes::BufferedReader reader(*file);
    std::uint64_t expected_size = 0;
    // No positions are passed: each read starts where the last one stopped, so the tags must lie
    // back to back in the order written.
    for (const FifTag* tag : written) {
        auto back = read_tag(reader);
        fuzz::require(back && back->kind == tag->kind && back->type == tag->type && back->size == tag->size &&
                          back->data == tag->data,
                      "a written tag reads back");
        expected_size += kTagHeaderBytes + tag->data.size();
    }
    fuzz::require(file->size() == expected_size, "header and data of each tag, nothing more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input = fuzz::as_bytes(data, size);
    bytes::MemorySource source(input);
    bytes::BufferedReader reader(source);
    std::vector<FifTag> tags;
    // Collects a tag only after its decoding is checked, and does nothing once the cap is reached.
    // The same position may be taken twice, from the scan and from a directory, and is then
    // written twice.
    auto take = [&](std::uint64_t pos) {
        if (tags.size() >= kMaxTagReads) return;
        if (auto tag = checked_tag(reader, input, pos)) {
            check_decoding(*tag);
            tags.push_back(std::move(*tag));
        }
    };

    const Scan scan = reference_scan(input);
    auto scanned = scan_directory(reader);
    if (scan.failure) {
        fuzz::require(!scanned && scanned.error().kind == *scan.failure, "the scan fails where the bytes say");
        check_error(scanned.error());
    } else {
        check_tree(reader, input, scan.entries, scanned);
    }
    for (const DirEntry& e : scan.entries) take(e.pos);

    // Every directory that a pointer tag names, as the reader would use it.
    std::size_t directories = 0;
    for (const DirEntry& pointer : scan.entries) {
        // The last two tests together ensure that the 4 bytes of the offset read below are there.
        if (pointer.kind != kDirPointer || fit_of(input, pointer.pos) != Fit::Whole || pointer.size < 4) continue;
        if (++directories > kMaxDirectories) break;
        // Read as unsigned, so FF FF FF FF is 4294967295, a position past the end of a smaller
        // input, and the directory must then fail.
        const std::uint32_t offset = bytes::load_u32_be(&input[pointer.pos + kTagHeaderBytes]);
        auto directory = read_directory(reader, offset);
        if (fit_of(input, offset) != Fit::Whole) {
            fuzz::require(!directory, "a directory that cannot be read fails");
            continue;
        }
        fuzz::require(directory.has_value(), "a directory tag that can be read gives its entries");
        const std::uint64_t at = offset + kTagHeaderBytes;
        // Fit::Whole rules out a negative size, so the cast is exact. A directory of 40 bytes has
        // 2 entries and 8 bytes that are ignored.
        const auto n_entries = static_cast<std::size_t>(i32_at(input, offset + 8)) / 16;
        fuzz::require(directory->size() == n_entries, "whole 16-byte entries only");
        for (std::size_t i = 0; i < n_entries; ++i) {
            const DirEntry& e = (*directory)[i];
            fuzz::require(e.kind == i32_at(input, at + 16 * i) && e.type == i32_at(input, at + 16 * i + 4) &&
                              e.size == i32_at(input, at + 16 * i + 8) &&
                              e.pos == bytes::load_u32_be(&input[at + 16 * i + 12]),
                          "the entries as they stand");
        }
        // build_tree takes the entries over, so a copy is kept for reading the tags and checking
        // the tree.
        std::vector<DirEntry> entries = *directory;
        auto tree = build_tree(reader, std::move(*directory));
        for (const DirEntry& e : entries) take(e.pos);
        check_tree(reader, input, entries, tree);
    }
    check_written(tags);
    return 0;
}
