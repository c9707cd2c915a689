/*
 * Checks FIF writing and reading on inputs built by the tests themselves, so no sample recording
 * is needed. Channel names and an oversized buffer exercise the writing side, the latter through a
 * path where no file may appear. For the reading side, FifBytes assembles big-endian tags in
 * memory and notes where each one starts, and the bytes then go through a CountingSource into
 * read_fif_source. The noted directory becomes part of those bytes only where a test appends it as
 * a tag.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "counting_source.hpp"
#include "io/fif.hpp"

namespace tessal::fif {
namespace {

TEST(FifNames, CutWithinFifteenBytesBeforeACharacterThatWouldNotFit) {
    // The limit counts bytes, not characters: 13 letters and a two-byte character come to exactly
    // 15 and stay, while 14 letters and the same character make 16, so the whole character goes
    // rather than leaving half of it.
    const struct {
        const char* name;
        const char* written;
    } cases[] = {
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
        // 2^29 samples at 4 bytes each are 2147483648 bytes, one more than the largest size
        // allowed, so this is the smallest sample count that must be refused.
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

void be32(std::vector<std::byte>& out, std::uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((w >> shift) & 0xFF));
}

std::vector<std::byte> word(std::uint32_t w) {
    std::vector<std::byte> out;
    be32(out, w);
    return out;
}

// A FIF file built tag by tag, with the directory entry of each tag.
struct FifBytes {
    struct Entry {
        std::uint32_t kind, type, size, pos;
    };
    std::vector<std::byte> file;
    std::vector<Entry> directory;

    // The position is taken before anything is appended, so an entry points at the tag's 16-byte
    // header, not at its data.
    void tag(std::uint32_t kind, std::uint32_t type, const std::vector<std::byte>& data) {
        const auto size = static_cast<std::uint32_t>(data.size());
        directory.push_back({kind, type, size, static_cast<std::uint32_t>(file.size())});
        be32(file, kind);
        be32(file, type);
        be32(file, size);
        be32(file, 0);
        file.insert(file.end(), data.begin(), data.end());
    }
};

using tessal::testing::CountingSource;

TEST(FifReader, AChannelRecordIsReadOnlyAsFarAsItsNinetySixBytes) {
    // The measurement information, whose one channel record is a large tag that the directory names
    // 100 times.
    FifBytes f;
    f.tag(101, 3, word(0));  // the directory pointer, set below
    f.tag(104, 3, word(101));
    f.tag(200, 3, word(1));
    f.tag(201, 4, word(0x43FA0000));  // 500.0f
    std::vector<std::byte> record(96);
    record[11] = std::byte{2};  // kind EEG
    record[80] = std::byte{'x'};
    record.resize(std::size_t{1} << 20);
    f.tag(203, 30, record);
    f.tag(105, 3, word(101));
    // Copied by value, because the inserts below may reallocate the vector and would leave a
    // reference dangling.
    const FifBytes::Entry channel_record = f.directory[4];
    for (int i = 0; i < 99; ++i) f.directory.insert(f.directory.begin() + 4, channel_record);
    std::vector<std::byte> listed;
    for (const FifBytes::Entry& e : f.directory) {
        for (std::uint32_t w : {e.kind, e.type, e.size, e.pos}) be32(listed, w);
    }
    // Taken before the directory tag is appended, so it is the position of that tag's own header.
    const auto directory_at = static_cast<std::uint32_t>(f.file.size());
    f.tag(102, 32, listed);
    // The first tag's data follow its 16-byte header, so bytes 16 to 19 hold the placeholder word,
    // overwritten here most significant byte first.
    for (int i = 0; i < 4; ++i) f.file[16 + i] = static_cast<std::byte>((directory_at >> (24 - 8 * i)) & 0xFF);

    CountingSource source(f.file);
    auto recording = read_fif_source(source);
    ASSERT_TRUE(recording) << recording.error().message();
    const Device* device = recording->find("default");
    ASSERT_EQ(device->channels.size(), 100u);
    EXPECT_EQ(device->channels[99].name, "x");
    EXPECT_EQ(device->channels[99].kind, "EEG");
    // Reading the 1 MiB record in full for each of its 100 entries would take 100 MiB; 96 bytes
    // each come to 9600, far below this 4 MiB bound.
    EXPECT_LT(source.taken, std::uint64_t{4} << 20);
}

TEST(FifReader, AFileThatNamesANextPartIsRefusedWithoutAPath) {
    // Without a path there is no folder to find the next part in: the first part alone would look
    // like the whole measurement.
    FifBytes f;
    f.tag(104, 3, word(101));
    f.tag(200, 3, word(0));
    f.tag(201, 4, word(0x43FA0000));
    f.tag(105, 3, word(101));
    f.tag(104, 3, word(102));
    f.tag(105, 3, word(102));
    f.tag(104, 3, word(118));
    f.tag(115, 3, word(2));
    const std::string name = "x_raw-1.fif";
    // Stored without a terminating zero, so the tag's size alone ends the name.
    f.tag(118, 10,
          std::vector<std::byte>(reinterpret_cast<const std::byte*>(name.data()),
                                 reinterpret_cast<const std::byte*>(name.data() + name.size())));
    f.tag(105, 3, word(118));
    CountingSource source(f.file);
    auto recording = read_fif_source(source);
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error().message(),
              "FIFF parse error: The file continues in split part x_raw-1.fif, which only a file's path can lead to");
}

}  // namespace
}  // namespace tessal::fif
