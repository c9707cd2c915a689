/*
 * Lets one launcher at a time hold an exclusive flock on a lock file. acquire() opens the file,
 * tries the lock without waiting and, once it has it, writes its pid there; a refused launcher
 * reads that pid to name the holder in its error. The lock itself decides who runs, and the text
 * is only information, so a file left over from an earlier run does no harm. The lock lasts as
 * long as the descriptor kept by InstanceGuard stays open.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "paths.hpp"
#include "text.hpp"

namespace QuillonDesk::single_instance {
namespace fs = std::filesystem;

// Closing the descriptor gives up the lock; the file stays on disk with its last contents.
InstanceGuard::~InstanceGuard() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string read_all(int fd) {
    std::string content;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread works from an explicit offset and leaves the descriptor's own position alone.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};  // a read error counts as an empty file
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    // Invalid UTF-8 is dropped whole so that stray bytes do not reach the error message, which
    // then simply lacks the pid.
    return text::is_valid_utf8(content) ? content : std::string{};
}

std::string_view trim(std::string_view s) {
    // isspace is undefined for negative values, which a plain char may hold, hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// The first line starting with "pid=" wins, and its value is not checked to be a number:
// "pid=42\r\n" gives " (pid=42)". Without such a line the result is empty, and the caller's
// message still reads correctly.
std::string holder_pid_part(std::string_view content) {
    while (!content.empty()) {
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 4) == "pid=") return fmt::format(" (pid={})", trim(line.substr(4)));
    }
    return {};
}

Result<InstanceGuard> acquire(const fs::path& path) {
    const std::string shown = text::display(path);
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, which create_folders() accepts as the working folder.
    if (Status created = paths::create_folders(parent); !created)
        return std::move(created).error().context(fmt::format("failed to create lock dir {}", text::display(parent)));
    if (text::has_nul(path.native()))  // open() would lock the file named by the part before the NUL
        return Error::system(EINVAL).context(fmt::format("failed to open lock file {}", shown));
    // Close-on-exec: a child in its own process group would otherwise keep the lock after the launcher died.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::system(errno).context(fmt::format("failed to open lock file {}", shown));

    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved at once because the calls that follow may overwrite it.
        const int code = errno;
        if (code == EWOULDBLOCK) {
            const std::string pid_part = holder_pid_part(read_all(fd));
            ::close(fd);
            return Error(
                fmt::format("another launcher instance is already running{} ({}): {}", pid_part, shown, "lock held"));
        }
        ::close(fd);
        return Error::system(code).context(fmt::format("failed to lock file {}", shown));
    }

    // The guard takes the descriptor before the steps that can still fail, so their early returns
    // close it and release the lock.
    InstanceGuard guard(path, fd);
    // The old text is erased only under the lock. Truncating at open would wipe the pid of a
    // running holder before the lock had been tested.
    if (::ftruncate(fd, 0) != 0)
        return Error::system(errno).context(fmt::format("failed to truncate lock file {}", shown));
    const std::string content = fmt::format("pid={}\n", ::getpid());
    std::size_t written = 0;
    while (written < content.size()) {
        // A short write continues from where it stopped, at an explicit offset. A result of 0 is
        // turned into EIO so that the loop cannot spin without progress.
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return Error::system(n < 0 ? errno : EIO).context(fmt::format("failed to write lock file {}", shown));
        written += static_cast<std::size_t>(n);
    }
    return guard;
}

}  // namespace QuillonDesk::single_instance
