/*
 * Tests the tag functions on small files put together in memory: File appends tags as bytes, Open
 * sets a reader over them, and the cases compare decoded values and the exact text of failures.
 * The size word of a tag can be set apart from its data, and directory entries can be written by
 * hand, which gives the damaged and contradictory inputs. Expected offsets follow from the layout,
 * 16 header bytes plus the data, so a tag with one word takes 20 bytes. The write cases go through
 * the file system instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "counting_source.hpp"
#include "tag.hpp"

namespace tessal::fiff {
namespace {

using Bytes = std::vector<std::byte>;

// Does not use write_tag, so a wrong byte order there cannot cancel itself out in these tests.
void be32(Bytes& out, std::uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((w >> shift) & 0xFF));
}

Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes out;
    for (std::uint32_t w : ws) be32(out, w);
    return out;
}

Bytes f32s(std::initializer_list<float> fs) {
    Bytes out;
    for (float f : fs) {
        // Copies the bit pattern and not the value: 250.0f becomes 0x437A0000 and is stored as 43
        // 7A 00 00.
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        be32(out, bits);
    }
    return out;
}

// Takes a string_view so that NULs inside the text count; a plain literal would end at its first
// NUL, hence the sv suffix in the cases that contain some.
Bytes text(std::string_view t) {
    Bytes out;
    for (char c : t) out.push_back(static_cast<std::byte>(c));
    return out;
}

// A file being put together tag by tag.
struct File {
    Bytes bytes;
    // With size_word given, the header announces that size while the data is appended unchanged.
    // Returning the file lets calls be chained in file order.
    File& tag(std::int32_t kind, std::int32_t type, const Bytes& data, std::optional<std::int32_t> size_word = {}) {
        be32(bytes, static_cast<std::uint32_t>(kind));
        be32(bytes, static_cast<std::uint32_t>(type));
        be32(bytes, static_cast<std::uint32_t>(size_word.value_or(static_cast<std::int32_t>(data.size()))));
        be32(bytes, 0);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // The kind of the block is the tag's data, not its header, so build_tree has to read the tag
    // to learn it.
    File& start(std::int32_t block) { return tag(kBlockStart, 3, words({static_cast<std::uint32_t>(block)})); }
    File& end(std::int32_t block) { return tag(kBlockEnd, 3, words({static_cast<std::uint32_t>(block)})); }
    File& i32(std::int32_t kind, std::int32_t v) { return tag(kind, 3, words({static_cast<std::uint32_t>(v)})); }
};

struct Open {
    explicit Open(const Bytes& b) : source(b), reader(source) {}
    // Declared before the reader, because members are initialized in this order and the reader is
    // built from the source.
    bytes::MemorySource source;
    bytes::BufferedReader reader;
};

template <class T>
std::string error_of(const FifResult<T>& r) {
    // A success has a text of its own, so a comparison with an expected message fails readably,
    // and success itself can be compared too.
    return r ? std::string("(no error)") : r.error().message;
}

// --- tags ----------------------------------------------------------------------------------------

TEST(FifTag, ReadsHeaderAndDataAndDropsNext) {
    File f;
    f.tag(206, 10, text("hello"));
    Open o(f.bytes);
    auto tag = read_tag(o.reader);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->kind, 206);
    EXPECT_EQ(tag->type, 10);
    EXPECT_EQ(tag->size, 5);
    EXPECT_EQ(tag_string(tag->data), "hello");
    // 16 header bytes and 5 of data leave the reader at 21, where a following tag would start.
    EXPECT_EQ(o.reader.position(), f.bytes.size());
}

TEST(FifTag, UntrustedSizesFailWithoutAllocating) {
    const struct {
        std::int32_t size;
        std::size_t data;
        const char* error;
    } cases[] = {
        {-1, 0, "Tag at offset 0 has negative size -1"},
        {std::numeric_limits<std::int32_t>::min(), 0, "Tag at offset 0 has negative size -2147483648"},
        // 2 GiB announced by a 20-byte file: refused before anything is allocated for it
        {std::numeric_limits<std::int32_t>::max(), 4, "failed to fill whole buffer"},
        {8, 7, "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        File f;
        // The data is c.data zero bytes whatever the size word says; {8, 7} is short by a single
        // byte.
        f.tag(300, 4, Bytes(c.data), c.size);
        Open o(f.bytes);
        auto tag = read_tag(o.reader);
        EXPECT_EQ(error_of(tag), c.error) << c.size;
        // The two negative sizes are invalid data; only the sizes that reach beyond the file count
        // as an early end.
        if (!tag && c.size >= 0) {
            EXPECT_EQ(tag.error().kind, FifErrorKind::UnexpectedEof);
        }
    }
}

TEST(FifTag, ValuesAndTheirShortDataErrors) {
    // 0xFFFFFFFE is -2 in two's complement, which shows that the word is taken as signed.
    FifTag tag{200, 3, 4, words({0xFFFFFFFE})};
    EXPECT_EQ(*tag_i32(tag), -2);
    FifTag rate{201, 4, 4, f32s({250.0f})};
    EXPECT_EQ(*tag_f32(rate), 250.0f);
    // Three bytes, one short of a word for either type.
    FifTag shortie{200, 3, 3, Bytes(3)};
    EXPECT_EQ(error_of(tag_i32(shortie)), "Tag data too small for i32");
    EXPECT_EQ(error_of(tag_f32(shortie)), "Tag data too small for f32");
    EXPECT_EQ(tag_i32(shortie).error().kind, FifErrorKind::InvalidData);
}

TEST(FifTag, TextIsLossyUtf8WithoutTrailingNuls) {
    using namespace std::string_view_literals;
    EXPECT_EQ(tag_string(text("abc\0\0\0"sv)), "abc");
    EXPECT_EQ(tag_string(text("a\0b\0"sv)), "a\0b"sv);  // only trailing NULs go
    EXPECT_EQ(tag_string(text(" x \t"sv)), " x \t");    // white space stays
    // C3 opens a two-byte sequence that the NUL does not continue, so it becomes U+FFFD; the NUL
    // is then the last character and goes.
    EXPECT_EQ(tag_string(text("ab\xC3"
                              "\0"sv)),
              "ab\xEF\xBF\xBD");
    // E2 82 is the start of a three-byte sequence cut off by x and gives one U+FFFD for both
    // bytes; FF can never occur in UTF-8 and gives another.
    EXPECT_EQ(tag_string(text("\xE2\x82"
                              "x\xFF"sv)),
              "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(tag_string({}), "");
}

TEST(FifTag, FindTagReadsTheFirstEntryOfTheKind) {
    File f;
    f.i32(200, 7).i32(200, 8);
    Open o(f.bytes);
    // The tags start at 0 and 20, both of kind 200. The entry for 201 points at the first of them
    // on purpose.
    const std::vector<DirEntry> entries = {{201, 4, 4, 0}, {200, 3, 4, 0}, {200, 3, 4, 20}};
    auto tag = find_tag(o.reader, entries, 200);
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag_i32(*tag), 7);
    // The header found at the position counts, not the entry's own words.
    auto by_position = find_tag(o.reader, entries, 201);
    ASSERT_TRUE(by_position);
    EXPECT_EQ(by_position->kind, 200);
    auto missing = find_tag(o.reader, entries, 203);
    EXPECT_EQ(error_of(missing), "Tag kind 203 not found");
    EXPECT_EQ(missing.error().kind, FifErrorKind::NotFound);
}

// --- channel records ------------------------------------------------------------------------------

Bytes ch_info(std::string_view name_bytes) {
    // The parts add up to one record: 12 + 8 + 4 + 48 + 8 + 16 = 96 bytes.
    Bytes b = words({5, 6, 2});
    Bytes rc = f32s({2.0f, 0.5f});
    b.insert(b.end(), rc.begin(), rc.end());
    be32(b, 1);
    Bytes loc = f32s({0.01f, -0.02f, 0.03f, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    b.insert(b.end(), loc.begin(), loc.end());
    be32(b, 107);
    be32(b, static_cast<std::uint32_t>(-6));
    Bytes name = text(name_bytes);
    // Pads a short name with zero bytes to the width of the field.
    name.resize(16);
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

TEST(FifChannelInfo, DecodesEveryField) {
    auto info = parse_ch_info(ch_info("Fz"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->scan_no, 5);
    EXPECT_EQ(info->log_no, 6);
    EXPECT_EQ(info->kind, 2);
    EXPECT_EQ(info->range, 2.0f);
    EXPECT_EQ(info->cal, 0.5f);
    EXPECT_EQ(info->coil_type, 1);
    // Exact comparison works because the floats are carried over bit by bit, without arithmetic.
    EXPECT_EQ(info->loc[0], 0.01f);
    EXPECT_EQ(info->loc[1], -0.02f);
    // The last of the twelve, so a wrong stride or start in the loop would show here.
    EXPECT_EQ(info->loc[11], 9.0f);
    EXPECT_EQ(info->unit, 107);
    EXPECT_EQ(info->unit_mul, -6);
    EXPECT_EQ(info->name, "Fz");
}

TEST(FifChannelInfo, NamesUseAllSixteenBytesAndDropOnlyNuls) {
    // A name of 16 characters leaves no room for a NUL and must not lose its last letter.
    EXPECT_EQ(parse_ch_info(ch_info("ABCDEFGHIJKLMNOP"))->name, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(parse_ch_info(ch_info("EOG"))->name, "EOG");
    EXPECT_EQ(parse_ch_info(ch_info(" C3 "))->name, " C3 ");
}

TEST(FifChannelInfo, ShortRecordIsInvalid) {
    Bytes b = ch_info("x");
    // One byte less than a record, the longest input that is still refused.
    b.resize(95);
    EXPECT_EQ(error_of(parse_ch_info(b)), "Channel info data too short: 95 bytes (expected 96)");
    b.resize(200, std::byte{0});  // longer is fine: the first 96 bytes count
    EXPECT_TRUE(parse_ch_info(b));
}

// --- samples -------------------------------------------------------------------------------------

TEST(FifSamples, Int32BufferOfTwoChannelsIgnoresATrailingWord) {
    // A group is 2 * 4 = 8 bytes, so 20 bytes hold two groups. Channel 0 gets words 1 and 3,
    // channel 1 gets 2 and 4, and the fifth word is left over.
    FifTag tag{300, 3, 20, words({1, 2, 3, 4, 5})};
    auto rows = read_channel_samples(tag, 2);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (std::vector<double>{1, 3}));
    EXPECT_EQ((*rows)[1], (std::vector<double>{2, 4}));
}

TEST(FifSamples, EveryAcceptedTypeDecodesUnscaled) {
    // Two big-endian 16-bit values: FFFE is -2 and 0007 is 7.
    Bytes i16 = {std::byte{0xFF}, std::byte{0xFE}, std::byte{0x00}, std::byte{0x07}};
    Bytes f64;
    for (double d : {-1.25, 1e300}) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        // The high half goes first, so the two words together form one big-endian 64-bit value.
        be32(f64, static_cast<std::uint32_t>(bits >> 32));
        be32(f64, static_cast<std::uint32_t>(bits));
    }
    const struct {
        std::int32_t type;
        Bytes data;
        std::vector<double> expected;
    } cases[] = {
        {2, i16, {-2.0, 7.0}},
        {16, i16, {-2.0, 7.0}},
        {3, words({0x80000000u, 12}), {-2147483648.0, 12.0}},
        {4, f32s({0.1f, -3.5f}), {static_cast<double>(0.1f), -3.5}},
        {5, f64, {-1.25, 1e300}},
    };
    for (const auto& c : cases) {
        FifTag tag{300, c.type, static_cast<std::int32_t>(c.data.size()), c.data};
        // With one channel the row is the whole buffer in order, which leaves only the decoding of
        // the type to compare.
        auto rows = read_channel_samples(tag, 1);
        ASSERT_TRUE(rows) << c.type;
        EXPECT_EQ((*rows)[0], c.expected) << c.type;
    }
}

TEST(FifSamples, TypeErrorsAndShortBuffers) {
    // The tags are empty, so the failure comes from the type code alone, before any data is looked
    // at.
    for (std::int32_t type : {1, 20, 21}) {
        FifTag empty{300, type, 0, {}};
        EXPECT_EQ(error_of(read_channel_samples(empty, 2)),
                  "Unsupported data type for samples: " + std::to_string(type));
    }
    FifTag unknown{300, 7, 8, Bytes(8)};
    EXPECT_EQ(error_of(read_channel_samples(unknown, 2)), "Unknown FIFF type: 7");
    // 4 bytes are half of the 8-byte group that two floats need. That is no error: both channels
    // are there, without samples.
    FifTag shortie{300, 4, 4, Bytes(4)};
    auto rows = read_channel_samples(shortie, 2);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_TRUE((*rows)[0].empty() && (*rows)[1].empty());
    // No channels, no groups: nothing to decode and no division by zero.
    FifTag some{300, 4, 8, Bytes(8)};
    auto none = read_channel_samples(some, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// --- directory, scan and tree --------------------------------------------------------------------

TEST(FifDirectory, EntriesOfSixteenBytesWithUnsignedPositions) {
    File f;
    // Two entries of four words each. The second has a position that would be -16 if it were read
    // as signed.
    Bytes dir = words({104, 3, 4, 0, 200, 3, 4, 0xFFFFFFF0u});
    dir.resize(dir.size() + 9);  // trailing bytes of no whole entry
    // The first tag takes 20 bytes, so the directory tag starts at the offset read below.
    f.i32(101, 16).tag(102, 32, dir);
    Open o(f.bytes);
    auto entries = read_directory(o.reader, 20);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].kind, 200);
    // The position lies far beyond the end of the file, yet the entry loads: positions matter only
    // when a tag is read there.
    EXPECT_EQ((*entries)[1].pos, 0xFFFFFFF0u);
    File empty;
    empty.tag(102, 32, {});
    Open e(empty.bytes);
    EXPECT_TRUE(read_directory(e.reader, 0)->empty());
    // From offset 4 only 12 bytes of the 16-byte file are left, too few for a header.
    EXPECT_EQ(error_of(read_directory(e.reader, 4)), "failed to fill whole buffer");
}

TEST(FifScan, FileEndingExactlyAfterATagRecordsEveryTag) {
    File f;
    // The tags take 20, 16 + 3 = 19 and 20 bytes, so they start at 0, 20 and 39, with no padding
    // after the three letters.
    f.i32(200, 1).tag(206, 10, text("abc")).i32(201, 0);
    Open o(f.bytes);
    auto root = scan_directory(o.reader);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->entries.size(), 3u);
    EXPECT_EQ(root->entries[1].pos, 20u);
    EXPECT_EQ(root->entries[1].size, 3);
    EXPECT_EQ(root->entries[2].pos, 39u);
}

TEST(FifScan, EndInsideAHeaderFailsButCutDataDoesNot) {
    File f;
    f.i32(200, 1);
    Bytes cut_header = f.bytes;
    // The kind word can be read in full, so the end counts as falling inside a header.
    for (int i = 0; i < 6; ++i) cut_header.push_back(std::byte{0});  // 4 bytes of kind and 2 more
    Open a(cut_header);
    EXPECT_EQ(error_of(scan_directory(a.reader)), "failed to fill whole buffer");

    Bytes three_left = f.bytes;
    three_left.resize(three_left.size() + 3);  // less than a kind word: the scan is complete
    Open b(three_left);
    EXPECT_EQ(scan_directory(b.reader)->entries.size(), 1u);

    File g;
    g.i32(200, 1).tag(206, 10, Bytes(100));
    Bytes cut_data = g.bytes;
    // Leaves half of the 100 data bytes. The scan seeks over data without reading it, so the cut
    // shows only when the tag itself is read.
    cut_data.resize(cut_data.size() - 50);
    Open c(cut_data);
    auto root = scan_directory(c.reader);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->entries.size(), 2u);
    EXPECT_EQ(error_of(read_tag_at(c.reader, root->entries[1].pos)), "failed to fill whole buffer");
}

TEST(FifScan, NegativeSizesNeverMoveItBackwards) {
    File f;
    f.i32(200, 1);
    // The step is -16 + 16 = 0, which would bring the scan back to offset 20 without end.
    f.tag(206, 10, {}, -16);
    Open o(f.bytes);
    EXPECT_EQ(error_of(scan_directory(o.reader)),
              "Tag at offset 20 has size -16, which does not move the scan forward");

    // A size above -16 still moves it on, if only by a little.
    File g;
    g.tag(206, 10, {}, -12).i32(200, 9);  // the next tag starts 4 bytes in: inside this header
    Open p(g.bytes);
    auto root = scan_directory(p.reader);
    ASSERT_TRUE(root);
    // From offset 4 the words read as kind 10, type -12 and size 0, so the scan goes on to 20 and
    // meets the end of the file at 36.
    ASSERT_GE(root->entries.size(), 2u);
    EXPECT_EQ(root->entries[1].pos, 4u);
}

TEST(FifTree, NestsBlocksAndKeepsEntriesInTheirBlock) {
    File f;
    f.start(100).start(101).i32(200, 3).end(101).end(100);
    Open o(f.bytes);
    auto root = scan_directory(o.reader);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind, 0);
    // The start and end tags shape the tree and are not listed as entries, here or in the blocks.
    EXPECT_TRUE(root->entries.empty());
    ASSERT_EQ(root->children.size(), 1u);
    const FifBlock& meas = root->children[0];
    EXPECT_EQ(meas.kind, 100);
    EXPECT_TRUE(meas.entries.empty());
    ASSERT_EQ(meas.children.size(), 1u);
    EXPECT_EQ(meas.children[0].kind, 101);
    ASSERT_EQ(meas.children[0].entries.size(), 1u);
    EXPECT_EQ(meas.children[0].entries[0].kind, 200);
}

TEST(FifTree, OpenBlocksCloseAtTheEndWithoutNesting) {
    File f;
    f.start(101).i32(200, 3);
    Open o(f.bytes);
    auto root = scan_directory(o.reader);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].kind, 101);
    EXPECT_EQ(root->children[0].entries.size(), 1u);

    File g;
    // Each block opens inside the one before it, but with no end tags all three come out side by
    // side under the root.
    g.start(1).start(2).start(3).i32(200, 0);
    Open p(g.bytes);
    auto flat = scan_directory(p.reader);
    ASSERT_EQ(flat->children.size(), 3u);  // the current block first, then the stack downwards
    EXPECT_EQ(flat->children[0].kind, 3);
    EXPECT_EQ(flat->children[1].kind, 2);
    EXPECT_EQ(flat->children[2].kind, 1);
}

TEST(FifTree, StrayEndsAreIgnoredAndShortStartsOpenKindZero) {
    File f;
    // The first end has no open block, so 200 lands in the root. The start with 2 bytes of data
    // opens a block of kind 0, which takes 201.
    f.end(101).i32(200, 1).tag(kBlockStart, 3, Bytes(2)).i32(201, 0).end(0);
    Open o(f.bytes);
    auto root = scan_directory(o.reader);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->entries.size(), 1u);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].kind, 0);
    EXPECT_EQ(root->children[0].entries[0].kind, 201);
}

TEST(FifTree, AnUnreadableBlockStartFailsTheBuild) {
    File f;
    f.i32(200, 1);
    Open o(f.bytes);
    // Offset 1000 lies beyond the 20-byte file, and a start has to be read for its kind.
    EXPECT_EQ(error_of(build_tree(o.reader, {{kBlockStart, 3, 4, 1000}})), "failed to fill whole buffer");
    // Ends and ordinary entries are placed by their kind alone, so the same bad offset does no
    // harm to the build.
    EXPECT_EQ(error_of(build_tree(o.reader, {{kBlockEnd, 3, 4, 1000}, {200, 3, 4, 1000}})), "(no error)");
}

using tessal::testing::CountingSource;

TEST(FifTree, ABlockStartIsReadOnlyAsFarAsItsKind) {
    // A directory can name one large tag as the start of many blocks.
    Bytes big = words({7});
    // The kind 7 stays in front and zeros fill the tag up to 1 MiB of data.
    big.resize(std::size_t{1} << 20);
    File f;
    f.tag(kBlockStart, 3, big);
    CountingSource source(f.bytes);
    bytes::BufferedReader reader(source);
    const std::vector<DirEntry> starts(200, DirEntry{kBlockStart, 3, 4, 0});
    auto root = build_tree(reader, std::vector<DirEntry>(starts));
    ASSERT_TRUE(root);
    // None of the starts is closed, so each opens inside the last and all 200 are moved to the
    // root at the end.
    ASSERT_EQ(root->children.size(), 200u);
    EXPECT_EQ(root->children[0].kind, 7);
    // Reading the tag whole at each of the 200 starts would take 200 MiB; the bound is less than
    // one single copy.
    EXPECT_LT(source.taken, std::uint64_t{1} << 20);
    // Data that the file does not hold still fails the build, as reading the whole tag would.
    Bytes cut = f.bytes;
    cut.resize(cut.size() - 1);
    Open o(cut);
    EXPECT_EQ(error_of(build_tree(o.reader, {{kBlockStart, 3, 4, 0}})), "failed to fill whole buffer");
    File negative;
    // The data still holds a valid kind, but the header is refused before it is read.
    negative.tag(kBlockStart, 3, words({7}), -4);
    Open n(negative.bytes);
    EXPECT_EQ(error_of(build_tree(n.reader, {{kBlockStart, 3, 4, 0}})), "Tag at offset 0 has negative size -4");
}

TEST(FifTag, AHeadKeepsTheSizeWordAndFailsLikeTheWholeTag) {
    File f;
    // The first tag takes 16 + 8 = 24 bytes, so the second starts at 24; it announces 4000 bytes
    // and has 8.
    f.tag(203, 30, text("abcdefgh")).tag(300, 4, Bytes(8), 4000);
    Open o(f.bytes);
    auto head = read_tag_head(o.reader, 0, 3);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, 8);
    EXPECT_EQ(tag_string(head->data), "abc");
    // A limit above the size gives the 8 bytes there are, not 100.
    EXPECT_EQ(read_tag_head(o.reader, 0, 100)->data.size(), 8u);
    // The 4 bytes asked for are present, but the 4000 announced are not, so the head fails as the
    // whole tag would.
    EXPECT_EQ(error_of(read_tag_head(o.reader, 24, 4)), "failed to fill whole buffer");
    EXPECT_EQ(error_of(read_tag_head(o.reader, 1000, 4)), "failed to fill whole buffer");
}

TEST(FifTree, FindBlocksIsPreOrder) {
    File f;
    // Makes 101 { 7 { 101 } } followed by a second 101 beside it. Level by level the two outer
    // blocks would come first; pre-order puts the inner one between them.
    f.start(101).start(7).start(101).end(101).end(7).end(101).start(101).end(101);
    Open o(f.bytes);
    auto root = scan_directory(o.reader);
    ASSERT_TRUE(root);
    auto found = find_blocks(*root, 101);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], &root->children[0]);
    EXPECT_EQ(found[1], &root->children[0].children[0].children[0]);
    EXPECT_EQ(found[2], &root->children[1]);
    const std::int32_t kinds[] = {7, 101};
    // The three blocks of kind 101 and the one of kind 7.
    EXPECT_EQ(find_blocks_of(*root, kinds).size(), 4u);
    EXPECT_TRUE(find_blocks(*root, 5).empty());
}

TEST(FifTree, DeepNestingIsBuiltWalkedAndFreedWithoutRecursion) {
    // A million nested blocks from one block-start tag listed again and again, as a directory could.
    File f;
    f.start(101);
    Open o(f.bytes);
    constexpr std::size_t kDepth = 1'000'000;
    std::vector<DirEntry> entries(kDepth, DirEntry{kBlockStart, 3, 4, 0});
    // Comes after all the starts and before the ends, so it belongs to the innermost block.
    entries.push_back({200, 3, 4, 0});
    entries.insert(entries.end(), kDepth, DirEntry{kBlockEnd, 3, 4, 0});
    {
        auto root = build_tree(o.reader, std::move(entries));
        ASSERT_TRUE(root);
        auto found = find_blocks(*root, 101);
        ASSERT_EQ(found.size(), kDepth);
        // In pre-order the deepest block of a chain comes last, and it holds the only entry.
        EXPECT_EQ(found.back()->entries.size(), 1u);
        FifBlock moved;
        // Goes through the move assignment as well. The end of this scope frees the chain, where
        // one nested destructor call per level would risk exhausting the stack.
        moved = std::move(*root);
        EXPECT_EQ(moved.children.size(), 1u);
    }
}

// --- writing -------------------------------------------------------------------------------------

std::string temp_path(const char* name) {
    // The process id keeps test runs side by side from writing to the same file.
    return (std::string(::testing::TempDir()) + "/tag_test_" + std::to_string(::getpid()) + "_" + name);
}

Bytes file_bytes(const std::string& path) {
    Bytes out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // c is an int because EOF must differ from the byte 0xFF, which fgetc returns as 255.
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<std::byte>(c));
    std::fclose(f);
    return out;
}

TEST(FifWrite, HeaderWordsThenData) {
    const std::string path = temp_path("write.fif");
    {
        auto writer = bytes::BufferedWriter::create(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(write_tag(*writer, 200, 3, words({64}), 0));
        // Negative kind and next are written as two's complement words, while type 255 is widened
        // without a sign and gives 00 00 00 FF.
        ASSERT_TRUE(write_tag(*writer, -5, 255, text("xy"), -1));
        // Flushed and out of scope before the file is read back, so no bytes are still held in the
        // writer.
        ASSERT_TRUE(writer->flush());
    }
    // The first tag is five words and the second starts right after it; its two letters end the
    // file unpadded, 38 bytes in all.
    Bytes expected = words({200, 3, 4, 0, 64, static_cast<std::uint32_t>(-5), 255, 2, 0xFFFFFFFF});
    Bytes xy = text("xy");
    expected.insert(expected.end(), xy.begin(), xy.end());
    EXPECT_EQ(file_bytes(path), expected);
    std::remove(path.c_str());
}

TEST(FifWrite, FailedWriteIsTheSystemError) {
    // On Linux this device can be opened for writing, but every write to it fails for lack of
    // space.
    auto writer = bytes::BufferedWriter::create("/dev/full");
    if (!writer) GTEST_SKIP() << "no /dev/full";
    // Large enough for the failure to appear in write_tag itself, with no flush needed to bring it
    // out.
    auto written = write_tag(*writer, 300, 4, Bytes(100'000), 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, FifErrorKind::Os);
    EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace tessal::fiff
