#include "replacement.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tessal::bytes {

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit when it follows links
constexpr int kNameAttempts = 100;
// Of the target's name, the temporary keeps this many bytes, so that its own name stays short enough.
constexpr std::size_t kKeptNameBytes = 200;
constexpr unsigned kStatFields = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID;

std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

struct Target {
    std::string path;                  // no symbolic link left in its last component
    std::optional<struct statx> info;  // absent when no file has that name yet
};

// The links of /proc (/proc/self/fd/N, and /dev/stdout through them) lead to an open file, which
// may be a pipe, a deleted file or a memory file: their text names no file to replace.
bool in_proc(std::string_view folder) {
    struct statfs info {};
    const std::string name = folder.empty() ? "." : std::string(folder);
    return ::statfs(name.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// The file that `path` names once the symbolic links of its last component are followed, or
// nothing when that cannot be told (a loop, a folder that cannot be searched, a link of /proc): the
// in-place open then writes the file or reports why it cannot.
std::optional<Target> follow_links(std::string path) {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct statx info {};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatFields, &info) != 0) {
            if (errno == ENOENT) return Target{std::move(path), std::nullopt};
            return std::nullopt;
        }
        if (!S_ISLNK(info.stx_mode)) return Target{std::move(path), info};
        if (in_proc(folder_of(path))) return std::nullopt;
        std::vector<char> link(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) == link.size()) return std::nullopt;
        const std::string_view to(link.data(), static_cast<std::size_t>(n));
        path = to.front() == '/' ? std::string(to) : std::string(folder_of(path)).append(to);
    }
    return std::nullopt;
}

bool is_mount_point(const struct statx& info) {
    return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether a new file may take the place of the existing `target`. Renaming over a file needs only
// the folder's permission, so a file that the process may not write is left to the in-place open,
// which refuses it as it always did.
bool may_replace(const Target& target) {
    const struct statx& info = *target.info;
    if (!S_ISREG(info.stx_mode) || is_mount_point(info)) return false;
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) return false;
    // In a sticky folder only the file's or the folder's owner may rename over the file.
    const uid_t self = ::geteuid();
    if (info.stx_uid == self) return true;
    const std::string folder = folder_of(target.path).empty() ? "." : std::string(folder_of(target.path));
    struct statx folder_info {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, kStatFields, &folder_info) != 0) return false;
    return (folder_info.stx_mode & S_ISVTX) == 0 || folder_info.stx_uid == self;
}

std::string temporary_name(std::string_view target) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t token = 0;
    if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token)) token = 0;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%016llx%llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(token), static_cast<unsigned long long>(counter++));
    const std::string_view folder = folder_of(target);
    const std::string_view name = target.substr(folder.size());
    return std::string(folder).append(".").append(name.substr(0, kKeptNameBytes)).append(suffix);
}

// Errors with which a folder refuses a new file while the target itself may still be writable.
bool folder_refuses(int errnum) {
    return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == ENAMETOOLONG;
}

// Gives the new file the old one's owner and group where the process may, then its mode. The new
// file was created with no more permissions than the old one has, so where the file system refuses
// a mode change it is no more open than the old file was. The set-user and set-group bits stay only
// with the owner and group they belong to.
IoResult<void> take_owner_and_mode(int fd, const struct statx& old) {
    auto mode = static_cast<mode_t>(old.stx_mode & 07777);
    if (::fchown(fd, old.stx_uid, old.stx_gid) != 0) {
        if (errno != EPERM) return Unexpected(IoFailure{errno});
        if (old.stx_uid != ::geteuid()) mode &= ~static_cast<mode_t>(S_ISUID);
        if (::fchown(fd, static_cast<uid_t>(-1), old.stx_gid) != 0) {
            if (errno != EPERM) return Unexpected(IoFailure{errno});
            mode &= ~static_cast<mode_t>(S_ISGID);
        }
    }
    if (::fchmod(fd, mode) != 0 && errno != EPERM) return Unexpected(IoFailure{errno});
    return {};
}

}  // namespace

IoResult<FileReplacement> FileReplacement::begin(std::string_view path, InterruptHook hook) {
    if (path.find('\0') != std::string_view::npos) return Unexpected(IoFailure{EINVAL});
    const auto in_place = [&]() -> IoResult<FileReplacement> {
        auto writer = BufferedWriter::create(path, hook);
        if (!writer) return Unexpected(writer.error());
        return FileReplacement(std::move(*writer), std::string(path), {}, false);
    };
    std::optional<Target> target = follow_links(std::string(path));
    if (!target || target->path.empty() || target->path.back() == '/') return in_place();
    if (target->info && !may_replace(*target)) return in_place();

    // Created exclusively, with no more permissions than the file it replaces; a new file gets 0666
    // as reduced by the file-creation mask, as the in-place open would give it.
    const auto create_mode = target->info ? static_cast<mode_t>(target->info->stx_mode & 0777) : mode_t{0666};
    std::string temporary;
    int fd = -1;
    int errnum = 0;
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        temporary = temporary_name(target->path);
        fd = retry_interrupted(hook, errnum, [&] {
            return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        });
        if (fd < 0 && errnum != EEXIST) break;
    }
    if (fd < 0) {
        if (folder_refuses(errnum)) return in_place();
        return Unexpected(IoFailure{errnum});
    }
    FileReplacement replacement(BufferedWriter::adopt(fd, hook), std::move(target->path), std::move(temporary), true);
    if (target->info) {
        if (auto taken = take_owner_and_mode(fd, *target->info); !taken) return Unexpected(taken.error());
    }
    return replacement;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : writer_(std::move(other.writer_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      replaces_(other.replaces_) {}

FileReplacement::~FileReplacement() { remove_temporary(); }

void FileReplacement::remove_temporary() noexcept {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

IoResult<void> FileReplacement::commit() {
    IoResult<void> step = writer_.flush();
    if (step && replaces_) step = writer_.sync();
    if (step) step = writer_.close();
    if (step && replaces_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) step = Unexpected(IoFailure{errno});
    if (step) temporary_.clear();  // it is the target now
    remove_temporary();
    return step;
}

}  // namespace tessal::bytes
