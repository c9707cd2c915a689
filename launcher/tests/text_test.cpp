/*
 * Checks the text helpers byte for byte: UTF-8 validation and repair, quoting, and the joining of
 * error contexts from the outermost to the innermost.
 */
#include <gtest/gtest.h>

#include "error.hpp"
#include "text.hpp"

namespace QuillonDesk::text {
namespace {

TEST(Utf8, ValidationAndLossyConversion) {
    // U+FFFD, the replacement character, in UTF-8. \xC0 can start no valid sequence, so \xC0\xAF
    // costs two of them, while the cut-off \xE2\x80 is a valid start and costs one.
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::tuple<std::string, bool, std::string>> rows{
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},          // overlong
        {"\xED\xA0\x80", false, r + r + r},  // surrogate
        {"\xE2\x80", false, r},              // truncated: one replacement for the whole start
        {"\xF0\x9F\x98"
         "x",
         false, r + "x"},
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
    };
    for (const auto& [bytes, valid, lossy] : rows) {
        EXPECT_EQ(is_valid_utf8(bytes), valid) << lossy;
        EXPECT_EQ(lossy_utf8(bytes), lossy);
    }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted(""), "\"\"");
    EXPECT_EQ(quoted("a \"b\" \\c"), R"("a \"b\" \\c")");
    EXPECT_EQ(quoted("t\tn\nr\r\x01"), R"("t\tn\nr\r\u{1}")");
    EXPECT_EQ(quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(ErrorChain, OuterAndFull) {
    // Each context call wraps the error so far; 2 is ENOENT on Linux, whose text ends the chain.
    const Error e = Error::system(2).context("failed to read launcher config x").context("outermost");
    EXPECT_EQ(e.outer(), "outermost");
    EXPECT_EQ(e.full(), "outermost: failed to read launcher config x: No such file or directory (os error 2)");
    // Every link is joined, an empty one too: a separator is never lost.
    EXPECT_EQ(Error("inner").context("").full(), ": inner");
    EXPECT_EQ(Error("").context("outer").full(), "outer: ");
}

}  // namespace
}  // namespace QuillonDesk::text
