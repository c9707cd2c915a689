#pragma once
// Writing files through one buffer of 8 KiB: the file is created (or truncated), or taken over
// already open, when the writer is made; writes larger than the buffer go straight to the file, and
// the file is closed when the writer goes away, after a failure too.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "bytes/source.hpp"

namespace tessal::bytes {

class BufferedWriter {
public:
    static constexpr std::size_t kCapacity = 8192;

    // Creates the file for writing, truncating an existing one; new files get 0666 as reduced by
    // the process's file-creation mask. A signal that interrupts the open or a write asks the hook
    // (interrupt.hpp).
    static IoResult<BufferedWriter> create(std::string_view path, InterruptHook hook = {});
    // Takes over a file descriptor open for writing.
    static BufferedWriter adopt(int fd, InterruptHook hook = {}) { return BufferedWriter(fd, hook); }

    BufferedWriter(BufferedWriter&& other) noexcept;
    BufferedWriter& operator=(BufferedWriter&&) = delete;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    ~BufferedWriter();

    IoResult<void> write(std::span<const std::byte> bytes);
    // Writes out what the buffer holds.
    IoResult<void> flush();
    // Makes what has been written so far durable on the storage device.
    IoResult<void> sync();
    // Closes the file and reports what the close reports; the writer is closed even when it fails.
    IoResult<void> close();

private:
    BufferedWriter(int fd, InterruptHook hook) : fd_(fd), hook_(hook) { buffer_.reserve(kCapacity); }
    IoResult<void> write_all(std::span<const std::byte> bytes);
    int fd_ = -1;
    InterruptHook hook_;
    std::vector<std::byte> buffer_;
};

}  // namespace tessal::bytes
