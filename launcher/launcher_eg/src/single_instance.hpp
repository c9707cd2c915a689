#pragma once
// Only one launcher per lock file: an exclusive flock(2) on the file, which holds the holder's pid.
#include <filesystem>

#include "error.hpp"

namespace QuillonDesk::single_instance {

// Holds the lock while it lives; the file itself is never removed.
class InstanceGuard {
public:
    InstanceGuard(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    InstanceGuard(InstanceGuard&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    InstanceGuard& operator=(InstanceGuard&&) = delete;
    ~InstanceGuard();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_;
};

Result<InstanceGuard> acquire(const std::filesystem::path& path);

// The " (pid=...)" part of the refusal message, from the holder's file content (empty when none).
std::string holder_pid_part(std::string_view content);

}  // namespace QuillonDesk::single_instance
