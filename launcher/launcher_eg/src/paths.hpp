#pragma once
// The three folders the launcher determines once at start, and the path tokens they fill in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace QuillonDesk::paths {

struct RuntimePaths {
    std::filesystem::path exe_dir;
    std::filesystem::path cwd;
    std::filesystem::path cache_dir;

    // Replaces ${EXE_DIR}, ${EXE_EXT} (by nothing), ${CWD} and ${CACHE_DIR}, in that order; each pass
    // sees what earlier passes inserted but never rescans its own insertions.
    std::string expand_tokens(std::string_view value) const;

    // Executable folder, working directory and per-user cache directory of this process.
    static Result<RuntimePaths> determine();
};

// The per-user cache directory: $XDG_CACHE_HOME when absolute, else the home directory's ".cache".
std::optional<std::filesystem::path> user_cache_dir();

// Creates `folder` and its missing parents (0777 less the umask). The empty path is the working folder,
// which exists; a path holding a NUL byte names no folder (EINVAL) rather than the part before the NUL.
Status create_folders(const std::filesystem::path& folder);

}  // namespace QuillonDesk::paths
