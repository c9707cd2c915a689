#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <unistd.h>

#include "io/fif.hpp"

namespace tessal::fif {
namespace {

TEST(FifNames, CutWithinFifteenBytesBeforeACharacterThatWouldNotFit) {
    const struct { const char* name; const char* written; } cases[] = {
        {"Fz", "Fz"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
        {"abcdefghijklm\xC3\xA9z", "abcdefghijklm\xC3\xA9"},
        {"abcdefghijkl\xE2\x82\xAC", "abcdefghijkl\xE2\x82\xAC"},
        {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
        {"abcdefghijk\xF0\x9F\x98\x80xyz", "abcdefghijk\xF0\x9F\x98\x80"},
        {"abcdefghijklm\xF0\x9F\x98\x80", "abcdefghijklm"},
    };
    for (const auto& c : cases) EXPECT_EQ(fif_channel_name(c.name), c.written) << c.name;
}

TEST(FifWriter, RefusesASampleBufferOfTwoGibibytesBeforeCreatingTheFile) {
    const std::string path = std::string(::testing::TempDir()) + "/fif_test_big_" + std::to_string(::getpid());
    Device device;
    device.channels.push_back(Channel{"a", "eeg", "V", std::nullopt});
    try {
        device.data = Buffer(std::size_t{1} << 29);  // never touched: only address space
    } catch (const std::bad_alloc&) {
        GTEST_SKIP() << "no address space for the test";
    }
    auto written = write_fif_file(path, device);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "Invalid parameter: the samples take 2147483648 bytes as 32-bit floats; a FIF data buffer holds at "
              "most 2147483647");
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tessal::fif
