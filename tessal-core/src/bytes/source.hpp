#pragma once
// Reading files: a byte source (an open file or a buffer in memory) and the buffered
// reader that the file parsers read through. The parsers never trust a size from the file: the
// source's size, when it has one, bounds every read before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/interrupt.hpp"
#include "result.hpp"

namespace tessal::bytes {

// A failed read: a system error number, or 0 for an end of data met before a read was complete.
// EINTR means that the caller's interrupt hook stopped the operation.
struct IoFailure {
    int errnum = 0;
    bool early_end() const noexcept { return errnum == 0; }
    // "failed to fill whole buffer", or the system's text followed by " (os error N)".
    std::string text() const;
};

template <class T>
using IoResult = Expected<T, IoFailure>;

class Source {
public:
    virtual ~Source() = default;
    // Reads up to out.size() bytes starting at `offset` and returns how many it read: fewer only at
    // the end of the data. Seekable sources may be read from several threads at once.
    virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
    // The number of bytes, when the source knows it (not for a pipe).
    virtual std::optional<std::uint64_t> size() const = 0;
    // Whether read_at may go back to earlier offsets.
    virtual bool seekable() const = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override;
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }
    bool seekable() const override { return true; }

private:
    std::span<const std::byte> bytes_;
};

// An open file, read-only, closed when the source goes away. A regular file is read by position;
// anything else (a pipe) as a stream that can only move forward, and its size is unknown. A signal
// that interrupts the open or a read asks the hook (interrupt.hpp).
class FileSource final : public Source {
public:
    static IoResult<FileSource> open(std::string_view path, InterruptHook hook = {});

    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&& other) noexcept;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override;

    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> out) override;
    std::optional<std::uint64_t> size() const override { return size_; }
    bool seekable() const override { return seekable_; }
    bool regular() const { return size_.has_value(); }

private:
    FileSource(int fd, std::optional<std::uint64_t> size, bool seekable, InterruptHook hook) noexcept
        : fd_(fd), size_(size), seekable_(seekable), hook_(hook) {}
    int fd_ = -1;
    std::optional<std::uint64_t> size_;
    bool seekable_ = false;
    InterruptHook hook_;
    std::uint64_t stream_position_ = 0;  // for streams: how far the data has been consumed
};

// Reads through one buffer of 8 KiB, positioned by absolute seeks. Reads larger than the buffer go
// straight to the source.
class BufferedReader {
public:
    static constexpr std::size_t kCapacity = 8192;

    explicit BufferedReader(Source& source) : source_(source), buffer_(kCapacity) {}

    std::uint64_t position() const noexcept { return position_; }
    std::optional<std::uint64_t> size() const { return source_.size(); }
    // Bytes from the position to the end, when the source knows its size.
    std::optional<std::uint64_t> remaining() const;

    // Moves to an absolute offset. The buffer is dropped unless the offset lies in what it holds,
    // which a stream could not read again.
    void seek(std::uint64_t offset);
    // Fills `out` completely, or fails (an early end of data is IoFailure{0}).
    IoResult<void> read_exact(std::span<std::byte> out);
    // `n` bytes into a new vector. With a known source size, n beyond the end fails at once without
    // allocating; otherwise the vector grows as the bytes arrive.
    IoResult<std::vector<std::byte>> read_bytes(std::uint64_t n);
    IoResult<std::uint32_t> read_u32_be();

    Source& source() noexcept { return source_; }

private:
    Source& source_;
    std::vector<std::byte> buffer_;
    std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
    std::size_t buffer_length_ = 0;    // valid bytes in the buffer
    std::uint64_t position_ = 0;
};

// Reads exactly out.size() bytes at `offset` (an early end is IoFailure{0}).
IoResult<void> read_exact_at(Source& source, std::uint64_t offset, std::span<std::byte> out);

inline std::uint32_t load_u32_be(const std::byte* p) {
    return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
           (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace tessal::bytes
