#pragma once
// Writing a whole file so that a failure loses nothing: the bytes go to a new file beside the
// target, which takes the target's place only once it is written, flushed, on the storage device
// and closed without error. An existing target lends the new file its mode, and its owner and group
// where the process may give them. Where a new file cannot stand in for the target, the target is
// written in place instead, as a plain BufferedWriter writes it: the target is not a regular file
// (a FIFO, a device), it is a mount point, the process may not write it, a sticky folder keeps it
// from being replaced, or its folder refuses new files.

#include <string>
#include <string_view>

#include "bytes/source.hpp"
#include "bytes/writer.hpp"

namespace tessal::bytes {

class FileReplacement {
public:
    // Opens what `path` is written through: a new temporary file beside the file that `path` names
    // (symbolic links followed), or `path` itself when it is written in place. A signal that
    // interrupts the open or a write asks the hook (interrupt.hpp).
    static IoResult<FileReplacement> begin(std::string_view path, InterruptHook hook = {});

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Removes a temporary file that was not committed: the target stays as it was.
    ~FileReplacement();

    BufferedWriter& writer() noexcept { return writer_; }
    bool in_place() const noexcept { return !replaces_; }

    // Flushes and closes; a temporary file is synced before it is closed, then renamed over the
    // target. After a failure the temporary file is gone and the target is as it was.
    IoResult<void> commit();

private:
    FileReplacement(BufferedWriter writer, std::string target, std::string temporary, bool replaces)
        : writer_(std::move(writer)),
          target_(std::move(target)),
          temporary_(std::move(temporary)),
          replaces_(replaces) {}
    void remove_temporary() noexcept;

    BufferedWriter writer_;
    std::string target_;     // the file the temporary replaces, with no symbolic link left to follow
    std::string temporary_;  // empty once there is no temporary file to remove
    bool replaces_ = false;
};

}  // namespace tessal::bytes
