/*
 * Reads bytes by absolute offset from memory or an open descriptor, and layers exact-length reads
 * on top. A source may return fewer bytes than asked at the end of the data; read_exact_at and
 * BufferedReader turn that shortfall into IoFailure{0}, while system errors pass through with
 * their number. BufferedReader keeps its own position and one window of the file, and asks the
 * source only for offsets outside that window. On a source that cannot seek, offsets must
 * therefore not go back beyond what the window still holds.
 */
#include "source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"

namespace tessal::bytes {

namespace {

// A vector for bytes that arrive from a source of unknown size grows by at most this much at once.
constexpr std::size_t kGrowthStep = std::size_t{1} << 20;

std::uint64_t end_of_window(std::uint64_t offset, std::size_t length) { return offset + length; }

}  // namespace

std::string IoFailure::text() const {
    return early_end() ? std::string("failed to fill whole buffer") : os_error_text(errnum);
}

IoResult<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) {
    // Returning here also keeps the subtraction below from wrapping. With 10 bytes held, offset 8
    // and room for 4 give 2, and offset 10 gives 0.
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
}

IoResult<FileSource> FileSource::open(std::string_view path, InterruptHook hook) {
    // A NUL inside the name would silently open the file named by its first part.
    if (path.find('\0') != std::string_view::npos) return Unexpected(IoFailure{EINVAL});
    const std::string name(path);
    int errnum = 0;
    // Opening a FIFO waits for its writer.
    const int fd = retry_interrupted(hook, errnum, [&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return Unexpected(IoFailure{errnum});
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which may overwrite errno.
        errnum = errno;
        ::close(fd);
        return Unexpected(IoFailure{errnum});
    }
    if (S_ISREG(info.st_mode)) return FileSource(fd, static_cast<std::uint64_t>(info.st_size), true, hook);
    // The lseek probe fails on a pipe, which is then read as a stream; a device that accepts it is
    // read by position, still without a size.
    return FileSource(fd, std::nullopt, ::lseek(fd, 0, SEEK_CUR) != -1, hook);
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      seekable_(other.seekable_),
      hook_(other.hook_),
      stream_position_(other.stream_position_) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        seekable_ = other.seekable_;
        hook_ = other.hook_;
        stream_position_ = other.stream_position_;
    }
    return *this;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::byte> out) {
    if (seekable_) {
        // pread takes a signed off_t, so a larger offset would turn negative in the cast.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return Unexpected(IoFailure{EINVAL});
        }
        std::size_t done = 0;
        // pread may return less than asked before the end, so only a return of 0 ends the loop
        // early. It leaves the descriptor's own file position alone, so concurrent reads do not
        // disturb one another.
        while (done < out.size()) {
            int errnum = 0;
            const ssize_t n = retry_interrupted(hook_, errnum, [&] {
                return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            });
            if (n < 0) return Unexpected(IoFailure{errnum});
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }
    // A stream: skip forward to the offset, never back.
    if (offset < stream_position_) return Unexpected(IoFailure{ESPIPE});
    std::byte scratch[4096];
    while (stream_position_ < offset) {
        const std::size_t want = std::min<std::uint64_t>(sizeof scratch, offset - stream_position_);
        int errnum = 0;
        const ssize_t n = retry_interrupted(hook_, errnum, [&] { return ::read(fd_, scratch, want); });
        if (n < 0) return Unexpected(IoFailure{errnum});
        // The stream ended before the offset was reached: the same answer as reading past the end
        // of a file.
        if (n == 0) return std::size_t{0};
        stream_position_ += static_cast<std::uint64_t>(n);
    }
    std::size_t done = 0;
    while (done < out.size()) {
        int errnum = 0;
        const ssize_t n =
            retry_interrupted(hook_, errnum, [&] { return ::read(fd_, out.data() + done, out.size() - done); });
        if (n < 0) return Unexpected(IoFailure{errnum});
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        stream_position_ += static_cast<std::uint64_t>(n);
    }
    return done;
}

IoResult<void> read_exact_at(Source& source, std::uint64_t offset, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = source.read_at(offset + done, out.subspan(done));
        if (!n) return Unexpected(n.error());
        // Nothing more will come, and looping on would never finish. The bytes already read stay
        // in `out`.
        if (*n == 0) return Unexpected(IoFailure{0});
        done += *n;
    }
    return {};
}

std::optional<std::uint64_t> BufferedReader::remaining() const {
    const auto total = source_.size();
    if (!total) return std::nullopt;
    return *total > position_ ? *total - position_ : 0;
}

void BufferedReader::seek(std::uint64_t offset) {
    // The window is half-open: holding 8192 bytes from 4096, it survives a seek to 12287 but not
    // to 12288. The source is not touched until the next read.
    if (offset < buffer_offset_ || offset >= end_of_window(buffer_offset_, buffer_length_)) buffer_length_ = 0;
    position_ = offset;
}

IoResult<void> BufferedReader::read_exact(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t window_end = end_of_window(buffer_offset_, buffer_length_);
        if (position_ >= buffer_offset_ && position_ < window_end) {
            const std::size_t take = std::min<std::uint64_t>(window_end - position_, out.size() - done);
            std::memcpy(out.data() + done, buffer_.data() + (position_ - buffer_offset_), take);
            position_ += take;
            done += take;
            continue;
        }
        // What is still missing would fill the buffer at least once, so it skips the extra copy.
        // For 10000 bytes with 100 left in the window, 100 are copied first and the other 9900 are
        // read directly. The window keeps its old offset and contents, which stay valid.
        if (out.size() - done >= kCapacity) {
            auto n = source_.read_at(position_, out.subspan(done));
            if (!n) return Unexpected(n.error());
            if (*n == 0) return Unexpected(IoFailure{0});
            position_ += *n;
            done += *n;
            continue;
        }
        auto n = source_.read_at(position_, buffer_);
        if (!n) return Unexpected(n.error());
        if (*n == 0) return Unexpected(IoFailure{0});
        // The window now starts at the position, so the next pass takes the copying branch. It may
        // be shorter than the buffer near the end of the data.
        buffer_offset_ = position_;
        buffer_length_ = *n;
    }
    return {};
}

IoResult<std::vector<std::byte>> BufferedReader::read_bytes(std::uint64_t n) {
    std::vector<std::byte> out;
    if (const auto left = remaining()) {
        if (n > *left) return Unexpected(IoFailure{0});
        out.resize(n);
        if (auto read = read_exact(out); !read) return Unexpected(read.error());
        return out;
    }
    while (out.size() < n) {
        // A length of 2.5 MiB grows the vector by 1, 1 and 0.5 MiB, each step filled before the
        // next. A false huge length thus fails after at most one step beyond the data that
        // arrived.
        const std::size_t step = std::min<std::uint64_t>(kGrowthStep, n - out.size());
        const std::size_t at = out.size();
        out.resize(at + step);
        if (auto read = read_exact(std::span(out).subspan(at)); !read) return Unexpected(read.error());
    }
    return out;
}

IoResult<std::uint32_t> BufferedReader::read_u32_be() {
    std::byte word[4];
    if (auto read = read_exact(word); !read) return Unexpected(read.error());
    // The first byte is the most significant: 00 00 01 02 gives 258.
    return load_u32_be(word);
}

}  // namespace tessal::bytes
