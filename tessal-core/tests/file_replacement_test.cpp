/*
 * Checks that a FileReplacement gathers new contents beside its target and puts them in place only
 * on commit, and that a target which is not a regular file is opened directly instead. Each test
 * works in a fresh folder made by the fixture, which makes both the contents of the target and any
 * leftover temporary visible. The sequence under test is begin, write through the writer, then
 * commit; dropping the object without a commit must leave no trace.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytes/replacement.hpp"

namespace tessal::bytes {
namespace {

namespace fs = std::filesystem;

class FileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in this string with the name it chose, so the
        // buffer has to be writable and is used as the path afterwards.
        std::string pattern = std::string(::testing::TempDir()) + "/file_replacement_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the caller goes on.
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The order of a directory iteration is unspecified, so the tests compare the names themselves
    // only where a single entry is expected.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
        return out;
    }
    static IoResult<void> write(FileReplacement& replacement, const std::string& text) {
        return replacement.writer().write(std::as_bytes(std::span(text)));
    }

    fs::path folder_;
};

TEST_F(FileReplacementTest, TheTargetChangesOnlyWhenCommitted) {
    const fs::path target = folder_ / "rec.fif";
    put(target, "old contents");
    {
        auto replacement = FileReplacement::begin(target.string());
        ASSERT_TRUE(replacement);
        EXPECT_FALSE(replacement->in_place());
        ASSERT_TRUE(write(*replacement, "never committed"));
        // Flushing pushes the bytes out of the writer, so the unchanged target below cannot be
        // explained by data still waiting in a buffer.
        ASSERT_TRUE(replacement->writer().flush());
        EXPECT_EQ(names().size(), 2u);  // the target and the temporary beside it
        EXPECT_EQ(get(target), "old contents");
    }
    // The scope's end destroyed the uncommitted replacement, which must take its temporary with
    // it.
    EXPECT_EQ(names(), std::vector<std::string>{"rec.fif"});
    EXPECT_EQ(get(target), "old contents");

    auto replacement = FileReplacement::begin(target.string());
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(write(*replacement, "new"));
    ASSERT_TRUE(replacement->commit());
    EXPECT_EQ(names(), std::vector<std::string>{"rec.fif"});
    EXPECT_EQ(get(target), "new");
}

TEST_F(FileReplacementTest, ANameWithoutAFolderIsReplacedInTheWorkingFolder) {
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked through folder_.
    const fs::path previous = fs::current_path();
    fs::current_path(folder_);
    put("plain.fif", "old");
    auto replacement = FileReplacement::begin("plain.fif");
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(write(*replacement, "new"));
    ASSERT_TRUE(replacement->commit());
    fs::current_path(previous);
    EXPECT_EQ(get(folder_ / "plain.fif"), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"plain.fif"});
}

TEST_F(FileReplacementTest, WhatIsNoRegularFileIsWrittenInPlace) {
    auto device = FileReplacement::begin("/dev/null");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->in_place());
    ASSERT_TRUE(write(*device, "discarded"));
    EXPECT_TRUE(device->commit());

    fs::create_directory(folder_ / "sub");
    auto directory = FileReplacement::begin((folder_ / "sub").string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().errnum, EISDIR);  // the in-place open's own refusal
}

TEST_F(FileReplacementTest, AMissingFolderIsTheCreationsFailure) {
    auto replacement = FileReplacement::begin((folder_ / "no" / "file.fif").string());
    ASSERT_FALSE(replacement);
    EXPECT_EQ(replacement.error().errnum, ENOENT);
    // The failed begin must not have created the missing folder or left a temporary behind.
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace tessal::bytes
