/*
 * Builds the launcher's three base folders and substitutes them into configured strings.
 * determine() runs first and fills the struct from the running executable's link, the working
 * directory and the user cache directory. expand_tokens() then reads those members, so it gives
 * useful text only on a filled struct. create_folders() stands apart from that state and turns
 * filesystem failures into errors carrying the errno value.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text.hpp"

namespace QuillonDesk::paths {
namespace fs = std::filesystem;

namespace {

// Every occurrence of `token` in `text` replaced by `with`, scanning left to right.
std::string replace_all(std::string_view text, std::string_view token, std::string_view with) {
    // `token` must not be empty, because the scan advances by its length; with "a${CWD}b" and "/w"
    // the pieces "a", "/w" and "b" are joined.
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(token, from)) != std::string_view::npos; from = at + token.size()) {
        out.append(text.substr(from, at - from));
        out.append(with);
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string RuntimePaths::expand_tokens(std::string_view value) const {
    std::string out = replace_all(value, "${EXE_DIR}", text::display(exe_dir));
    out = replace_all(out, "${EXE_EXT}", "");
    out = replace_all(out, "${CWD}", text::display(cwd));
    return replace_all(out, "${CACHE_DIR}", text::display(cache_dir));
}

Status create_folders(const fs::path& folder) {
    if (folder.empty()) return Ok{};
    if (text::has_nul(folder.native())) return Error::system(EINVAL);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::system(ec.value());
    return Ok{};
}

namespace {

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    // sysconf may answer -1 for no fixed limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without a passwd entry gives return code 0 with `found` null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

}  // namespace

std::optional<fs::path> user_cache_dir() {
    // A relative or empty XDG value is to be ignored (XDG base directory rules).
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    if (auto home = home_dir()) return *home / ".cache";
    return std::nullopt;
}

Result<RuntimePaths> RuntimePaths::determine() {
    RuntimePaths paths;
    std::error_code ec;
    // The kernel's link gives the executable's location without depending on argv[0] or PATH.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::system(ec.value()).context("failed to get launcher executable path");
    if (!exe.has_parent_path() || exe == exe.root_path())
        return Error("failed to resolve launcher executable directory");
    paths.exe_dir = exe.parent_path();

    std::vector<char> buffer(4096);
    // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) until it does;
    // other errors end the search.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return Error::system(errno).context("failed to get current directory");
        buffer.resize(buffer.size() * 2);
    }
    paths.cwd = fs::path(buffer.data());

    auto cache = user_cache_dir();
    if (!cache) return Error("failed to resolve cache directory");
    paths.cache_dir = *cache;
    return paths;
}

}  // namespace QuillonDesk::paths
