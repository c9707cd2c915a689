#pragma once
// What the fuzz targets share: splitting one input into several texts, a scratch folder that lives as
// long as the process, and the checks that turn a broken promise into a crash the fuzzer reports.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const std::byte*>(data), size};
}

// The pieces between NUL bytes (no NUL gives one piece).
inline std::vector<std::string> split_at_nul(std::string_view input) {
    std::vector<std::string> pieces;
    for (;;) {
        const std::size_t nul = input.find('\0');
        pieces.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return pieces;
        input.remove_prefix(nul + 1);
    }
}

// A property every input must keep; a violation aborts, which the fuzzer records as a crash.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

// A folder of this process under $TMPDIR (or /tmp), emptied of what an input left and removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessal-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) require(false, "a scratch folder can be made");
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to the file `name` in the folder, replacing what was there.
    void write(const std::string& name, std::string_view content) const {
        std::FILE* file = std::fopen((path_ / name).c_str(), "wb");
        if (file == nullptr) require(false, "a scratch file can be written");
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    void remove(const std::string& name) const {
        std::error_code ignored;
        std::filesystem::remove(path_ / name, ignored);
    }

private:
    std::filesystem::path path_;
};

}  // namespace fuzz
