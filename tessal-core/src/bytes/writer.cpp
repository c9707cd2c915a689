/*
 * Collects small writes in memory and passes them to a descriptor that the writer owns. Bytes
 * reach the file only through flush or a write that overflows the buffer; neither close nor the
 * destructor flushes. A caller therefore flushes, then syncs if the data must be durable, then
 * closes.
 */
#include "writer.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tessal::bytes {

IoResult<BufferedWriter> BufferedWriter::create(std::string_view path, InterruptHook hook) {
    if (path.find('\0') != std::string_view::npos) return Unexpected(IoFailure{EINVAL});
    const std::string name(path);
    int errnum = 0;
    const int fd = retry_interrupted(
        hook, errnum, [&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) return Unexpected(IoFailure{errnum});
    return BufferedWriter(fd, hook);
}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), hook_(other.hook_), buffer_(std::move(other.buffer_)) {}

BufferedWriter::~BufferedWriter() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<void> BufferedWriter::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        int errnum = 0;
        const ssize_t n = retry_interrupted(hook_, errnum, [&] { return ::write(fd_, bytes.data(), bytes.size()); });
        if (n < 0) return Unexpected(IoFailure{errnum});
        // A write that takes nothing would leave the span unchanged and repeat forever.
        if (n == 0) return Unexpected(IoFailure{EIO});
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> BufferedWriter::write(std::span<const std::byte> bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    // The buffer is empty here, so order is kept: had it held even one byte, the sum above would
    // have exceeded the capacity and flushed it.
    if (bytes.size() >= kCapacity) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

IoResult<void> BufferedWriter::flush() {
    // The buffer is dropped also when the write fails: writing stops at the first failure.
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
}

IoResult<void> BufferedWriter::sync() {
    if (::fsync(fd_) != 0) return Unexpected(IoFailure{errno});
    return {};
}

// The descriptor is given up before the result is known, so the destructor cannot close the same
// number again.
IoResult<void> BufferedWriter::close() {
    // On Linux the descriptor is released even when close is interrupted, so EINTR is no failure.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return Unexpected(IoFailure{errno});
    return {};
}

}  // namespace tessal::bytes
