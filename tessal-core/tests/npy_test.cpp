/*
 * Feeds the NPY readers with blobs assembled in memory and checks the values, the counts and the
 * error text that come back. The helpers join a prefix, a header given as raw text and a payload,
 * so a test can misspell a header or cut a blob at a chosen byte. The float64 readers are strict
 * about header syntax and minor version, and refuse data shorter than the shape asks for. The
 * string reader is lenient: it searches the header for what it needs and takes whatever items the
 * data provides.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/db/npy.hpp"

namespace tessal::db {
namespace {

using Bytes = std::vector<std::byte>;

// The view carries its own length, so zero bytes inside a std::string payload are kept; a plain
// literal passed here would end at its first zero.
void append(Bytes& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<std::byte>(c));
}

// An NPY blob with the header text as given (a version 1 blob when major is 1, else a 4-byte length).
Bytes blob(std::string_view header, std::string_view data = "", unsigned major = 1, unsigned minor = 0) {
    // The prefix is 10 bytes for major 1 (6 magic, 2 version, 2 length) and 12 for other majors.
    // The tests that resize a blob or patch a byte depend on these offsets.
    Bytes out;
    append(out, "\x93NUMPY");
    out.push_back(static_cast<std::byte>(major));
    out.push_back(static_cast<std::byte>(minor));
    const std::size_t width = major == 1 ? 2 : 4;
    // The length is written low byte first: a 300-byte header (0x12C) gives 2C 01 in version 1 and
    // 2C 01 00 00 otherwise.
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::byte>((header.size() >> (8 * i)) & 0xFF));
    append(out, header);
    append(out, data);
    return out;
}

// Copies bit patterns rather than converting values, so -0.0 keeps its sign. The swap gives
// big-endian bytes on a little-endian host.
std::string doubles(const std::vector<double>& values, bool big_endian = false) {
    std::string out(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[i], 8);
        if (big_endian) bits = __builtin_bswap64(bits);
        std::memcpy(out.data() + 8 * i, &bits, 8);
    }
    return out;
}

// Only descr is put in quotes; order and shape go in verbatim, which lets callers pass malformed
// tuples such as "(2)" or "(x,)".
std::string header(std::string_view descr, std::string_view order, std::string_view shape) {
    return std::string("{'descr': '") + std::string(descr) + "', 'fortran_order': " + std::string(order) +
           ", 'shape': " + std::string(shape) + ", }   \n";
}

template <class T>
std::string npy_error(const Result<T>& r) {
    // Returning a text instead of touching the error of a success makes a wrongly accepted blob
    // show up as a plain mismatch in the caller.
    if (r) return "(no error)";
    EXPECT_TRUE(r.error().template is<CoreError::Npy>());
    return r.error().message();
}

// --- float64 blobs ---------------------------------------------------------------------------------

TEST(NpyF64, AcceptedVersionsOrdersAndShapes) {
    const std::vector<double> values = {1.5, -2.0, 0.0, 1e300, -0.0, 3.25};
    const struct {
        unsigned major;
        const char* descr;
        const char* order;
        const char* shape;
        // The product of the shape: "()" is a scalar with 1 value and "(2, 0)" has none. Each blob
        // carries six values, so the counts 0, 1 and 4 also show that surplus data is accepted.
        std::size_t count;
    } cases[] = {
        {1, "<f8", "False", "(6,)", 6},     {2, "<f8", "True", "(2, 3)", 6},   {3, ">f8", "False", "(3, 2)", 6},
        {1, ">f8", "True", "(1, 2, 3)", 6}, {1, "<f8", "False", "()", 1},      {1, "<f8", "False", "(2, 0)", 0},
        {1, "<f8", "False", "(4,)", 4},     {1, "<f8", "False", "(2, 2,)", 4},
    };
    for (const auto& c : cases) {
        const bool big = c.descr[0] == '>';
        auto r = read_npy_f64(blob(header(c.descr, c.order, c.shape), doubles(values, big), c.major));
        ASSERT_TRUE(r) << c.shape << ": " << r.error().message();
        // The flag is only reported: values come back in stored order for "True" as well, so
        // rearranging them is up to the caller.
        EXPECT_EQ(r->fortran_order, std::string(c.order) == "True");
        ASSERT_EQ(r->values.size(), c.count) << c.shape;
        for (std::size_t i = 0; i < c.count; ++i) {
            // Compares bits because 0.0 == -0.0 would hide a lost sign in the fifth value.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(r->values[i]), std::bit_cast<std::uint64_t>(values[i]))
                << c.shape << " value " << i;
        }
    }
}

TEST(NpyF64, HeaderSpellings) {
    const std::string data = doubles({1.0, 2.0});
    // Double quotes, keys in another order without spaces, and whitespace (tab and newline
    // included) around every token must all parse alike.
    for (const char* text : {
             "{\"descr\": \"<f8\", \"fortran_order\": False, \"shape\": (2,)}",
             "{'shape':(2,),'fortran_order':False,'descr':'<f8'}",
             "  {  'descr' : '<f8' ,\n'fortran_order' : False , 'shape' : ( 2 , ) , }\t\n",
         }) {
        auto r = read_npy_f64(blob(text, data));
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(r->values, (std::vector<double>{1.0, 2.0}));
    }
}

TEST(NpyF64, AppendKeepsWhatIsThere) {
    std::vector<double> out = {9.0};
    auto r = append_npy_f64(blob(header("<f8", "True", "(2,)"), doubles({1.0, 2.0})), out);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fortran_order);
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(out, (std::vector<double>{9.0, 1.0, 2.0}));
    // A refused blob must leave earlier contents untouched, so a caller can keep using the vector
    // after an error.
    std::vector<double> unchanged = {9.0};
    EXPECT_FALSE(append_npy_f64(blob(header("<f4", "False", "(2,)"), doubles({1.0, 2.0})), unchanged));
    EXPECT_EQ(unchanged, (std::vector<double>{9.0}));
}

TEST(NpyF64, Refusals) {
    const std::string two = doubles({1.0, 2.0});
    const struct {
        Bytes blob;
        // Only the start of the message is matched, so cases can leave out its variable tail. For
        // the two large shapes, 18446744073709551616 is 2^64 and fails as a single entry, while
        // 4294967296 is 2^32, which fits, but its square does not.
        const char* message_start;
    } cases[] = {
        {Bytes{}, "NPY parse error: Invalid NPY magic"},
        {[&] {
             Bytes b = blob(header("<f8", "False", "(2,)"), two);
             b[1] = std::byte{'n'};
             return b;
         }(),
         "NPY parse error: Invalid NPY magic"},
        {blob(header("<f8", "False", "(2,)"), two, 1, 5), "NPY parse error: Unsupported NPY version: 1.5"},
        {blob(header("<f8", "False", "(2,)"), two, 4), "NPY parse error: Unsupported NPY version: 4.0"},
        {blob(header("<f8", "False", "(2,)"), two, 0), "NPY parse error: Unsupported NPY version: 0.0"},
        {[] {
             Bytes b = blob("");
             // An empty version 1 blob is 10 bytes, so 9 leaves half of the length field.
             b.resize(9);
             return b;
         }(),
         "NPY parse error: Truncated NPY header"},
        {[] {
             Bytes b = blob(header("<f8", "False", "(2,)"), "");
             // There is no payload, so the three bytes come off the header itself, and the length
             // field now promises more than is there.
             b.resize(b.size() - 3);
             return b;
         }(),
         "NPY parse error: Truncated NPY header"},
        {blob(header("<f4", "False", "(2,)"), two), "NPY parse error: Unsupported NPY dtype \"<f4\""},
        {blob(header("=f8", "False", "(2,)"), two), "NPY parse error: Unsupported NPY dtype \"=f8\""},
        {blob(header("<U8", "False", "(2,)"), two), "NPY parse error: Unsupported NPY dtype \"<U8\""},
        {blob("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (2,), }", two),
         "NPY parse error: NPY header: 'descr' is not a single type string"},
        {blob("{'descr': '<f8', 'fortran_order': 0, 'shape': (2,), }", two),
         "NPY parse error: NPY header: 'fortran_order' is not True or False"},
        {blob("{'descr': '<f8', 'fortran_order': Falsey, 'shape': (2,), }", two), "NPY parse error: NPY header"},
        {blob("{'descr': '<f8', 'shape': (2,), }", two), "NPY parse error: NPY header missing key 'fortran_order'"},
        {blob("{'descr': '<f8', 'fortran_order': False}", two), "NPY parse error: NPY header missing key 'shape'"},
        {blob("{'fortran_order': False, 'shape': (2,)}", two), "NPY parse error: NPY header missing key 'descr'"},
        {blob("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1}", two),
         "NPY parse error: Invalid NPY header (unexpected key \"x\""},
        {blob("{'descr': '<f8', 'descr': '<f8', 'fortran_order': False, 'shape': (2,)}", two),
         "NPY parse error: Invalid NPY header (repeated key 'descr'"},
        {blob("{'descr': '<f8', 'fortran_order': False, 'fortran_order': False, 'shape': (2,)}", two),
         "NPY parse error: Invalid NPY header (repeated key 'fortran_order'"},
        {blob("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'shape': (2,)}", two),
         "NPY parse error: Invalid NPY header (repeated key 'shape'"},
        {blob(header("<f8", "False", "(2)"), two), "NPY parse error: Invalid NPY header ('shape' is not a tuple"},
        {blob(header("<f8", "False", "[2]"), two), "NPY parse error: Invalid NPY header ('shape' is not a tuple"},
        {blob(header("<f8", "False", "(-2,)"), two), "NPY parse error: Invalid NPY header ('shape' holds"},
        {blob(header("<f8", "False", "(2.0,)"), two), "NPY parse error: Invalid NPY header"},
        {blob("{'descr': '<f8', 'fortran_order': False, 'shape': (2,)} x", two), "NPY parse error: Invalid NPY header"},
        {blob("'descr': '<f8'", two), "NPY parse error: Invalid NPY header (expected '{'"},
        {blob(header("<f8", "False", "(3,)"), two), "NPY parse error: Truncated NPY data: the shape needs 3 values"},
        {blob(header("<f8", "False", "(2,)"), two.substr(0, 15)), "NPY parse error: Truncated NPY data"},
        {blob(header("<f8", "False", "(18446744073709551616,)"), two), "NPY parse error: NPY shape entry is too large"},
        {blob(header("<f8", "False", "(4294967296, 4294967296)"), two),
         "NPY parse error: NPY shape has more elements than can be counted"},
    };
    for (const auto& c : cases) {
        const std::string message = npy_error(read_npy_f64(c.blob));
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    }
}

TEST(NpyF64, DeclaredCountsNeverSizeStorage) {
    // Counts whose storage would be far beyond the blob are refused before anything is allocated.
    for (const char* shape : {"(2305843009213693952,)", "(4611686018427387904,)", "(18446744073709551615,)",
                              "(1000000000, 1000000000)", "(3037000499, 3037000499)"}) {
        // The first shape is 2^61 values; at 8 bytes each that is 2^64 bytes, which wraps to 0 in
        // 64 bits. A check that multiplied without guarding against overflow would therefore let
        // it through. In the two-entry shapes the product itself still fits in 64 bits.
        std::vector<double> out;
        auto r = append_npy_f64(blob(header("<f8", "False", shape), doubles({1.0, 2.0})), out);
        ASSERT_FALSE(r) << shape;
        EXPECT_TRUE(out.empty());
        // The blob holds two doubles, so a larger capacity would mean the declared count had been
        // used to reserve memory.
        EXPECT_LE(out.capacity(), 2u);
    }
}

// --- string blobs ----------------------------------------------------------------------------------

std::vector<std::string> strings(const Bytes& b) {
    auto r = read_npy_strings(b);
    // A non-fatal expectation: a refused blob still fails the test, even where the caller expects
    // the empty list returned below.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<std::string>{};
}

// Builds one fixed-width item of 4-byte little-endian units, padded with zero units and cut at
// width. For example, U"ab" at width 3 gives 12 bytes, the last four zero.
std::string utf32(std::u32string_view text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < width; ++i) {
        const char32_t c = i < text.size() ? text[i] : 0;
        for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
    }
    return out;
}

TEST(NpyStrings, ShortBlobsAreEmpty) {
    const Bytes full = blob(header("<U1", "False", "(1,)"), utf32(U"a", 1));
    // Nine bytes is one short of the version 1 prefix. The string reader takes such stubs as an
    // empty list, whereas the float64 reader reports an error for an empty blob and for a 9-byte
    // one.
    for (std::size_t n = 0; n <= 9; ++n) {
        EXPECT_TRUE(strings(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))).empty()) << n;
    }
    EXPECT_EQ(strings(full), (std::vector<std::string>{"a"}));
}

TEST(NpyStrings, Utf32Items) {
    // The cases cover a padded item, a character above U+FFFF that takes one unit here but four
    // bytes in UTF-8, and an item that fills its width with no terminator.
    std::string data = utf32(U"ab", 3) + utf32(U"\U0001F600\u00e9", 3) + utf32(U"xyz", 3);
    EXPECT_EQ(strings(blob(header("<U3", "False", "(3,)"), data, 2)),
              (std::vector<std::string>{"ab", "\U0001F600\u00e9", "xyz"}));
    // A unit that is no scalar value is skipped; a zero unit ends the item.
    std::string odd = utf32(U"a", 1) + std::string("\x00\xD8\x00\x00", 4) + utf32(U"b", 1) +
                      std::string("\x00\x00\x11\x00", 4) + utf32(U"c", 1) + utf32(U"", 1) + utf32(U"d", 1);
    // The seven units are a, 0xD800 (a surrogate), b, 0x110000 (one past the last code point), c,
    // zero and d. The two bad units vanish, and d is lost because it follows the zero.
    EXPECT_EQ(strings(blob(header("<U7", "False", "(1,)"), odd)), (std::vector<std::string>{"abc"}));
}

TEST(NpyStrings, ByteItems) {
    // Each item is 4 bytes and ends at its first zero, so the c in the first is dropped. The lone
    // 0xFF is invalid UTF-8 and becomes U+FFFD, while C3 A9 decodes to one character.
    std::string data = std::string("ab\0c", 4) + "wxyz" + std::string("\xffZ\0\0", 4) + std::string("\xc3\xa9\0\0", 4);
    EXPECT_EQ(strings(blob(header("|S4", "False", "(4,)"), data)),
              (std::vector<std::string>{"ab", "wxyz", "\xEF\xBF\xBDZ", "\u00e9"}));
}

TEST(NpyStrings, PartialItemsAndShortDataSections) {
    // 2.5 items of a shape (3,): the last text comes from the partial item.
    std::string data = utf32(U"aa", 2) + utf32(U"bb", 2) + utf32(U"c", 1) + std::string("d\0", 2);
    // An item is 8 bytes here and the third has only 6: one whole unit, c, and half a unit, which
    // yields nothing.
    EXPECT_EQ(strings(blob(header("<U2", "False", "(3,)"), data)), (std::vector<std::string>{"aa", "bb", "c"}));
    // Data that stops exactly at an item boundary gives two items, with no empty third one for the
    // missing part of the shape.
    EXPECT_EQ(strings(blob(header("<U2", "False", "(3,)"), utf32(U"aa", 2) + utf32(U"bb", 2))),
              (std::vector<std::string>{"aa", "bb"}));
    // Bytes beyond the counted items are ignored.
    EXPECT_EQ(strings(blob(header("|S1", "False", "(2,)"), "abc")), (std::vector<std::string>{"a", "b"}));
    // A huge declared count over a short blob costs no more than the blob.
    auto r = read_npy_strings(blob(header("|S2", "False", "(18446744073709551615,)"), "abcde"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"ab", "cd", "e"}));
    // Five bytes at width 2 make at most three items, so the reservation must follow the data and
    // not the declared 2^64 - 1.
    EXPECT_LE(r->capacity(), 3u);
}

TEST(NpyStrings, WidthsAndVersions) {
    // A zero width returns an empty list before the other keys matter: this header has no shape
    // and carries a Fortran flag that is refused for other widths.
    EXPECT_TRUE(strings(blob("{'descr': '<U0', 'fortran_order': True}", "")).empty());
    EXPECT_TRUE(strings(blob("{'descr': '|S0'}", "")).empty());
    // One leading plus sign is accepted in a width, though a plus with no digits after it is
    // refused.
    EXPECT_EQ(strings(blob(header("<U+5", "False", "(1,)"), utf32(U"hello", 5))), (std::vector<std::string>{"hello"}));
    // Only the major version is checked here, so 1.5 and 3.9 are read, while the float64 reader
    // refuses 1.5.
    EXPECT_EQ(strings(blob(header("|S2", "False", "(1,)"), "hi", 1, 5)), (std::vector<std::string>{"hi"}));
    EXPECT_EQ(strings(blob(header("|S2", "False", "(1,)"), "hi", 3, 9)), (std::vector<std::string>{"hi"}));
    // The widest byte items: one item takes all the bytes that remain.
    EXPECT_EQ(strings(blob(header("|S18446744073709551615", "False", "(2,)"), "abc")),
              (std::vector<std::string>{"abc"}));
    // The type is the first quoted piece that looks like one, wherever it stands.
    EXPECT_EQ(strings(blob("{'shape': (1,), 'fortran_order': False, 'descr': '|S1'}", "q")),
              (std::vector<std::string>{"q"}));
    // Only the exact spelling of a Fortran flag is refused.
    EXPECT_EQ(strings(blob("{'descr': '|S1', 'fortran_order':True, 'shape': (1,)}", "q")),
              (std::vector<std::string>{"q"}));
    // Invalid UTF-8 in the header is replaced, not refused.
    EXPECT_EQ(strings(blob("{'descr': '|S1', '\xff': 0, 'shape': (1,)}", "q")), (std::vector<std::string>{"q"}));
}

// A shape is accepted with one axis, or with two of which at least one is 1; the item count is
// then the product, so "(1,0)" gives 0.
TEST(NpyStrings, Shapes) {
    const struct {
        const char* shape;
        std::size_t items;
    } accepted[] = {
        {"(3,)", 3},    {"(3, 1)", 3}, {"(1, 3)", 3}, {"(1, 1)", 1},
        {"( 3 , )", 3}, {"(+3,)", 3},  {"(0,)", 0},   {"(1,0)", 0},
    };
    for (const auto& c : accepted) {
        EXPECT_EQ(strings(blob(header("|S1", "False", c.shape), "abcdef")).size(), c.items) << c.shape;
    }
    // Unparsable shapes share the message of the multi-column ones. "(1, 1, 3)" is refused for its
    // three axes, even though just one of them exceeds 1.
    for (const char* shape : {"()", "(2, 3)", "(1, 1, 3)", "(x,)", "(3", "3"}) {
        EXPECT_EQ(npy_error(read_npy_strings(blob(header("|S1", "False", shape), "abcdef"))),
                  "NPY parse error: NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not "
                  "supported")
            << shape;
    }
}

TEST(NpyStrings, ParseShape) {
    EXPECT_EQ(parse_npy_shape("{'shape': (7,)}"), 7u);
    // The first shape found decides: (4, 1) gives 4, and the later (2, 2), which would be refused
    // alone, is not looked at.
    EXPECT_EQ(parse_npy_shape("'shape': (4, 1), 'shape': (2, 2)"), 4u);
    // Empty pieces between commas are skipped, so stray commas do not add axes.
    EXPECT_EQ(parse_npy_shape("'shape': (,,5,,)"), 5u);
    EXPECT_EQ(parse_npy_shape("'shape': (1,\t9)"), 9u);
    // Trimming covers Unicode spaces too: a no-break space before the digit and an ideographic
    // space after it.
    EXPECT_EQ(parse_npy_shape("'shape': ( \u00a02\u3000,)"), 2u);
    // The search needs the space after the colon, so this spelling finds no shape, although the
    // float64 reader accepts it.
    EXPECT_EQ(parse_npy_shape("'shape':(7,)"), std::nullopt);
    EXPECT_EQ(parse_npy_shape("'shape': ()"), std::nullopt);
    EXPECT_EQ(parse_npy_shape("'shape': (2, 2)"), std::nullopt);
    EXPECT_EQ(parse_npy_shape("'shape': (1, 1, 1)"), std::nullopt);
    EXPECT_EQ(parse_npy_shape("'shape': (99999999999999999999,)"), std::nullopt);
    EXPECT_EQ(parse_npy_shape(""), std::nullopt);
}

TEST(NpyStrings, Refusals) {
    const struct {
        Bytes blob;
        // Unlike the float64 table, this is the whole message after the common prefix, so any
        // change of wording in the reader shows up here.
        const char* message;
    } cases[] = {
        {[] {
             Bytes b = blob(header("|S1", "False", "(1,)"), "a");
             b[0] = std::byte{0x92};
             return b;
         }(),
         "Invalid NPY magic"},
        {[] {
             Bytes b = blob("", "", 2);
             // An empty blob of major 2 is 12 bytes; 11 leaves three of the four length bytes.
             b.resize(11);
             return b;
         }(),
         "Truncated NPY v2+ header"},
        {blob(header("|S1", "False", "(1,)"), "a", 4), "Unsupported NPY version: 4"},
        {blob(header("|S1", "False", "(1,)"), "a", 0), "Unsupported NPY version: 0"},
        {blob(header("|S1", "False", "(1,)"), "a", 255), "Unsupported NPY version: 255"},
        {[] {
             Bytes b = blob(header("|S1", "False", "(1,)"), "");
             b.resize(b.size() - 1);
             return b;
         }(),
         "Truncated NPY file"},
        {[] {
             Bytes b = blob(header("|S1", "False", "(1,)"), "", 3);
             // Byte 11 is the top byte of the 4-byte length, so 0x80 adds 2^31 to the declared
             // header size.
             b[11] = std::byte{0x80};
             return b;
         }(),
         "Truncated NPY file"},
        {blob(header(">U3", "False", "(1,)"), "abc"),
         "Unsupported NPY dtype \">U3\"; only `<U<N>` and `|S<N>` are supported"},
        {blob("{'descr': '>U\"\\\x01', 'shape': (1,)}", "abc"),
         "Unsupported NPY dtype \">U\\\"\\\\\\u{1}\"; only `<U<N>` and `|S<N>` are supported"},
        {blob(header("<U", "False", "(1,)"), "abcd"),
         "NPY UTF-32 width parse: cannot parse an integer from empty text"},
        {blob(header("<U+", "False", "(1,)"), "abcd"),
         "NPY UTF-32 width parse: cannot parse an integer from empty text"},
        {blob(header("<U3x", "False", "(1,)"), "abcd"), "NPY UTF-32 width parse: invalid digit in integer"},
        {blob(header("<U-3", "False", "(1,)"), "abcd"), "NPY UTF-32 width parse: invalid digit in integer"},
        {blob(header("<U18446744073709551616", "False", "(1,)"), "abcd"),
         "NPY UTF-32 width parse: number too large for a 64-bit count"},
        {blob(header("<U4611686018427387904", "False", "(1,)"), "abcd"),
         "NPY UTF-32 width parse: number too large for a 64-bit count"},
        {blob(header("|S", "False", "(1,)"), "a"), "NPY |S width parse: cannot parse an integer from empty text"},
        {blob(header("|S 1", "False", "(1,)"), "a"), "NPY |S width parse: invalid digit in integer"},
        {blob(header("<f8", "False", "(1,)"), doubles({1.0})), "NPY header missing descr"},
        {blob(header("|S1", "True", "(1,)"), "a"), "fortran_order=True is not supported"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(npy_error(read_npy_strings(c.blob)), std::string("NPY parse error: ") + c.message);
}

// The width is 2^62 - 1 units, or 2^64 - 4 bytes. One unit more is the case refused as too large
// in the table above.
TEST(NpyStrings, ALargestUtf32WidthThatFitsIsRead) {
    // 4 * N fits in 64 bits: the item takes what is there.
    EXPECT_EQ(strings(blob(header("<U4611686018427387903", "False", "(1,)"), utf32(U"ok", 2))),
              (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace tessal::db
