/*
 * Pins the exact results of the small text and ordering rules behind the database code: which
 * device ids are accepted, how an id becomes a quoted table name, how lists and labels are cleaned
 * up, and how NaN and malformed UTF-8 are treated. The tests share no state. Most walk a local
 * table of inputs and expected outputs, so a new edge case is usually one more row. Rejected ids
 * are compared by their full error text, which makes the wording and the escaping part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/db/format.hpp"
#include "io/db/summary.hpp"
#include "nan_order.hpp"
#include "unicode.hpp"

namespace tessal::db {
namespace {

// Folds both outcomes into one string, empty for an accepted id and the error message otherwise,
// so that a single comparison covers either case. The kind of error is checked here with a
// non-fatal expectation, so the message is still returned and compared.
std::string id_error(std::string_view id) {
    auto r = validate_device_id(id);
    if (r) return "";
    EXPECT_TRUE(r.error().is<CoreError::InvalidParameter>());
    return r.error().message();
}

TEST(DeviceId, Rule) {
    for (std::string_view ok : {"a", "eeg", "Dev-01_x", "0", "-", "_"}) EXPECT_EQ(id_error(ok), "") << ok;
    EXPECT_EQ(id_error(std::string(256, 'z')), "");
    EXPECT_EQ(id_error(""), "Invalid parameter: device id \"\" must be 1..=256 chars");
    EXPECT_EQ(id_error(std::string(257, 'z')),
              "Invalid parameter: device id \"" + std::string(257, 'z') + "\" must be 1..=256 chars");
    // The length comes first: an overlong id with bad characters gets the length text.
    EXPECT_EQ(id_error(std::string(300, '"')).find("must be 1..=256 chars") != std::string::npos, true);
    // Each id here has a permitted length and fails on its characters alone. Some literals are
    // split after a hex escape because a following letter b would be read as one more hex digit.
    // The id with a NUL passes its length, 4, explicitly, since a view built from the bare literal
    // would end before the NUL.
    const struct {
        std::string_view id;
        const char* quoted;
    } bad[] = {
        {"a.b", "\"a.b\""},
        {"a b", "\"a b\""},
        {"x\"; DROP TABLE t; --", "\"x\\\"; DROP TABLE t; --\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"nl\n", "\"nl\\n\""},
        {std::string_view("nul\0", 4), "\"nul\\u{0}\""},
        {"\x7f", "\"\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\\x{ff}\""},
        // Shown as escapes: what would be invisible or would reorder the message around it.
        {"a\xe2\x80\xae"
         "b",
         "\"a\\u{202e}b\""},  // right-to-left override
        {"a\xc2\xa0"
         "b",
         "\"a\\u{a0}b\""},                                                     // no-break space
        {"\xe2\x80\x8b", "\"\\u{200b}\""},                                     // zero-width space
        {"\xe2\x80\xa8", "\"\\u{2028}\""},                                     // line separator
        {"\xef\xbb\xbf", "\"\\u{feff}\""},                                     // byte-order mark
        {"\xee\x80\x80", "\"\\u{e000}\""},                                     // private use
        {"\xef\xbf\xbf", "\"\\u{ffff}\""},                                     // noncharacter
        {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},                                // language tag
        {"\xf4\x8f\xbf\xbd", "\"\\u{10fffd}\""},                               // private use, plane 16
        {"\xe3\x80\x80", "\"\\u{3000}\""},                                     // ideographic space
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // printable: as they are
    };
    for (const auto& c : bad) {
        EXPECT_EQ(id_error(c.id), std::string("Invalid parameter: device id ") + c.quoted +
                                      " contains characters outside [A-Za-z0-9_-]");
    }
}

// The prefix is removed repeatedly, but only from the front and only in this exact spelling.
// Stripping can leave an empty string, which the id rule above rejects, so a stripped name is not
// necessarily a valid id.
TEST(DeviceId, StripMetaPrefix) {
    EXPECT_EQ(strip_meta_prefix("meta_eeg"), "eeg");
    EXPECT_EQ(strip_meta_prefix("meta_meta_eeg"), "eeg");
    EXPECT_EQ(strip_meta_prefix("meta_"), "");
    EXPECT_EQ(strip_meta_prefix("meta_meta_"), "");
    EXPECT_EQ(strip_meta_prefix("Meta_x"), "Meta_x");
    EXPECT_EQ(strip_meta_prefix("meta-x"), "meta-x");
    EXPECT_EQ(strip_meta_prefix("meta_xmeta_"), "xmeta_");
}

// The prefix and the id end up inside one pair of double quotes, with the prefix kept as given,
// even when it repeats. The two are treated differently: a bad id is an error, while a quote in
// the prefix is doubled.
TEST(DeviceId, QuotedTableIsTheOnlyWayIntoSql) {
    EXPECT_EQ(*quoted_table("data_", "eeg"), "\"data_eeg\"");
    EXPECT_EQ(*quoted_table("", "Meta_x"), "\"Meta_x\"");
    EXPECT_EQ(*quoted_table("meta_meta_", "x"), "\"meta_meta_x\"");
    EXPECT_EQ(*quoted_table("we\"ird_", "x"), "\"we\"\"ird_x\"");  // quotes doubled all the same
    for (std::string_view hostile : {"x\"", "x\"; DROP TABLE t; --", "", "a b", "x'"}) {
        auto r = quoted_table("data_", hostile);
        ASSERT_FALSE(r) << hostile;
        EXPECT_TRUE(r.error().is<CoreError::InvalidParameter>());
    }
    EXPECT_FALSE(quoted_table("data_", std::string(257, 'a')));
}

// Commas alone decide the number of items: n commas give n + 1 items, and empty ones are kept. So
// "a, b,,c " has three commas and four items, and an empty text gives one empty item, not an empty
// list. Trimming follows Unicode White_Space, which excludes the control characters 0x1C and 0x1F.
TEST(Summary, SplitList) {
    const struct {
        std::string_view text;
        std::vector<std::string> items;
    } cases[] = {
        {"a, b,,c ", {"a", "b", "", "c"}},
        {"Fp1, Fp2 ,Cz", {"Fp1", "Fp2", "Cz"}},
        {"", {""}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"\t\n\v\f\r "
         "x\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
         {"x"}},
        {"\x1c"
         "x\x1f",
         {"\x1c"
          "x\x1f"}},
        {"\xe2\x80\x8bx", {"\xe2\x80\x8bx"}},  // U+200B is no White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.items) << c.text;
}

// A trailing id is cut off together with the run of "_" and "-" directly before it, so
// "Amp_-_dev01" gives "Amp". In "Amp_ dev01" a space separates the underscore from the id, and the
// underscore stays. Without the id at the end, the text is only trimmed, as "Box_" shows. When
// nothing is left, the id itself is the label.
TEST(Summary, ModelLabel) {
    const struct {
        std::string_view text, id, label;
    } cases[] = {
        {"Amp-8 dev01", "dev01", "Amp-8"},
        {"Amp_-_dev01", "dev01", "Amp"},
        {"Amp_ dev01", "dev01", "Amp_"},
        {"dev01", "dev01", "dev01"},
        {"  Other ", "dev01", "Other"},
        {"Box_", "dev01", "Box_"},
        {"", "dev01", "dev01"},
        {"Xdev01", "dev01", "X"},
        {"dev01 ", "dev01", "dev01"},
    };
    for (const auto& c : cases) EXPECT_EQ(model_label(c.text, c.id), c.label) << c.text;
}

TEST(Summary, Duration) {
    const double nan = std::nan("");
    // One summary is changed step by step, so each expectation depends on the assignments before
    // it.
    DeviceSummary s;
    EXPECT_EQ(duration_secs(s), std::nullopt);
    s.first_ts = 1.0;
    EXPECT_EQ(duration_secs(s), std::nullopt);
    s.last_ts = 10.0;
    EXPECT_EQ(duration_secs(s), 9.0);
    s.last_ts = 1.0;
    EXPECT_EQ(duration_secs(s), 0.0);
    // The first timestamp is still 1.0, so the difference would be -0.5; a negative span counts as
    // unknown, whereas equal timestamps give 0.
    s.last_ts = 0.5;
    EXPECT_EQ(duration_secs(s), std::nullopt);
    s.last_ts = nan;
    EXPECT_EQ(duration_secs(s), std::nullopt);
    // The last timestamp becomes a number again so that the NaN is in the first one alone.
    // Comparisons with NaN are false, so a bare "last < first" test would let either case through.
    s.first_ts = nan;
    s.last_ts = 1.0;
    EXPECT_EQ(duration_secs(s), std::nullopt);
}

// std::stable_sort requires a strict weak ordering, which plain < does not give once NaN occurs: 1
// and 2 would both be equivalent to NaN, yet not to each other. All triples of the values are
// tried, for irreflexivity, asymmetry, transitivity and transitive equivalence.
TEST(MarkerOrder, NanLastIsAStrictWeakOrdering) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const std::vector<double> values = {nan, -inf, -1.0, -0.0, 0.0, 2.5, inf, -nan};
    auto equivalent = [](double a, double b) { return !less_nan_last(a, b) && !less_nan_last(b, a); };
    for (double a : values) {
        EXPECT_FALSE(less_nan_last(a, a));
        for (double b : values) {
            EXPECT_FALSE(less_nan_last(a, b) && less_nan_last(b, a));
            for (double c : values) {
                EXPECT_FALSE(less_nan_last(a, b) && less_nan_last(b, c) && !less_nan_last(a, c));
                EXPECT_FALSE(equivalent(a, b) && equivalent(b, c) && !equivalent(a, c));
            }
        }
    }
    // A stable sort keeps every value, numbers ascending, NaNs last in their original order.
    std::vector<std::pair<double, int>> items;
    items.reserve(200);
    // The remainder modulo 11 produces many equal keys, and the second member records the original
    // position, so a loss of stability becomes visible.
    for (int i = 0; i < 200; ++i) items.push_back({i % 7 == 0 ? nan : static_cast<double>((i * 37) % 11), i});
    std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return less_nan_last(a.first, b.first); });
    ASSERT_EQ(items.size(), 200u);
    auto first_nan = std::find_if(items.begin(), items.end(), [](auto& p) { return std::isnan(p.first); });
    // Pairs compare by number and then by position, so this checks the stability of equal numbers
    // as well as their order.
    EXPECT_TRUE(std::is_sorted(items.begin(), first_nan));
    EXPECT_TRUE(std::all_of(first_nan, items.end(), [](auto& p) { return std::isnan(p.first); }));
    EXPECT_TRUE(std::is_sorted(first_nan, items.end(), [](auto& a, auto& b) { return a.second < b.second; }));
    // The multiples of 7 from 0 to 196 are 29 indices.
    EXPECT_EQ(items.end() - first_nan, 29);
}

// The bytes that could still begin a valid character are replaced together, and decoding resumes
// at the first byte that does not fit. F0 9F 98 is such a beginning and gives one U+FFFD. After
// E0, the byte 80 is already impossible, so E0 and both 80 bytes are replaced separately.
TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff", "\xEF\xBF\xBD"},
        {"a\xf0\x9f\x98", "a\xEF\xBF\xBD"},                                        // truncated 4-byte sequence: one
        {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate: each byte
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xc3(", "\xEF\xBF\xBD("},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Decoding changes the text exactly when an invalid position is reported, which ties the
        // two functions together.
        EXPECT_EQ(first_invalid_utf8(c.in).has_value(), c.in != c.out);
    }
    // The reported offset is that of the lead byte of the unfinished sequence, not the end of the
    // text.
    EXPECT_EQ(first_invalid_utf8("ab\xc3"), 2u);
}

// Trimming works on whole characters. The last byte of "\xc3\xa9" is also the last byte of U+2029,
// which is white space, yet the letter must survive intact.
TEST(Unicode, TrimWhiteSpace) {
    EXPECT_EQ(trim_white_space("  a b \t"), "a b");
    EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xe3\x80\x80"), "x");
    EXPECT_EQ(trim_white_space(" \xc2\xa0 "), "");
    EXPECT_EQ(trim_white_space("x\xc3\xa9 "), "x\xc3\xa9");
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace tessal::db
