/*
 * Exercises the byte sources and the buffered reader on top of them, with memory, a missing file
 * and a named pipe as input, and then the retry loop for interrupted system calls. The reader
 * tests follow one position through reads and seeks, so each step depends on where the step before
 * left it. Failures are compared by their system error text and number, which here are the Linux
 * ones.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes/source.hpp"

namespace tessal::bytes {
namespace {

// The period 251 is not a divisor of any power of two, so data taken from an offset that is wrong
// by a block shows: byte 4096 is 80, not 0.
std::vector<std::byte> counting(std::size_t n) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i % 251);
    return out;
}

TEST(BufferedReader, ReadsAcrossTheBufferAndPastItsCapacity) {
    const auto bytes = counting(40'000);
    MemorySource source(bytes);
    BufferedReader reader(source);
    std::vector<std::byte> small(5000), large(20'000);
    ASSERT_TRUE(reader.read_exact(small));
    ASSERT_TRUE(reader.read_exact(small));  // half from the buffer, half from a refill
    EXPECT_EQ(small[0], bytes[5000]);
    EXPECT_EQ(small[4999], bytes[9999]);
    ASSERT_TRUE(reader.read_exact(large));
    EXPECT_EQ(large[19'999], bytes[29'999]);
    // 5000 + 5000 + 20,000 bytes have been read. The position counts what the caller took, not
    // what was fetched ahead into the buffer.
    EXPECT_EQ(reader.position(), 30'000u);
    reader.seek(3);
    ASSERT_TRUE(reader.read_exact(std::span(small).first(2)));
    EXPECT_EQ(small[0], bytes[3]);
    EXPECT_EQ(*reader.remaining(), 40'000u - 5);
}

TEST(BufferedReader, AnEarlyEndIsItsOwnFailure) {
    const auto bytes = counting(10);
    MemorySource source(bytes);
    BufferedReader reader(source);
    std::vector<std::byte> out(11);
    auto read = reader.read_exact(out);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().early_end());
    EXPECT_EQ(read.error().text(), "failed to fill whole buffer");
    // Seeking past the end is accepted, and the remaining count stops at zero instead of wrapping
    // around as an unsigned 10 - 100 would.
    reader.seek(100);
    EXPECT_EQ(*reader.remaining(), 0u);
    // A count beyond the known end fails before anything is allocated for it.
    reader.seek(0);
    auto huge = reader.read_bytes(std::uint64_t{1} << 62);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().early_end());
    // The refused read left the position at 0, so all ten bytes can still be read.
    EXPECT_EQ(reader.read_bytes(10)->size(), 10u);
}

TEST(FileSource, OpenFailuresAndNamesWithNul) {
    auto missing = FileSource::open("/nonexistent/dir/file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
    // The length 13 covers the 11 characters of the path, the NUL and the x. A C string would end
    // at the NUL and name a different, existing file, so such a name is refused with EINVAL.
    auto nul = FileSource::open(std::string_view("/etc/passwd\0x", 13));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().errnum, EINVAL);
}

// A pipe is a stream: it is read forward only, its size is unknown, and bytes grow as they arrive.
TEST(FileSource, APipeIsReadForwardOnly) {
    // The process id keeps test runs at the same time from sharing one pipe.
    const std::string path = std::string(::testing::TempDir()) + "/io_reader_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto bytes = counting(3'000'000);
    // The writer needs its own thread: opening either end of a FIFO blocks until the other is
    // opened, and a pipe holds far less than 3,000,000 bytes, so writing waits for the reader.
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        for (std::size_t at = 0; at < bytes.size();) {
            // A write may take fewer bytes than offered, so the offset advances by what was taken.
            const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(65'536, bytes.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto file = FileSource::open(path);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->size());
    EXPECT_FALSE(file->seekable());
    BufferedReader reader(*file);
    EXPECT_FALSE(reader.remaining());
    std::vector<std::byte> head(100);
    ASSERT_TRUE(reader.read_exact(head));
    reader.seek(50);  // still in the buffer
    ASSERT_TRUE(reader.read_exact(std::span(head).first(10)));
    EXPECT_EQ(head[0], bytes[50]);
    reader.seek(1'000'000);  // skipped over
    // Reads up to offset 2,999,000, which leaves exactly 1000 bytes in the pipe for the last
    // successful read.
    auto rest = reader.read_bytes(1'999'000);
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)[0], bytes[1'000'000]);
    EXPECT_EQ(rest->back(), bytes[2'998'999]);
    reader.seek(10);  // gone by
    // seek itself reports nothing; the failure comes with the read that needs the bytes. It is not
    // lasting, since going back to where the stream stands lets reading continue.
    auto back = reader.read_exact(std::span(head).first(1));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text(), "Illegal seek (os error 29)");
    reader.seek(2'999'000);
    EXPECT_TRUE(reader.read_bytes(1000));
    // The end shows only because the writer has closed its descriptor; until then a read of an
    // empty pipe would wait.
    EXPECT_TRUE(reader.read_bytes(1).error().early_end());
    writer.join();
    ::unlink(path.c_str());
}

// A system call interrupted `interruptions` times, then failing with `last` (or succeeding when 0).
struct InterruptedCall {
    int interruptions;
    int last;
    int calls = 0;
    // With 3 interruptions and last 0, calls one to three return -1 with EINTR and the fourth
    // returns 7.
    int operator()() {
        ++calls;
        errno = calls <= interruptions ? EINTR : last;
        return calls <= interruptions || last != 0 ? -1 : 7;
    }
};

TEST(InterruptHook, RetriesAnInterruptedCallUntilTheHookStopsIt) {
    struct Case {
        int interruptions, last, stop_at_ask;  // stop_at_ask 0: no hook
        int result, errnum, calls, asks;
    };
    // The hook is asked once after each interruption and never for another error. Stopping at ask
    // 2 of 3 interruptions ends after two calls with EINTR; stopping at ask 5 is never reached, so
    // three asks and four calls lead to success. EIO at once means no ask.
    for (const Case& c : {Case{3, 0, 0, 7, 0, 4, 0}, Case{3, 0, 5, 7, 0, 4, 3}, Case{3, 0, 2, -1, EINTR, 2, 2},
                          Case{2, EBADF, 0, -1, EBADF, 3, 0}, Case{0, EIO, 1, -1, EIO, 1, 0}}) {
        struct Asks {
            int count = 0;
            int stop_at;
        } asks{0, c.stop_at_ask};
        InterruptHook hook;
        if (c.stop_at_ask != 0) {
            hook = {[](void* p) {
                        auto& a = *static_cast<Asks*>(p);
                        // Since the hook overwrites errno, the EINTR expected in the stopped case
                        // holds only if the error number is saved before the hook runs.
                        errno = ENOENT;  // the caller's handlers may leave any errno behind
                        return ++a.count == a.stop_at;
                    },
                    &asks};
        }
        InterruptedCall call{c.interruptions, c.last};
        int errnum = 0;
        EXPECT_EQ(retry_interrupted(hook, errnum, [&] { return call(); }), c.result);
        // The error number is checked only for a failed call.
        if (c.result < 0) {
            EXPECT_EQ(errnum, c.errnum);
        }
        EXPECT_EQ(call.calls, c.calls);
        EXPECT_EQ(asks.count, c.asks);
    }
}

}  // namespace
}  // namespace tessal::bytes
